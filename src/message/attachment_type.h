#pragma once
// The type codes that hosts give with an attachment, and what each makes of
// the attachment's part. Codes are 16-bit: a host's negative type is kept as
// its bit pattern, and every code from 8 on reads as binary.

#include <cstdint>

namespace korvex::message {

enum class AttachmentType : std::uint16_t {
  kChoose = 0,  // AddAttachment chooses kText or kBinary from the file's bytes
  kText = 2,    // a Content-Type line of TEXT/PLAIN with the name
  kBinary = 3,  // a Content-Type line of APPLICATION/OCTET-STREAM with the name
};

// What heads the part of an attachment with a stored type code.
enum class PartContentType {
  kNone,    // codes 1 and 4 to 7: no Content-Type line
  kText,    // code 2
  kBinary,  // code 3 and every code from 8 on
};

// The code an attachment is listed with: the host's `requested` code, or for
// kChoose the one that what staging found in the file calls for. A zero byte
// is no text either: a reader that takes the part as text converts its line
// ends and corrupts the file.
constexpr std::uint16_t ChosenAttachmentType(std::uint16_t requested, bool has_8bit, bool has_zero_byte) {
  if (requested != static_cast<std::uint16_t>(AttachmentType::kChoose)) return requested;
  return static_cast<std::uint16_t>(has_8bit || has_zero_byte ? AttachmentType::kBinary : AttachmentType::kText);
}

constexpr PartContentType PartContentTypeOf(std::uint16_t code) {
  if (code == static_cast<std::uint16_t>(AttachmentType::kText)) return PartContentType::kText;
  if (code == 1 || (code >= 4 && code <= 7)) return PartContentType::kNone;
  return PartContentType::kBinary;
}

}  // namespace korvex::message
