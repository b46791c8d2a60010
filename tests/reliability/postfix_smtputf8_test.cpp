// International addresses through a real mail server: the postfix stage runs
// these after its other deliveries, first with the Postfix of that stage as
// it is (smtputf8_enable = no), then again once it has turned SMTPUTF8 on
// and given the mailbox addresses beyond US-ASCII. It names the phase in
// KORVEX_POSTFIX_SMTPUTF8 ("off", "on") and its log in KORVEX_POSTFIX_LOG.
// What arrived is read back by Python's email package with its SMTPUTF8
// policy; what Postfix was sent, by the commands its log shows.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/event_recorder.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct Stage {
  fs::path maildir;
  std::string mailbox;  // user@domain of the local mailbox
  std::string domain;   // the server's own domain
  fs::path log;
};

// The stage's setting when it runs the phase `phase`; otherwise the test
// skips (or fails, where the stage requires the real servers).
std::optional<Stage> StageIn(const char* phase) {
  const char* maildir = std::getenv("KORVEX_POSTFIX_MAILDIR");
  const char* mailbox = std::getenv("KORVEX_POSTFIX_RECIPIENT");
  const char* log = std::getenv("KORVEX_POSTFIX_LOG");
  const char* running = std::getenv("KORVEX_POSTFIX_SMTPUTF8");
  if (maildir == nullptr || mailbox == nullptr || log == nullptr || running == nullptr ||
      std::string(running) != phase) {
    return std::nullopt;
  }
  const std::string box = mailbox;
  return Stage{maildir, box, box.substr(box.find('@') + 1), log};
}

#define REQUIRE_STAGE(stage, phase)                                                                      \
  const std::optional<Stage> stage = StageIn(phase);                                                     \
  if (!stage) {                                                                                          \
    if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr && std::getenv("KORVEX_POSTFIX_SMTPUTF8")) \
      FAIL() << "the postfix stage runs another phase of SMTPUTF8 than " phase;                          \
    GTEST_SKIP() << "no Postfix with SMTPUTF8 " phase ": tests/stages/postfix.sh starts one";             \
  }

// A JSON string of UTF-8 text.
std::string Json(const std::string& text) {
  std::string json = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') json += '\\';
    if (static_cast<unsigned char>(c) < 0x20) {
      json += "\\u00" + std::string{"0123456789abcdef"[(c >> 4) & 0xF], "0123456789abcdef"[c & 0xF]};
      continue;
    }
    json += c;
  }
  return json + "\"";
}

std::string ReadFrom(const fs::path& path, std::streamoff offset) {
  std::ifstream file(path, std::ios::binary);
  file.seekg(offset);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

std::streamoff SizeOf(const fs::path& path) {
  std::error_code ignored;
  const auto size = fs::file_size(path, ignored);
  return ignored ? 0 : static_cast<std::streamoff>(size);
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) lines.push_back(line);
  return lines;
}

// The commands of the one session that greeted (EHLO or HELO) with
// `greeting_name`, from the log after `offset`, and the counts its
// "disconnect" line gave, once that line is written; empty when it is not
// written within the bound.
struct LoggedSession {
  std::vector<std::string> commands;
  std::string counts;
};

