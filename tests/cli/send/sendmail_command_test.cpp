/*
 * Runs the korvex program as a mail reader would run sendmail, with a message on standard input,
 * against a scripted SMTP server on the local machine. Each test starts a server, adds its address
 * to the arguments with Relay, runs the program through RunKorvex and then compares the exit
 * status, the error output and what the server recorded. The server must exist before the
 * arguments are built, since its port goes into them. Configuration, keys and temporary files live
 * in a TempDir belonging to the test.
 */
#include "korvex/send/sendmail_command.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "korvex_process.h"
#include "support/command_output.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

using Strings = std::vector<std::string>;

// Lines end in a bare LF, as from a pipe. The Bcc line must give a recipient yet not be sent, the
// lone "." would end the SMTP data early if sent as it is, and there is no Date or Message-ID, so
// the program has to add them.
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

// Appends at the end, so it does not suit arguments that contain "--": the server options would
// then stand among the recipients.
Strings Relay(const ScriptedSmtpServer& server, Strings arguments) {
  arguments.insert(arguments.end(), {"--server-ip", "127.0.0.1", "--port", std::to_string(server.port())});
  return arguments;
}

TEST(SendmailCommand, SendsTheMessageOnStandardInputAsItStands) {
  // As korvex sendmail, and as korvex started under the name sendmail.
  for (const std::string program : {"", "/usr/local/bin/sendmail"}) {
    ScriptedSmtpServer server;
    Strings arguments = Relay(server, {"-t", "-oi", "extra@e.test"});
    // Under the name sendmail the program needs no subcommand; otherwise the word has to come
    // first.
    if (program.empty()) arguments.insert(arguments.begin(), "sendmail");
    const KorvexRun run = RunKorvex(arguments, WithInput(kMessage, program));
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.err, "");
    const Session session = server.session();
    // The recipient from the arguments comes before those of the header, which follow in the order
    // To, Cc, Bcc.
    EXPECT_EQ(session.commands,
              (Strings{"HELO localhost", "MAIL FROM:<anna@a.test>", "RCPT TO:<extra@e.test>", "RCPT TO:<bert@b.test>",
                       "RCPT TO:<cora@c.test>", "RCPT TO:<dora@d.test>", "DATA", "QUIT"}))
        << program;
    // LF has become CRLF, the Bcc line is gone, and Date and Message-ID follow the message's own
    // headers, the ID taking the sender's domain. The line with the lone "." is two characters
    // long, because SMTP doubles a leading dot.
    const std::regex expected(
        "From: Anna Alm <anna@a.test>\r\nTo: Bert <bert@b.test>\r\nCc: cora@c.test\r\n"
        "Subject: from a mail reader\r\nDate: [^\r\n]+\r\nMessage-ID: <[0-9a-f]{32}@a\\.test>\r\n\r\n"
        "..\r\na line\r\n");
    ASSERT_EQ(session.contents.size(), 1u);
    // regex_match has to cover the whole content, so an unexpected extra header fails it too.
    EXPECT_TRUE(std::regex_match(session.contents[0], expected)) << session.contents[0];
  }
}

