// End to end through a real submission server: the submission stage starts
// a private Postfix that takes mail on 127.0.0.1 port 587 (STARTTLS
// required) and port 465 (TLS from the first byte) only after Cyrus SASL
// authentication, and delivers the local domain into a Maildir, and names it
// here. The control sends as a host's would; Python's email package then
// reads what was delivered, the attachment byte for byte.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <set>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>

#include "support/event_recorder.h"
#include "support/uniform_limits.h"
#include "support/temp_dir.h"
#include "support/tls_peer.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace korvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct SubmissionServer {
  fs::path maildir;
  std::string recipient;
  std::string ca_file;
  std::string user;
  std::string password;
};

std::optional<SubmissionServer> Server() {
  const char* names[] = {"KORVEX_SUBMISSION_MAILDIR", "KORVEX_SUBMISSION_RECIPIENT", "KORVEX_SUBMISSION_CA",
                         "KORVEX_SUBMISSION_USER", "KORVEX_SUBMISSION_PASSWORD"};
  for (const char* name : names) {
    if (std::getenv(name) == nullptr) return std::nullopt;
  }
  return SubmissionServer{std::getenv(names[0]), std::getenv(names[1]), std::getenv(names[2]), std::getenv(names[3]),
                          std::getenv(names[4])};
}

#define KORVEX_REQUIRE_SUBMISSION_SERVER(server)                                                   \
  const std::optional<SubmissionServer> server = Server();                                         \
  if (!server) {                                                                                   \
    if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "no submission server";   \
    GTEST_SKIP() << "the submission stage (tests/stages/submission.sh) runs this against Postfix"; \
  }

// The delivered message whose Subject holds `marker`, once it is there.
std::optional<fs::path> Delivered(const fs::path& maildir, const std::string& marker) {
  for (int i = 0; i < 200; ++i) {
    for (const char* folder : {"new", "cur"}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(maildir / folder, error)) {
        if (testing::ReadWholeFile(entry.path()).find(marker) != std::string::npos) return entry.path();
      }
    }
    std::this_thread::sleep_for(100ms);
  }
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(maildir, error)) {
    std::cerr << "in the Maildir: " << entry.path() << " " << testing::ReadWholeFile(entry.path()).substr(0, 400)
              << "\n";
  }
  return std::nullopt;
}

// The body's text and the attachment's bytes (hexadecimal) as an
// independent parser reads them: one line each.
std::string ParsedByPython(const fs::path& message) {
  const std::string command =
      "/usr/bin/python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb')); "
      "parts=[p for p in m.walk() if not p.is_multipart()]; "
      "print(parts[0].get_payload(decode=True).decode('latin-1').strip()); "
      "print(parts[1].get_filename(), parts[1].get_payload(decode=True).hex())\" " +
      message.string();
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  if (pipe != nullptr) ::pclose(pipe);
  return out;
}

std::string Hex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  return hex;
}

struct Case {
  const char* name;
  std::uint16_t port;
  std::int16_t security;
  bool authenticate = true;
  const char* auth_method = "";
  bool wrong_password = false;
  int error_no = 0;  // 0: delivered
};

