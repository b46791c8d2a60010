#pragma once
// What the user hands korvex as text: files (or standard input, named "-")
// read whole, and body text whose line ends become the CR LF of mail.

#include <string>
#include <string_view>

namespace korvex::cli {

// Every line end, CR LF, a lone LF or a lone CR, becomes CR LF; a text
// that already uses CR LF comes back unchanged.
std::string ToCrLf(std::string_view text);

struct InputFile {
  enum class Status {
    kOk,
    kMissing,     // no such file
    kUnreadable,  // a directory, no permission, cannot be opened
    kReadError,   // opened, but reading it failed
  };
  Status status = Status::kOk;
  std::string contents;
  std::string reason;  // for a message when status is not kOk
};

// Reads `path` whole, byte for byte; "-" reads standard input to its end.
InputFile ReadInputFile(const std::string& path);

// "standard input" for "-", the path otherwise: for messages.
std::string DisplayName(const std::string& path);

}  // namespace korvex::cli
