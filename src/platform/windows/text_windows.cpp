// Text conversion on Windows: host strings (UTF-8) to and from the system's
// ANSI code page, as the system converts automation strings.

#include <windows.h>

#include <korvex/platform/text.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::platform {

Text HostToAnsi(std::string_view host_text) {
  if (host_text.empty()) return {};
  // Input that is no valid UTF-8 is already 8-bit text: taken byte for byte.
  if (::MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, host_text.data(), static_cast<int>(host_text.size()),
                            nullptr, 0) <= 0) {
    return Text(host_text);
  }
  return windows::AnsiFromWide(windows::WideFromUtf8(host_text));
}

std::string AnsiToHost(std::string_view ansi_text) { return windows::Utf8FromWide(windows::WideFromAnsi(ansi_text)); }

}  // namespace korvex::platform