TEST(PostfixSubmission, DeliversOnlyAfterAuthenticationOverTls) {
  KORVEX_REQUIRE_SUBMISSION_SERVER(server);
  const Case cases[] = {
      {"port 587, STARTTLS, PLAIN", 587, 1, true, "PLAIN"},
      {"port 587, the empty choice takes SCRAM-SHA-256", 587, 1},
      {"port 465, SCRAM-SHA-256 asked for", 465, 2, true, "SCRAM-SHA-256"},
      {"port 587, SCRAM-SHA-256 with a wrong password", 587, 1, true, "SCRAM-SHA-256", true, 535},
      {"port 465, TLS from the first byte, LOGIN", 465, 2, true, "LOGIN"},
      {"port 587 without authentication", 587, 1, false, "", false, 554},
      {"port 587, a wrong password", 587, 1, true, "", true, 535},
      {"port 587 in plain text", 587, 0, false, "", false, 530},
  };
  testing::TempDir files;
  std::string bytes;
  for (int i = 0; i < 3000; ++i) bytes.push_back(static_cast<char>((i * 37) & 0xFF));
  const std::string attachment = files.WriteFile("report.bin", bytes);
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "submission " + std::to_string(++sent) + " " + std::to_string(::getpid());
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    control.SetSMTPServer("localhost");
    control.SetPort(c.port);
    control.SetSecurity(c.security);
    control.SetTlsCaFile(server->ca_file);
    if (c.authenticate) {
      control.SetUserName(server->user);
      control.SetPassword(c.wrong_password ? server->password + "x" : server->password);
      control.SetAuthMethod(c.auth_method);
    }
    control.SetDomain("client.korvex.test");
    control.SetSourceAddress("sender@korvex.test");
    control.SetDestinationAddress(server->recipient);
    control.SetSubject(marker);
    control.SetMailData("Through the submission port, encrypted and authenticated.");
    ASSERT_TRUE(control.AddAttachment(attachment, 0));
    CKorvexCtrl::TransportSettings settings;
    settings.limits = testing::UniformLimits(20s);
    control.SetTransportForTesting(settings);

    const std::int16_t result = control.SendMail();
    for (const std::string& response : events.Responses()) {
      EXPECT_EQ(response.find(server->password), std::string::npos);
    }
    if (c.error_no != 0) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(control.ErrorNo(), c.error_no) << control.Get("ErrorText").AsString();
      continue;
    }
    ASSERT_EQ(result, 1) << control.Get("ErrorText").AsString();
    // Postfix logs the mechanism of each login: SCRAM where it was chosen.
    if (const char* maillog = std::getenv("KORVEX_SUBMISSION_MAILLOG"); maillog != nullptr && c.authenticate) {
      const std::string method = std::string(c.auth_method).empty() ? "SCRAM-SHA-256" : c.auth_method;
      const std::string expected = "sasl_method=" + method + ", sasl_username=" + server->user;
      for (int i = 0; i < 50 && testing::ReadWholeFile(maillog).find(expected) == std::string::npos; ++i) {
        std::this_thread::sleep_for(100ms);
      }
      EXPECT_EQ(testing::ReadWholeFile(maillog).find(expected) != std::string::npos, true) << expected;
    }
    const std::vector<int> codes = events.StepCodes();
    EXPECT_NE(std::find(codes.begin(), codes.end(), 19), codes.end());
    EXPECT_NE(std::find(codes.begin(), codes.end(), 20), codes.end());
    const std::optional<fs::path> message = Delivered(server->maildir, marker);
    ASSERT_TRUE(message) << "nothing delivered with the subject " << marker;
    EXPECT_EQ(ParsedByPython(*message),
              "Through the submission port, encrypted and authenticated.\nreport.bin " + Hex(bytes) + "\n");
  }
}

// How many lines of the relay's log hold `text`.
std::size_t LogLines(const std::string& log, const std::string& text) {
  const std::string all = testing::ReadWholeFile(log);
  std::size_t count = 0;
  for (std::size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1)) ++count;
  return count;
}

// Every delivered message whose Subject begins with `prefix`, once `count`
// are there: their contents.
std::vector<std::string> DeliveredWithPrefix(const fs::path& maildir, const std::string& prefix, std::size_t count) {
  std::vector<std::string> found;
  for (int i = 0; i < 300 && found.size() < count; ++i) {
    found.clear();
    for (const char* folder : {"new", "cur"}) {
      std::error_code error;
      for (const auto& entry : fs::directory_iterator(maildir / folder, error)) {
        std::string text = testing::ReadWholeFile(entry.path());
        if (text.find(prefix) != std::string::npos) found.push_back(std::move(text));
      }
    }
    if (found.size() < count) std::this_thread::sleep_for(100ms);
  }
  return found;
}

