/*
 * Runs the korvex program against configuration files and checks its exit status, its output and
 * what a test mail server received. Each test writes its file with WriteConfig and starts the
 * program with Run; both use the same temporary folder, which is how the program finds the file
 * without being told. Tests that send start a server first, because its port has to go into the
 * configuration text, and read the server's record only after the runs have ended.
 */
#include "korvex/config/config_command.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "korvex_process.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/tls_peer.h"

namespace korvex::testing {
namespace {

using Strings = std::vector<std::string>;

// korvex as a user with a configuration file runs it: XDG_CONFIG_HOME
// points at the test's folder, so no file of the machine's user counts.
class ConfigCommandTest : public ::testing::Test {
 protected:
  // temp_ is declared further down but is a member, so it exists before this body runs.
  ConfigCommandTest() { std::filesystem::create_directories(temp_.path() / "korvex"); }

  // Every call writes to the same path, so a test has one configuration at a time. The returned
  // path serves for --config and for comparing output. The mode goes through chmod because the
  // umask does not alter it: 0644 arrives as 0644.
  std::string WriteConfig(const std::string& text, unsigned mode = 0600) {
    const std::string path = temp_.WriteFile("korvex/config", text);
    ::chmod(path.c_str(), mode);
    return path;
  }

  // The options are taken by value, so the two variables added here never show up in the caller's
  // copy.
  KorvexRun Run(Strings arguments, KorvexRunOptions options = {}) {
    options.environment.emplace_back("XDG_CONFIG_HOME", temp_.path().string());
    options.environment.emplace_back("TMPDIR", temp_.path().string());
    return RunKorvex(arguments, options);
  }

