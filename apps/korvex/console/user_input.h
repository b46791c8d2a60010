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

// A password or an access token is at most this long (4 KiB): a secret file
// is read up to its first line break and never further than this.
inline constexpr std::size_t kSecretLineLimit = 4096;

// The first line of `path` (without its line end), read a block at a time up
// to the first CR or LF and at most kSecretLineLimit bytes, so that a device
// or an endless stream cannot exhaust memory. Only a regular file, a FIFO or
// standard input ("-") is read; anything else is kUnreadable with a reason.
// A first line longer than the limit is kUnreadable too. Every buffer that
// held the secret is wiped. `others_can_read` says that a regular file's
// permissions let the group or others read it (always false on Windows).
struct SecretLine {
  InputFile file;  // contents: the first line
  bool others_can_read = false;
};
SecretLine ReadSecretLine(const std::string& path);

// "standard input" for "-", the path otherwise: for messages.
std::string DisplayName(const std::string& path);

}  // namespace korvex::cli
