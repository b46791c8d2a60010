// The dialogue against a strict, independent SMTP server (Debian's aiosmtpd,
// started here on loopback): it checks every byte the control sends. No line
// over 1000 octets unless the host gave one, no bare CR or LF anywhere, and
// the end-of-data mark only at the end of the message.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "harness/send_fixture.h"
#include "support/event_recorder.h"
#include "support/python_peer.h"
#include "support/temp_dir.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

// Without the server a plain run skips these tests; the stage that brings
// the real servers sets KORVEX_REQUIRE_REAL_SERVERS and then they fail.
bool RealServersRequired() { return std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr; }

// The server process: started with the number of sessions it is to serve and
// a deadline, so that it ends by itself whatever the test does.
class StrictServer : public testing::PythonPeer {
 public:
  explicit StrictServer(int sessions)
      : PythonPeer("tests/reliability/strict_smtp_server.py", {"127.0.0.1", std::to_string(sessions), "120"}, true) {}
};

int Field(const std::string& summary, const std::string& name) {
  const std::size_t at = summary.find(name + "=");
  return at == std::string::npos ? -1 : std::atoi(summary.c_str() + at + name.size() + 1);
}

struct Case {
  const char* name;
  std::function<void(CKorvexCtrl&, testing::TempDir&)> set_up;
  int result = 1;
  int error_no = 0;
  bool host_gave_a_long_line = false;
};

std::string Repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

std::vector<Case> Cases() {
  return {
      {"a plain body", [](CKorvexCtrl& c, testing::TempDir&) { c.SetMailData("Hello"); }},
      {"an empty body", [](CKorvexCtrl& c, testing::TempDir&) { c.SetMailData(""); }},
      {"a quoted-printable body with every kind of line break and dot",
       [](CKorvexCtrl& c, testing::TempDir&) {
         c.SetMailData(".starts with a dot\r\n.\r\n..\r\nlone LF\n.after LF\nlone CR\r.after CR\rmixed\n\r\n" +
                       Repeated("caf\xc3\xa9 au lait, ", 300) + "\r\n" + Repeated("x", 2500) +
                       "\r\nend without a break");
         c.SetSubject("Caf\xc3\xa9 \t and a tab");
         c.SetSourceName("Ren\xc3\xa9\x65 M\xc3\xbcller");
         c.SetHeaderData(-1, "Organization: Sales");
         c.SetHeaderData(-1, "X-Priority: 3");
         c.SetReplyTo("desk@a.test");
         c.SetSourceMailer("Notifier 2.0");
       }},
      {"a body that is an end-of-data mark", [](CKorvexCtrl& c, testing::TempDir&) { c.SetMailData("\r\n.\r\n"); }},
      {"two attachments, binary and text",
       [](CKorvexCtrl& c, testing::TempDir& sources) {
         ASSERT_TRUE(c.AddAttachment(sources.WriteFile("data.bin", testing::MixedBytes(50000, 21)), 0));
         ASSERT_TRUE(c.AddAttachment(sources.WriteFile("notes.txt", testing::TextLines(200, 22)), 0));
       }},
      {"an empty attachment and one of 45 bytes times 100",
       [](CKorvexCtrl& c, testing::TempDir& sources) {
         ASSERT_TRUE(c.AddAttachment(sources.WriteFile("empty.txt", ""), 1));
         ASSERT_TRUE(c.AddAttachment(sources.WriteFile("even.bin", testing::MixedBytes(4500, 23)), -1));
         c.SetMailData("Two files,\r\none of them empty.");
       }},
      // The host's own long lines go out as one line each: a strict server
      // refuses them, and the control reports its reply.
      {"a plain body line of 1500 characters",
       [](CKorvexCtrl& c, testing::TempDir&) { c.SetMailData(Repeated("abcde", 300)); }, 0, 500, true},
      // A subject or a sender's name too long for one line is folded into
      // encoded words.
      {"a subject of 400 8-bit characters",
       [](CKorvexCtrl& c, testing::TempDir&) { c.SetSubject(Repeated("\xc3\xa9", 400)); }},
      {"a subject of 120 euro signs and a sender's name of 340 8-bit characters",
       [](CKorvexCtrl& c, testing::TempDir&) {
         c.SetSubject(Repeated("\xe2\x82\xac", 120));
         c.SetSourceName(Repeated("\xc3\xa9", 340));
       }},
      {"the next message after those", [](CKorvexCtrl& c, testing::TempDir&) { c.SetMailData("again"); }},
  };
}

