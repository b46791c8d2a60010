#pragma once
// DKIM signatures (RFC 6376, RFC 8463): relaxed/relaxed canonicalisation,
// the body hash over the message as it goes on the wire, and the
// DKIM-Signature line that heads the message. The message is written twice:
// first to a DkimRecorder, which keeps the header fields and hashes the body
// as it streams by (memory stays flat whatever the attachments weigh), then
// to the connection behind the signature line, with the same stamps.

#include <cstdint>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/platform/signing.h>
#include <korvex/platform/text.h>
#include <korvex/transport/line_sender.h>

namespace korvex::message {

// "Name: value" (folded or not) in the relaxed form: the name in lower case,
// the value unfolded, runs of white space made one space, white space around
// the colon and at the end removed; "name:value" without CR LF.
std::string RelaxedHeader(std::string_view field);

// The relaxed body canonicalisation and its SHA-256, fed the body's bytes in
// pieces of any size: runs of white space within a line become one space,
// white space at a line's end goes, empty lines at the body's end go.
class RelaxedBodyHash {
 public:
  void Update(std::string_view bytes);
  platform::Sha256Digest Finish();

 private:
  void Line(std::string_view line);  // without its LF
  void Flush(const char* end);
  platform::Sha256 hash_;
  std::string partial_;  // the bytes of a line not yet ended
  std::size_t pending_empty_lines_ = 0;
  const char* run_begin_ = nullptr;  // bytes of the current block that stand as they are
};

// The line sender of the first writing: takes the header fields as they
// would go on the wire (without the doubling of a leading dot, which is the
// transport's) and hashes the body. Never fails.
class DkimRecorder final : public transport::LineSender {
 public:
  std::int16_t SendLine(platform::Text text) override;
  std::int16_t SendRaw(const char* bytes, std::int16_t count) override;

  const std::vector<std::string>& header_fields() const { return fields_; }
  platform::Sha256Digest FinishBodyHash() { return body_.Finish(); }

 private:
  void Feed(std::string_view bytes);
  void HeaderLine(std::string_view line);
  bool in_body_ = false;
  std::string partial_;
  std::vector<std::string> fields_;
  RelaxedBodyHash body_;
};

struct DkimParameters {
  std::string domain;    // d=
  std::string selector;  // s=
  std::time_t timestamp = 0;
  // The names of the extra header lines, which are signed beside the
  // standard fields.
  std::vector<std::string> extra_field_names;
};

// The header fields that a signature covers, in h= order: each of the
// standard fields and the extra ones as often as the message holds it, and
// From once more, so that a From added later breaks the signature.
std::vector<std::string> SignedFieldNames(const std::vector<std::string>& fields,
                                          const std::vector<std::string>& extra_field_names);

// The whole DKIM-Signature line, folded, without its final CR LF; "" when
// the key fails to sign.
platform::Text DkimSignatureLine(const DkimParameters& parameters, const std::vector<std::string>& fields,
                                 const platform::Sha256Digest& body_hash, platform::SigningKey& key);

std::string Base64(std::string_view bytes);

}  // namespace korvex::message
