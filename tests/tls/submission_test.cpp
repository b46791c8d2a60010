// Sessions with STARTTLS, implicit TLS and AUTH against a real TLS peer on
// loopback (support/tls_peer.h), with certificates made by the openssl
// command for the run: good relays, and a
// table of broken and hostile ones, each of which must end in one clean
// failure with the right ErrorNo, no credentials where they must not go, and
// no descriptor left open.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <korvex/platform/socket_library.h>
#include <korvex/smtp/connection.h>

#include "support/event_recorder.h"
#include "support/uniform_limits.h"
#include "support/temp_dir.h"
#include "support/tls_peer.h"

// The case tables name only the settings in which a case differs from the
// defaults of Submission.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvex {
namespace {

using namespace std::chrono_literals;

using testing::PeerReport;
using testing::TlsPeer;

constexpr const char* kUser = testing::kPeerUser;
constexpr const char* kPassword = testing::kPeerPassword;

struct Submission {
  std::int16_t security = 1;
  bool authenticate = true;
  std::string auth_method;
  std::string server = "localhost";  // empty: by address
  std::string ca_file = "ca.pem";    // in the certificate directory; empty: the system's store
};

void Configure(CKorvexCtrl& control, const Submission& submission, std::uint16_t port) {
  if (submission.server.empty()) {
    control.SetSMTPServer("");
    control.SetSmtpServerIP("127.0.0.1");
  } else {
    control.SetSMTPServer(submission.server);
  }
  control.SetDomain("client.test");
  control.SetSourceAddress("sender@example.org");
  control.SetDestinationAddress("rcpt@example.org");
  control.SetSubject("over TLS");
  control.SetMailData("Hello through an encrypted session.");
  control.SetSecurity(submission.security);
  if (!submission.ca_file.empty()) control.SetTlsCaFile((testing::TestCertificateDir() / submission.ca_file).string());
  if (submission.authenticate) {
    control.SetUserName(kUser);
    control.SetPassword(kPassword);
  }
  control.SetAuthMethod(submission.auth_method);
  CKorvexCtrl::TransportSettings settings;
  settings.port = port;
  settings.limits = testing::UniformLimits(3s);
  control.SetTransportForTesting(settings);
}

// Fails when a secret form stands anywhere in `where`.
void ExpectNoSecret(const std::string& where, const std::string& what) {
  for (const std::string& form : testing::PasswordForms()) {
    EXPECT_EQ(where.find(form), std::string::npos) << what << " holds the password as " << form;
  }
}

void ExpectNoSecretInEvents(const testing::EventRecorder& events, CKorvexCtrl& control) {
  for (const std::string& response : events.Responses()) ExpectNoSecret(response, "a Response event");
  ExpectNoSecret(control.Get("ErrorText").AsString(), "ErrorText");
  EXPECT_EQ(control.Get("Password").AsString(), "");
}

int Count(const std::vector<int>& codes, int code) {
  return static_cast<int>(std::count(codes.begin(), codes.end(), code));
}

// --- Relays that behave ---

struct GoodCase {
  const char* name;
  const char* peer;
  Submission submission;
  // The Status codes up to MAIL FROM.
  std::vector<int> opening;
  const char* credential;  // as the peer decodes it; nullptr: no AUTH
};

TEST(SubmissionTest, DeliversThroughStartTlsAndImplicitTlsWithEveryMechanism) {
  KORVEX_REQUIRE_TLS_PEER();
  const std::vector<GoodCase> cases = {
      {"STARTTLS, PLAIN chosen", "starttls", {.security = 1}, {1, 19, 2, 20, 5}, "|alice|s3cret-Pa55"},
      {"STARTTLS, LOGIN asked for",
       "starttls",
       {.security = 1, .auth_method = "login"},
       {1, 19, 2, 20, 5},
       "alice|s3cret-Pa55"},
      {"STARTTLS, XOAUTH2",
       "starttls",
       {.security = 1, .auth_method = "XOAUTH2"},
       {1, 19, 2, 20, 5},
       "user=alice|auth=Bearer s3cret-Pa55||"},
      {"STARTTLS without AUTH", "starttls", {.security = 1, .authenticate = false}, {1, 19, 2, 5}, nullptr},
      {"implicit TLS, PLAIN", "implicit", {.security = 2}, {19, 1, 2, 20, 5}, "|alice|s3cret-Pa55"},
      {"implicit TLS by address", "implicit", {.security = 2, .server = ""}, {19, 1, 2, 20, 5}, "|alice|s3cret-Pa55"},
      {"a self-signed relay given as the trust anchor",
       "implicit-self-signed",
       {.security = 2, .ca_file = "self-signed.pem"},
       {19, 1, 2, 20, 5},
       "|alice|s3cret-Pa55"},
  };
  for (const GoodCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors = testing::CountOpenDescriptors();
    TlsPeer peer(c.peer);
    ASSERT_NE(peer.port(), 0);
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    Configure(control, c.submission, peer.port());

    EXPECT_EQ(control.SendMail(), 1) << control.Get("ErrorText").AsString();
    EXPECT_EQ(control.ErrorNo(), 0);
    const std::vector<int> codes = events.StepCodes();
    const std::vector<int> opening(codes.begin(), codes.begin() + std::min(codes.size(), c.opening.size()));
    EXPECT_EQ(opening, c.opening) << testing::ToString(events.events());
    EXPECT_EQ(Count(codes, 19), 1);
    EXPECT_EQ(codes.back(), 4);
    ExpectNoSecretInEvents(events, control);

    const PeerReport report = peer.Finish();
    ASSERT_TRUE(report.ended);
    if (c.credential != nullptr) {
      EXPECT_EQ(report.credentials, std::vector<std::string>{c.credential});
    } else {
      EXPECT_TRUE(report.credentials.empty());
    }
    // Before TLS only EHLO and STARTTLS; inside it the whole message.
    EXPECT_EQ(report.plain, c.submission.security == 1 ? "EHLO client.test\r\nSTARTTLS\r\n" : "");
    ExpectNoSecret(report.plain, "the plain text on the wire");
    // A name goes out as the handshake's server name; an address does not.
    EXPECT_EQ(report.server_names, std::vector<std::string>{c.submission.server});
    EXPECT_NE(report.tls.find("EHLO client.test\r\n"), std::string::npos);
    EXPECT_NE(report.tls.find("Hello through an encrypted session."), std::string::npos);
    EXPECT_NE(report.tls.find("\r\n.\r\nQUIT\r\n"), std::string::npos);
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
  }
}

// With TraceCommands the Command event tells each line as it goes, the
// credentials hidden; without it, nothing.
TEST(SubmissionTest, TheTraceShowsEveryCommandAndNoCredential) {
  KORVEX_REQUIRE_TLS_PEER();
  const std::vector<std::string> opening = {"EHLO client.test", "STARTTLS", "EHLO client.test"};
  const struct {
    const char* name;
    const char* method;
    bool trace;
    std::vector<std::string> auth;  // the lines of the exchange
  } cases[] = {
      {"PLAIN", "PLAIN", true, {"AUTH PLAIN (credentials hidden)"}},
      {"LOGIN", "LOGIN", true, {"AUTH LOGIN", "(credentials hidden)", "(credentials hidden)"}},
      {"XOAUTH2", "XOAUTH2", true, {"AUTH XOAUTH2 (credentials hidden)"}},
      {"no trace", "PLAIN", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer("starttls");
    ASSERT_NE(peer.port(), 0);
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    Configure(control, {.security = 1, .auth_method = c.method}, peer.port());
    EXPECT_FALSE(control.TraceCommands());
    control.Put("TraceCommands", framework::Variant::Bool(c.trace));
    ASSERT_EQ(control.SendMail(), 1) << control.Get("ErrorText").AsString();
    peer.Finish();

    const std::vector<std::string> commands = events.Commands();
    if (!c.trace) {
      EXPECT_TRUE(commands.empty()) << commands.front();
      continue;
    }
    const std::uint64_t size = control.LastSendOutcome().dialogue.content_bytes;
    std::vector<std::string> expected = opening;
    expected.insert(expected.end(), c.auth.begin(), c.auth.end());
    // The relay lists SIZE: MAIL FROM declares the size that the content has.
    for (const std::string& line :
         {"MAIL FROM:<sender@example.org> SIZE=" + std::to_string(size), std::string("RCPT TO:<rcpt@example.org>"),
          std::string("DATA"), smtp::ContentTraceLine(size), std::string("."), std::string("QUIT")}) {
      expected.push_back(line);
    }
    EXPECT_EQ(commands, expected);
    for (const std::string& command : commands) ExpectNoSecret(command, "a Command event");
    // The events come in the order of the dialogue: each command before its reply.
    const auto& all = events.events();
    const auto first_command = std::find_if(all.begin(), all.end(), [](const testing::RecordedEvent& event) {
      return event.kind == testing::RecordedEvent::Kind::kCommand;
    });
    ASSERT_NE(first_command, all.end());
    EXPECT_EQ(std::count_if(all.begin(), first_command,
                            [](const testing::RecordedEvent& event) {
                              return event.kind == testing::RecordedEvent::Kind::kResponse;
                            }),
              1)
        << "only the greeting comes before EHLO";
  }
}

// SASL carries UTF-8 (RFC 4616): the relay decodes the credentials as the
// UTF-8 bytes of the host's text, whatever characters they hold, so that two
// passwords that differ beyond ISO-8859-1 stay different.
TEST(SubmissionTest, CredentialsGoOutAsTheUtf8OfTheHostsText) {
  KORVEX_REQUIRE_TLS_PEER();
  struct CredentialCase {
    const char* name;
    const char* auth_method;
    const char* user;
    const char* password;
    const char* credential;  // as the peer decodes it
  };
  const std::vector<CredentialCase> cases = {
      {"PLAIN, ISO-8859-1", "PLAIN", "jörg", "päss", "|j\xc3\xb6rg|p\xc3\xa4ss"},
      {"PLAIN, the euro sign", "PLAIN", "alice", "päss€wörd", "|alice|p\xc3\xa4ss\xe2\x82\xacw\xc3\xb6rd"},
      {"PLAIN, an emoji", "PLAIN", "alice", "key\xf0\x9f\x94\x91", "|alice|key\xf0\x9f\x94\x91"},
      {"LOGIN, ISO-8859-1", "LOGIN", "jörg", "päss", "j\xc3\xb6rg|p\xc3\xa4ss"},
      {"LOGIN, the euro sign", "LOGIN", "alice", "päss€wörd", "alice|p\xc3\xa4ss\xe2\x82\xacw\xc3\xb6rd"},
      {"LOGIN, an emoji", "LOGIN", "\xf0\x9f\x98\x80", "key\xf0\x9f\x94\x91", "\xf0\x9f\x98\x80|key\xf0\x9f\x94\x91"},
      {"XOAUTH2, a user beyond ASCII", "XOAUTH2", "jörg€", "token", "user=j\xc3\xb6rg\xe2\x82\xac|auth=Bearer token||"},
  };
  for (const CredentialCase& c : cases) {
    SCOPED_TRACE(c.name);
    TlsPeer peer("starttls");
    ASSERT_NE(peer.port(), 0);
    CKorvexCtrl control;
    Configure(control, {.security = 1, .auth_method = c.auth_method}, peer.port());
    control.SetUserName(c.user);
    control.SetPassword(c.password);
    // The peer knows other credentials: it refuses these, after decoding them.
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_EQ(control.Get("Password").AsString(), "");
    const PeerReport report = peer.Finish();
    ASSERT_TRUE(report.ended);
    EXPECT_EQ(report.credentials, std::vector<std::string>{c.credential});
  }
}

// The system's socket library, but every name resolves to 127.0.0.1: the
// relay's name reaches the certificate check without a resolver of the
// machine's.
class LoopbackResolver final : public platform::SocketLibrary {
 public:
  int Startup(std::uint16_t version) override { return system_.Startup(version); }
  int Cleanup() override { return system_.Cleanup(); }
  platform::SocketHandle ConnectTo(const platform::ConnectTarget& target,
                                   std::vector<platform::ConnectAttempt>* attempts) override {
    platform::ConnectTarget loopback = target;
    if (target.is_name) {
      names.push_back(target.host);
      loopback.host = "127.0.0.1";
      loopback.is_name = false;
    }
    return system_.ConnectTo(loopback, attempts);
  }
  platform::SocketHandle Socket() override { return system_.Socket(); }
  bool GetHostByName(const std::string& name, platform::Ipv4Address& address) override {
    names.push_back(name);
    address = system_.InetAddr("127.0.0.1");
    return true;
  }
  platform::Ipv4Address InetAddr(const std::string& text) override { return system_.InetAddr(text); }
  int Connect(platform::SocketHandle socket, platform::Ipv4Address address, std::uint16_t port,
              platform::WaitLimit limit) override {
    return system_.Connect(socket, address, port, limit);
  }
  int Send(platform::SocketHandle socket, const char* bytes, int length, platform::WaitLimit limit) override {
    return system_.Send(socket, bytes, length, limit);
  }
  int Recv(platform::SocketHandle socket, char* buffer, int length, platform::WaitLimit limit) override {
    return system_.Recv(socket, buffer, length, limit);
  }
  int Shutdown(platform::SocketHandle socket, int how) override { return system_.Shutdown(socket, how); }
  int CloseSocket(platform::SocketHandle socket) override { return system_.CloseSocket(socket); }
  int LastError() override { return system_.LastError(); }

  std::vector<std::string> names;

 private:
  platform::SocketLibrary& system_ = platform::SystemSocketLibrary();
};

// RFC 9525 §6.3 allows a wildcard only as the whole left-most label: a
// certificate for "re*.example.org" is none for relay.example.org (12038),
// as Schannel, curl and Python's ssl judge it; "*.example.org" is one.
TEST(SubmissionTest, AWildcardInsideALabelIsRefused) {
  KORVEX_REQUIRE_TLS_PEER();
  const struct {
    const char* peer;
    int error_no;
  } cases[] = {{"implicit-wildcard", 0}, {"implicit-partial-wildcard", 12038}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.peer);
    TlsPeer peer(c.peer);
    ASSERT_NE(peer.port(), 0);
    CKorvexCtrl control;
    Configure(control, {.security = 2, .authenticate = false, .server = "relay.example.org"}, peer.port());
    LoopbackResolver resolver;
    CKorvexCtrl::TransportSettings settings;
    settings.library = &resolver;
    settings.port = peer.port();
    settings.limits = testing::UniformLimits(3s);
    control.SetTransportForTesting(settings);
    EXPECT_EQ(control.SendMail(), c.error_no == 0 ? 1 : 0) << control.Get("ErrorText").AsString();
    EXPECT_EQ(control.ErrorNo(), c.error_no) << control.Get("ErrorText").AsString();
    EXPECT_EQ(resolver.names, std::vector<std::string>{"relay.example.org"});
    EXPECT_EQ(peer.Finish().server_names, std::vector<std::string>{"relay.example.org"});
  }
}

// Inside TLS too, a limit bounds the whole reply: a relay that trickles its
// reply to AUTH a byte at a time is cut off with WSAETIMEDOUT within the
// limit and a small margin.
TEST(SubmissionTest, AReplyTrickledInsideTlsIsCutOffWithinItsLimit) {
  KORVEX_REQUIRE_TLS_PEER();
  TlsPeer peer("trickle-auth");
  ASSERT_NE(peer.port(), 0);
  CKorvexCtrl control;
  Configure(control, {.security = 1}, peer.port());
  CKorvexCtrl::TransportSettings settings;
  settings.port = peer.port();
  settings.limits = testing::UniformLimits(1s);
  control.SetTransportForTesting(settings);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(control.SendMail(), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(control.ErrorNo(), 10060) << control.Get("ErrorText").AsString();
  EXPECT_LT(took, 4000ms);  // the whole reply would take 5.25 s
}

// --- Relays that are broken or hostile ---

struct HostileCase {
  const char* name;
  const char* peer;
  Submission submission;
  int error_no;
  const char* error_text;  // a piece of ErrorText
  // False: not a byte of AUTH may reach the peer, encrypted or not.
  bool auth_may_be_sent;
  // How long the peer waits for a connection that may never come.
  int peer_idle_seconds = 20;
};

TEST(SubmissionTest, EveryBrokenOrHostileRelayEndsInOneCleanFailure) {
  KORVEX_REQUIRE_TLS_PEER();
  const std::vector<HostileCase> cases = {
      {"STARTTLS not offered", "no-starttls", {.security = 1}, 12900, "does not offer STARTTLS", false},
      {"STARTTLS answered 454", "starttls-454", {.security = 1}, 454, "454 4.7.0", false},
      {"plaintext after the 220, same segment",
       "inject-same-segment",
       {.security = 1},
       12157,
       "plain text after its reply",
       false},
      {"plaintext after the 220, later segment",
       "inject-later-segment",
       {.security = 1},
       12157,
       "TLS handshake",
       false},
      {"garbage instead of a handshake", "garbage", {.security = 2}, 12157, "TLS handshake", false},
      {"a greeting in plain text on the TLS port", "plain-greeting", {.security = 2}, 12157, "TLS handshake", false},
      {"a peer that never answers the handshake", "silent", {.security = 2}, 10060, "in time", false},
      {"an expired certificate", "expired", {.security = 1}, 12037, "expired on Jan  1 00:00:00 2021 GMT", false},
      {"a certificate for another name",
       "wrong-name",
       {.security = 1},
       12038,
       "the relay's certificate is for mail.example.net, not localhost",
       false},
      {"a certificate for another address",
       "wrong-name",
       {.security = 1, .server = ""},
       12038,
       "is for mail.example.net, not 127.0.0.1",
       false},
      {"a chain to an unknown CA", "untrusted", {.security = 1}, 12045, "not trusted", false},
      {"a chain to a CA outside the system's store",
       "starttls",
       {.security = 1, .ca_file = ""},
       12045,
       "not trusted",
       false},
      {"a relay that speaks only TLS 1.0", "tls10", {.security = 2}, 12157, "TLS handshake", false},
      {"AUTH not offered", "no-auth", {.security = 1}, 12901, "offers no authentication", false},
      {"the mechanism insisted on is not offered",
       "no-xoauth2",
       {.security = 1, .auth_method = "XOAUTH2"},
       12901,
       "the relay offers PLAIN LOGIN, not XOAUTH2",
       false},
      {"credentials refused", "auth-535", {.security = 1}, 535, "535 5.7.8", true},
      {"334 challenges without end",
       "endless-334",
       {.security = 1, .auth_method = "PLAIN"},
       334,
       "asks for more than PLAIN",
       true},
      {"credentials in a plain session", "starttls", {.security = 0}, 12902, "not encrypted", false, 1},
  };
  for (const HostileCase& c : cases) {
    SCOPED_TRACE(c.name);
    const int descriptors = testing::CountOpenDescriptors();
    TlsPeer peer(c.peer, c.peer_idle_seconds);
    ASSERT_NE(peer.port(), 0);
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    Configure(control, c.submission, peer.port());

    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_EQ(control.ErrorNo(), c.error_no) << control.Get("ErrorText").AsString();
    EXPECT_NE(control.Get("ErrorText").AsString().find(c.error_text), std::string::npos)
        << control.Get("ErrorText").AsString();
    const std::vector<int> codes = events.StepCodes();
    EXPECT_EQ(Count(codes, 20), 0) << testing::ToString(events.events());
    EXPECT_EQ(Count(codes, 5), 0) << "nothing of the envelope may follow";
    ExpectNoSecretInEvents(events, control);

    const PeerReport report = peer.Finish();
    ExpectNoSecret(report.plain, "the plain text on the wire");
    EXPECT_EQ(report.plain.find("AUTH"), std::string::npos);
    EXPECT_EQ(report.plain.find("MAIL FROM"), std::string::npos);
    if (!c.auth_may_be_sent) {
      EXPECT_EQ(report.tls.find("AUTH"), std::string::npos);
      ExpectNoSecret(report.tls, "the encrypted stream");
    }
    EXPECT_EQ(report.tls.find("MAIL FROM"), std::string::npos);
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
  }
}

TEST(SubmissionTest, RelaysThatRefuseStartTlsGetOnlyQuitAfterEhlo) {
  KORVEX_REQUIRE_TLS_PEER();
  TlsPeer peer("no-starttls");
  CKorvexCtrl control;
  Configure(control, {.security = 1}, peer.port());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 12900);
  EXPECT_EQ(peer.Finish().plain, "EHLO client.test\r\nQUIT\r\n");
}

}  // namespace
}  // namespace korvex
