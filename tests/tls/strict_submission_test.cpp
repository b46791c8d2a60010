// The dialogue against a strict, independent submission peer (Debian's
// aiosmtpd, started here on loopback): it takes nothing before STARTTLS and
// no mail before authentication, and checks the credentials it decodes.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/event_recorder.h"
#include "support/python_peer.h"
#include "support/uniform_limits.h"
#include "support/tls_peer.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

// One session of the peer, in a process that ends by itself.
class StrictSubmissionPeer : public testing::PythonPeer {
 public:
  StrictSubmissionPeer()
      : PythonPeer("tests/tls/strict_submission_server.py",
                   {testing::TestCertificateDir().string(), testing::kPeerUser, testing::kPeerPassword, "20"}, false) {}

  // What the peer reported, without its closing "end".
  std::vector<std::string> Finish() {
    std::vector<std::string> lines = PythonPeer::Finish();
    std::erase(lines, "end");
    return lines;
  }
};

TEST(StrictSubmission, AuthenticatesInsideTlsAndIsRefusedOtherwise) {
  KORVEX_REQUIRE_TLS_PEER();
  const struct {
    const char* name;
    std::int16_t security;
    bool authenticate;
    const char* method;
    int error_no;
    std::vector<std::string> report;
  } cases[] = {
      {"STARTTLS and PLAIN", 1, true, "", 0, {"auth PLAIN alice", "message"}},
      {"STARTTLS and LOGIN", 1, true, "LOGIN", 0, {"auth LOGIN alice", "message"}},
      {"STARTTLS without AUTH: mail refused", 1, false, "", 530, {}},
      {"no STARTTLS: refused before anything else", 0, false, "", 530, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StrictSubmissionPeer peer;
    if (peer.port() == 0) {
      if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "aiosmtpd did not start";
      GTEST_SKIP() << "needs Debian's python3-aiosmtpd";
    }
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    control.SetSMTPServer("localhost");
    control.SetDomain("client.test");
    control.SetSourceAddress("sender@example.org");
    control.SetDestinationAddress("rcpt@example.org");
    control.SetSubject("strict");
    control.SetMailData("Checked by a strict peer.");
    control.SetSecurity(c.security);
    control.SetTlsCaFile((testing::TestCertificateDir() / "ca.pem").string());
    if (c.authenticate) {
      control.SetUserName(testing::kPeerUser);
      control.SetPassword(testing::kPeerPassword);
      control.SetAuthMethod(c.method);
    }
    CKorvexCtrl::TransportSettings settings;
    settings.port = peer.port();
    settings.limits = testing::UniformLimits(5s);
    control.SetTransportForTesting(settings);

    EXPECT_EQ(control.SendMail(), c.error_no == 0 ? 1 : 0);
    EXPECT_EQ(control.ErrorNo(), c.error_no) << control.Get("ErrorText").AsString();
    std::vector<std::string> report = peer.Finish();
    // "message N": the size depends on the date line.
    for (std::string& line : report) {
      if (line.starts_with("message ")) line = "message";
    }
    EXPECT_EQ(report, c.report);
  }
}

// SCRAM-SHA-256 against a server of the tests' own (scram_server.py: the
// proof checked and the server signature made with Python's hashlib), which
// either proves that it knows the password or sends a signature with one bit
// changed: then the send fails with 12904 and no MAIL goes to it. A password
// written otherwise than the server's, that SASLprep makes the same (Python's
// stringprep on the server's side), signs in too.
TEST(StrictSubmission, ScramSignsInAndRefusesAServerThatCannotProveItKnowsThePassword) {
  KORVEX_REQUIRE_TLS_PEER();
  const struct {
    const char* mode;
    const char* server_password;
    const char* password;
    int result;
    int error_no;
    std::vector<std::string> report;
  } cases[] = {
      {"good", testing::kPeerPassword, testing::kPeerPassword, 1, 0,
       {"auth SCRAM-SHA-256 alice proof-ok", "mail", "message"}},
      {"wrong-signature", testing::kPeerPassword, testing::kPeerPassword, 0, 12904,
       {"auth SCRAM-SHA-256 alice proof-ok"}},
      // Both become "Grüße" "IX" " " "fi": a decomposed u with its diaeresis,
      // a soft hyphen, the Roman numeral nine, two kinds of space, a ligature.
      {"good", "Gr\u00FC\u00DFe\u2168\u00A0\uFB01", "Gru\u0308\u00DF\u00ADe\u2168\u3000\uFB01", 1, 0,
       {"auth SCRAM-SHA-256 alice proof-ok", "mail", "message"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.mode) + " " + c.password);
    testing::PythonPeer peer("tests/tls/scram_server.py",
                             {testing::TestCertificateDir().string(), testing::kPeerUser, c.server_password,
                              c.mode, "20"},
                             false);
    if (peer.port() == 0) {
      if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "aiosmtpd did not start";
      GTEST_SKIP() << "needs Debian's python3-aiosmtpd";
    }
    CKorvexCtrl control;
    control.SetSMTPServer("localhost");
    control.SetDomain("client.test");
    control.SetSourceAddress("sender@example.org");
    control.SetDestinationAddress("rcpt@example.org");
    control.SetSubject("scram");
    control.SetMailData("Signed in by SCRAM-SHA-256.");
    control.SetSecurity(1);
    control.SetTlsCaFile((testing::TestCertificateDir() / "ca.pem").string());
    control.SetUserName(testing::kPeerUser);
    control.SetPassword(c.password);
    control.SetAuthMethod("");  // the empty choice takes SCRAM-SHA-256 first
    CKorvexCtrl::TransportSettings settings;
    settings.port = peer.port();
    settings.limits = testing::UniformLimits(5s);
    control.SetTransportForTesting(settings);

    EXPECT_EQ(control.SendMail(), c.result) << control.Get("ErrorText").AsString();
    EXPECT_EQ(control.ErrorNo(), c.error_no) << control.Get("ErrorText").AsString();
    if (c.error_no != 0) {
      EXPECT_NE(control.Get("ErrorText").AsString().find("could not prove that it knows the password"),
                std::string::npos)
          << control.Get("ErrorText").AsString();
    }
    std::vector<std::string> report = static_cast<testing::PythonPeer&>(peer).Finish();
    std::erase(report, "end");
    for (std::string& line : report) {
      if (line.starts_with("message ")) line = "message";
    }
    EXPECT_EQ(report, c.report);
  }
}

}  // namespace
}  // namespace korvex