TEST(PostfixSubmission, TwoHundredMessagesGoOverOneKeptSessionWithOneAuth) {
  KORVEX_REQUIRE_SUBMISSION_SERVER(server);
  const char* log = std::getenv("KORVEX_SUBMISSION_MAILLOG");
  ASSERT_NE(log, nullptr) << "the submission stage names the relay's log in KORVEX_SUBMISSION_MAILLOG";
  // Postfix lists CHUNKING: every message goes as BDAT.
  const std::string summary = "starttls=1 auth=1 mail=200 rcpt=200 bdat=200 quit=1";
  const std::size_t summaries_before = LogLines(log, summary);

  CKorvexCtrl control;
  control.SetSMTPServer("localhost");
  control.SetPort(587);
  control.SetSecurity(1);
  control.SetTlsCaFile(server->ca_file);
  control.SetUserName(server->user);
  control.SetPassword(server->password);
  control.SetDomain("client.korvex.test");
  control.SetSourceAddress("sender@korvex.test");
  control.SetDestinationAddress(server->recipient);
  control.SetKeepConnection(true);
  control.SetPipelining(true);
  CKorvexCtrl::TransportSettings settings;
  settings.limits = testing::UniformLimits(20s);
  control.SetTransportForTesting(settings);

  constexpr int kMessages = 200;
  const std::string prefix = "kept " + std::to_string(::getpid()) + " ";
  for (int i = 0; i < kMessages; ++i) {
    control.SetSubject(prefix + std::to_string(i));
    control.SetMailData("Message " + std::to_string(i) + " of the kept session.");
    ASSERT_EQ(control.SendMail(), 1) << "message " << i << ": " << control.ErrorText();
  }
  control.Disconnect();

  const std::vector<std::string> delivered = DeliveredWithPrefix(server->maildir, prefix, kMessages);
  if (delivered.size() != static_cast<std::size_t>(kMessages)) {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(server->maildir, error)) {
      std::cerr << "in the Maildir: " << entry.path() << "\n"
                << testing::ReadWholeFile(entry.path()).substr(0, 600) << "\n";
      break;
    }
  }
  ASSERT_EQ(delivered.size(), static_cast<std::size_t>(kMessages));
  std::set<int> numbers;
  for (const std::string& text : delivered) {
    const std::size_t at = text.find(prefix) + prefix.size();
    const int number = std::atoi(text.c_str() + at);
    numbers.insert(number);
    EXPECT_NE(text.find("Message " + std::to_string(number) + " of the kept session."), std::string::npos) << text;
  }
  EXPECT_EQ(numbers.size(), static_cast<std::size_t>(kMessages));
  // The log, which Postfix writes a moment later: the summary of the one
  // connection that carried all 200 messages after one AUTH.
  for (int i = 0; i < 50 && LogLines(log, summary) == summaries_before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LogLines(log, summary) - summaries_before, 1u);
}

// Postfix lists SIZE, so the message's exact size is known before it goes:
// the 20 MB go as one BDAT of that size, once the envelope was accepted.
TEST(PostfixSubmission, ATwentyMegabyteAttachmentGoesAsOneBdatOfItsSizeByteForByte) {
  KORVEX_REQUIRE_SUBMISSION_SERVER(server);
  const char* log = std::getenv("KORVEX_SUBMISSION_MAILLOG");
  ASSERT_NE(log, nullptr);
  const std::size_t bdat_sessions_before = LogLines(log, " bdat=");
  const std::size_t one_chunk_before = LogLines(log, " mail=1 rcpt=1 bdat=1 quit=1");
  testing::TempDir files;
  std::string bytes(20 * 1024 * 1024, '\0');
  std::uint32_t state = 2463534242u;
  for (char& byte : bytes) {
    state ^= state << 13, state ^= state >> 17, state ^= state << 5;
    byte = static_cast<char>(state);
  }
  const std::string attachment = files.WriteFile("large.bin", bytes);

  CKorvexCtrl control;
  control.SetSMTPServer("localhost");
  control.SetPort(587);
  control.SetSecurity(1);
  control.SetTlsCaFile(server->ca_file);
  control.SetUserName(server->user);
  control.SetPassword(server->password);
  control.SetDomain("client.korvex.test");
  control.SetSourceAddress("sender@korvex.test");
  control.SetDestinationAddress(server->recipient);
  const std::string marker = "bdat " + std::to_string(::getpid());
  control.SetSubject(marker);
  control.SetMailData("Twenty megabytes in one chunk.");
  control.SetKeepConnection(true);
  control.SetPipelining(true);
  CKorvexCtrl::TransportSettings settings;
  settings.limits = testing::UniformLimits(60s);
  control.SetTransportForTesting(settings);
  ASSERT_TRUE(control.AddAttachment(attachment, 0));
  ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();

  const std::optional<fs::path> message = Delivered(server->maildir, marker);
  ASSERT_TRUE(message);
  const std::string command =
      "/usr/bin/python3 -c \"import email,sys; m=email.message_from_binary_file(open(sys.argv[1],'rb')); "
      "parts=[p for p in m.walk() if not p.is_multipart()]; "
      "print(parts[0].get_payload(decode=True).decode('latin-1').strip()); "
      "print(parts[1].get_filename(), parts[1].get_payload(decode=True) == open(sys.argv[2],'rb').read())\" " +
      message->string() + " " + attachment;
  FILE* pipe = ::popen(command.c_str(), "r");
  std::string out;
  char chunk[4096];
  while (pipe != nullptr && std::fgets(chunk, sizeof chunk, pipe) != nullptr) out += chunk;
  if (pipe != nullptr) ::pclose(pipe);
  EXPECT_EQ(out, "Twenty megabytes in one chunk.\nlarge.bin True\n");
  // The session's summary counts one BDAT command and no DATA.
  for (int i = 0; i < 50 && LogLines(log, " bdat=") == bdat_sessions_before; ++i) std::this_thread::sleep_for(100ms);
  EXPECT_EQ(LogLines(log, " bdat=") - bdat_sessions_before, 1u);
  EXPECT_EQ(LogLines(log, " mail=1 rcpt=1 bdat=1 quit=1") - one_chunk_before, 1u);
}

