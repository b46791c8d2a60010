#include <korvex/platform/text.h>

// The ISO-8859-1 form of the conversions; on Windows the system converts
// through its ANSI code page instead (windows/text_windows.cpp).

#include <korvex/platform/host_text.h>

namespace korvex::platform {

Text HostToAnsi(std::string_view host_text) {
  if (!IsValidUtf8(host_text)) return Text(host_text);
  return Latin1FromUtf8(host_text);
}

std::string AnsiToHost(std::string_view ansi_text) { return Utf8FromLatin1(ansi_text); }

}  // namespace korvex::platform
