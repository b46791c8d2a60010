#include <idn2.h>

#include <cstdlib>

#include <korvex/platform/host_name.h>

namespace korvex::platform::system_idna {

std::optional<std::string> ToAscii(const std::string& utf8_name, std::string& reason) {
  char* output = nullptr;
  // UTS #46 non-transitional mapping (ß and ς stay themselves, as IDNA 2008
  // has them), the input brought to NFC first.
  const int result = idn2_to_ascii_8z(utf8_name.c_str(), &output, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (result != IDN2_OK) {
    reason = idn2_strerror(result);
    return std::nullopt;
  }
  std::string ascii(output);
  idn2_free(output);
  return ascii;
}

}  // namespace korvex::platform::system_idna