// The values of every Message-ID field in the header of a delivered message
// (any case of the name), unfolded and without the white space around them.
std::vector<std::string> MessageIdsOf(const std::string& message) {
  std::vector<std::string> ids;
  const std::string header = message.substr(0, message.find("\n\n"));
  std::size_t start = 0;
  while (start < header.size()) {
    std::size_t end = header.find('\n', start);
    while (end != std::string::npos && end + 1 < header.size() && (header[end + 1] == ' ' || header[end + 1] == '\t')) {
      end = header.find('\n', end + 1);
    }
    if (end == std::string::npos) end = header.size();
    std::string field = header.substr(start, end - start);
    start = end + 1;
    std::erase(field, '\n');
    std::erase(field, '\r');
    const std::size_t colon = field.find(':');
    if (colon == std::string::npos) continue;
    std::string name = field.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name != "message-id") continue;
    const std::string value = field.substr(colon + 1);
    const std::size_t first = value.find_first_not_of(" \t");
    ids.push_back(first == std::string::npos ? "" : value.substr(first, value.find_last_not_of(" \t") + 1 - first));
  }
  return ids;
}

// Port 25 of the stage's Postfix takes mail as the largest mailbox
// provider's MX does: a message without a valid Message-ID is refused with
// its words. The control at its defaults sends none and is refused; each way
// of asking for one is delivered, with the one Message-ID that LastMessageId
// names.
TEST(PostfixSubmission, TheProvidersMessageIdRuleRefusesOnlyAMessageWithoutOne) {
  KORVEX_REQUIRE_SUBMISSION_SERVER(server);
  const char* mx = std::getenv("KORVEX_SUBMISSION_MX");
  ASSERT_NE(mx, nullptr) << "the submission stage names its port-25 service in KORVEX_SUBMISSION_MX";
  struct Case {
    const char* name;
    std::function<void(CKorvexCtrl&)> set;
    bool delivered;
    std::string given_id;
  };
  const std::string given = "<given." + std::to_string(::getpid()) + "@korvex.test>";
  const std::vector<Case> cases = {
      {"the defaults: no Message-ID", [](CKorvexCtrl&) {}, false, ""},
      {"GenerateMessageId", [](CKorvexCtrl& c) { c.SetGenerateMessageId(true); }, true, ""},
      {"MessageStyle 1", [](CKorvexCtrl& c) { c.SetMessageStyle(1); }, true, ""},
      {"one given in HeaderData wins", [&](CKorvexCtrl& c) {
         c.SetGenerateMessageId(true);
         c.SetHeaderData(0, "Message-ID: " + given);
       }, true, given},
  };
  int sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string marker = "message-id rule " + std::to_string(++sent) + " " + std::to_string(::getpid());
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    control.SetSmtpServerIP(mx);
    control.SetPort(25);
    control.SetDomain("client.korvex.test");
    control.SetSourceAddress("sender@korvex.test");
    control.SetDestinationAddress(server->recipient);
    control.SetSubject(marker);
    control.SetMailData("To the MX, as a provider's would take it.");
    c.set(control);
    CKorvexCtrl::TransportSettings settings;
    settings.limits = testing::UniformLimits(20s);
    control.SetTransportForTesting(settings);
    const std::int16_t result = control.SendMail();
    if (!c.delivered) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(control.ErrorNo(), 550);
      bool named = false;
      for (const std::string& response : events.Responses()) {
        named = named || response.find("Messages missing a valid Message-ID header are not accepted") != std::string::npos;
      }
      EXPECT_TRUE(named);
      EXPECT_EQ(control.LastMessageId(), "");
      continue;
    }
    ASSERT_EQ(result, 1) << control.Get("ErrorText").AsString();
    const std::optional<fs::path> message = Delivered(server->maildir, marker);
    ASSERT_TRUE(message) << "nothing delivered with the subject " << marker;
    const std::vector<std::string> ids = MessageIdsOf(testing::ReadWholeFile(*message));
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(ids[0], control.LastMessageId());
    if (!c.given_id.empty()) {
      EXPECT_EQ(ids[0], c.given_id);
    }
  }
}

