#include "korvex/send/sendmail_command.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "korvex_process.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

using Strings = std::vector<std::string>;

const std::string kMessage =
    "From: Anna Alm <anna@a.test>\n"
    "To: Bert <bert@b.test>\n"
    "Cc: cora@c.test\n"
    "Bcc: dora@d.test\n"
    "Subject: from a mail reader\n"
    "\n"
    ".\n"
    "a line\n";

KorvexRunOptions WithInput(const std::string& input, const std::string& program = "") {
  KorvexRunOptions options;
  options.input = input;
  options.program_name = program;
  return options;
}

Strings Relay(const ScriptedSmtpServer& server, Strings arguments) {
  arguments.insert(arguments.end(), {"--server-ip", "127.0.0.1", "--port", std::to_string(server.port())});
  return arguments;
}

TEST(SendmailCommand, SendsTheMessageOnStandardInputAsItStands) {
  // As korvex sendmail, and as korvex started under the name sendmail.
  for (const std::string program : {"", "/usr/local/bin/sendmail"}) {
    ScriptedSmtpServer server;
    Strings arguments = Relay(server, {"-t", "-oi", "extra@e.test"});
    if (program.empty()) arguments.insert(arguments.begin(), "sendmail");
    const KorvexRun run = RunKorvex(arguments, WithInput(kMessage, program));
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.err, "");
    const Session session = server.session();
    EXPECT_EQ(session.commands,
              (Strings{"HELO localhost", "MAIL FROM:<anna@a.test>", "RCPT TO:<extra@e.test>", "RCPT TO:<bert@b.test>",
                       "RCPT TO:<cora@c.test>", "RCPT TO:<dora@d.test>", "DATA", "QUIT"}))
        << program;
    const std::regex expected(
        "From: Anna Alm <anna@a.test>\r\nTo: Bert <bert@b.test>\r\nCc: cora@c.test\r\n"
        "Subject: from a mail reader\r\nDate: [^\r\n]+\r\nMessage-ID: <[0-9a-f]{32}@a\\.test>\r\n\r\n"
        "..\r\na line\r\n");
    ASSERT_EQ(session.contents.size(), 1u);
    EXPECT_TRUE(std::regex_match(session.contents[0], expected)) << session.contents[0];
  }
}

TEST(SendmailCommand, TheEnvelopeSenderIsFromOptionElseTheFromLine) {
  ScriptedSmtpServer server;
  const KorvexRun run =
      RunKorvex(Strings{"sendmail", "--server-ip", "127.0.0.1", "--port", std::to_string(server.port()), "-f",
                        "bounces@a.test", "-i", "--", "bert@b.test"},
                WithInput(kMessage));
  ASSERT_EQ(run.status, 0) << Describe(run);
  const Session session = server.session();
  // Without -t only the arguments receive it, and the Bcc line still goes.
  EXPECT_EQ(session.commands,
            (Strings{"HELO localhost", "MAIL FROM:<bounces@a.test>", "RCPT TO:<bert@b.test>", "DATA", "QUIT"}));
  EXPECT_EQ(session.contents.at(0).find("Bcc"), std::string::npos);
}

TEST(SendmailCommand, ExitStatusesAreThoseOfSend) {
  struct Case {
    const char* name;
    Strings arguments;
    std::string input;
    std::vector<Reaction> script;
    int status;
    const char* said;
  };
  const Case cases[] = {
      {"no recipient", {"sendmail"}, kMessage, {}, 64, "no recipient"},
      {"-t and none in the message", {"sendmail", "-t"}, "From: a@a.test\n\nx\n", {}, 64, "names none"},
      {"no sender", {"sendmail", "b@b.test"}, "Subject: s\n\nx\n", {}, 64, "no sender"},
      {"an account without a configuration file",
       {"sendmail", "--config", "/nonexistent/korvex/config", "-a", "work", "b@b.test"},
       kMessage,
       {},
       78,
       "cannot read the configuration file /nonexistent/korvex/config"},
      {"a refused recipient",
       {"sendmail", "-t"},
       kMessage,
       {Reaction::Reply("220 hi\r\n"), Reaction::Reply("250 hi\r\n"), Reaction::Reply("250 ok\r\n"),
        Reaction::Reply("550 5.1.1 no such user\r\n")},
       69,
       "550 5.1.1 no such user"},
      {"a busy relay",
       {"sendmail", "-t"},
       kMessage,
       {Reaction::Reply("421 4.3.2 busy\r\n")},
       75,
       "421"},
  };
  for (const Case& c : cases) {
    // A send refused before it connects leaves the server waiting: not for long.
    ScriptedSmtpServer server(c.script, {.idle_limit = std::chrono::milliseconds(1500)});
    const KorvexRun run = RunKorvex(Relay(server, c.arguments), WithInput(c.input));
    EXPECT_EQ(run.status, c.status) << c.name << ": " << Describe(run);
    EXPECT_NE(run.err.find(c.said), std::string::npos) << c.name << ": " << run.err;
  }
}

