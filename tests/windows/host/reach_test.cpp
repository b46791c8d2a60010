// KORVEX32.OCX over IPv6, in the private network that
// tests/windows/reach_namespace.sh makes: relays on ::1, on 2001:db8::30 and
// on 192.0.2.30, and a hosts file that names the last two dual.test and ::1
// alone v6only.test; blackhole.test, whose IPv6 address swallows every SYN
// and whose IPv4 address 192.0.2.25 has a relay; failing.test, whose IPv6
// address refuses and whose IPv4 address is unreachable; and on 192.0.2.38
// a relay whose EHLO lists 8BITMIME and SMTPUTF8.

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
      {L"v6only.test", L"", 0},  // ::1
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

// A relay's name beyond US-ASCII reaches the resolver as its A-label: the
// hosts file knows xn--rlay-bpa.test alone, and the send arrives at its
// address (the relay there counts it).
HOST_TEST("reach", ARelayNameBeyondAsciiReachesTheResolverAsItsALabel) {
  Ref<IDispatch> control = ControlFor(L"r\u00e9lay.test", L"", 0);
  if (!control) return;
  CHECK_EQ(SendMail(control.get()), 1);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
}

// A name that has no valid A-label (a label of 60 e-acutes is beyond 63
// octets as its A-label) is refused before connecting, and ErrorText names
// SMTPServer; nothing reaches any relay.
HOST_TEST("reach", ARelayNameWithoutAnALabelIsRefusedBeforeConnecting) {
  Ref<IDispatch> control = ControlFor(std::wstring(60, L'\u00e9') + L".test", L"", 0);
  if (!control) return;
  CHECK_EQ(SendMail(control.get()), 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  const std::wstring text = GetText(control.get(), L"ErrorText");
  CheckTrue(text.find(L"refused before connecting") != std::wstring::npos &&
                text.find(L"in SMTPServer has no valid A-label") != std::wstring::npos,
            Narrow(text).c_str(), __FILE__, __LINE__);
}

HOST_TEST("reach", AnAddressOfTheOtherFamilyFailsWithItsErrorNumber) {
  Ref<IDispatch> control = ControlFor(L"", L"::1", 4);
  if (!control) return;
  CHECK_EQ(SendMail(control.get()), 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 10047);
}

}  // namespace
}  // namespace korvex::host

namespace korvex::host {
namespace {

// Smtputf8 against relay.py on ::1, which lists no SMTPUTF8: an address
// whose local part needs it fails after EHLO with 12903; one whose domain
// alone is beyond US-ASCII goes as its A-label, without the extension.
HOST_TEST("reach", Smtputf8NeedsTheExtensionOnlyForALocalPartBeyondAscii) {
  Ref<IDispatch> control = ControlFor(L"", L"::1", 0);
  if (!control) return;
  VARIANT on{};
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  Put(control.get(), L"Smtputf8", on);
  Put(control.get(), L"DestinationAddress", Bstr(L"\u7528\u6237@example.org"));
  CHECK_EQ(SendMail(control.get()), 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 12903);
  Put(control.get(), L"DestinationAddress", Bstr(L"info@b\u00fccher.example"));
  CHECK_EQ(SendMail(control.get()), 1);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
}

}  // namespace
}  // namespace korvex::host

