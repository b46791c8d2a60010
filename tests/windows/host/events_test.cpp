// Events as a host hears them: sinks advised on the connection point of
// the registered control, and the full Status and Response sequence of
// sends to the scripted relay on the Linux side (tests/windows/relay.py), and
// of sends over TLS to the SMTP peers of tests/windows/tls_peers.py.

#include <windows.h>

#include <ocidl.h>
#include <olectl.h>

#include <algorithm>
#include <string>
#include <vector>

#include "harness.h"
#include "korvex_host.h"
#include "sink.h"

namespace korvex::host {
namespace {

// The relay's replies, as relay.py sends them.
const std::wstring kGreeting = L"Response 220 relay.korvex.test ESMTP ready\r\n";
const std::wstring kHelo = L"Response 250 relay.korvex.test greets you\r\n";
const std::wstring kMail = L"Response 250 2.1.0 sender ok\r\n";
const std::wstring kRcpt = L"Response 250 2.1.5 recipient ok\r\n";
// Its code, 550, is also what ErrorNo must report after the refusal.
const std::wstring kRcptRefused = L"Response 550 5.1.1 no such user\r\n";
const std::wstring kData = L"Response 354 end data with <CR><LF>.<CR><LF>\r\n";
const std::wstring kQueued = L"Response 250 2.0.0 message queued\r\n";
const std::wstring kQuit = L"Response 221 2.0.0 bye\r\n";

// The cookie is only good at the point that issued it, so the two are kept together. Letting go of
// an Advised releases the point but does not unadvise the sink; a test does that itself.
struct Advised {
  Ref<IConnectionPoint> point;
  DWORD cookie = 0;
};

// The connection point is reached in two steps, from the control to its container and from there
// by the event interface's id. The || stops at the first failure, so a container that was not
// obtained is never used.
Advised Advise(IDispatch* control, RecordingSink& sink) {
  Advised advised;
  Ref<IConnectionPointContainer> container;
  if (!CHECK_HR(control->QueryInterface(IID_IConnectionPointContainer, container.ReceiveVoid()), S_OK) ||
      !CHECK_HR(container->FindConnectionPoint(kEventsId, advised.point.Receive()), S_OK)) {
    return advised;
  }
  CHECK_HR(advised.point->Advise(&sink, &advised.cookie), S_OK);
  return advised;
}

// A control ready to send to the relay by its address.
Ref<IDispatch> ControlForRelay(const std::wstring& subject) {
  Ref<IDispatch> control = NewControlByProgId();
  if (!control) return control;
  // The name is put before the address because every put of SMTPServer empties SmtpServerIP; the
  // other way round no address would be left.
  Put(control.get(), L"SMTPServer", Bstr(L""));
  Put(control.get(), L"SmtpServerIP", Bstr(Argument("relay")));
  Put(control.get(), L"Domain", Bstr(L"host.korvex.test"));
  Put(control.get(), L"SourceAddress", Bstr(L"host@korvex.test"));
  Put(control.get(), L"SourceName", Bstr(L"Host Test"));
  // The comma separates two recipients, which gives two RCPT TO commands and so two replies in the
  // expected events.
  Put(control.get(), L"DestinationAddress", Bstr(L"anna@korvex.test,bert@korvex.test"));
  Put(control.get(), L"Subject", Bstr(subject));
  Put(control.get(), L"MailData", Bstr(L"Hello from the host.\r\nSecond line."));
  return control;
}

// The -1 stands for a result that is not a short, so it matches neither 1 for a sent message nor 0
// for a failed one.
short SendMail(IDispatch* control) {
  VARIANT result = CallMethod(control, L"SendMail");
  return result.vt == VT_I2 ? result.iVal : -1;
}

// The lists must match in content, order and length. On a mismatch all the events seen are logged,
// one to a line, since the failed check alone would not show where they part.
void CheckSequence(const std::vector<std::wstring>& seen, const std::vector<std::wstring>& expected) {
  if (CHECK(seen == expected)) return;
  std::string text;
  for (const std::wstring& event : seen) text += "\n    " + Narrow(event);
  Fail("events seen:" + text, __FILE__, __LINE__);
}

HOST_TEST("events", SendFiresTheFullSequenceToEverySink) {
  RecordingSink first;
  RecordingSink second;
  Ref<IDispatch> control = ControlForRelay(L"host events");
  if (!control) return;
  Advised one = Advise(control.get(), first);
  Advised two = Advise(control.get(), second);

  // Adding an attachment fires events of its own, 17 and 18, before any send.
  VARIANT added = CallMethod(control.get(), L"AddAttachment", {Bstr(PathArgument("text")), I2(0)});
  CHECK_EQ(added.boolVal, VARIANT_TRUE);
  CheckSequence(WithoutProgress(first.events), {L"Status 17 0", L"Status 18 0"});
  // Both lists are emptied so that they hold only the send. Were the second left as it is, the
  // comparison of the two at the end would fail.
  first.events.clear();
  second.events.clear();

  CHECK_EQ(SendMail(control.get()), 1);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  // MailTime is empty on a new control and refuses sets, so text in it can only come from the
  // send.
  CHECK(!GetText(control.get(), L"MailTime").empty());
  CHECK_EQ(GetShort(control.get(), L"ACount"), 0);  // removed once written
  // Two recipients, one RCPT TO each; the content's own events (Progress
  // for every line, 15 and 16 around the attachment) between 14 and 5.
  CheckSequence(
      WithoutProgress(first.events),
      {kGreeting,      L"Status 1 0",  kHelo,         L"Status 2 0",  L"Status 5 0",  kMail,          L"Status 6 0",
       L"Status 7 0",  kRcpt,          kRcpt,         L"Status 8 0",  L"Status 9 0",  L"Status 10 0", L"Status 11 0",
       L"Status 12 0", L"Status 13 0", kData,         L"Status 14 0", L"Status 15 1", L"Status 16 1", L"Status 5 0",
       kQueued,        L"Status 6 0",  L"Status 3 0", kQuit,          L"Status 4 0"});
  // Progress comes only as content is sent, and counts from 0 to 100.
  bool in_content = false;
  // "Status 5 0" comes twice. The first, before the reply to MAIL, finds in_content false and
  // changes nothing; the second, after "Status 14 0", ends the content.
  int progress_events = 0;
  for (const std::wstring& event : first.events) {
    if (event == L"Status 14 0") in_content = true;
    if (event == L"Status 5 0" && in_content) in_content = false;
    // The prefix ends in a space, so "Status 0 50" passes and "Status 10 0" does not. It is 9
    // characters long, so the substring from 9 is the value, here 50.
    if (event.rfind(L"Status 0 ", 0) != 0) continue;
    ++progress_events;
    const int value = std::stoi(event.substr(9));
    CHECK(in_content);
    CHECK(value >= 0 && value <= 100);
  }
  CHECK(progress_events >= 4);
  // Here Progress events count too: both sinks must have heard exactly the same, in the same
  // order.
  CHECK(first.events == second.events);

  CHECK_HR(one.point->Unadvise(one.cookie), S_OK);
  CHECK_HR(two.point->Unadvise(two.cookie), S_OK);
  // The one reference left is the sink's own. The sinks live on the stack, so a reference still
  // held by the control would outlast them.
  CHECK_EQ(first.references(), 1);
  CHECK_EQ(second.references(), 1);
}

HOST_TEST("events", ARefusedRecipientEndsTheEvents) {
  RecordingSink sink;
  Ref<IDispatch> control = ControlForRelay(L"host refused");
  if (!control) return;
  // This replaces both recipients with a single one that the relay refuses.
  Put(control.get(), L"DestinationAddress", Bstr(L"refuse-rcpt@korvex.test"));
  Advised advised = Advise(control.get(), sink);
  CHECK_EQ(SendMail(control.get()), 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 550);
  // The list is compared without filtering out Progress, because the content is never reached.
  // Nothing follows the refusal: no further Status, and no event for the end of the session.
  CheckSequence(sink.events, {kGreeting, L"Status 1 0", kHelo, L"Status 2 0", L"Status 5 0", kMail, L"Status 6 0",
                              L"Status 7 0", kRcptRefused});
  advised.point->Unadvise(advised.cookie);
}

HOST_TEST("events", ARefusedConnectionFiresNothing) {
  RecordingSink sink;
  Ref<IDispatch> control = ControlForRelay(L"host no relay");
  if (!control) return;
  // The address is replaced by one where the connection is refused. SMTPServer is still empty from
  // the set-up, so the address remains the only target.
  Put(control.get(), L"SmtpServerIP", Bstr(Argument("closed")));
  Advised advised = Advise(control.get(), sink);
  CHECK_EQ(SendMail(control.get()), 0);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 10061);  // WSAECONNREFUSED
  // Only the end of the text is compared; what stands before " failed" is left open.
  CHECK(
      GetText(control.get(), L"ErrorText").ends_with(L" failed: WSAECONNREFUSED, Connection refused (ErrorNo 10061)"));
  CHECK(sink.events.empty());
  advised.point->Unadvise(advised.cookie);
}

// A message prepared elsewhere, sent by SendMessageFile (DISPID 64) through
// the same dialogue: every event as for SendMail; the envelope from its
// header. tests/windows/check_sends.py checks its bytes at the relay.
HOST_TEST("events", SendMessageFileFiresTheSequenceOfAnyMessage) {
  wchar_t directory[MAX_PATH];
  CHECK(GetTempPathW(MAX_PATH, directory) > 0);
  const std::wstring path = std::wstring(directory) + L"korvex-prepared.eml";
  // The file has bare LF line ends, a Bcc line and a body line holding a single dot. Unless that
  // dot is doubled on the wire, SMTP would take it as the end of the message.
  const std::string content =
      "From: Prepared <prepared@korvex.test>\nTo: anna@korvex.test\nBcc: hidden@korvex.test\n"
      "Subject: host prepared\n\n.\nline\n";
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (!CHECK(file != INVALID_HANDLE_VALUE)) return;
  DWORD written = 0;
  CHECK(WriteFile(file, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
  CloseHandle(file);

  RecordingSink sink;
  Ref<IDispatch> control = NewControlByProgId();
  if (!control) return;
  // No sender, recipient, subject or text is put on the control; all of that has to come from the
  // file.
  Put(control.get(), L"SMTPServer", Bstr(L""));
  Put(control.get(), L"SmtpServerIP", Bstr(Argument("relay")));
  Put(control.get(), L"Domain", Bstr(L"host.korvex.test"));
  Advised advised = Advise(control.get(), sink);
  VARIANT result = CallMethod(control.get(), L"SendMessageFile", {Bstr(path)});
  CHECK_EQ(result.vt, VT_I2);
  CHECK_EQ(result.iVal, 1);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  // "@host.korvex.test>" would not match this ending, so the id takes its domain from the sender's
  // address and not from the Domain property.
  CHECK(GetText(control.get(), L"LastMessageId").ends_with(L"@korvex.test>"));
  // The two recipients are acknowledged apart: the one from To between 7 and 8, the one from Bcc
  // between 11 and 12. In the SendMail test both come from DestinationAddress and are answered
  // together before 8. Without an attachment 15 and 16 are absent.
  CheckSequence(WithoutProgress(sink.events),
                {kGreeting,      L"Status 1 0",  kHelo,          L"Status 2 0",  L"Status 5 0",  kMail,
                 L"Status 6 0",  L"Status 7 0",  kRcpt,          L"Status 8 0",  L"Status 9 0",  L"Status 10 0",
                 L"Status 11 0", kRcpt,          L"Status 12 0", L"Status 13 0", kData,          L"Status 14 0",
                 L"Status 5 0",  kQueued,        L"Status 6 0",  L"Status 3 0",  kQuit,          L"Status 4 0"});
  // Deleting the file also sets up the next step, which sends the same path again.
  DeleteFileW(path.c_str());

  // A file that is not there: nothing is sent, and ErrorText says why.
  sink.events.clear();
  result = CallMethod(control.get(), L"SendMessageFile", {Bstr(path)});
  CHECK_EQ(result.iVal, 0);
  // ErrorNo stays 0 although the send failed, so a host has to look at the return value and
  // ErrorText.
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  CHECK(GetText(control.get(), L"ErrorText").find(L"does not exist") != std::wstring::npos);
  CHECK(sink.events.empty());
  advised.point->Unadvise(advised.cookie);
}

// A handler that unadvises itself hears no more; the others hear everything.
HOST_TEST("events", ASinkMayUnadviseItselfInItsHandler) {
  RecordingSink leaving;
  RecordingSink staying;
  Ref<IDispatch> control = ControlForRelay(L"host leaving sink");
  if (!control) return;
  Advised first = Advise(control.get(), leaving);
  Advised second = Advise(control.get(), staying);
  // The sink leaves while the control is still handing out events, so the control must cope with
  // its list of sinks changing under it.
  leaving.on_event = [&](const std::wstring& event) {
    if (event == L"Status 2 0") first.point->Unadvise(first.cookie);
  };
  CHECK_EQ(SendMail(control.get()), 1);
  // The event during which the sink left is the last one it records.
  CheckSequence(leaving.events, {kGreeting, L"Status 1 0", kHelo, L"Status 2 0"});
  CHECK(staying.events.size() > leaving.events.size());
  CHECK(!staying.events.empty() && staying.events.back() == L"Status 4 0");
  // A second try with the same cookie finds no connection, which shows that the call in the
  // handler took effect.
  CHECK_HR(first.point->Unadvise(first.cookie), CONNECT_E_NOCONNECTION);
  second.point->Unadvise(second.cookie);
  CHECK_EQ(leaving.references(), 1);
}

// A handler that lets go of the host's last reference: the send goes on to
// its end, and then the control goes, giving back the sink.
HOST_TEST("events", AHandlerMayReleaseTheLastReference) {
  RecordingSink sink;
  Ref<IDispatch> control = ControlForRelay(L"host released");
  if (!control) return;
  { Advised advised = Advise(control.get(), sink); }
  sink.on_event = [&](const std::wstring& event) {
    // This drops the only counted reference while SendMail is still running, so the control has to
    // keep itself alive until the call returns.
    if (event == L"Status 2 0") control.Reset();
  };
  // The plain pointer is needed because control is null once the handler has run. It holds no
  // reference and must not be used after the Invoke.
  IDispatch* raw = control.get();
  Call call;
  Invoke(call, raw, IdOf(raw, L"SendMail"), DISPATCH_METHOD);
  CHECK_HR(call.result, S_OK);
  CHECK_EQ(call.value.vt, VT_I2);
  CHECK_EQ(call.value.iVal, 1);
  // An empty Ref proves that the handler ran and let go of the control.
  CHECK(!control);
  CHECK(!sink.events.empty() && sink.events.back() == L"Status 4 0");
  // The sink was never unadvised, so its count can fall back to 1 only if the control gave up the
  // connection as it was destroyed.
  CHECK_EQ(sink.references(), 1);
}

}  // namespace
}  // namespace korvex::host

namespace korvex::host {
namespace {

// Sends over TLS to the SMTP peers of tls_peers.py ("port.smtp-starttls",
// "port.smtp-implicit", "tls-ca", "tls-user", "tls-password").

std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each pass takes three bytes and writes four characters; empty input gives an empty string.
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const std::size_t left = bytes.size() - i;
    // The casts keep bytes from 0x80 up from being sign-extended into their neighbours. For "Ma"
    // the value is 0x4D6100, whose six-bit groups 19, 22 and 4 give "TWE"; the third byte is
    // missing, so "=" fills the last place.
    const unsigned value = static_cast<unsigned char>(bytes[i]) << 16 |
                           (left > 1 ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0) |
                           (left > 2 ? static_cast<unsigned char>(bytes[i + 2]) : 0);
    out += kAlphabet[value >> 18 & 63];
    out += kAlphabet[value >> 12 & 63];
    out += left > 1 ? kAlphabet[value >> 6 & 63] : '=';
    out += left > 2 ? kAlphabet[value & 63] : '=';
  }
  return out;
}

Ref<IDispatch> ControlForTlsPeer(const char* peer, short security, const std::wstring& subject) {
  Ref<IDispatch> control = NewControlByProgId();
  if (!control) return control;
  Put(control.get(), L"SMTPServer", Bstr(L"localhost"));
  // The port travels as a signed short, so one above 32767 goes over as the negative number with
  // the same 16 bits: 50000 becomes -15536.
  Put(control.get(), L"Port", I2(static_cast<short>(std::stoi(Narrow(Argument(std::string("port.") + peer))))));
  Put(control.get(), L"Security", I2(security));
  Put(control.get(), L"UserName", Bstr(Argument("tls-user")));
  Put(control.get(), L"Password", Bstr(Argument("tls-password")));
  Put(control.get(), L"AuthMethod", Bstr(L"PLAIN"));
  Put(control.get(), L"TlsCaFile", Bstr(Argument("tls-ca")));
  Put(control.get(), L"Domain", Bstr(L"host.korvex.test"));
  Put(control.get(), L"SourceAddress", Bstr(L"host@korvex.test"));
  Put(control.get(), L"DestinationAddress", Bstr(L"anna@korvex.test"));
  Put(control.get(), L"Subject", Bstr(subject));
  Put(control.get(), L"MailData", Bstr(L"Hello over TLS."));
  return control;
}

// The peers' replies, as tls_peers.py sends them.
const std::wstring kTlsGreeting = L"Response 220 localhost ESMTP korvex test relay\r\n";
// A reply of several lines arrives as one event with a single "Response " in front. The peer
// offers STARTTLS only here and AUTH only in the reply below, so the client must ask again after
// the handshake.
const std::wstring kEhloPlain = L"Response 250-localhost greets you\r\n250-STARTTLS\r\n250 8BITMIME\r\n";
const std::wstring kEhloTls = L"Response 250-localhost greets you\r\n250-AUTH PLAIN LOGIN\r\n250 8BITMIME\r\n";
const std::wstring kStartTls = L"Response 220 2.0.0 ready to start TLS\r\n";
const std::wstring kAuthenticated = L"Response 235 2.7.0 authenticated\r\n";

// Looks for the password in the forms it could take in an event: as it is, in Base64 as LOGIN
// sends it, and inside the Base64 of the PLAIN message. The password argument must not be empty,
// since an empty string is found in every event and each check would fail.
void CheckNoSecretIn(const std::vector<std::wstring>& events) {
  const std::string user = Narrow(Argument("tls-user"));
  const std::string password = Narrow(Argument("tls-password"));
  // PLAIN joins an empty identity, the user and the password with NUL bytes. The first NUL is
  // built with a count because a "\0" literal would convert to an empty string.
  const std::string secrets[] = {password, Base64(password), Base64(std::string(1, '\0') + user + '\0' + password)};
  for (const std::wstring& event : events) {
    for (const std::string& secret : secrets) CHECK(Narrow(event).find(secret) == std::string::npos);
  }
}

HOST_TEST("tls-events", StartTlsSendFiresTlsEstablishedAndAuthenticated) {
  RecordingSink sink;
  Ref<IDispatch> control = ControlForTlsPeer("smtp-starttls", 1, L"host starttls events");
  if (!control) return;
  Advised advised = Advise(control.get(), sink);
  CHECK_EQ(SendMail(control.get()), 1);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  // The handshake (19) comes between the two EHLO replies, and Status 2 waits for the second.
  // After the login (20) the events run as in a send without TLS, with one recipient and no
  // attachment.
  CheckSequence(WithoutProgress(sink.events), {kTlsGreeting,
                                               L"Status 1 0",
                                               kEhloPlain,
                                               kStartTls,
                                               L"Status 19 0",
                                               kEhloTls,
                                               L"Status 2 0",
                                               kAuthenticated,
                                               L"Status 20 0",
                                               L"Status 5 0",
                                               L"Response 250 2.1.0 sender ok\r\n",
                                               L"Status 6 0",
                                               L"Status 7 0",
                                               L"Response 250 2.1.5 recipient ok\r\n",
                                               L"Status 8 0",
                                               L"Status 9 0",
                                               L"Status 10 0",
                                               L"Status 11 0",
                                               L"Status 12 0",
                                               L"Status 13 0",
                                               kData,
                                               L"Status 14 0",
                                               L"Status 5 0",
                                               kQueued,
                                               L"Status 6 0",
                                               L"Status 3 0",
                                               kQuit,
                                               L"Status 4 0"});
  CheckNoSecretIn(sink.events);
  advised.point->Unadvise(advised.cookie);
}

HOST_TEST("tls-events", ImplicitTlsSendBeginsWithTheHandshake) {
  RecordingSink sink;
  Ref<IDispatch> control = ControlForTlsPeer("smtp-implicit", 2, L"host implicit events");
  if (!control) return;
  Advised advised = Advise(control.get(), sink);
  CHECK_EQ(SendMail(control.get()), 1);
  CHECK_EQ(GetShort(control.get(), L"ErrorNo"), 0);
  const std::vector<std::wstring> seen = WithoutProgress(sink.events);
  // Only the opening differs from the STARTTLS case, so the first seven events are compared. The
  // min keeps a shorter run from reading past the end, so that it fails with its events listed.
  CheckSequence(std::vector<std::wstring>(seen.begin(), seen.begin() + std::min<std::size_t>(seen.size(), 7)),
                {L"Status 19 0", kTlsGreeting, L"Status 1 0", kEhloTls, L"Status 2 0", kAuthenticated, L"Status 20 0"});
  CHECK(!seen.empty() && seen.back() == L"Status 4 0");
  CheckNoSecretIn(sink.events);
  advised.point->Unadvise(advised.cookie);
}

// A password beyond the ANSI code page, put as the host holds it (UTF-16:
// an a-umlaut, a euro sign and an emoji after it), reaches the relay as
// UTF-8 by PLAIN and by LOGIN: the peer takes it in no other form.
HOST_TEST("tls-events", APasswordBeyondTheCodePageGoesOutAsUtf8) {
  for (const wchar_t* mechanism : {L"PLAIN", L"LOGIN"}) {
    Ref<IDispatch> control =
        ControlForTlsPeer("smtp-implicit", 2, std::wstring(L"host utf-8 password ") + mechanism);
    if (!control) return;
    // This replaces the password put by the set-up. The three added characters become nine bytes
    // in UTF-8: C3 A4, E2 82 AC and F0 9F 98 80.
    Put(control.get(), L"Password", Bstr(Argument("tls-password") + L"\u00e4\u20ac\U0001F600"));
    Put(control.get(), L"AuthMethod", Bstr(mechanism));
    // CheckEqual is called directly so that a failure names the mechanism, which the expression
    // alone would not.
    CheckEqual(SendMail(control.get()), 1, Narrow(mechanism).c_str(), __FILE__, __LINE__);
    CheckEqual(GetShort(control.get(), L"ErrorNo"), 0, Narrow(mechanism).c_str(), __FILE__, __LINE__);
  }
}

}  // namespace
}  // namespace korvex::host
