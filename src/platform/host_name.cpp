/*
 * A US-ASCII name passes through unchanged. Any other name must be valid UTF-8 before it reaches
 * the system's IDNA conversion, and the result is accepted only if it is wholly US-ASCII.
 */
#include <korvex/platform/host_name.h>

#include <korvex/platform/host_text.h>

namespace korvex::platform {

bool IsAsciiText(std::string_view text) {
  for (const char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

std::optional<std::string> HostNameToAscii(std::string_view name, std::string* reason) {
  if (IsAsciiText(name)) return std::string(name);
  std::string why;
  std::optional<std::string> ascii;
  if (!IsValidUtf8(name)) {
    why = "it is not valid UTF-8";
  } else {
    ascii = system_idna::ToAscii(std::string(name), why);
    // A conversion that let anything beyond US-ASCII through is no A-label.
    if (ascii && !IsAsciiText(*ascii)) {
      ascii.reset();
      why = "it has no US-ASCII form";
    }
  }
  // On success the caller's `reason` is left as it was.
  if (!ascii && reason != nullptr) *reason = why;
  return ascii;
}

}  // namespace korvex::platform