namespace korvex::host {
namespace {

// A message prepared elsewhere whose header holds its addresses in UTF-8:
// without Smtputf8, SendMessageFile refuses it before connecting and names
// Smtputf8; with it, the relay on ::1, which lists no SMTPUTF8, gets EHLO
// only, and the send fails with 12903.
HOST_TEST("reach", SendMessageFileOfAHeaderInUtf8NeedsSmtputf8) {
  wchar_t directory[MAX_PATH];
  CHECK(GetTempPathW(MAX_PATH, directory) > 0);
  const std::wstring path = std::wstring(directory) + L"korvex-utf8-header.eml";
  const std::string content =
      "From: j\xC3\xB6rg@b\xC3\xBC" "cher.example\nTo: \xE7\x94\xA8\xE6\x88\xB7@example.org\n"
      "Subject: prepared in UTF-8\n\nhi\n";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!CHECK(file != INVALID_HANDLE_VALUE)) return;
  DWORD written = 0;
  CHECK(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  CloseHandle(file);

  Ref<IDispatch> control = ControlFor(L"", L"::1", 0);
  if (!control) return;
  Put(control.get(), L"SourceAddress", Bstr(L""));
  Put(control.get(), L"DestinationAddress", Bstr(L""));
  VARIANT result = CallMethod(control.get(), L"SendMessageFile", {Bstr(path)});
  CHECK_EQ(result.iVal, 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  CHECK(GetText(control.get(), L"ErrorText").find(L"set Smtputf8 to send it so") != std::wstring::npos);
  VARIANT on{};
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  Put(control.get(), L"Smtputf8", on);
  result = CallMethod(control.get(), L"SendMessageFile", {Bstr(path)});
  CHECK_EQ(result.iVal, 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 12903);
  CHECK(GetText(control.get(), L"ErrorText").find(L"does not list SMTPUTF8") != std::wstring::npos);
  DeleteFileW(path.c_str());
}

}  // namespace
}  // namespace korvex::host

namespace korvex::host {
namespace {

// The IPv6 address of blackhole.test swallows the connect; IPv4 is tried
// 250 ms later and takes the message.
HOST_TEST("reach", ABlackHoledIpv6AddressLosesToIpv4AfterTheStagger) {
  Ref<IDispatch> control = ControlFor(L"blackhole.test", L"", 0);
  if (!control) return;
  const ULONGLONG start = GetTickCount64();
  CHECK_EQ(SendMail(control.get()), 1);
  const ULONGLONG took = GetTickCount64() - start;
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  CHECK(took >= 240);
  CHECK(took < 3000);
}

// Every address of failing.test fails: the last failure is the error, and
// ErrorText names each address tried.
HOST_TEST("reach", EveryAddressFailingGivesTheLastErrorAndNamesTheAddresses) {
  Ref<IDispatch> control = ControlFor(L"failing.test", L"", 0);
  if (!control) return;
  CHECK_EQ(SendMail(control.get()), 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 10065);
  const std::wstring text = GetText(control.get(), L"ErrorText");
  CHECK(text.find(L"tried 2001:db8::65 (WSAECONNREFUSED), 127.0.0.65 (WSAEHOSTUNREACH)") != std::wstring::npos);
  // Pinned to IPv6, the one address and its error.
  VARIANT six{};
  six.vt = VT_I2;
  six.iVal = 6;
  Put(control.get(), L"AddressFamily", six);
  CHECK_EQ(SendMail(control.get()), 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 10061);
}

// Smtputf8 against the relay that lists SMTPUTF8: the addresses go in UTF-8
// (reach_namespace.sh reads the relay's record of the session).
HOST_TEST("reach", Smtputf8SendsTheAddressesInUtf8WhereTheRelayListsIt) {
  Ref<IDispatch> control = ControlFor(L"", L"192.0.2.38", 0);
  if (!control) return;
  VARIANT on{};
  on.vt = VT_BOOL;
  on.boolVal = VARIANT_TRUE;
  Put(control.get(), L"Smtputf8", on);
  Put(control.get(), L"SourceAddress", Bstr(L"j\u00f6rg@b\u00fccher.example"));
  Put(control.get(), L"SourceName", Bstr(L"J\u00f6rg"));
  Put(control.get(), L"DestinationAddress", Bstr(L"\u7528\u6237@\u4f8b\u5b50.\u5e7f\u544a"));
  CHECK_EQ(SendMail(control.get()), 1);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  CHECK_EQ(GetText(control.get(), L"ErrorText"), std::wstring());
}

}  // namespace
}  // namespace korvex::host

namespace korvex::host {
namespace {

// Smtputf8 against aiosmtpd on 192.0.2.39 (tests/reliability/smtputf8_relay.py,
// its port given as "utf8-relay-port"), which lists SMTPUTF8 without
// 8BITMIME and refuses a BODY parameter: the send goes with SMTPUTF8 alone
// (reach_namespace.sh reads the relay's report).
HOST_TEST("reach", Smtputf8WithoutEightBitMimeGoesWithoutABodyParameter) {
  Ref<IDispatch> control = ControlFor(L"", L"192.0.2.39", 0);
  if (!control) return;
  Put(control.get(), L"Port", I2(static_cast<short>(std::stoi(Narrow(Argument("utf8-relay-port"))))));
  Put(control.get(), L"Smtputf8", Bool(true));
  Put(control.get(), L"SourceAddress", Bstr(L"j\u00f6rg@b\u00fccher.example"));
  Put(control.get(), L"DestinationAddress", Bstr(L"\u7528\u6237@\u4f8b\u5b50.\u5e7f\u544a"));
  Put(control.get(), L"Subject", Bstr(L"Gr\u00fc\u00dfe \u20ac \u65e5\u672c"));
  Put(control.get(), L"MailData", Bstr(L"Gr\u00fc\u00dfe \u20ac \u65e5\u672c"));
  CHECK_EQ(SendMail(control.get()), 1);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  CHECK_EQ(GetText(control.get(), L"ErrorText"), std::wstring());
}

}  // namespace
}  // namespace korvex::host
