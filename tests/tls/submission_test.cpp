// Sessions with STARTTLS, implicit TLS and AUTH against a real TLS peer on
// loopback (tls_smtp_peer.py, Python's ssl over this machine's OpenSSL), with
// certificates made by the openssl command for the run: good relays, and a
// table of broken and hostile ones, each of which must end in one clean
// failure with the right ErrorNo, no credentials where they must not go, and
// no descriptor left open.
#include "control/korvex_ctrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/event_recorder.h"
#include "support/loopback.h"
#include "support/temp_dir.h"

// The case tables name only the settings in which a case differs from the
// defaults of Submission.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvex {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPython = "/usr/bin/python3";
constexpr const char* kUser = "alice";
constexpr const char* kPassword = "s3cret-Pa55";

// The certificates of the whole run, made once.
const std::filesystem::path& CertificateDir() {
  static testing::TempDir* const dir = [] {
    auto* made = new testing::TempDir();
    const std::string command = std::string("sh ") + KORVEX_TLS_TEST_DIR + "/make_certificates.sh " +
                                made->path().string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) != 0) std::filesystem::remove(made->path() / "ca.pem");
    return made;
  }();
  return dir->path();
}

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

struct PeerReport {
  std::string plain;  // what the peer received before TLS
  std::string tls;    // what it received inside TLS
  std::vector<std::string> credentials;  // "user|password" as it decoded them
  bool ended = false;
};

// One session of the peer, in a process that ends by itself.
class TlsPeer {
 public:
  explicit TlsPeer(const std::string& scenario, int idle_seconds = 20) {
    const std::string command = std::string(kPython) + " " + KORVEX_TLS_TEST_DIR + "/tls_smtp_peer.py " + scenario +
                                " " + CertificateDir().string() + " " + std::to_string(idle_seconds) + " 2>/dev/null";
    pipe_ = ::popen(command.c_str(), "r");
    char line[64] = {};
    if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr && std::string(line).starts_with("port ")) {
      port_ = static_cast<std::uint16_t>(std::atoi(line + 5));
    }
  }
  ~TlsPeer() { Finish(); }
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::uint16_t port() const { return port_; }

  PeerReport Finish() {
    PeerReport report;
    if (pipe_ == nullptr) return report;
    std::string text;
    char chunk[4096];
    while (std::fgets(chunk, sizeof chunk, pipe_) != nullptr) text += chunk;
    ::pclose(pipe_);
    pipe_ = nullptr;
    std::size_t start = 0;
    while (start < text.size()) {
      std::size_t end = text.find('\n', start);
      if (end == std::string::npos) end = text.size();
      const std::string line = text.substr(start, end - start);
      start = end + 1;
      if (line.starts_with("plain ")) report.plain = FromHex(line.substr(6));
      if (line.starts_with("tls ")) report.tls = FromHex(line.substr(4));
      if (line.starts_with("auth ")) report.credentials.push_back(line.substr(5));
      if (line == "end") report.ended = true;
    }
    return report;
  }

 private:
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
};

// What the peer needs: Python 3 and the openssl command. Without them a
// plain run skips; the stages that bring every tool set
// KORVEX_REQUIRE_REAL_SERVERS, and there these tests fail instead.
bool PeerAvailable() { return std::filesystem::exists(kPython) && std::filesystem::exists(CertificateDir() / "ca.pem"); }

#define KORVEX_REQUIRE_PEER()                                                        \
  do {                                                                               \
    if (!PeerAvailable()) {                                                          \
      if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "no TLS peer"; \
      GTEST_SKIP() << "needs /usr/bin/python3 and the openssl command";              \
    }                                                                                \
  } while (0)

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
  if (!submission.ca_file.empty()) control.SetTlsCaFile((CertificateDir() / submission.ca_file).string());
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

// The password as it stands, and every base64 form in which a mechanism
// could carry it (with each of the three alignments).
std::vector<std::string> SecretForms() {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto base64 = [](const std::string& bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); i += 3) {
      const unsigned a = static_cast<unsigned char>(bytes[i]);
      const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
      const unsigned c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
      out += kAlphabet[a >> 2];
      out += kAlphabet[((a & 3) << 4) | (b >> 4)];
      out += i + 1 < bytes.size() ? kAlphabet[((b & 15) << 2) | (c >> 6)] : '=';
      out += i + 2 < bytes.size() ? kAlphabet[c & 63] : '=';
    }
    return out;
  };
  std::vector<std::string> forms = {kPassword};
  for (const std::string& padding : {std::string(), std::string("x"), std::string("xy")}) {
    const std::string encoded = base64(padding + kPassword);
    // The characters that depend only on the password: skip those that mix
    // in the padding, and the last group, which mixes in what follows.
    const std::size_t skip = padding.empty() ? 0 : 4;
    if (encoded.size() > skip + 8) forms.push_back(encoded.substr(skip, encoded.size() - skip - 4));
  }
  forms.push_back(base64(std::string("\0", 1) + kUser + std::string("\0", 1) + kPassword));
  return forms;
}