// --- Kept sessions that Postfix ends or refuses ---
// Two more services of the stage's Postfix, with STARTTLS and AUTH as on
// 587: one ends a session idle for two seconds (smtpd_timeout, with "421
// 4.4.2 ... Error: timeout exceeded"), one ends it at the first refused
// command (smtpd_hard_error_limit = 1, with "421 4.7.0 ... Error: too many
// errors" and nothing more read).

std::uint16_t PortFrom(const char* name) {
  const char* value = std::getenv(name);
  return value == nullptr ? 0 : static_cast<std::uint16_t>(std::atoi(value));
}

// The lines of the relay's log that hold every one of `texts`.
std::size_t LogLinesWith(const std::string& log, std::initializer_list<std::string_view> texts) {
  const std::string all = testing::ReadWholeFile(log);
  std::size_t count = 0;
  std::size_t start = 0;
  while (start < all.size()) {
    std::size_t end = all.find('\n', start);
    if (end == std::string::npos) end = all.size();
    const std::string_view line(all.data() + start, end - start);
    bool all_there = true;
    for (std::string_view text : texts) all_there = all_there && line.find(text) != std::string_view::npos;
    if (all_there) ++count;
    start = end + 1;
  }
  return count;
}

// Waits until the log holds `count` more lines with `texts` than `before`
// (Postfix writes a moment later); the number it holds then.
std::size_t LogLinesAfter(const std::string& log, std::initializer_list<std::string_view> texts, std::size_t before,
                          std::size_t count) {
  std::size_t now = LogLinesWith(log, texts);
  for (int i = 0; i < 50 && now < before + count; ++i) {
    std::this_thread::sleep_for(100ms);
    now = LogLinesWith(log, texts);
  }
  return now - before;
}

// Whether a message whose Subject holds `marker` is in the Maildir now.
bool InMaildir(const fs::path& maildir, const std::string& marker) {
  for (const char* folder : {"new", "cur", "tmp"}) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(maildir / folder, error)) {
      if (testing::ReadWholeFile(entry.path()).find(marker) != std::string::npos) return true;
    }
  }
  return false;
}

class PostfixKeptSession : public ::testing::Test {
 protected:
  // A control that keeps its session to `port` of the stage's Postfix,
  // STARTTLS and AUTH, pipelining as asked.
  void SetUp() override { control.Advise(&events); }

  void KeepSessionTo(const SubmissionServer& server, std::uint16_t port, bool pipelining) {
    control.SetSMTPServer("localhost");
    control.SetPort(port);
    control.SetSecurity(1);
    control.SetTlsCaFile(server.ca_file);
    control.SetUserName(server.user);
    control.SetPassword(server.password);
    control.SetDomain("client.korvex.test");
    control.SetSourceAddress("sender@korvex.test");
    control.SetKeepConnection(true);
    control.SetPipelining(pipelining);
    CKorvexCtrl::TransportSettings settings;
    settings.limits = testing::UniformLimits(20s);
    control.SetTransportForTesting(settings);
  }

