#include <windows.h>

#include <korvex/platform/host_name.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::platform::system_idna {

std::optional<std::string> ToAscii(const std::string& utf8_name, std::string& reason) {
  const std::wstring wide = windows::WideFromUtf8(utf8_name);
  if (wide.empty()) {
    reason = "it is not valid UTF-8";
    return std::nullopt;
  }
  // The system's IDNA conversion with its UTS #46 mapping; an A-label name
  // is at most 255 characters, so a buffer of that size suffices.
  wchar_t ascii[256] = {};
  const int length = ::IdnToAscii(0, wide.data(), static_cast<int>(wide.size()), ascii, 256);
  if (length <= 0) {
    reason = "the system finds no valid A-label for it (error " + std::to_string(::GetLastError()) + ")";
    return std::nullopt;
  }
  std::string result;
  for (int i = 0; i < length; ++i) {
    if (ascii[i] == 0) break;
    if (ascii[i] >= 0x80) {
      reason = "it has no US-ASCII form";
      return std::nullopt;
    }
    result.push_back(static_cast<char>(ascii[i]));
  }
  return result;
}

}  // namespace korvex::platform::system_idna