std::string Output(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

// A mail reader pipes its message in; the account that its From line picks
// has DKIM keys: the message goes signed (kept in a temporary file for the
// second reading, which goes with the send), and both verifiers that no one
// here wrote accept it. A key that is not there refuses the send.
TEST(SendmailCommand, TheAccountsDkimKeysSignThePipedMessage) {
  if (std::system("/usr/bin/python3 -c 'import dkim' >/dev/null 2>&1") != 0 ||
      std::system("command -v opendkim >/dev/null 2>&1") != 0 ||
      std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with python3-dkim, opendkim and openssl "
                    "(tests/stages/postfix.packages installs them)";
  }
  TempDir temp;
  std::filesystem::create_directories(temp.path() / "korvex");
  std::filesystem::create_directories(temp.path() / "tmp");
  const std::string key = (temp.path() / "korvex" / "mail.pem").string();
  Output("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null");
  const std::string public_key = Output("openssl pkey -in " + key + " -pubout -outform DER 2>/dev/null | base64 -w0");
  ASSERT_FALSE(public_key.empty());
  const std::string config = temp.WriteFile("korvex/config",
                                            "account work\n  from anna@a.test\n  dkim-domain a.test\n"
                                            "  dkim-selector mail\n  dkim-key mail.pem\n"
                                            "account broken\n  from anna@a.test\n  dkim-domain a.test\n"
                                            "  dkim-selector mail\n  dkim-key none.pem\n");
  ::chmod(config.c_str(), 0600);
  KorvexRunOptions options = WithInput(kMessage);
  options.environment.emplace_back("TMPDIR", (temp.path() / "tmp").string());

  ScriptedSmtpServer server;
  const KorvexRun run = RunKorvex(Relay(server, {"sendmail", "--config", config, "-t"}), options);
  ASSERT_EQ(run.status, 0) << Describe(run);
  const Session session = server.session();
  ASSERT_EQ(session.contents.size(), 1u);
  const std::string& content = session.contents[0];
  ASSERT_TRUE(content.starts_with("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=a.test; s=mail;"))
      << content.substr(0, 200);
  EXPECT_EQ(content.find("Bcc"), std::string::npos);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path() / "tmp"), {}), 0);

  const std::string message = temp.WriteFile("received.eml", content);
  const std::string manifest = temp.WriteFile(
      "manifest.json", "{\"keys\":{\"mail._domainkey.a.test\":\"v=DKIM1; k=rsa; p=" + public_key +
                           "\"},\"messages\":[{\"name\":\"piped\",\"path\":\"" + message +
                           "\",\"expect\":\"pass\"}]}");
  const std::string verdict =
      Output("/usr/bin/python3 " KORVEX_SOURCE_DIR "/tests/support/dkim_verify.py " + manifest + " 2>&1");
  EXPECT_NE(verdict.find("ok piped\nproblems 0"), std::string::npos) << verdict;

  ScriptedSmtpServer idle({}, {.idle_limit = std::chrono::milliseconds(1500)});
  const KorvexRun refused = RunKorvex(Relay(idle, {"sendmail", "--config", config, "-a", "broken", "-t"}), options);
  EXPECT_EQ(refused.status, 66) << Describe(refused);
  EXPECT_NE(refused.err.find("none.pem refused: it does not exist"), std::string::npos) << refused.err;

  // Stopped while the relay keeps it waiting after DATA: the kept copy goes.
  const Reaction ok = Reaction::Reply("250 ok\r\n");
  ScriptedSmtpServer stalling({Reaction::Reply("220 hi\r\n"), ok, ok, ok, Reaction::Stall()});
  options.watch = [](int child, const KorvexRun& so_far) {
    if (so_far.err.find("Status 13 DataRequest 0\n") == std::string::npos) return true;
    ::kill(child, SIGTERM);
    return false;
  };
  const KorvexRun stopped =
      RunKorvex(Relay(stalling, {"sendmail", "--config", config, "-vv", "bert@b.test"}), options);
  EXPECT_EQ(stopped.status, 128 + SIGTERM) << Describe(stopped);
  EXPECT_NE(stopped.err.find("1 staged file removed"), std::string::npos) << stopped.err;
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path() / "tmp"), {}), 0);
}

}  // namespace
}  // namespace korvex::testing