TEST(SendmailCommand, TheEnvelopeSenderIsFromOptionElseTheFromLine) {
  ScriptedSmtpServer server;
  // Written out instead of using Relay, because the server options have to stand before "--".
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
  // An empty script belongs to the rows that are refused before connecting; said is a fragment
  // looked for in the error output.
  struct Case {
    const char* name;
    Strings arguments;
    std::string input;
    std::vector<Reaction> script;
    int status;
    const char* said;
  };
  // The statuses are those of sysexits.h: 64 for usage, 78 for configuration, 69 for unavailable,
  // 75 for try again later. The refused recipient's script answers the greeting, HELO and MAIL
  // before the 550 meets the first RCPT. A 5xx reply gives 69, while the 421 in place of a
  // greeting gives 75.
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

// Addresses that the message's header gives the envelope go out as the
// message holds them: beyond US-ASCII only when SMTPUTF8 is asked for
// (--smtputf8, or "smtputf8 on" in the account), over SMTPUTF8 where the
// relay lists it and with send's error where it does not; otherwise the
// send is refused before connecting, with the way to ask for it.
TEST(SendmailCommand, HeaderAddressesBeyondAsciiGoOverSmtputf8OnlyWhenAskedFor) {
  TempDir temp;
  // The account is named default, so the row that uses this file needs no -a.
  const std::string config = temp.WriteFile("smtputf8.config", "account default\n  smtputf8 on\n");
  // The literal is split after \xBC because a hex escape takes in every hex digit that follows,
  // and the "c" of "cher" is one.
  const std::string international =
      "From: J\xC3\xB6rg <j\xC3\xB6rg@b\xC3\xBC" "cher.example>\n"
      "To: \xE7\x94\xA8\xE6\x88\xB7@example.org\n"
      "Subject: s\n\nhi\n";
  // In an EHLO reply "250-" announces a further line and "250 " marks the last, so the extension
  // listed last needs the space.
  const std::string with_smtputf8 = "250-relay\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n";
  const std::string without = "250-relay\r\n250 8BITMIME\r\n";
  const Strings sent = {"EHLO localhost",
                        "MAIL FROM:<j\xC3\xB6rg@b\xC3\xBC" "cher.example> SMTPUTF8 BODY=8BITMIME",
                        "RCPT TO:<\xE7\x94\xA8\xE6\x88\xB7@example.org>", "DATA", "QUIT"};
  struct Case {
    const char* name;
    Strings arguments;
    std::string input;
    std::string ehlo;
    int status;
    // Left empty, it demands empty error output, not merely an unchecked one.
    std::string said;
    Strings commands;
  };
  // In the second row -f supplies a plain sender, so the first address to be refused is the one in
  // To. In the last row the whole envelope comes from the arguments: the header's addresses are
  // not consulted, and the message goes out with HELO and without SMTPUTF8. The address that is
  // not UTF-8 is refused even with --smtputf8, and its byte F6 is shown as \xf6.
  const Case cases[] = {
      {"-t without SMTPUTF8", {"sendmail", "-t"}, international, with_smtputf8, 65,
       "the address j\xC3\xB6rg@b\xC3\xBC" "cher.example of the message's From field is beyond US-ASCII: give "
       "--smtputf8 (or \"smtputf8 on\" in the account) to send it with SMTPUTF8 (nothing was sent)",
       {}},
      {"a recipient of -t without SMTPUTF8", {"sendmail", "-f", "anna@a.test", "-t"}, international, with_smtputf8,
       65, "the address \xE7\x94\xA8\xE6\x88\xB7@example.org of the message's To field is beyond US-ASCII", {}},
      {"--smtputf8 to a relay that lists it", {"sendmail", "--smtputf8", "-t"}, international, with_smtputf8, 0, "",
       sent},
      {"the account's smtputf8", {"sendmail", "--config", config, "-t"}, international, with_smtputf8, 0, "", sent},
      {"--smtputf8 to a relay that does not list it", {"sendmail", "--smtputf8", "-t"}, international, without, 69,
       "send failed at EHLO localhost (last Status: Connected): the relay does not list SMTPUTF8, so it cannot take "
       "the address j\xC3\xB6rg@b\xC3\xBC" "cher.example (ErrorNo 12903)",
       {"EHLO localhost"}},
      {"a header address that is not UTF-8", {"sendmail", "--smtputf8", "-t"},
       "From: j\xF6rg@a.test\nTo: b@b.test\n\nhi\n", with_smtputf8, 65,
       "the address j\\xf6rg@a.test of the message's From field is not UTF-8", {}},
      {"the envelope given, the header not asked", {"sendmail", "-f", "anna@a.test", "b@b.test"}, international,
       with_smtputf8, 0, "",
       {"HELO localhost", "MAIL FROM:<anna@a.test>", "RCPT TO:<b@b.test>", "DATA", "QUIT"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the greeting and the EHLO reply are scripted; the rows that end in status 0 rely on the
    // server's own replies after these. The idle limit bounds the wait for rows that never
    // connect.
    ScriptedSmtpServer server({Reaction::Reply("220 hi\r\n"), Reaction::Reply(c.ehlo)},
                              {.idle_limit = std::chrono::milliseconds(1500)});
    KorvexRunOptions options = WithInput(c.input);
    // This directory is never created, so a configuration belonging to whoever runs the tests
    // cannot switch smtputf8 on or choose an account.
    options.environment.emplace_back("XDG_CONFIG_HOME", (temp.path() / "none").string());
    const KorvexRun run = RunKorvex(Relay(server, c.arguments), options);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    if (c.said.empty()) {
      EXPECT_EQ(run.err, "");
    } else {
      EXPECT_NE(run.err.find(c.said), std::string::npos) << run.err;
      // One newline means that the reason stands on a single line with nothing beside it.
      EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
    }
    server.Wait();
    Strings commands;
    // Collecting over all sessions gives an empty list when there was no connection, which is what
    // the refused rows expect.
    for (const Session& session : server.sessions()) {
      for (const std::string& command : session.commands) {
        // SIZE varies with the length of the message and is not under test here, so it is cut from
        // the MAIL command.
        commands.push_back(std::regex_replace(command, std::regex(" SIZE=[0-9]+"), ""));
      }
    }
    EXPECT_EQ(commands, c.commands);
  }
}

// A piped message that stops in the middle on a line it cannot carry: -v
// shows the content that went, and the failure line names the message's
// reason, not the relay, with the status of a message that cannot go; the
// data phase is never ended, so the relay keeps nothing.
TEST(SendmailCommand, AMessageThatStopsInTheMiddleSaysWhyAndShowsItsContent) {
  ScriptedSmtpServer server;
  // 1048586 characters, ten more than the 1048576 that the failure line names. The short line
  // before it lets some content go out first.
  const std::string input = "From: anna@a.test\nTo: bert@b.test\n\nfirst\n" + std::string((1u << 20) + 10, 'x') + "\n";
  const KorvexRun run = RunKorvex(Relay(server, {"sendmail", "-v", "-t"}), WithInput(input));
  EXPECT_EQ(run.status, 69) << Describe(run);
  // The data phase was opened by 354 and content went out, so the last status is DataAccepted.
  // ErrorNo is 0 because the fault lies in the message, not in a reply or a socket.
  const std::regex tail(
      "-> DATA\n<- 354 [^\n]*\nStatus 14 DataAccepted 0\n-> \\(message content, [0-9 ]+ bytes\\)\n"
      "(korvex: Message-ID: <[^>\n]+>\n)?"
      "korvex: send failed at sending the message \\(last Status: DataAccepted\\): a line of the message is longer "
      "than 1048576 bytes \\(ErrorNo 0\\)\n$");
  EXPECT_TRUE(std::regex_search(run.err, tail)) << run.err;
  server.Wait();
  const Session session = server.session();
  EXPECT_TRUE(session.contents.empty());
  // No QUIT follows: inside an open data phase it would be one more line of content. Only closing
  // the connection leaves the message unfinished.
  EXPECT_EQ(session.commands.back(), "DATA");
}


// A mail reader pipes its message in; the account that its From line picks
// has DKIM keys: the message goes signed (kept in a temporary file for the
// second reading, which goes with the send), and both verifiers that no one
// here wrote accept it. A key that is not there refuses the send.
TEST(SendmailCommand, TheAccountsDkimKeysSignThePipedMessage) {
  // The three tools are probed first, so a machine without them skips the test instead of failing
  // it.
  if (std::system("/usr/bin/python3 -c 'import dkim' >/dev/null 2>&1") != 0 ||
      std::system("command -v opendkim >/dev/null 2>&1") != 0 ||
      std::system("command -v openssl >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "needs /usr/bin/python3 with python3-dkim, opendkim and openssl "
                    "(tests/stages/postfix.packages installs them)";
  }
  TempDir temp;
  std::filesystem::create_directories(temp.path() / "korvex");
  // A temporary directory of the test's own, so that counting its entries later shows whether the
  // program left anything behind.
  std::filesystem::create_directories(temp.path() / "tmp");
  const std::string key = (temp.path() / "korvex" / "mail.pem").string();
  CommandOutput("openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 -out " + key + " 2>/dev/null");
  // One unbroken line of base64 over the DER form, which is what the p= tag of a DKIM key record
  // holds.
  const std::string public_key = CommandOutput("openssl pkey -in " + key + " -pubout -outform DER 2>/dev/null | base64 -w0");
  // Errors of openssl are discarded above, so a failed key generation shows up here as an empty
  // string.
  ASSERT_FALSE(public_key.empty());
  // Both accounts have the same sender and differ in the key: none.pem is never created. The key
  // is named without a directory and lies beside the configuration file.
  const std::string config = temp.WriteFile("korvex/config",
                                            "account work\n  from anna@a.test\n  dkim-domain a.test\n"
                                            "  dkim-selector mail\n  dkim-key mail.pem\n"
                                            "account broken\n  from anna@a.test\n  dkim-domain a.test\n"
                                            "  dkim-selector mail\n  dkim-key none.pem\n");
  ::chmod(config.c_str(), 0600);
  KorvexRunOptions options = WithInput(kMessage);
  options.environment.emplace_back("TMPDIR", (temp.path() / "tmp").string());

  ScriptedSmtpServer server;
  // No -a is given, so the From line has to pick the account, and work is the one whose key
  // exists.
  const KorvexRun run = RunKorvex(Relay(server, {"sendmail", "--config", config, "-t"}), options);
  ASSERT_EQ(run.status, 0) << Describe(run);
  const Session session = server.session();
  ASSERT_EQ(session.contents.size(), 1u);
  const std::string& content = session.contents[0];
  // The signature must stand before every other header, so the check is on the very start of the
  // content.
  ASSERT_TRUE(content.starts_with("DKIM-Signature: v=1; a=rsa-sha256; c=relaxed/relaxed; d=a.test; s=mail;"))
      << content.substr(0, 200);
  EXPECT_EQ(content.find("Bcc"), std::string::npos);
  // Counts directory entries, the empty braces being the end iterator. Zero means that the copy
  // kept for the second reading is gone.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path() / "tmp"), {}), 0);

  const std::string message = temp.WriteFile("received.eml", content);
  // The verifier gets the public key under the name DKIM would look up in DNS,
  // selector._domainkey.domain, so no DNS record is needed.
  const std::string manifest = temp.WriteFile(
      "manifest.json", "{\"keys\":{\"mail._domainkey.a.test\":\"v=DKIM1; k=rsa; p=" + public_key +
                           "\"},\"messages\":[{\"name\":\"piped\",\"path\":\"" + message +
                           "\",\"expect\":\"pass\"}]}");
  const std::string verdict =
      CommandOutput("/usr/bin/python3 " KORVEX_SOURCE_DIR "/tests/support/dkim_verify.py " + manifest + " 2>&1");
  EXPECT_NE(verdict.find("ok piped\nproblems 0"), std::string::npos) << verdict;

  ScriptedSmtpServer idle({}, {.idle_limit = std::chrono::milliseconds(1500)});
  const KorvexRun refused = RunKorvex(Relay(idle, {"sendmail", "--config", config, "-a", "broken", "-t"}), options);
  // 66 is the sysexits.h status for an input that cannot be opened, here the missing key file.
  EXPECT_EQ(refused.status, 66) << Describe(refused);
  EXPECT_NE(refused.err.find("none.pem refused: it does not exist"), std::string::npos) << refused.err;

  // Stopped while the relay keeps it waiting after DATA: the kept copy goes.
  const Reaction ok = Reaction::Reply("250 ok\r\n");
  // The four replies serve the greeting, HELO, MAIL and a single RCPT, so the stall falls on DATA.
  // A second recipient would shift it, which is why the run below names only bert and leaves out
  // -t.
  ScriptedSmtpServer stalling({Reaction::Reply("220 hi\r\n"), ok, ok, ok, Reaction::Stall()});
  // Waits until the error output shows that DATA was requested and only then sends the signal; any
  // earlier, the run might be stopped before it reached the stall.
  options.watch = [](int child, const KorvexRun& so_far) {
    if (so_far.err.find("Status 13 DataRequest 0\n") == std::string::npos) return true;
    ::kill(child, SIGTERM);
    return false;
  };
  // The watch above reads the Status lines from the error output, so this run depends on its -vv.
  const KorvexRun stopped =
      RunKorvex(Relay(stalling, {"sendmail", "--config", config, "-vv", "bert@b.test"}), options);
  // The shell's convention for an end by signal: 128 + 15 = 143.
  EXPECT_EQ(stopped.status, 128 + SIGTERM) << Describe(stopped);
  EXPECT_NE(stopped.err.find("1 staged file removed"), std::string::npos) << stopped.err;
  // The removal is checked on disk as well as in the program's own words.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(temp.path() / "tmp"), {}), 0);
}

}  // namespace
}  // namespace korvex::testing