  TempDir temp_;
};

// The account gives the relay, its port, the sender, the domain and the
// message options; what the command line gives wins; the sender picks an
// account; -a names one.
TEST_F(ConfigCommandTest, SendTakesTheAccountAndTheCommandLineOverridesIt) {
  ScriptedSmtpServer::Options options;
  // One session for each row of cases; a new row needs a higher number here, as the size check
  // after Wait expects one session per run.
  options.sessions = 4;
  ScriptedSmtpServer server({}, options);
  ASSERT_TRUE(server.listening());
  const std::string port = std::to_string(server.port());
  // The account work inherits from home: it replaces from and domain but keeps the X-Account
  // header. The address, port and mailer reach both accounts from defaults.
  WriteConfig("defaults\n  server-ip 127.0.0.1\n  port " + port +
              "\n  mailer Configured Mailer\n\n"
              "account home\n  from me@home.example\n  domain home.example\n  header X-Account: home\n\n"
              "account work : home\n  from me@work.example\n  domain work.example\n\n"
              "default home\n");
  // In the third row --from picks work although home is the default. The match ignores case, yet
  // MAIL FROM keeps ME as typed, and X-Account still says home because work inherits it. In the
  // last row --domain and --mailer win while the sender stays the account's.
  const struct {
    Strings arguments;
    const char* helo;
    const char* mail_from;
    const char* in_content;
  } cases[] = {
      {{}, "HELO home.example", "MAIL FROM:<me@home.example>", "X-Account: home"},
      {{"-a", "work"}, "HELO work.example", "MAIL FROM:<me@work.example>", "X-Mailer: <Configured Mailer>"},
      {{"--from", "ME@work.example"}, "HELO work.example", "MAIL FROM:<ME@work.example>", "X-Account: home"},
      {{"-a", "work", "--domain", "cli.example", "--mailer", "CLI"}, "HELO cli.example",
       "MAIL FROM:<me@work.example>", "X-Mailer: <CLI>"},
  };
  // The runs go one after another, so session i belongs to row i; the checks below rely on that
  // order.
  for (const auto& c : cases) {
    Strings arguments = {"send", "--to", "x@b.example", "--subject", "s", "--body", "b"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const KorvexRun run = Run(arguments);
    EXPECT_EQ(run.status, 0) << Describe(run);
  }
  server.Wait();
  const std::vector<Session> sessions = server.sessions();
  ASSERT_EQ(sessions.size(), std::size(cases));
  for (std::size_t i = 0; i < sessions.size(); ++i) {
    // Stops the test before the two lookups below could read past the end.
    ASSERT_GE(sessions[i].commands.size(), 2u);
    EXPECT_EQ(sessions[i].commands[0], cases[i].helo) << i;
    EXPECT_EQ(sessions[i].commands[1], cases[i].mail_from) << i;
    ASSERT_EQ(sessions[i].contents.size(), 1u);
    EXPECT_NE(sessions[i].contents[0].find(cases[i].in_content), std::string::npos) << sessions[i].contents[0];
  }
}

// The whole submission set-up from the account: STARTTLS, the CA file, the
// user and the password from a variable.
TEST_F(ConfigCommandTest, ASubmissionAccountAuthenticates) {
  KORVEX_REQUIRE_TLS_PEER();
  TlsPeer peer("starttls");
  ASSERT_NE(peer.port(), 0);
  // password-env holds a variable's name, so the value itself goes into the program's environment
  // below. The default mode 0600 matters: a 0644 file that names a password variable is refused.
  WriteConfig("account submission\n  server localhost\n  port " + std::to_string(peer.port()) +
              "\n  security starttls\n  ca-file " + (TestCertificateDir() / "ca.pem").string() + "\n  user " +
              kPeerUser + "\n  password-env KORVEX_TEST_PW\n  from a@example.org\ndefault submission\n");
  KorvexRunOptions options;
  options.environment.emplace_back("KORVEX_TEST_PW", kPeerPassword);
  const KorvexRun run = Run({"send", "--to", "b@example.org", "--subject", "s", "--body", "b"}, options);
  EXPECT_EQ(run.status, 0) << Describe(run);
  const PeerReport report = peer.Finish();
  // PLAIN: no authorization identity, the user, the password.
  EXPECT_EQ(report.credentials, (Strings{std::string("|") + kPeerUser + "|" + kPeerPassword}));
}

// Sendmail mode takes the same accounts: -a names one, -f's sender picks
// one, else the default; the account's from is the envelope sender before
// the message's From line, and the relay's options given override it.
TEST_F(ConfigCommandTest, SendmailTakesTheAccounts) {
  ScriptedSmtpServer::Options options;
  // Four rows plus the run whose From line picks the account. The run with an unknown account
  // comes after Wait and has no session here.
  options.sessions = 5;
  ScriptedSmtpServer server({}, options);
  ASSERT_TRUE(server.listening());
  WriteConfig("defaults\n  server-ip 127.0.0.1\n  port " + std::to_string(server.port()) +
              "\naccount home\n  from me@home.example\n  domain home.example\n"
              "account work\n  from me@work.example\n  domain work.example\ndefault home\n");
  // This From address belongs to no account, so the first row falls back to home, and its MAIL
  // FROM shows that the account's from goes before the header.
  const std::string message = "From: Someone <someone@msg.example>\nTo: x@b.example\nSubject: s\n\nbody\n";
  // In the last row -f matches no account and -a makes the choice; -f then only replaces the
  // envelope sender.
  const struct {
    Strings arguments;
    const char* helo;
    const char* mail_from;
  } cases[] = {
      {{"-t"}, "HELO home.example", "MAIL FROM:<me@home.example>"},
      {{"-t", "-a", "work"}, "HELO work.example", "MAIL FROM:<me@work.example>"},
      {{"-t", "-f", "me@work.example"}, "HELO work.example", "MAIL FROM:<me@work.example>"},
      {{"-t", "-a", "work", "--domain", "cli.example", "-f", "bounce@cli.example"}, "HELO cli.example",
       "MAIL FROM:<bounce@cli.example>"},
  };
  // The message's From line picks an account too.
  const std::string from_work = "From: Me <Me@Work.example>\nTo: x@b.example\nSubject: s\n\nbody\n";
  for (const auto& c : cases) {
    Strings arguments = {"sendmail"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    KorvexRunOptions run_options;
    run_options.input = message;
    const KorvexRun run = Run(arguments, run_options);
    EXPECT_EQ(run.status, 0) << Describe(run);
  }
  KorvexRunOptions by_header;
  by_header.input = from_work;
  const KorvexRun picked = Run({"sendmail", "-t"}, by_header);
  EXPECT_EQ(picked.status, 0) << Describe(picked);
  server.Wait();
  const std::vector<Session> sessions = server.sessions();
  // The extra session is that of the From line run, which came last and is therefore at the back.
  ASSERT_EQ(sessions.size(), std::size(cases) + 1);
  EXPECT_EQ(sessions.back().commands[0], "HELO work.example");
  EXPECT_EQ(sessions.back().commands[1], "MAIL FROM:<me@work.example>");
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    ASSERT_GE(sessions[i].commands.size(), 2u);
    EXPECT_EQ(sessions[i].commands[0], cases[i].helo) << i;
    EXPECT_EQ(sessions[i].commands[1], cases[i].mail_from) << i;
  }
  KorvexRunOptions run_options;
  run_options.input = message;
  const KorvexRun unknown = Run({"sendmail", "-t", "-a", "nosuch"}, run_options);
  EXPECT_EQ(unknown.status, 78) << Describe(unknown);
  EXPECT_NE(unknown.err.find("no account nosuch"), std::string::npos) << Describe(unknown);
}

TEST_F(ConfigCommandTest, AnUnusableFileStopsTheSendWith78) {
  // The rows fail at different stages: the file's mode, its syntax, the choice of account. The
  // first is refused though it holds only a variable's name. In the second, config:2 is the file
  // and the line on which colour stands.
  const struct {
    const char* text;
    unsigned mode;
    Strings arguments;
    const char* fragment;
  } cases[] = {
      {"account a\n  password-env PW\n", 0644, {}, "can be read by others and names a password file or variable"},
      {"account a\n  colour blue\n", 0600, {}, "config:2: unknown setting \"colour\""},
      {"account a\n  server x\n", 0600, {"-a", "b"}, "no account b in "},
  };
  for (const auto& c : cases) {
    WriteConfig(c.text, c.mode);
    // Relay, sender and recipient are all on the command line, and a bad file still stops the run:
    // options do not bypass it.
    Strings arguments = {"send", "--server-ip", "127.0.0.1", "--from", "a@x", "--to", "b@x"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const KorvexRun run = Run(arguments);
    EXPECT_EQ(run.status, 78) << Describe(run);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << Describe(run);
  }
  // An explicit file that is not there.
  const KorvexRun run = Run({"send", "--config", (temp_.path() / "none").string(), "--to", "b@x"});
  // The last row's readable file is still in its usual place, so this also shows that a missing
  // --config file does not fall back to it.
  EXPECT_EQ(run.status, 78) << Describe(run);
  EXPECT_NE(run.err.find("cannot read the configuration file"), std::string::npos) << Describe(run);
}

TEST_F(ConfigCommandTest, CheckShowsWhatEachAccountResolvesToWithoutSecrets) {
  // The default may name an account that is defined later. In lists, password-command displaces
  // the password-env inherited from work, while server, user and from stay. The account typed has
  // a user but no password source, so its password is asked for.
  const std::string path = WriteConfig(
      "default work\ndefaults\n  security starttls\n  port 587\n"
      "account work\n  server smtp.example.org\n  user alice\n  password-env KORVEX_CHECK_PW\n"
      "  from alice@example.org\n"
      "account lists : work\n  password-command pass show lists\n  ca-file /nonexistent/ca.pem\n"
      "account typed\n  server x.example\n  user bob\n");
  KorvexRunOptions options;
  // Setting the variable makes the report say "(set)"; the value has a part that is easy to search
  // for in the output.
  options.environment.emplace_back("KORVEX_CHECK_PW", "hunter2-secret");
  const KorvexRun run = Run({"config", "check"}, options);
  EXPECT_EQ(run.status, 78) << Describe(run);  // the CA file that is not there
  // The whole report is compared, so wording, spacing and order all count. Accounts follow the
  // file, but settings have an order of their own: port comes before user even where it was
  // inherited from defaults.
  EXPECT_EQ(run.out, "configuration " + path +
                         " (mode 0600)\n"
                         "\n"
                         "account work (default)\n"
                         "  server            smtp.example.org\n"
                         "  port              587\n"
                         "  security          starttls\n"
                         "  user              alice\n"
                         "  password          from the variable KORVEX_CHECK_PW (set)\n"
                         "  from              alice@example.org\n"
                         "\n"
                         "account lists\n"
                         "  inherits from     work\n"
                         "  server            smtp.example.org\n"
                         "  port              587\n"
                         "  security          starttls\n"
                         "  user              alice\n"
                         "  password          from the command pass show lists\n"
                         "  ca-file           /nonexistent/ca.pem\n"
                         "  from              alice@example.org\n"
                         "  problem: ca-file /nonexistent/ca.pem: no such file\n"
                         "\n"
                         "account typed\n"
                         "  server            x.example\n"
                         "  port              587\n"
                         "  security          starttls\n"
                         "  user              bob\n"
                         "  password          asked on the terminal\n")
      << run.out;
  // Kept apart from the comparison above, so that an edit to the expected text cannot let the
  // password through unnoticed.
  EXPECT_EQ(run.out.find("hunter2"), std::string::npos);

  WriteConfig("account a\n  server x\n");
  const KorvexRun fine = Run({"config", "check"});
  EXPECT_EQ(fine.status, 0) << Describe(fine);
  // WriteConfig runs while the arguments are built, so the file has its new text and mode before
  // korvex starts. This refusal goes to standard error, unlike the ca-file problem, which is part
  // of the report.
  const KorvexRun refused = Run({"config", "check", "--config", WriteConfig("account a\n  password-file /pw\n", 0644)});
  EXPECT_EQ(refused.status, 78) << Describe(refused);
  EXPECT_NE(refused.err.find("chmod 600"), std::string::npos) << Describe(refused);
}

}  // namespace
}  // namespace korvex::testing