  // Sends one message to `to` with a Subject of its own; its marker.
  std::string Send(const std::string& to, std::int16_t expected, const std::string& what) {
    const std::string marker = what + " " + std::to_string(::getpid()) + " " + std::to_string(++sent_);
    control.SetDestinationAddress(to);
    control.SetSubject(marker);
    control.SetMailData("On a kept session: " + what + ".");
    EXPECT_EQ(control.SendMail(), expected) << what << ": " << control.ErrorText();
    return marker;
  }

  CKorvexCtrl control;
  testing::EventRecorder events;
  int sent_ = 0;
};

// Postfix ends a kept session that stood idle past its smtpd_timeout: the
// next message finds that before MAIL FROM and goes on a new session without
// a failure, in lock-step and pipelined alike.
TEST_F(PostfixKeptSession, ASessionPostfixEndedWhileIdleIsReplacedWithoutAFailure) {
  KORVEX_REQUIRE_SUBMISSION_SERVER(server);
  const std::uint16_t port = PortFrom("KORVEX_SUBMISSION_IDLE_PORT");
  const char* log = std::getenv("KORVEX_SUBMISSION_MAILLOG");
  ASSERT_NE(port, 0) << "the submission stage names its idle service in KORVEX_SUBMISSION_IDLE_PORT";
  ASSERT_NE(log, nullptr);
  for (const bool pipelining : {false, true}) {
    SCOPED_TRACE(pipelining ? "pipelined" : "lock-step");
    KeepSessionTo(*server, port, pipelining);
    const std::size_t timeouts = LogLinesWith(log, {"postfix/idle/smtpd[", "timeout after"});
    const std::size_t connections = LogLinesWith(log, {"postfix/idle/smtpd[", ": connect from"});
    const std::size_t quits = LogLinesWith(log, {"postfix/idle/smtpd[", "disconnect from", " quit=1"});

    const std::string first = Send(server->recipient, 1, "before the pause");
    std::this_thread::sleep_for(3500ms);  // Postfix gives up after 2 s
    ASSERT_EQ(LogLinesAfter(log, {"postfix/idle/smtpd[", "timeout after"}, timeouts, 1), 1u);
    events.clear();
    const std::string second = Send(server->recipient, 1, "after the pause");
    EXPECT_EQ(control.ErrorNo(), 0);
    // The second message opened a session of its own: greeting, TLS, AUTH.
    const std::vector<int> steps = events.StepCodes();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 1), 1);   // Connected
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 20), 1);  // Authenticated
    const std::string third = Send(server->recipient, 1, "right after");
    control.Disconnect();

    for (const std::string& marker : {first, second, third}) {
      EXPECT_TRUE(Delivered(server->maildir, marker)) << marker;
    }
    // Two sessions: the one that timed out, and the one that carried the
    // second and third message and ended with QUIT.
    EXPECT_EQ(LogLinesAfter(log, {"postfix/idle/smtpd[", ": connect from"}, connections, 2), 2u);
    EXPECT_EQ(LogLinesAfter(log, {"postfix/idle/smtpd[", "disconnect from", " mail=2 ", " quit=1"}, quits, 1), 1u);
  }
}

// A recipient that Postfix does not know, between two it takes, in one
// pipelined group: that message fails with the 550 and none of it is
// delivered (Postfix took its chunk, the control dropped it with RSET); the
// next message goes on the same session.
TEST_F(PostfixKeptSession, ARecipientRefusedInAPipelinedGroupFailsOnlyThatMessage) {
  KORVEX_REQUIRE_SUBMISSION_SERVER(server);
  const std::uint16_t port = PortFrom("KORVEX_SUBMISSION_IDLE_PORT");
  const char* log = std::getenv("KORVEX_SUBMISSION_MAILLOG");
  ASSERT_NE(port, 0);
  ASSERT_NE(log, nullptr);
  KeepSessionTo(*server, port, true);
  const std::size_t sessions = LogLinesWith(log, {"postfix/idle/smtpd[", "disconnect from"});

  const std::string unknown = "nosuchuser@korvex.test";
  const std::string refused =
      Send(server->recipient + "," + unknown + "," + server->recipient, 0, "one unknown recipient");
  EXPECT_EQ(control.ErrorNo(), 550);
  EXPECT_NE(control.ErrorText().find(unknown), std::string::npos) << control.ErrorText();
  bool named = false;
  for (const std::string& response : events.Responses()) {
    named = named || (response.starts_with("550") && response.find(unknown) != std::string::npos);
  }
  EXPECT_TRUE(named) << "Postfix's refusal among the Response events";
  const std::string accepted = Send(server->recipient, 1, "the next message");
  control.Disconnect();

  EXPECT_TRUE(Delivered(server->maildir, accepted));
  std::this_thread::sleep_for(500ms);
  EXPECT_FALSE(InMaildir(server->maildir, refused));
  // One session for both: two transactions, four of five recipients taken,
  // the refused one reset, QUIT at the end.
  EXPECT_EQ(LogLinesAfter(log, {"postfix/idle/smtpd[", "disconnect from"}, sessions, 1), 1u);
  EXPECT_EQ(LogLinesWith(log, {"postfix/idle/smtpd[", "disconnect from", " mail=2 ", " rcpt=3/4 ", " rset=1 ",
                               " quit=1"}),
            1u)
      << "the session's summary in the log";
}