LoggedSession SessionInLog(const fs::path& log, std::streamoff offset, const std::string& greeting_name) {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  do {
    const std::vector<std::string> lines = Lines(ReadFrom(log, offset));
    std::string process;  // "smtpd[PID]: "
    LoggedSession session;
    for (const std::string& line : lines) {
      if (process.empty()) {
        const bool greeted = line.find(": EHLO " + greeting_name) != std::string::npos ||
                             line.find(": HELO " + greeting_name) != std::string::npos;
        const std::size_t begin = line.find("smtpd[");
        if (!greeted || begin == std::string::npos) continue;
        process = line.substr(begin, line.find("]: ", begin) + 3 - begin);
      }
      const std::size_t own = line.find(process);
      if (own == std::string::npos) continue;
      const std::string said = line.substr(own + process.size());
      if (said.rfind("< ", 0) == 0) session.commands.push_back(said.substr(said.find("]: ") + 3));
      if (said.rfind("disconnect from ", 0) == 0) {
        session.counts = said.substr(said.find("] ") + 2);
        return session;
      }
    }
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return {};
}

// Waits, within a bound, until `count` messages of the case `id` are in the
// mailbox (their X-Korvex-Case line names the case).
int DeliveriesOf(const fs::path& maildir, const std::string& id, int count) {
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int found = 0;
  do {
    found = 0;
    for (const char* sub : {"new", "cur"}) {
      std::error_code ignored;
      for (const auto& entry : fs::directory_iterator(maildir / sub, ignored)) {
        std::ifstream file(entry.path(), std::ios::binary);
        for (std::string line; std::getline(file, line) && line != "\r" && !line.empty();) {
          if (line.rfind("X-Korvex-Case: " + id, 0) == 0) {
            ++found;
            break;
          }
        }
      }
    }
    if (found >= count) break;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return found;
}

// Prints one line per field of the messages of one case, as Python's email
// package reads them with its SMTPUTF8 policy: the envelope (Return-Path,
// X-Original-To), the address fields and the decoded texts.
constexpr const char* kReader = R"PY(
import email, email.header, email.policy, json, os, re, sys

manifest = json.load(open(sys.argv[1], encoding="utf-8"))
found = []
for sub in ("new", "cur"):
    folder = os.path.join(manifest["maildir"], sub)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            raw = f.read()
        # Header fields in UTF-8: the parser reads them from the decoded text.
        message = email.message_from_string(raw.decode("utf-8"), policy=email.policy.SMTPUTF8)
        if str(message.get("X-Korvex-Case", "")).strip() == manifest["case"]:
            found.append((raw, message))

def comment_of(raw_field):
    # The display name travels as a comment of encoded words after the address.
    inner = raw_field[raw_field.index("(") + 1:raw_field.rindex(")")]
    text = ""
    for part, charset in email.header.decode_header(inner):
        piece = part.decode(charset or "ascii") if isinstance(part, bytes) else part
        # This mailer writes a space after "?Q?": drop that one.
        text += piece[1:] if charset and piece.startswith(" ") else piece
    return text

print("deliveries", len(found))
for raw, m in sorted(found, key=lambda pair: str(pair[1]["X-Original-To"])):
    print("envelope", m["Return-Path"], "->", m["X-Original-To"], "delivered to", m["Delivered-To"])
    # The protocol as Postfix names it: UTF8SMTP for a transaction in SMTPUTF8.
    print("received with", re.search(r" with (\S+)", str(m["Received"])).group(1))
    print("from", [a.addr_spec for a in m["From"].addresses])
    raw_from = raw.decode("utf-8").split("\nFrom: ", 1)[1].split("\n", 1)[0].rstrip("\r")
    print("from name", comment_of(raw_from) if "(" in raw_from else None)
    print("to", [a.addr_spec for a in m["To"].addresses])
    print("cc", [a.addr_spec for a in m["Cc"].addresses] if m["Cc"] else None)
    print("reply-to", [a.addr_spec for a in m["Reply-To"].addresses] if m["Reply-To"] else None)
    print("subject", str(m["Subject"]).lstrip(" "))
    print("body", m.get_content().rstrip("\n"))
)PY";

std::string ReadBack(const Stage& stage, const std::string& id) {
  const std::string manifest = "{\"maildir\":" + Json(stage.maildir.string()) + ",\"case\":" + Json(id) + "}";
  const std::string verdict = testing::RunPython(kReader, manifest);
  std::cout << verdict;
  return verdict;
}

// jörg, bücher, 用户, Köln, Grüße.
const std::string kJoerg = "j\xC3\xB6rg";
const std::string kBuecher = "b\xC3\xBC" "cher";
const std::string kYonghu = "\xE7\x94\xA8\xE6\x88\xB7";
const std::string kText = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln \xE2\x82\xAC \xE6\x97\xA5\xE6\x9C\xAC";

// SMTPUTF8 off, as the stage's Postfix first runs: an address whose local
// part needs it ends the session after EHLO with 12903, and Postfix counts
// that one command and nothing else; an address whose domain alone is
// beyond US-ASCII goes as its A-label, needs nothing and is delivered.
TEST(PostfixSmtputf8, OffTheSessionEndsAfterEhloAndADomainAloneGoesAsItsALabel) {
  REQUIRE_STAGE(stage, "off");
  const std::string user = stage->mailbox.substr(0, stage->mailbox.find('@'));
  {
    const std::streamoff offset = SizeOf(stage->log);
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    control.SetSMTPServer("");
    control.SetSmtpServerIP("127.0.0.1");
    control.SetSmtputf8(true);
    control.SetDomain("utf8-off.client.test");
    control.SetSourceAddress("anna@client.test");
    control.SetDestinationAddress(kYonghu + "@" + stage->domain);
    control.SetHeaderData(-1, "X-Korvex-Case: smtputf8-off");
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_EQ(control.ErrorNo(), 12903);
    EXPECT_NE(control.ErrorText().find("EHLO utf8-off.client.test failed: the relay does not list SMTPUTF8, so it "
                                       "cannot take the address ??@" + stage->domain),
              std::string::npos)
        << control.ErrorText();
    EXPECT_EQ(events.StepCodes(), (std::vector<int>{1}));
    const LoggedSession session = SessionInLog(stage->log, offset, "utf8-off.client.test");
    EXPECT_EQ(session.commands, (std::vector<std::string>{"EHLO utf8-off.client.test"}));
    // No QUIT either: the session is left without a word.
    EXPECT_EQ(session.counts, "ehlo=1 commands=1");
  }
  {
    const std::streamoff offset = SizeOf(stage->log);
    CKorvexCtrl control;
    control.SetSMTPServer("");
    control.SetSmtpServerIP("127.0.0.1");
    control.SetSmtputf8(true);
    control.SetDomain(kBuecher + ".client.test");
    control.SetSourceAddress("anna@" + kBuecher + ".client.test");
    control.SetDestinationAddress(user + "@" + kBuecher + "." + stage->domain);
    control.SetSubject(kText);
    control.SetMailData(kText);
    control.SetHeaderData(-1, "X-Korvex-Case: smtputf8-off-a-label");
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    const LoggedSession session = SessionInLog(stage->log, offset, "xn--bcher-kva.client.test");
    ASSERT_GE(session.commands.size(), 3u);
    EXPECT_EQ(session.commands[0], "HELO xn--bcher-kva.client.test");
    EXPECT_EQ(session.commands[1], "MAIL FROM:<anna@xn--bcher-kva.client.test>");
    EXPECT_EQ(session.commands[2], "RCPT TO:<" + user + "@xn--bcher-kva." + stage->domain + ">");
    ASSERT_EQ(DeliveriesOf(stage->maildir, "smtputf8-off-a-label", 1), 1);
    const std::string a_label = user + "@xn--bcher-kva." + stage->domain;
    EXPECT_EQ(ReadBack(*stage, "smtputf8-off-a-label"),
              "deliveries 1\n"
              "envelope <anna@xn--bcher-kva.client.test> -> " + a_label + " delivered to " + a_label + "\n"
              "received with SMTP\n"
              "from ['anna@xn--bcher-kva.client.test']\nfrom name None\n"
              "to ['" + a_label + "']\ncc None\nreply-to None\n"
              "subject " + kText + "\nbody " + kText + "\n");
  }
}

// SMTPUTF8 on, and the mailbox also reachable as 用户@ the server's domain
// and jörg@bücher. the server's domain: both copies arrive with the sender,
// the recipients and the header fields in UTF-8, intact; the sender's name
// and the subject in their encoded words.
TEST(PostfixSmtputf8, OnAnInternationalAddressIsDeliveredIntact) {
  REQUIRE_STAGE(stage, "on");
  const std::streamoff offset = SizeOf(stage->log);
  const std::string sender = kJoerg + "@" + kBuecher + ".example";
  const std::string to = kYonghu + "@" + stage->domain;
  const std::string cc = kJoerg + "@" + kBuecher + "." + stage->domain;
  const std::string reply_to = "desk@\xE4\xBE\x8B\xE5\xAD\x90.example";  // desk@例子.example
  CKorvexCtrl control;
  testing::EventRecorder events;
  control.Advise(&events);
  control.SetSMTPServer("");
  control.SetSmtpServerIP("127.0.0.1");
  control.SetSmtputf8(true);
  control.SetDomain("utf8-on.client.test");
  control.SetSourceAddress(sender);
  control.SetSourceName("J\xC3\xB6rg M\xC3\xBCller");
  control.SetDestinationAddress(to);
  control.SetCCDestinationAddress(cc);
  control.SetReplyTo(reply_to);
  control.SetSubject(kText);
  control.SetMailData(kText);
  control.SetHeaderData(-1, "X-Korvex-Case: smtputf8-on");
  ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
  EXPECT_EQ(control.ErrorNo(), 0);
  // The steps of any other send: connected, greeted, the two recipients, the
  // content and its end.
  const std::vector<int> steps = events.StepCodes();
  ASSERT_GE(steps.size(), 4u);
  EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 4), (std::vector<int>{1, 2, 5, 6}));

  const LoggedSession session = SessionInLog(stage->log, offset, "utf8-on.client.test");
  ASSERT_GE(session.commands.size(), 4u);
  EXPECT_EQ(session.commands[1].rfind("MAIL FROM:<" + sender + "> ", 0), 0u) << session.commands[1];
  EXPECT_NE(session.commands[1].find(" SMTPUTF8"), std::string::npos) << session.commands[1];
  // Postfix lists 8BITMIME.
  EXPECT_NE(session.commands[1].find(" BODY=8BITMIME"), std::string::npos) << session.commands[1];
  EXPECT_EQ(session.commands[2], "RCPT TO:<" + to + ">");
  EXPECT_EQ(session.commands[3], "RCPT TO:<" + cc + ">");

  ASSERT_EQ(DeliveriesOf(stage->maildir, "smtputf8-on", 2), 2);
  const std::string fields = "received with UTF8SMTP\n"
                             "from ['" + sender + "']\nfrom name J\xC3\xB6rg M\xC3\xBCller\n"
                             "to ['" + to + "']\ncc ['" + cc + "']\nreply-to ['" + reply_to + "']\n"
                             "subject " + kText + "\nbody " + kText + "\n";
  // Sorted by the original recipient: jörg before 用户.
  EXPECT_EQ(ReadBack(*stage, "smtputf8-on"),
            "deliveries 2\n"
            "envelope <" + sender + "> -> " + cc + " delivered to " + stage->mailbox + "\n" + fields +
            "envelope <" + sender + "> -> " + to + " delivered to " + stage->mailbox + "\n" + fields);
}

}  // namespace
}  // namespace korvex
