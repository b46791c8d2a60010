// KORVEX32.OCX over IPv6, in the private network that
// tests/windows/reach_namespace.sh makes: relays on ::1, on 2001:db8::30 and
// on 192.0.2.30, and a hosts file that names the last two dual.test.

#include <windows.h>

#include <string>

#include "harness.h"
#include "korvex_host.h"

namespace korvex::host {
namespace {

Ref<IDispatch> ControlFor(const std::wstring& server, const std::wstring& server_ip, short family) {
  Ref<IDispatch> control = NewControlByProgId();
  if (!control) return control;
  Put(control.get(), L"SMTPServer", Bstr(server));
  if (server.empty()) Put(control.get(), L"SmtpServerIP", Bstr(server_ip));
  VARIANT value{};
  value.vt = VT_I2;
  value.iVal = family;
  Put(control.get(), L"AddressFamily", value);
  Put(control.get(), L"Domain", Bstr(L"host.korvex.test"));
  Put(control.get(), L"SourceAddress", Bstr(L"host@korvex.test"));
  Put(control.get(), L"DestinationAddress", Bstr(L"anna@korvex.test"));
  Put(control.get(), L"Subject", Bstr(L"reach " + server + server_ip + L" " + std::to_wstring(family)));
  Put(control.get(), L"MailData", Bstr(L"Over IPv6."));
  return control;
}

short SendMail(IDispatch* control) {
  VARIANT result = CallMethod(control, L"SendMail");
  return result.vt == VT_I2 ? result.iVal : -1;
}

// The relay that each send reaches is told by the records that
// reach_namespace.sh checks afterwards.
HOST_TEST("reach", SendsReachTheRelayOverIpv6AndByEitherFamilyOfAName) {
  const struct {
    const wchar_t* server;
    const wchar_t* server_ip;
    short family;
  } cases[] = {
      {L"", L"::1", 0},          // ::1
      {L"dual.test", L"", 0},    // 2001:db8::30, IPv6 first
      {L"dual.test", L"", 4},    // 192.0.2.30
      {L"dual.test", L"", 6},    // 2001:db8::30
  };
  for (const auto& c : cases) {
    Ref<IDispatch> control = ControlFor(c.server, c.server_ip, c.family);
    if (!control) return;
    CHECK_EQ(SendMail(control.get()), 1);
    CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  }
}

HOST_TEST("reach", AnAddressOfTheOtherFamilyFailsWithItsErrorNumber) {
  Ref<IDispatch> control = ControlFor(L"", L"::1", 4);
  if (!control) return;
  CHECK_EQ(SendMail(control.get()), 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 10047);
}

}  // namespace
}  // namespace korvex::host