// Postfix ends the session at the first refusal with 421 and reads no
// further. Refused in the middle of a pipelined flight (with the message's
// chunk still on its way): that message fails and nothing of it is taken
// for sent. Refused in lock-step, the 421 waits for the next message, which
// meets it before MAIL FROM (at its RSET, or asked after a pause) and goes
// on a new session without a failure.
TEST_F(PostfixKeptSession, ASessionPostfixEndsAtARefusalFailsOnlyTheRefusedMessage) {
  KORVEX_REQUIRE_SUBMISSION_SERVER(server);
  const std::uint16_t port = PortFrom("KORVEX_SUBMISSION_STRICT_PORT");
  const char* log = std::getenv("KORVEX_SUBMISSION_MAILLOG");
  ASSERT_NE(port, 0) << "the submission stage names its strict service in KORVEX_SUBMISSION_STRICT_PORT";
  ASSERT_NE(log, nullptr);
  testing::TempDir files;
  // Half a mebibyte: it goes in the flight with the envelope, and most of it
  // is still unread when Postfix closes.
  std::string bytes(512 * 1024, '\0');
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>((i * 131) >> 3);
  const std::string attachment = files.WriteFile("half.bin", bytes);
  struct Case {
    const char* name;
    bool pipelining;
    std::chrono::milliseconds pause;
  };
  const Case cases[] = {
      {"pipelined, refused in the middle of the flight", true, 0ms},
      {"lock-step, the next message at once", false, 0ms},
      {"lock-step, the next message after a pause", false, 1500ms},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    KeepSessionTo(*server, port, c.pipelining);
    const std::size_t ended = LogLinesWith(log, {"postfix/strict/smtpd[", "too many errors after RCPT"});
    const std::size_t connections = LogLinesWith(log, {"postfix/strict/smtpd[", ": connect from"});
    control.RemoveAllAttachments();
    if (c.pipelining) {
      ASSERT_TRUE(control.AddAttachment(attachment, 0));
    }
    events.clear();
    const std::string refused = Send(server->recipient + ",nosuchuser@korvex.test", 0, "refused and ended");
    EXPECT_NE(control.ErrorNo(), 0);
    // Nothing of the refused message was taken for accepted.
    const std::vector<int> steps = events.StepCodes();
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 14), 0);  // no DataAccepted
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 3), 0);   // no Quitting (the mark accepted)
    ASSERT_EQ(LogLinesAfter(log, {"postfix/strict/smtpd[", "too many errors after RCPT"}, ended, 1), 1u);
    std::this_thread::sleep_for(c.pause);
    control.RemoveAllAttachments();
    const std::string accepted = Send(server->recipient, 1, "after the end");
    EXPECT_EQ(control.ErrorNo(), 0);
    control.Disconnect();

    EXPECT_TRUE(Delivered(server->maildir, accepted));
    std::this_thread::sleep_for(500ms);
    EXPECT_FALSE(InMaildir(server->maildir, refused));
    EXPECT_EQ(LogLinesAfter(log, {"postfix/strict/smtpd[", ": connect from"}, connections, 2), 2u);
  }
}

}  // namespace
}  // namespace korvex