TEST(StrictServer, EveryLineTheControlSendsPassesAStrictServer) {
  const std::vector<Case> cases = Cases();
  StrictServer server(static_cast<int>(cases.size()));
  if (server.port() == 0) {
    if (RealServersRequired()) FAIL() << "the strict server did not start: " << server.first_line();
    GTEST_SKIP() << "no strict server (Debian's python3-aiosmtpd): " << server.first_line();
  }
  testing::TempDir sources;
  testing::TempDir staging;
  testing::ScopedTmpdir tmpdir(staging.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    testing::ConfigureForLoopback(control, server.port(), testing::UniformLimits(20s));
    control.SetCCDestinationAddress("");
    c.set_up(control, sources);
    EXPECT_EQ(control.SendMail(), c.result);
    EXPECT_EQ(control.ErrorNo(), c.error_no) << testing::ToString(events.events());
  }

  const std::vector<std::string> report = server.Finish();
  std::vector<std::string> summaries;
  for (const std::string& line : report) {
    EXPECT_FALSE(line.starts_with("violation")) << line;
    EXPECT_NE(line, "deadline passed");
    if (line.starts_with("session ")) summaries.push_back(line);
  }
  ASSERT_EQ(summaries.size(), cases.size()) << ::testing::PrintToString(report);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(Field(summaries[i], "violations"), 0) << summaries[i];
    EXPECT_EQ(Field(summaries[i], "messages"), 1) << summaries[i];
    EXPECT_LE(Field(summaries[i], "longest_command"), 512) << summaries[i];
    if (cases[i].host_gave_a_long_line) {
      EXPECT_GT(Field(summaries[i], "longest_line"), 1000) << summaries[i];
    } else {
      EXPECT_LE(Field(summaries[i], "longest_line"), 1000) << summaries[i];
    }
  }
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// A relay that lists SMTPUTF8 without 8BITMIME (aiosmtpd decoding the
// content itself, which refuses a BODY parameter): MAIL FROM carries
// SMTPUTF8 alone, and the addresses arrive in UTF-8 in the envelope and the
// header fields, as Python's email package reads them.
TEST(StrictServer, Smtputf8WithoutEightBitMimeGoesWithoutABodyParameter) {
  testing::PythonPeer relay("tests/reliability/smtputf8_relay.py", {"127.0.0.1", "1", "30"}, true);
  if (relay.port() == 0) {
    if (RealServersRequired()) FAIL() << "the relay did not start: " << relay.first_line();
    GTEST_SKIP() << "no relay (Debian's python3-aiosmtpd): " << relay.first_line();
  }
  const std::string sender = "j\xC3\xB6rg@b\xC3\xBC" "cher.example";                              // jörg@bücher.example
  const std::string recipient = "\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A";  // 用户@例子.广告
  const std::string text = "Gr\xC3\xBC\xC3\x9F" "e \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC";
  CKorvexCtrl control;
  testing::EventRecorder events;
  control.Advise(&events);
  testing::ConfigureForLoopback(control, relay.port(), testing::UniformLimits(20s));
  control.SetSmtputf8(true);
  control.SetSourceAddress(sender);
  control.SetSourceName("J\xC3\xB6rg");
  control.SetDestinationAddress(recipient);
  control.SetCCDestinationAddress("");
  control.SetReplyTo("desk@b\xC3\xBC" "cher.example");
  control.SetSubject(text);
  control.SetMailData(text);
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  EXPECT_EQ(control.ErrorNo(), 0) << testing::ToString(events.events());
  std::vector<std::string> report = relay.Finish();
  ASSERT_FALSE(report.empty());
  // The relay is what it claims: SMTPUTF8 listed, 8BITMIME not.
  EXPECT_EQ(report[0].find("8BITMIME"), std::string::npos) << report[0];
  EXPECT_NE(report[0].find(" SMTPUTF8"), std::string::npos) << report[0];
  report.erase(report.begin());
  // The parameters after the sender: SIZE (listed too) and SMTPUTF8.
  const std::size_t parameters = report.empty() ? std::string::npos : report[0].find(" SIZE=");
  ASSERT_NE(parameters, std::string::npos) << ::testing::PrintToString(report);
  const std::string size = report[0].substr(parameters);
  EXPECT_EQ(report, (std::vector<std::string>{"mail from " + sender + size, "rcpt to " + recipient,
                                              "from " + sender, "to " + recipient,
                                              "reply-to desk@b\xC3\xBC" "cher.example", "subject " + text,
                                              "body " + text}));
  EXPECT_NE(size.find(" SMTPUTF8"), std::string::npos) << size;
  EXPECT_EQ(size.find("BODY"), std::string::npos) << size;
}

}  // namespace
}  // namespace korvex