// Fails when a secret form stands anywhere in `where`.
void ExpectNoSecret(const std::string& where, const std::string& what) {
  for (const std::string& form : SecretForms()) {
    EXPECT_EQ(where.find(form), std::string::npos) << what << " holds the password as " << form;
  }
}

void ExpectNoSecretInEvents(const testing::EventRecorder& events, CKorvexCtrl& control) {
  for (const std::string& response : events.Responses()) ExpectNoSecret(response, "a Response event");
  ExpectNoSecret(control.Get("ErrorText").AsString(), "ErrorText");
  EXPECT_EQ(control.Get("Password").AsString(), "");
}

int Count(const std::vector<int>& codes, int code) { return static_cast<int>(std::count(codes.begin(), codes.end(), code)); }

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
  KORVEX_REQUIRE_PEER();
  const std::vector<GoodCase> cases = {
      {"STARTTLS, PLAIN chosen", "starttls", {.security = 1}, {1, 19, 2, 20, 5}, "|alice|s3cret-Pa55"},
      {"STARTTLS, LOGIN asked for", "starttls", {.security = 1, .auth_method = "login"}, {1, 19, 2, 20, 5}, "alice|s3cret-Pa55"},
      {"STARTTLS, XOAUTH2", "starttls", {.security = 1, .auth_method = "XOAUTH2"}, {1, 19, 2, 20, 5},
       "user=alice|auth=Bearer s3cret-Pa55||"},
      {"STARTTLS without AUTH", "starttls", {.security = 1, .authenticate = false}, {1, 19, 2, 5}, nullptr},
      {"implicit TLS, PLAIN", "implicit", {.security = 2}, {19, 1, 2, 20, 5}, "|alice|s3cret-Pa55"},
      {"implicit TLS by address", "implicit", {.security = 2, .server = ""}, {19, 1, 2, 20, 5}, "|alice|s3cret-Pa55"},
      {"a self-signed relay given as the trust anchor", "implicit-self-signed",
       {.security = 2, .ca_file = "self-signed.pem"}, {19, 1, 2, 20, 5}, "|alice|s3cret-Pa55"},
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
    EXPECT_NE(report.tls.find("EHLO client.test\r\n"), std::string::npos);
    EXPECT_NE(report.tls.find("Hello through an encrypted session."), std::string::npos);
    EXPECT_NE(report.tls.find("\r\n.\r\nQUIT\r\n"), std::string::npos);
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
  }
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
  KORVEX_REQUIRE_PEER();
  const std::vector<HostileCase> cases = {
      {"STARTTLS not offered", "no-starttls", {.security = 1}, 12900, "does not offer STARTTLS", false},
      {"STARTTLS answered 454", "starttls-454", {.security = 1}, 454, "454 4.7.0", false},
      {"plaintext after the 220, same segment", "inject-same-segment", {.security = 1}, 12157, "plain text after its reply",
       false},
      {"plaintext after the 220, later segment", "inject-later-segment", {.security = 1}, 12157, "TLS handshake", false},
      {"garbage instead of a handshake", "garbage", {.security = 2}, 12157, "TLS handshake", false},
      {"a greeting in plain text on the TLS port", "plain-greeting", {.security = 2}, 12157, "TLS handshake", false},
      {"a peer that never answers the handshake", "silent", {.security = 2}, 10060, "in time", false},
      {"an expired certificate", "expired", {.security = 1}, 12037, "expired on Jan  1 00:00:00 2021 GMT", false},
      {"a certificate for another name", "wrong-name", {.security = 1}, 12038,
       "the relay's certificate is for mail.example.net, not localhost", false},
      {"a certificate for another address", "wrong-name", {.security = 1, .server = ""}, 12038,
       "is for mail.example.net, not 127.0.0.1", false},
      {"a chain to an unknown CA", "untrusted", {.security = 1}, 12045, "not trusted", false},
      {"a chain to a CA outside the system's store", "starttls", {.security = 1, .ca_file = ""}, 12045, "not trusted",
       false},
      {"a relay that speaks only TLS 1.0", "tls10", {.security = 2}, 12157, "TLS handshake", false},
      {"AUTH not offered", "no-auth", {.security = 1}, 12901, "offers no authentication", false},
      {"the mechanism insisted on is not offered", "no-xoauth2", {.security = 1, .auth_method = "XOAUTH2"}, 12901,
       "the relay offers PLAIN LOGIN, not XOAUTH2", false},
      {"credentials refused", "auth-535", {.security = 1}, 535, "535 5.7.8", true},
      {"334 challenges without end", "endless-334", {.security = 1, .auth_method = "PLAIN"}, 334, "asks for more than PLAIN", true},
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
  KORVEX_REQUIRE_PEER();
  TlsPeer peer("no-starttls");
  CKorvexCtrl control;
  Configure(control, {.security = 1}, peer.port());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 12900);
  EXPECT_EQ(peer.Finish().plain, "EHLO client.test\r\nQUIT\r\n");
}

}  // namespace
}  // namespace korvex
