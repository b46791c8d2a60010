/*
 * Runs korvex send as a child process and judges it by its exit status, its two output streams and
 * what a loopback relay recorded. The fixture gives the program a staging directory as TMPDIR, so
 * a test can count the attachment copies left after success, failure or a signal. Plain SMTP tests
 * mostly put a scripted server on port 25 of a fresh loopback address; the TLS tests use Python
 * peers on ports of their own. The usual order is to start the peer, run the command to its end,
 * then read the recorded session.
 */
#include "korvex/send/send_command.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <thread>

#include "korvex_process.h"
#include "support/lock_holder.h"
#include "support/python_peer.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/tls_peer.h"

namespace korvex::testing {
namespace {

using Strings = std::vector<std::string>;

// Without --port korvex connects to port 25, so the scripted server has to listen there. Servers
// are told apart by their loopback address instead of their port.
ScriptedSmtpServer::Options On25(const std::string& address) {
  ScriptedSmtpServer::Options options;
  options.address = address;
  options.port = 25;
  return options;
}

// Gives a test its own temporary directory with a staging directory inside. Input files are
// written beside the staging directory, not into it, so they do not mix with the copies that
// korvex makes.
class SendCommandTest : public ::testing::Test {
 protected:
  // The directory has to exist before the program runs, because TMPDIR names it and the counting
  // below iterates over it.
  SendCommandTest() { std::filesystem::create_directory(staging()); }

  std::filesystem::path staging() const { return temp_.path() / "staging"; }

  // Staged attachment files left in the temporary directory korvex used.
  std::size_t StagedFiles() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(staging())) {
      // Counting goes by the name's prefix, so an unrelated file in the directory would not be
      // taken for a staged attachment.
      if (entry.path().filename().string().starts_with("_kv")) ++count;
    }
    return count;
  }

  // Puts the subcommand in front of the arguments and adds TMPDIR to the environment. Both
  // parameters are copies, so a caller can reuse its argument list and options for another run.
  KorvexRun Send(Strings arguments, KorvexRunOptions options = {}) {
    arguments.insert(arguments.begin(), "send");
    options.environment.emplace_back("TMPDIR", staging().string());
    return RunKorvex(arguments, options);
  }

  // As a member it is constructed before the constructor's body runs, which creates the staging
  // directory inside it.
  TempDir temp_;
};

// Everything a message can carry, from every option: in the modern message
// that korvex writes unless told otherwise, and with --classic in the
// control's default one.
TEST_F(SendCommandTest, EveryOptionReachesTheWire) {
  KORVEX_REQUIRE_PORT_25();
  for (const bool classic : {false, true}) {
    SCOPED_TRACE(classic ? "--classic" : "modern");
    const std::string address = NextLoopbackAddress();
    // With an empty script the server uses its default replies, which accept the whole dialogue.
    ScriptedSmtpServer server({}, On25(address));
    ASSERT_TRUE(server.listening()) << address;
    // Line ends as an editor on this platform writes them, and a line that
    // begins with a dot.
    const std::string body = temp_.WriteFile("body.txt", "line one\n.hidden\nline two\n");
    const std::string attachment = temp_.WriteFile("notes.bin", "hello attachment\n");

    // Recipients are given both by repeating --to and in the --to=value form; the two must end up
    // in a single To header. The ":3" after the attachment's path is its type.
    Strings arguments = {"--server-ip",   address,       "--domain",  "client.test",    "--from",
                         "me@a.test",     "--from-name", "Me Sender", "--to",           "x@b.test",
                         "--to=y@b.test", "--cc",        "c@b.test",  "--bcc",          "h@b.test",
                         "--reply-to",    "r@a.test",    "--mailer",  "Mailer 1",       "--subject",
                         "Hello there",   "--body-file", body,        "--header",       "X-One: 1",
                         "--header",      "X-Two: 2",    "--attach",  attachment + ":3"};
    if (classic) arguments.push_back("--classic");
    const KorvexRun run = Send(arguments);

    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "");
    const Session session = server.session();
    // The envelope lists To, Cc and Bcc recipients in that order, one RCPT each. The greeting is
    // HELO, because nothing asked for here depends on an extension of the relay.
    EXPECT_EQ(session.commands,
              (Strings{"HELO client.test", "MAIL FROM:<me@a.test>", "RCPT TO:<x@b.test>", "RCPT TO:<y@b.test>",
                       "RCPT TO:<c@b.test>", "RCPT TO:<h@b.test>", "DATA", "QUIT"}));
    ASSERT_EQ(session.contents.size(), 1u);
    const std::string& content = session.contents[0];
    // These pieces must appear in both styles. The body's ".hidden" arrives as "..hidden", since
    // DATA requires a leading dot to be doubled, and its line feeds arrive as CR LF. The last
    // piece is the attachment in base64: 17 bytes become 24 characters, one of them padding.
    const Strings common = {"To: x@b.test,y@b.test\r\n",
                            "Cc: c@b.test\r\n",
                            "Reply-To: r@a.test\r\n",
                            "X-Mailer: <Mailer 1>\r\n",
                            "\r\nMessage-ID: <",
                            "line one\r\n..hidden\r\nline two\r\n",
                            "notes.bin",
                            "aGVsbG8gYXR0YWNobWVudAo="};
    // The same options give different bytes in the two styles: the classic one encodes the name
    // and subject as ISO-8859-1 words and leaves a space after custom header lines, while the
    // modern one writes plain ASCII text as it is.
    const Strings styled = classic ? Strings{"From: me@a.test (=?iso-8859-1?Q? Me Sender?=)\r\n",
                                             "\r\nSubject: =?iso-8859-1?Q? Hello there?=\r\n",
                                             "\r\nX-One: 1 \r\nX-Two: 2 \r\n", "APPLICATION/OCTET-STREAM", "Carpe_Diem"}
                                   : Strings{"From: \"Me Sender\" <me@a.test>\r\n", "\r\nSubject: Hello there\r\n",
                                             "\r\nX-One: 1\r\nX-Two: 2\r\n",
                                             "\r\nContent-Type: application/octet-stream; name=\"notes.bin\"\r\n"
                                             "Content-Disposition: attachment; filename=\"notes.bin\"\r\n",
                                             "boundary=\"=_korvex_"};
    for (const Strings& list : {common, styled}) {
      for (const std::string& expected : list) {
        EXPECT_NE(content.find(expected), std::string::npos) << expected << "\n" << content;
      }
    }
    // The blind recipient belongs in the envelope alone, where the RCPT command above shows it.
    EXPECT_EQ(content.find("h@b.test"), std::string::npos) << "a blind copy shows in the message";
    EXPECT_EQ(StagedFiles(), 0u);
  }
}

TEST_F(SendCommandTest, BodyFromStandardInputGetsCrLfLineEnds) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer server({}, On25(address));
  ASSERT_TRUE(server.listening()) << address;
  KorvexRunOptions options;
  // Mixes a line feed, a lone carriage return, a CR LF pair and a last line without an end. The
  // pair must stay one line end and not turn into two.
  options.input = "lf\nlone cr\rcrlf\r\nlast";

  const KorvexRun run =
      Send({"--server", address, "--from", "me@a.test", "--to", "x@b.test", "--body-file", "-"}, options);

  ASSERT_EQ(run.status, 0) << Describe(run);
  const Session session = server.session();
  // A name given with --server is looked up; HELO falls back to localhost.
  EXPECT_EQ(session.commands.front(), "HELO localhost");
  // The search below indexes the first content, so the test has to stop here if none arrived.
  ASSERT_EQ(session.contents.size(), 1u);
  EXPECT_NE(session.contents[0].find("\r\n\r\nlf\r\nlone cr\r\ncrlf\r\nlast\r\n"), std::string::npos)
      << session.contents[0];
}

// Each refusal names its step, ErrorNo and the reply, gives an exit status
// of its kind, and leaves no staged attachment behind.
TEST_F(SendCommandTest, FailuresNameTheStepAndTheirKind) {
  KORVEX_REQUIRE_PORT_25();
  // One way for the relay to fail: the replies up to the failure, the exit status it must lead to,
  // and pieces of the single line that reports it.
  struct Case {
    const char* name;
    std::vector<Reaction> script;
    int status;
    Strings fragments;
  };
  // Makes the reply for a step that should pass, so that a script shows at a glance how many steps
  // come before its failure.
  const auto ok = [] { return Reaction::Reply("250 OK\r\n"); };
  const Reaction greeting = Reaction::Reply("220 scripted ESMTP\r\n");
  // A reply's position selects the step it answers: greeting, HELO, MAIL, the RCPT for x, y, c and
  // h, DATA, end of data. In "DATA 554" six accepted commands follow the greeting, so the eighth
  // entry meets DATA. Replies beginning with 4 and lost connections give 75, the status for trying
  // later; replies beginning with 5 give 69.
  const Case cases[] = {
      {"greeting 421", {Reaction::Reply("421 too busy\r\n")}, 75, {"the greeting of", "ErrorNo 421", "421 too busy"}},
      {"HELO 501", {greeting, Reaction::Reply("501 bad domain\r\n")}, 69, {"at HELO client.test", "ErrorNo 501"}},
      {"MAIL FROM 550",
       {greeting, ok(), Reaction::Reply("550 sender refused\r\n")},
       69,
       {"at MAIL FROM:<me@a.test>", "last Status: Sending", "ErrorNo 550", "\"550 sender refused\""}},
      {"second To 450",
       {greeting, ok(), ok(), ok(), Reaction::Reply("450 try later\r\n")},
       75,
       {"RCPT TO:<y@b.test> (To recipient 2 of 2)", "ErrorNo 450"}},
      {"Cc 550",
       {greeting, ok(), ok(), ok(), ok(), Reaction::Reply("550 no such user\r\n")},
       69,
       {"RCPT TO:<c@b.test> (Cc recipient 1 of 1)", "last Status: CcBegin"}},
      {"DATA 554",
       {greeting, ok(), ok(), ok(), ok(), ok(), ok(), Reaction::Reply("554 no data today\r\n")},
       69,
       {"at DATA", "ErrorNo 554"}},
      {"end of data 552",
       {greeting, ok(), ok(), ok(), ok(), ok(), ok(), Reaction::Reply("354 go\r\n"),
        Reaction::Reply("552 too big\r\n")},
       69,
       {"at the end of the message", "ErrorNo 552", "552 too big"}},
      {"closed instead of a reply",
       {greeting, ok(), ok(), Reaction::Close()},
       75,
       {"RCPT TO:<x@b.test> (To recipient 1 of 2)", "closed the connection without a reply"}},
      {"reset instead of a reply", {greeting, Reaction::Reset()}, 75, {"at HELO", "ErrorNo 100"}},
      // A reply that begins with a socket error's number is still a reply.
      {"RCPT 10060 custom",
       {greeting, ok(), ok(), Reaction::Reply("10060 custom\r\n")},
       69,
       {"RCPT TO:<x@b.test> (To recipient 1 of 2)", "ErrorNo 10060, the relay replied \"10060 custom\""}},
      {"greeting 11001",
       {Reaction::Reply("11001 hello\r\n")},
       69,
       {"the greeting of", "ErrorNo 11001, the relay replied"}},
  };
  const std::string attachment = temp_.WriteFile("a.txt", "attached\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = NextLoopbackAddress();
    // A fresh address and server for the case keep its recorded dialogue and its script apart from
    // those of the case before.
    ScriptedSmtpServer server(c.script, On25(address));
    ASSERT_TRUE(server.listening()) << address;
    const KorvexRun run =
        Send({"--server-ip", address, "--domain", "client.test", "--from", "me@a.test", "--to", "x@b.test,y@b.test",
              "--cc", "c@b.test", "--bcc", "h@b.test", "--subject", "s", "--body", "b", "--attach", attachment});
    EXPECT_EQ(run.status, c.status) << Describe(run);
    // Exactly one line feed means that the report is one line, even where it quotes the relay's
    // reply.
    EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << "one line: " << run.err;
    for (const std::string& fragment : c.fragments) {
      EXPECT_NE(run.err.find(fragment), std::string::npos) << fragment << "\n" << run.err;
    }
    // The attachment was staged before the relay refused, so the failure path has to remove the
    // copy as the success path does.
    EXPECT_EQ(StagedFiles(), 0u);
  }
}

TEST_F(SendCommandTest, RefusedQuitAfterTheMessageWasAcceptedOnlyWarns) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  // The replies answer the connection, HELO, MAIL, RCPT, DATA, the end of the message and QUIT.
  // The message is accepted by the sixth, so the seventh can no longer change whether it was
  // delivered.
  ScriptedSmtpServer server(
      {Reaction::Reply("220 hi\r\n"), Reaction::Reply("250 ok\r\n"), Reaction::Reply("250 ok\r\n"),
       Reaction::Reply("250 ok\r\n"), Reaction::Reply("354 go\r\n"), Reaction::Reply("250 queued\r\n"),
       Reaction::Reply("500 what QUIT\r\n")},
      On25(address));
  ASSERT_TRUE(server.listening()) << address;

  const KorvexRun run = Send({"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test"});

  // A retry would deliver the message twice.
  EXPECT_EQ(run.status, 0) << Describe(run);
  // The failed QUIT is still reported, as a warning on standard error beside the successful exit
  // status.
  EXPECT_NE(run.err.find("warning: the relay accepted the message, but QUIT failed: ErrorNo 500"), std::string::npos)
      << run.err;
}

// A reply that would set the terminal's title and clear its screen reaches
// the terminal with its control characters shown, in the failure line and
// in the -v output alike.
TEST_F(SendCommandTest, ARelaysControlCharactersAreShownNotObeyed) {
  KORVEX_REQUIRE_PORT_25();
  // 0x9B on the wire is the one-byte CSI; it reaches the host as U+009B.
  const std::string hostile =
      "550 \x1b]0;owned\x07\x1b[2J\x1b[H\x9B"
      "31m no\r\n";
  // A control character is shown as a backslash, an x and two lower-case hex digits, so the byte
  // 9B appears as \x9b. The literal above is split after \x9B because a C++ hex escape would
  // otherwise take in the digits "31" as well.
  const std::string shown = "550 \\x1b]0;owned\\x07\\x1b[2J\\x1b[H\\x9b31m no";
  for (const bool verbose : {false, true}) {
    SCOPED_TRACE(verbose ? "-v" : "quiet");
    const std::string address = NextLoopbackAddress();
    // The greeting carries an escape sequence too. It is quoted in the -v transcript but not in
    // the failure line, so it is checked in the verbose run.
    ScriptedSmtpServer server(
        {Reaction::Reply("220 hi\x1b[5m\r\n"), Reaction::Reply("250 ok\r\n"), Reaction::Reply(hostile)}, On25(address));
    ASSERT_TRUE(server.listening()) << address;
    Strings arguments = {"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test"};
    if (verbose) arguments.push_back("-v");

    const KorvexRun run = Send(arguments);

    EXPECT_EQ(run.status, 69) << Describe(run);
    // Neither a raw escape character nor a bell may reach standard error, whichever line would
    // have carried it.
    EXPECT_EQ(run.err.find_first_of("\x1b\x07"), std::string::npos) << Describe(run);
    // C2 9B is the UTF-8 form of U+009B. A terminal could obey it as a control sequence introducer
    // although it contains no escape character.
    EXPECT_EQ(run.err.find("\xC2\x9B"), std::string::npos) << Describe(run);
    EXPECT_NE(run.err.find("ErrorNo 550, the relay replied \"" + shown + "\"\n"), std::string::npos) << run.err;
    if (verbose) {
      EXPECT_NE(run.err.find("<- 220 hi\\x1b[5m\n"), std::string::npos) << run.err;
      EXPECT_NE(run.err.find("<- " + shown + "\n"), std::string::npos) << run.err;
    }
  }
}

// Counts where part begins in text. The search resumes one character after the last hit, so
// overlapping matches count too: "aa" occurs twice in "aaa".
std::size_t Occurrences(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// SIGINT, SIGTERM or SIGHUP while an attachment is staged, or while the
// message waits to go: korvex removes the staged copies (the partial one of
// the staging too), keeps only what --keep-attachments asked to keep, and
// exits with 128 plus the signal's number. The watch stops reading -v's
// output once the moment has come, so korvex stands still right there.
TEST_F(SendCommandTest, AnInterruptRemovesTheStagedFiles) {
  KORVEX_REQUIRE_PORT_25();
  const std::string small = temp_.WriteFile("small.bin", std::string(100000, 'y'));
  // The size is 16 MiB. It makes the second staging long enough, and its Progress output large
  // enough, for korvex to block while that copy is partial.
  const std::string large = temp_.WriteFile("large.bin", std::string(16 << 20, 'x'));
  // A row pairs a signal with the moment it is sent. The second EncodeBegin marks the start of the
  // second attachment, when the first copy is complete and the second partial: with keeping on,
  // one file is left and one removed. At DataRequest both copies are complete, so keeping leaves
  // two and removes none.
  const struct {
    const char* name;
    int signal;
    const char* moment;  // the event line after which the signal comes
    std::size_t moment_count;
    bool keep;
    std::size_t left;
    const char* removed;
  } cases[] = {
      {"SIGINT while staging", SIGINT, "Status 17 EncodeBegin 0\n", 2, false, 0, "2 staged files removed"},
      {"SIGTERM while staging", SIGTERM, "Status 17 EncodeBegin 0\n", 2, false, 0, "2 staged files removed"},
      {"SIGHUP while staging", SIGHUP, "Status 17 EncodeBegin 0\n", 2, false, 0, "2 staged files removed"},
      {"SIGINT while staging, keeping", SIGINT, "Status 17 EncodeBegin 0\n", 2, true, 1, "1 staged file removed"},
      {"SIGTERM while sending", SIGTERM, "Status 13 DataRequest 0\n", 1, false, 0, "2 staged files removed"},
      {"SIGINT while sending, keeping", SIGINT, "Status 13 DataRequest 0\n", 1, true, 2, "0 staged files removed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = NextLoopbackAddress();
    // The staging cases are the ones that wait for a second event, so the count also tells the two
    // kinds of case apart.
    const bool while_staging = c.moment_count == 2;
    // A relay that never answers DATA; a staging that is stopped never connects.
    std::optional<ScriptedSmtpServer> server;
    // The server exists just for the sending cases. Its script accepts HELO, MAIL and RCPT and
    // then stalls at DATA, which holds korvex in the state the case wants to interrupt.
    if (!while_staging) {
      const Reaction ok = Reaction::Reply("250 ok\r\n");
      server.emplace(std::vector<Reaction>{Reaction::Reply("220 hi\r\n"), ok, ok, ok, Reaction::Stall()},
                     On25(address));
      ASSERT_TRUE(server->listening()) << address;
    }
    // -vv prints every Progress event: once its output is no longer read,
    // korvex stands still in the middle of the staging.
    Strings arguments = {"-vv", "--server-ip", address, "--from", "me@a.test", "--to", "x@b.test", "--attach", small};
    // While sending, both files are staged and listed.
    arguments.insert(arguments.end(), {"--attach", while_staging ? large : small});
    if (c.keep) arguments.push_back("--keep-attachments");
    KorvexRunOptions options;
    // Set by the callback through its reference, so it has to be declared before the run and
    // outlive it.
    bool signalled = false;
    options.watch = [&](int child, const KorvexRun& so_far) {
      // The output arrives in portions, so the whole text so far is counted afresh; returning true
      // asks for more. Once the event has been seen often enough, the signal is sent and false
      // ends the reading.
      if (Occurrences(so_far.err, c.moment) < c.moment_count) return true;
      signalled = ::kill(child, c.signal) == 0;
      return false;
    };

    const KorvexRun run = Send(arguments, options);

    // If the moment never came or the signal could not be sent, the checks below would say nothing
    // about an interrupt.
    ASSERT_TRUE(signalled) << Describe(run);
    // For example, SIGHUP, signal 1, gives 129, SIGINT, signal 2, gives 130, and SIGTERM, signal
    // 15, gives 143.
    EXPECT_EQ(run.status, 128 + c.signal) << Describe(run);
    // With -vv the output can be very long, so a failure prints its last 300 characters. The
    // minimum keeps the subtraction from wrapping around when the output is shorter.
    EXPECT_NE(run.err.find(c.removed), std::string::npos)
        << run.err.substr(run.err.size() - std::min<std::size_t>(run.err.size(), 300));
    EXPECT_EQ(StagedFiles(), c.left);
    // The cases share one staging directory, so copies kept on purpose must go before the next
    // case counts what is left.
    for (const auto& entry : std::filesystem::directory_iterator(staging())) std::filesystem::remove(entry.path());
  }
}

// A reader of the transcript that goes away early neither kills korvex nor
// leaves its staged files: the send goes on to its end.
TEST_F(SendCommandTest, AReaderThatGoesAwayLeavesNoStagedFiles) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  // The default replies let the send finish, so whatever goes wrong here comes from the closed
  // transcript.
  ScriptedSmtpServer server({}, On25(address));
  ASSERT_TRUE(server.listening()) << address;
  const std::string attachment = temp_.WriteFile("big.bin", std::string(1 << 20, 'z'));
  // bash runs korvex ($0) with its transcript into a reader that takes one
  // line and goes, and exits with korvex's own status.
  const std::string script = "\"$0\" send -v --server-ip " + address +
                             " --from me@a.test --to x@b.test --subject s --body b --attach \"$1\""
                             " 2>&1 | head -n 1 > /dev/null; exit \"${PIPESTATUS[0]}\"";
  // The script uses double quotes inside, so it can stand in single quotes for the outer shell. In
  // it $0 is the korvex program and $1 the attachment. Bash is named explicitly because
  // PIPESTATUS, which gives korvex's status rather than that of head, is not part of a plain sh.
  const std::string with_tmpdir = "TMPDIR='" + staging().string() + "' /bin/bash -c '" + script +
                                  "' '" KORVEX_CLI_BINARY "' '" + attachment + "'";
  const int status = std::system(with_tmpdir.c_str());
  // The status can be decoded only if the shell ended by itself and was not killed by a signal.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);  // not 141, the status of SIGPIPE
  // Waits for the server's side to end before its record is read; the run went through a shell,
  // not through the fixture's helper.
  server.Wait();
  EXPECT_EQ(server.session().contents.size(), 1u);
  EXPECT_EQ(StagedFiles(), 0u);
}

TEST_F(SendCommandTest, NoServerOnTheAddressIsATemporaryFailure) {
  // No server is started on this address, so the connection is refused and the test does not need
  // the right to open port 25 itself.
  const std::string address = NextLoopbackAddress();
  const std::string attachment = temp_.WriteFile("a.txt", "attached\n");

  const KorvexRun run =
      Send({"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test", "--attach", attachment});

  EXPECT_EQ(run.status, 75) << Describe(run);
  // The whole of standard error is compared, so a second line or a stray warning would fail the
  // test. The error has the Winsock number 10061 and name, followed by the system's own wording.
  EXPECT_EQ(run.err, "korvex: send failed at connecting to " + address +
                         " port 25 (last Status: none): ErrorNo 10061 WSAECONNREFUSED (Connection refused)\n");
  // The refused connection must not leave the staged copy of the attachment behind.
  EXPECT_EQ(StagedFiles(), 0u);
}

// The control alone judges the addresses: with --smtputf8 an address beyond
// ISO-8859-1 goes on to the connection (where nothing listens).
TEST_F(SendCommandTest, WithSmtputf8AnAddressBeyondLatin1GoesOnToTheRelay) {
  const std::string address = NextLoopbackAddress();
  // The recipient begins with the UTF-8 bytes of U+65E5. The same address without --smtputf8 is
  // refused with 65 before connecting.
  const KorvexRun run =
      Send({"--server-ip", address, "--smtputf8", "--from", "me@a.test", "--to", "\xE6\x97\xA5@b.test"});
  // Status 75 comes from the connection attempt, which shows that the address itself was accepted.
  EXPECT_EQ(run.status, 75) << Describe(run);
  EXPECT_NE(run.err.find("send failed at connecting to " + address), std::string::npos) << run.err;
}

TEST_F(SendCommandTest, UsageErrorsExplainThemselves) {
  const struct {
    Strings arguments;
    const char* fragment;
  } cases[] = {
      {{"--bogus"}, "unknown option --bogus"},
      {{"-x"}, "unknown option -x"},
      {{"--to"}, "--to needs a value"},
      {{"stray"}, "unexpected argument \"stray\""},
      {{"--keep-attachments=yes"}, "--keep-attachments takes no value"},
      {{"--subject", "a", "--subject", "b"}, "--subject given twice"},
      {{"--server", "h", "--server-ip", "127.0.0.1"}, "give --server or --server-ip, not both"},
      {{"--body", "a", "--body-file", "b"}, "give --body or --body-file, not both"},
      {{"--password-file", "-", "--body-file", "-"}, "--password-file - and --body-file - would both read standard input"},
      {{"--attach", "f:70000"}, "from -32768 to 32767"},
      {{"--server-ip", "relay.example.org"}, "--server-ip relay.example.org: give a dotted IPv4 address"},
      {{"--server-ip", "127.0.0.256"}, "give a dotted IPv4 address"},
      {{"--server-ip", "127.0.0"}, "give a dotted IPv4 address"},
      {{"--server-ip", "127.0.0.1.5"}, "give a dotted IPv4 address"},
      {{"--server-ip", "127.1"}, "give a dotted IPv4 address"},
      {{"--server-ip", "2130706433"}, "give a dotted IPv4 address"},
      {{"--server-ip", "0x7f.0.0.1"}, "give a dotted IPv4 address"},
      // The control's parser reads these as octal: 8.0.0.1, 127.0.0.8 and
      // the broadcast address.
      {{"--server-ip", "010.0.0.1"}, "--server-ip 010.0.0.1: a number with a leading zero would be read as octal"},
      {{"--server-ip", "127.0.0.010"}, "a leading zero would be read as octal"},
      {{"--server-ip", "0.0.0.099"}, "a leading zero would be read as octal"},
      {{"--server-ip", "127.00.0.1"}, "a leading zero would be read as octal"},
      {{"--server", "h", "--from", "me@a.test"}, "no recipient"},
      {{"--server", "h", "--to", "x@b.test"}, "no sender"},
      {{"--from", "me@a.test", "--to", "x@b.test"}, "no relay"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    // No relay is started and the port is not required, since a usage error must be found before
    // the network is touched.
    const KorvexRun run = Send(c.arguments);
    EXPECT_EQ(run.status, 64) << Describe(run);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
    // The explanation goes to standard error, so a script that reads standard output gets nothing
    // from a refused call.
    EXPECT_EQ(run.out, "");
  }
}

// Input that cannot be read or that the control refuses ends the command
// before any connection: nothing listens on the address, so a send that
// went ahead would fail with 75 instead.
TEST_F(SendCommandTest, BadInputStopsBeforeConnecting) {
  const std::string address = NextLoopbackAddress();
  const std::string not_a_profile = temp_.WriteFile("not-a-profile", "hello\n");
  const std::string missing = (temp_.path() / "missing").string();
  // Opening a FIFO for reading waits for a writer that never comes.
  const std::string fifo = (temp_.path() / "fifo").string();
  // The mode lets the owner open the FIFO, so a refusal has to come from its file type and not
  // from its permissions.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Complete and valid on its own, so the arguments that a case adds are the sole reason for its
  // refusal.
  const Strings base = {"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test"};
  const struct {
    Strings arguments;
    int status;
    std::string fragment;
  } cases[] = {
      {{"--body-file", missing}, 66, "cannot read the body file " + missing + ": no such file"},
      {{"--body-file", temp_.path().string()}, 66, "is a directory"},
      {{"--attach", missing}, 66, "cannot attach " + missing + ": no such file"},
      {{"--attach", temp_.path().string()}, 66, "cannot attach " + temp_.path().string() + ": is a directory"},
      {{"--attach", fifo}, 66, "cannot attach " + fifo + ": is not a regular file"},
      {{"--attach", "/dev/zero"}, 66, "cannot attach /dev/zero: is not a regular file"},
      {{"--attach", "/dev/null"}, 66, "cannot attach /dev/null: is not a regular file"},
      {{"--profile", missing}, 66, "cannot read the profile"},
      {{"--profile", not_a_profile}, 65, "holds no Korvex profile"},
      {{"--header", "X-Name: caf\xC3\xA9"}, 65, "refused: String must be US-ASCII"},
      {{"--header", "X-A: 1\r\nX-B: 2"},
       65,
       "--header \"X-A: 1\\r\\nX-B: 2\" refused: String can not contain CR or LF"},
      {{"--header", "Hello World"},
       65,
       "--header \"Hello World\" refused: Field name can not be empty or contain spaces"},
      // The control's refusal rules, in its own account: it names the property.
      {{"--cc", "c@b.test\r\nRCPT TO:<evil@b.test>"},
       65,
       "send refused before connecting: a CR (carriage return) at character 9 of CCDestinationAddress (ErrorNo 0)"},
      {{"--domain", "client\n"}, 65, "an LF (line feed) at character 7 of Domain (ErrorNo 0)"},
      {{"--to", "\xE6\x97\xA5@b.test"}, 65, "U+65E5, beyond ISO-8859-1, at character 10 of DestinationAddress"},
      {{"--reply-to", "\xE2\x82\xAC@a.test"}, 65, "U+20AC, beyond ISO-8859-1, at character 1 of ReplyTo"},
      {{"--starttls", "--user", "u", "--password-file", "/dev/zero"},
       66,
       "cannot read the password file /dev/zero: is neither a regular file, a FIFO nor standard input"},
      {{"--starttls", "--user", "u", "--password-file", temp_.WriteFile("long-password", std::string(10000, 'x'))},
       66,
       "longer than 4096 bytes"},
      // The refusal names the property that the control names.
      {{"--mailer", "x\ry"}, 65, "a CR (carriage return) at character 2 of SourceMailer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    Strings arguments = base;
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const KorvexRun run = Send(arguments);
    // The expected statuses differ from 75, so a case that slipped through to the connection would
    // be noticed here.
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
  }
  // A relay name with no A-label is refused before any lookup.
  const KorvexRun run = Send({"--server", "\xE2\x98\x83.example", "--from", "me@a.test", "--to", "x@b.test"});
  EXPECT_EQ(run.status, 65) << Describe(run);
  // The message names the property that was refused and does not speak of a failed lookup.
  EXPECT_NE(run.err.find("in SMTPServer has no valid A-label"), std::string::npos) << run.err;
}

TEST_F(SendCommandTest, AnAttachmentThatCannotBeStagedIsAnIoError) {
  const std::string attachment = temp_.WriteFile("locked.txt", "held by another program\n");
  const LockHolder holder(attachment);
  // Without the lock the attachment could be staged and the run would test something else.
  ASSERT_TRUE(holder.locked());

  // Nothing listens on the address, so a run that got past the staging would end with 75.
  const KorvexRun run =
      Send({"--server-ip", NextLoopbackAddress(), "--from", "me@a.test", "--to", "x@b.test", "--attach", attachment});

  // 74 sets this apart from an attachment that is missing or of the wrong type, which gives 66
  // before the staging begins.
  EXPECT_EQ(run.status, 74) << Describe(run);
  EXPECT_NE(run.err.find("cannot stage " + attachment), std::string::npos) << run.err;
}

// The staged file goes missing between AddAttachment and the send (the
// greeting comes late, and meanwhile the file is deleted): the writer's file
// error ends the send as an I/O error.
TEST_F(SendCommandTest, AStagedFileLostBeforeTheSendIsAnIoError) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  // The first piece is empty and the greeting follows after the delay, so korvex is connected but
  // has to wait. Those two seconds are the time in which the staged copy is removed.
  Reaction late_greeting = Reaction::Pieces({"", "220 late\r\n"});
  late_greeting.piece_delay = std::chrono::milliseconds(2000);
  ScriptedSmtpServer server({late_greeting}, On25(address));
  ASSERT_TRUE(server.listening());
  const std::string attachment = temp_.WriteFile("a.txt", "attached\n");
  // Looks for the staged copy while the main thread runs the send. It makes up to 500 attempts
  // with 5 ms between them, about 2.5 seconds in all, and stops at the first file it has removed.
  std::thread remover([this] {
    for (int attempt = 0; attempt < 500; ++attempt) {
      for (const auto& entry : std::filesystem::directory_iterator(staging())) {
        if (entry.path().filename().string().starts_with("_kv")) {
          std::filesystem::remove(entry.path());
          return;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  const KorvexRun run =
      Send({"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test", "--attach", attachment});
  // The thread uses the fixture's directory and has to end before the checks. Destroying a
  // std::thread that is still joinable would also terminate the test program.
  remover.join();

  EXPECT_EQ(run.status, 74) << Describe(run);
  // The failure is placed at the sending of the message, not at the connection or the staging,
  // both of which had succeeded.
  EXPECT_NE(run.err.find("korvex: send failed at sending the message: "), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("(0x800A00"), std::string::npos) << run.err;
}

// A profile keeps the persisted properties; options given with it win, and
// --server-ip empties the profile's SMTPServer, as the control asks.
TEST_F(SendCommandTest, ProfilesSaveAndLoadThePersistedProperties) {
  KORVEX_REQUIRE_PORT_25();
  // The first address goes into the profile, and the second stands for an override on the command
  // line.
  const std::string first = NextLoopbackAddress();
  const std::string second = NextLoopbackAddress();
  const std::string profile = (temp_.path() / "relay.profile").string();

  // No server listens on the first address yet and no recipient is given, so the exit status 0
  // shows that --save-profile stores the settings without sending.
  const KorvexRun saved = Send({"--server", first, "--domain", "prof.test", "--from", "p@a.test", "--from-name",
                                "Pro File", "--mailer", "Prof Mailer", "--save-profile", profile});
  ASSERT_EQ(saved.status, 0) << Describe(saved);
  const std::string stored = ReadWholeFile(profile);
  // The file begins with a line that names its format and number, followed by properties as
  // name=value lines.
  EXPECT_TRUE(stored.starts_with("KORVEX-PROPERTY-SET 1\n")) << stored;
  EXPECT_NE(stored.find("SmtpServer=" + first + "\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("SourceName=Pro File\n"), std::string::npos) << stored;

  {
    // The block ends this server before the next one starts, and keeps the two runs and their
    // sessions apart.
    ScriptedSmtpServer server({}, On25(first));
    ASSERT_TRUE(server.listening());
    // Relay, domain, sender and mailer are not given here, so the checks below find them on the
    // wire only if the profile supplied them.
    const KorvexRun run = Send({"--profile", profile, "--to", "x@b.test", "--subject", "from a profile"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    const Session session = server.session();
    EXPECT_EQ(session.commands[0], "HELO prof.test");
    EXPECT_EQ(session.commands[1], "MAIL FROM:<p@a.test>");
    ASSERT_EQ(session.contents.size(), 1u);
    EXPECT_NE(session.contents[0].find("X-Mailer: <Prof Mailer>"), std::string::npos);
    EXPECT_NE(session.contents[0].find("Pro File"), std::string::npos);
  }
  {
    ScriptedSmtpServer server({}, On25(second));
    ASSERT_TRUE(server.listening());
    // Relay and sender are given again beside the profile. The first address has no server any
    // more, so a send that still used the profile's relay would fail.
    const KorvexRun run = Send({"--profile", profile, "--server-ip", second, "--from", "o@a.test", "--to", "x@b.test"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(server.session().commands[1], "MAIL FROM:<o@a.test>");
  }
}

// -4, -6, --smtputf8 and an IPv6 --server-ip reach the control: the saved
// profile holds them, and without them it holds neither new key.
TEST_F(SendCommandTest, TheFamilyAndSmtputf8OptionsReachTheControl) {
  const std::string profile = (temp_.path() / "reach.profile").string();
  // The address is from the range reserved for documentation. Saving a profile does not connect,
  // so the options can be checked without an IPv6 network.
  const KorvexRun saved = Send({"--server-ip", "2001:db8::25", "-6", "--smtputf8", "--save-profile", profile});
  ASSERT_EQ(saved.status, 0) << Describe(saved);
  const std::string stored = ReadWholeFile(profile);
  EXPECT_NE(stored.find("AddressFamily=6\n"), std::string::npos) << stored;
  EXPECT_NE(stored.find("Smtputf8=1\n"), std::string::npos) << stored;

  const std::string plain = (temp_.path() / "plain.profile").string();
  ASSERT_EQ(Send({"--server-ip", "192.0.2.25", "--save-profile", plain}).status, 0);
  // A setting that was not given leaves no line in the file, instead of a line with a default
  // value.
  EXPECT_EQ(ReadWholeFile(plain).find("AddressFamily="), std::string::npos);

  // The two options ask for different address families, so together they are a usage error even
  // when just a profile is to be saved.
  const KorvexRun both = Send({"-4", "-6", "--save-profile", plain});
  EXPECT_EQ(both.status, 64) << Describe(both);
}

TEST_F(SendCommandTest, VerbosePrintsEveryEventAndNamesKeptAttachments) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer server({}, On25(address));
  ASSERT_TRUE(server.listening());
  const std::string attachment = temp_.WriteFile("a.txt", "attached\n");

  // The doubled -v adds the Progress events that a single -v leaves out.
  const KorvexRun run = Send({"-vv", "--keep-attachments", "--server-ip", address, "--from", "me@a.test", "--to",
                              "x@b.test", "--attach", attachment});

  ASSERT_EQ(run.status, 0) << Describe(run);
  // The transcript goes to standard error, even at the highest detail used here.
  EXPECT_EQ(run.out, "");
  // Some pieces span several lines and so fix an order too: the greeting is printed before the
  // Connected event, and the reply to QUIT before Disconnected.
  for (const char* expected :
       {"Status 17 EncodeBegin 0\n", "Status 18 EncodeEnd 0\n", "<- 220 scripted.test ESMTP\nStatus 1 Connected 0\n",
        "Status 15 AttachmentBegin 1\n", "Status 0 Progress 100\n", "-> QUIT\n<- 221 Bye\nStatus 4 Disconnected 0\n"}) {
    EXPECT_NE(run.err.find(expected), std::string::npos) << expected << "\n" << run.err;
  }
  // The user asked to keep the staged file: it stays, and -v says where.
  ASSERT_EQ(StagedFiles(), 1u);
  // The generated part of the file's name differs between runs, so the path is compared up to its
  // fixed prefix.
  EXPECT_NE(run.err.find("korvex: kept the staged attachment " + staging().string() + "/_kv"), std::string::npos)
      << run.err;
}

// The three effects of the options, against a relay that lists DSN and one
// that does not; -v says when the receipt could not be asked for.
TEST_F(SendCommandTest, HtmlAndBothReceiptsReachTheWire) {
  KORVEX_REQUIRE_PORT_25();
  // A relay described by its EHLO reply, the commands that must follow from it, and whether korvex
  // has to say that no receipt was requested.
  struct Case {
    const char* name;
    std::string ehlo_reply;
    Strings commands;
    bool says_no_receipt;
  };
  // With DSN listed, MAIL gains RET=HDRS and RCPT gains NOTIFY. Without it both go out plain and
  // the message is still sent, because a missing receipt is no reason to fail.
  const std::vector<Case> cases = {
      {"the relay lists DSN",
       "250-relay.test\r\n250-DSN\r\n250 8BITMIME\r\n",
       {"EHLO client.test", "MAIL FROM:<me@a.test> RET=HDRS", "RCPT TO:<x@b.test> NOTIFY=SUCCESS,FAILURE", "DATA",
        "QUIT"},
       false},
      {"the relay lists none",
       "250 relay.test\r\n",
       {"EHLO client.test", "MAIL FROM:<me@a.test>", "RCPT TO:<x@b.test>", "DATA", "QUIT"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string address = NextLoopbackAddress();
    // The script ends after the EHLO reply, which is what the cases differ in; the rest is
    // answered by default.
    ScriptedSmtpServer server({Reaction::Reply("220 relay.test ESMTP\r\n"), Reaction::Reply(c.ehlo_reply)},
                              On25(address));
    ASSERT_TRUE(server.listening()) << address;
    // The sender's name and the subject contain characters beyond ASCII. The subject's literal is
    // split before the "5", because the hex escape \xAC would otherwise take that digit in as
    // well.
    const KorvexRun run = Send({"-v", "--html", "--return-receipt", "--delivery-receipt", "--server-ip", address,
                                "--domain", "client.test", "--from", "me@a.test", "--from-name",
                                "Zo\xC3\xAB \xE2\x98\x83", "--to", "x@b.test", "--subject",
                                "Price \xE2\x82\xAC"
                                "5",
                                "--body", "<p>Hi</p>"});
    ASSERT_EQ(run.status, 0) << Describe(run);
    // Compares two truth values, so the notice has to appear for the relay without DSN and has to
    // be absent for the other.
    EXPECT_EQ(run.err.find("no receipt requested") != std::string::npos, c.says_no_receipt) << run.err;
    const Session session = server.session();
    EXPECT_EQ(session.commands, c.commands);
    ASSERT_EQ(session.contents.size(), 1u);
    // Non-ASCII header text becomes UTF-8 encoded words in which a space is written as an
    // underscore. The body itself is ASCII, so its charset stays us-ascii. The
    // Disposition-Notification-To line comes from --return-receipt and does not depend on the
    // relay.
    for (const char* expected :
         {"From: =?utf-8?Q?Zo=C3=AB_=E2=98=83?= <me@a.test>\r\n", "Subject: =?utf-8?Q?Price_=E2=82=AC5?=\r\n",
          "\r\nDisposition-Notification-To: me@a.test\r\n",
          "\r\nContent-Type: text/html; charset=us-ascii\r\n\r\n"
          "<p>Hi</p>\r\n"}) {
      EXPECT_NE(session.contents[0].find(expected), std::string::npos) << expected << "\n" << session.contents[0];
    }
  }
}

TEST_F(SendCommandTest, LargeAttachmentsShowAProgressBarOnATerminalOnly) {
  KORVEX_REQUIRE_PORT_25();
  // 300 times 1024 is 307200 bytes, large enough for both bars to appear and for the count of
  // redraws to mean something.
  const std::string attachment = temp_.WriteFile("big.bin", std::string(300 * 1024, 'k'));
  for (const bool terminal : {true, false}) {
    SCOPED_TRACE(terminal ? "terminal" : "pipe");
    const std::string address = NextLoopbackAddress();
    ScriptedSmtpServer server({}, On25(address));
    ASSERT_TRUE(server.listening());
    KorvexRunOptions options;
    // Decides whether the program sees a terminal or a pipe as its standard error, which is the
    // one difference between the two runs.
    options.error_on_terminal = terminal;

    const KorvexRun run =
        Send({"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test", "--attach", attachment}, options);

    ASSERT_EQ(run.status, 0) << Describe(run);
    if (!terminal) {
      // On a pipe nothing is printed at all, so logs and scripts do not collect redraws of a bar.
      EXPECT_EQ(run.err, "");
      continue;
    }
    const std::size_t staging_bar = run.err.find("Staging big.bin");
    const std::size_t sending_bar = run.err.find("Sending big.bin");
    EXPECT_NE(staging_bar, std::string::npos) << run.err;
    EXPECT_NE(sending_bar, std::string::npos) << run.err;
    // An attachment is staged in full before it is sent, so its two bars appear in that order.
    EXPECT_LT(staging_bar, sending_bar);
    EXPECT_NE(run.err.find("] "), std::string::npos);
    // Thousands of Progress events, a handful of redraws; the bar erases itself.
    EXPECT_LT(std::count(run.err.begin(), run.err.end(), '%'), 200);
    // A final carriage return leaves the cursor at the start of the line, where the next output or
    // prompt will begin.
    EXPECT_TRUE(run.err.ends_with("\r")) << run.err;
  }
}

// Submission with TLS and authentication: the password reaches the control
// only from a file, a variable or the terminal, never shows in any output,
// and each kind of failure has its exit status.
TEST_F(SendCommandTest, SubmissionOverTlsAuthenticatesAndNeverShowsThePassword) {
  KORVEX_REQUIRE_TLS_PEER();
  const std::string ca = (TestCertificateDir() / "ca.pem").string();
  // The line feed after the password is not part of it: the case that reads this file has to
  // authenticate.
  const std::string password_file = temp_.WriteFile("password", std::string(kPeerPassword) + "\n");
  // TLS problems end with 76, refused or missing credentials with 77, and a refusal for now with
  // 75. The command that prints two lines must yield the first as the password. The one that exits
  // with 5 prints the password before it fails, so its output must not be quoted in the error
  // either.
  const struct {
    const char* name;
    const char* peer;
    Strings options;
    int status;
    const char* message;  // a piece of standard error
    int peer_idle_seconds = 20;  // how long the peer waits for a client that may never come
  } cases[] = {
      {"STARTTLS, password from a variable", "starttls", {"--starttls", "--password-env", "KORVEX_TEST_PW"}, 0, ""},
      {"STARTTLS, password from a file", "starttls", {"--starttls", "--password-file", password_file}, 0, ""},
      {"implicit TLS, LOGIN", "implicit", {"--tls", "--auth", "login", "--password-env", "KORVEX_TEST_PW"}, 0, ""},
      {"a certificate for another name",
       "wrong-name",
       {"--starttls", "--password-env", "KORVEX_TEST_PW"},
       76,
       "is for mail.example.net, not localhost"},
      {"no STARTTLS", "no-starttls", {"--starttls", "--password-env", "KORVEX_TEST_PW"}, 76, "(ErrorNo 12900)"},
      {"STARTTLS refused for now", "starttls-454", {"--starttls", "--password-env", "KORVEX_TEST_PW"}, 75, "454 4.7.0"},
      {"credentials refused", "auth-535", {"--starttls", "--password-env", "KORVEX_TEST_PW"}, 77, "535 5.7.8"},
      {"no mechanism in common", "no-auth", {"--starttls", "--password-env", "KORVEX_TEST_PW"}, 77, "(ErrorNo 12901)"},
      {"password from a command",
       "starttls",
       {"--starttls", "--password-command", "printf '%s\\nsecond line\\n' \"$KORVEX_TEST_PW\""},
       0,
       ""},
      {"a password command that fails",
       "starttls",
       {"--starttls", "--password-command", "echo \"$KORVEX_TEST_PW\"; exit 5"},
       77,
       "send: the password command exited with status 5",
       1},
      {"a password command that prints nothing",
       "starttls",
       {"--starttls", "--password-command", "true"},
       77,
       "the password command printed nothing",
       1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The peer gets a shorter idle time in the cases where the password command fails, since no
    // client may ever reach it.
    TlsPeer peer(c.peer, c.peer_idle_seconds);
    ASSERT_NE(peer.port(), 0);
    // The relay is given by name because the certificate is checked against that name. The -v
    // matters as well: the transcript is where a password would be most likely to show.
    Strings arguments = {"--server",  "localhost",     "--port",    std::to_string(peer.port()),
                         "--from",    "a@example.org", "--to",      "b@example.org",
                         "--subject", "tls",           "--body",    "over TLS",
                         "--user",    kPeerUser,       "--ca-file", ca,
                         "-v"};
    // The case's options follow the common ones and bring the TLS mode and the source of the
    // password.
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    KorvexRunOptions run_options;
    // The variable is set in every case, also where a command reads it or where a file is used
    // instead.
    run_options.environment.emplace_back("KORVEX_TEST_PW", kPeerPassword);
    run_options.limit = std::chrono::seconds(60);
    const KorvexRun run = Send(arguments, run_options);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    // An empty message is found at position 0, so for the successful cases this check passes and
    // the status decides.
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
    // The password is looked for in several forms, because an encoded copy in the output would
    // give it away as well.
    for (const std::string& form : PasswordForms()) {
      EXPECT_EQ(run.out.find(form), std::string::npos) << form;
      EXPECT_EQ(run.err.find(form), std::string::npos) << form;
    }
  }
}

// Both sides of a STARTTLS + AUTH + DSN send, as -v prints them: every
// command as the control sent it, the credentials hidden, the content as
// its size; every reply line; the Status events but Progress. The variable
// parts (the sizes, the Message-ID) are masked. --log gets one line.
TEST_F(SendCommandTest, VerboseShowsBothSidesOfTheDialogueWithoutSecrets) {
  KORVEX_REQUIRE_TLS_PEER();
  TlsPeer peer("starttls-dsn");
  ASSERT_NE(peer.port(), 0);
  const std::string log = (temp_.path() / "sends.log").string();
  KorvexRunOptions options;
  options.environment.emplace_back("KORVEX_TEST_PW", kPeerPassword);
  // The delivery receipt makes the DSN parameters part of the transcript, and --log adds a second
  // output that has to be free of the password.
  const KorvexRun run = Send({"-v", "--server", "localhost", "--port", std::to_string(peer.port()), "--starttls",
                              "--ca-file", (TestCertificateDir() / "ca.pem").string(), "--user", kPeerUser,
                              "--password-env", "KORVEX_TEST_PW", "--delivery-receipt", "--domain", "client.test",
                              "--from", "a@example.org", "--to", "b@example.org", "--subject", "transcript",
                              "--body", "Hello.", "--log", log},
                             options);
  ASSERT_EQ(run.status, 0) << Describe(run);
  // Lets the peer come to its end before the output of the finished run is examined.
  peer.Finish();

  // Replaces the parts that differ from run to run, so that the rest can be compared exactly;
  // "SIZE=412" becomes "SIZE=#". The patterns respect case, so SIZE= from the dialogue and size=
  // from the log have separate entries. The first pair spells out its type, which the braces after
  // it take over.
  const auto mask = [](std::string text) {
    for (const auto& [pattern, replacement] :
         {std::pair<const char*, const char*>{"SIZE=[0-9]+", "SIZE=#"}, {"content, [0-9 ]+ bytes", "content, # bytes"},
          {"Message-ID: <[^>]+>", "Message-ID: <#>"}, {"size=[0-9]+", "size=#"},
          {"^[0-9T:+-]+ account", "TIME account"}}) {
      text = std::regex_replace(text, std::regex(pattern), replacement);
    }
    return text;
  };
  // These lines begin both EHLO replies. The replies then differ: STARTTLS is offered before the
  // encryption and AUTH after it, so korvex has to use the second reply to choose its mechanism.
  const std::string ehlo_reply =
      "<- 250-relay.test greets you\n<- 250-PIPELINING\n<- 250-SIZE 10240000\n";
  // The whole of standard error is compared, which fixes the order of commands, replies and events
  // and leaves no room for an unexpected line. The AUTH command appears without its argument.
  EXPECT_EQ(mask(run.err),
            "<- 220 relay.test ESMTP ready\n"
            "Status 1 Connected 0\n"
            "-> EHLO client.test\n" +
                ehlo_reply +
                "<- 250-STARTTLS\n<- 250-DSN\n<- 250 8BITMIME\n"
                "-> STARTTLS\n"
                "<- 220 2.0.0 Ready to start TLS\n"
                "Status 19 TlsEstablished 0\n"
                "-> EHLO client.test\n" +
                ehlo_reply +
                "<- 250-AUTH PLAIN LOGIN XOAUTH2 OAUTHBEARER\n<- 250-DSN\n<- 250 8BITMIME\n"
                "Status 2 HeloAccepted 0\n"
                "-> AUTH PLAIN (credentials hidden)\n"
                "<- 235 2.7.0 Authentication successful\n"
                "Status 20 Authenticated 0\n"
                "Status 5 Sending 0\n"
                "-> MAIL FROM:<a@example.org> SIZE=# RET=HDRS\n"
                "<- 250 2.1.0 Ok\n"
                "Status 6 Accepted 0\n"
                "Status 7 ToBegin 0\n"
                "-> RCPT TO:<b@example.org> NOTIFY=SUCCESS,FAILURE\n"
                "<- 250 2.1.0 Ok\n"
                "Status 8 ToEnd 0\n"
                "Status 9 CcBegin 0\n"
                "Status 10 CcEnd 0\n"
                "Status 11 BccBegin 0\n"
                "Status 12 BccEnd 0\n"
                "Status 13 DataRequest 0\n"
                "-> DATA\n"
                "<- 354 End data with <CR><LF>.<CR><LF>\n"
                "Status 14 DataAccepted 0\n"
                "Status 5 Sending 0\n"
                "-> (message content, # bytes)\n"
                "-> .\n"
                "<- 250 2.0.0 Ok: queued\n"
                "Status 6 Accepted 0\n"
                "Status 3 Quitting 0\n"
                "-> QUIT\n"
                "<- 221 2.0.0 Bye\n"
                "Status 4 Disconnected 0\n"
                "korvex: Message-ID: <#>\n");
  // The content's size is the one MAIL FROM declared.
  std::smatch size;
  // The relay's own announcement reads "SIZE 10240000" with a space, so the first match with an
  // equals sign is the one in MAIL FROM.
  ASSERT_TRUE(std::regex_search(run.err, size, std::regex("SIZE=([0-9]+)")));
  std::string grouped = size[1].str();
  // Groups the digits in threes from the right, as the transcript prints them. For "1234567"
  // spaces go in at positions 4 and 1, which gives "1 234 567". Working from the right keeps the
  // positions still to come valid.
  for (std::size_t at = grouped.size(); at > 3; at -= 3) grouped.insert(at - 3, 1, ' ');
  EXPECT_NE(run.err.find("(message content, " + grouped + " bytes)"), std::string::npos) << run.err;

  const std::string logged = temp_.ReadFile(log);
  // The exact comparison also shows that one send adds one line. The account is "-" because the
  // relay was given by options.
  EXPECT_EQ(mask(logged),
            "TIME account=- relay=localhost port=" + std::to_string(peer.port()) +
                " from=a@example.org recipients=b@example.org size=# result=sent exit=0 errorno=0 errortext=\"\"\n");
  // The log repeats the declared size without grouping; the space after it in the search keeps a
  // longer number from matching.
  EXPECT_NE(logged.find("size=" + size[1].str() + " "), std::string::npos) << logged;
  // Both the transcript and the log file are searched, since either could have leaked the
  // password.
  for (const std::string& form : PasswordForms()) {
    EXPECT_EQ(run.err.find(form), std::string::npos) << form;
    EXPECT_EQ(logged.find(form), std::string::npos) << form;
  }
}

// --syslog hands the log line to the system log: here a receiver of our
// own on /dev/log, inside a mount namespace of the test's own, so that the
// machine's log sees nothing.
TEST_F(SendCommandTest, SyslogGetsTheLineOfTheSend) {
  KORVEX_REQUIRE_PORT_25();
  // The test needs a separate mount namespace, so it is skipped where the tool for that is not
  // installed.
  if (std::system("command -v unshare > /dev/null") != 0) GTEST_SKIP() << "needs unshare (util-linux)";
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer server({}, On25(address));
  ASSERT_TRUE(server.listening()) << address;
  const std::string received = (temp_.path() / "syslog.txt").string();
  // The receiver creates this file once its socket is bound. Its existence tells the shell that a
  // line sent to the log will find a reader.
  const std::string ready = (temp_.path() / "ready").string();
  // Binds a datagram socket at /dev/log, announces itself, then takes one datagram and writes it
  // to a file. The timeout of 20 seconds keeps it from waiting forever if korvex sends nothing.
  const std::string receiver = temp_.WriteFile(
      "receiver.py",
      "import socket, sys, os\n"
      "s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)\n"
      "s.bind('/dev/log')\n"
      "s.settimeout(20)\n"
      "open(sys.argv[2], 'w').close()\n"
      "data = s.recv(65536)\n"
      "open(sys.argv[1], 'wb').write(data)\n");
  // The command is put together for a shell, so it contains no single quotes: the whole script is
  // wrapped in them below.
  const std::string korvex = std::string(KORVEX_CLI_BINARY) + " send --syslog --server-ip " + address +
                             " --domain client.test --from me@a.test --to x@b.test --body hi";
  // A shell gives a job in the background /dev/null as its input.
  const std::string script = "mount -t tmpfs tmpfs /dev && mknod -m 666 /dev/null c 1 3 && { /usr/bin/python3 " + receiver + " " + received + " " +
                             ready + " & } && for i in $(seq 100); do [ -e " + ready +
                             " ] && break; sleep 0.1; done && " + korvex + "; status=$?; wait; exit $status";
  // Inside the namespace an empty tmpfs covers /dev, which hides the machine's log socket. The
  // shell then waits for the ready file up to 100 times 0.1 seconds, about 10 seconds, before it
  // runs korvex. It keeps korvex's status, waits for the receiver to finish writing, and exits
  // with that status.
  const int status = std::system(("unshare -m sh -c '" + script + "'").c_str());
  ASSERT_TRUE(WIFEXITED(status)) << status;
  // The received file is worth reading only after a successful run, so a failure ends the test
  // here.
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string line = temp_.ReadFile(received);
  // <22>: facility mail (2), priority info (6).
  EXPECT_TRUE(line.starts_with("<22>")) << line;
  EXPECT_NE(line.find("korvex["), std::string::npos) << line;
  // The fields are those of the --log line. The size is cut off the comparison because it depends
  // on the generated message.
  EXPECT_NE(line.find("account=- relay=" + address + " port=25 from=me@a.test recipients=x@b.test size="),
            std::string::npos)
      << line;
  EXPECT_NE(line.find(" result=sent exit=0 errorno=0 errortext=\"\""), std::string::npos) << line;
}

// korvex gets the access token itself from the refresh token in a file,
// against the tests' own token endpoint (HTTPS on loopback) and a relay
// that takes only the endpoint's fresh token (aiosmtpd): the refresh before
// AUTH, one more when the relay refuses the token (in the session, or in a
// new one when the relay closes it), and a rotated refresh token written
// back to its file, whole and readable by its owner alone. No token or
// secret ever shows.
TEST_F(SendCommandTest, OAuthRefreshesTheTokenAndWritesARotatedOneBack) {
  KORVEX_REQUIRE_TLS_PEER();
  const std::string ca = (TestCertificateDir() / "ca.pem").string();
  // The token file gets a directory to itself, so that a temporary file left by the rewriting can
  // be found by counting entries.
  const std::filesystem::path tokens = temp_.path() / "tokens";
  std::filesystem::create_directory(tokens);
  // A case combines a way for the token endpoint to answer with a way for the relay to treat a
  // refused token, and the number of sessions the relay is to serve. It then states the message,
  // the content of the token file and a line of the relay's report that must result.
  const struct {
    const char* name;
    const char* endpoint;
    const char* relay_mode;
    int sessions;
    Strings options;
    int status;
    const char* message;      // a piece of standard error
    const char* stored;       // the refresh token file afterwards
    const char* relay_saw;    // a line of the relay's report
    bool through_a_link = false;
  } cases[] = {
      {"rotated and written back", "rotate", "keep", 1, {}, 0, "", "rotated-refresh-2\n", "auth XOAUTH2 alice fresh"},
      {"rotated, with -v, through a link",
       "rotate",
       "keep",
       1,
       {"-v", "--auth", "OAUTHBEARER"},
       0,
       "korvex: the token endpoint rotated the refresh token: written to ",
       "rotated-refresh-2\n",
       "auth OAUTHBEARER alice fresh",
       true},
      {"refused once, then fresh in the same session",
       "stale-then-fresh",
       "keep",
       1,
       {},
       0,
       "",
       "1//refresh-Secret-0\n",
       "auth XOAUTH2 alice fresh"},
      {"refused once, then fresh in a new session",
       "stale-then-fresh",
       "close",
       2,
       {},
       0,
       "",
       "1//refresh-Secret-0\n",
       "session 2"},
      {"refused twice", "always-stale", "keep", 1, {}, 77, "the relay refused the token: 401", "1//refresh-Secret-0\n",
       "auth XOAUTH2 alice stale"},
      {"the refresh refused",
       "invalid_grant",
       "keep",
       1,
       {},
       77,
       "the token endpoint refused the refresh: invalid_grant (Token has been expired or revoked.) (ErrorNo 12905)",
       "1//refresh-Secret-0\n",
       "session 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Started afresh for the case, with the mode and number of sessions as arguments, because its
    // report has to describe this one run.
    PythonPeer relay("tests/tls/fresh_token_server.py",
                     {TestCertificateDir().string(), kPeerUser, kPeerPassword, c.relay_mode, std::to_string(c.sessions),
                      "20"},
                     false);
    // A port of 0 means that the server did not start. That normally skips the test, but the
    // environment variable turns it into a failure, for machines where the server is expected to
    // be installed.
    if (relay.port() == 0) {
      if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "aiosmtpd did not start";
      GTEST_SKIP() << "needs Debian's python3-aiosmtpd";
    }
    PythonPeer endpoint("tests/support/token_endpoint.py", {c.endpoint, TestCertificateDir().string(), "3"}, false);
    ASSERT_NE(endpoint.port(), 0) << endpoint.first_line();
    // Removes the link and the rotated token of the case before, so the count of files and the
    // stored token start from a known state.
    std::filesystem::remove_all(tokens);
    std::filesystem::create_directory(tokens);
    const std::filesystem::path stored = tokens / "refresh";
    {
      // The stream is a temporary object, so the file is flushed and closed at the end of the
      // statement, before korvex reads it.
      std::ofstream(stored) << "1//refresh-Secret-0\n";
    }
    // Owner read and write are set here so that the check after the run can tell whether the
    // rewriting kept them.
    std::filesystem::permissions(stored, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::filesystem::path given = stored;
    // The link's target is relative to its own directory. korvex is given the link, while the
    // checks go on reading the file behind it.
    if (c.through_a_link) {
      given = tokens / "link";
      std::filesystem::create_symlink("refresh", given);
    }
    const std::string secret_file = temp_.WriteFile("client-secret", "client-Secret-9\n");
    ::chmod(secret_file.c_str(), 0600);
    // Relay and endpoint are both addressed as localhost, and the same CA file is given for
    // verifying them.
    Strings arguments = {"--server", "localhost", "--port", std::to_string(relay.port()), "--starttls", "--from",
                         "a@example.org", "--to", "b@example.org", "--subject", "oauth", "--body", "signed in",
                         "--user", kPeerUser, "--ca-file", ca, "--oauth-token-url",
                         "https://localhost:" + std::to_string(endpoint.port()) + "/token", "--oauth-client-id",
                         "client-1", "--oauth-client-secret-file", secret_file, "--oauth-refresh-token-file",
                         given.string()};
    // The extra options come last; in the case with the link they add -v and choose OAUTHBEARER.
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    KorvexRunOptions run_options;
    run_options.limit = std::chrono::seconds(60);
    const KorvexRun run = Send(arguments, run_options);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);

    // Reads the token file byte for byte, through its real path, to see whether the rotated token
    // replaced the old one or the old one was left alone.
    std::ifstream in(stored, std::ios::binary);
    const std::string now_stored((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(now_stored, c.stored);
    // The complete set of permission bits is compared, so a rewritten file that others can read
    // would fail.
    EXPECT_EQ(std::filesystem::status(stored).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    // Replacing the path that was given would have turned the link into a regular file, so the
    // link must still be one.
    EXPECT_EQ(std::filesystem::is_symlink(given), c.through_a_link);
    // One entry is expected for the token file and a second where the case added a link.
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(tokens)) ++files;
    EXPECT_EQ(files, c.through_a_link ? 2u : 1u) << "a temporary file is left";

    const std::vector<std::string> requests = endpoint.Finish();
    ASSERT_FALSE(requests.empty());
    // The form encoding turns the slashes of "1//refresh-Secret-0" into %2F. The first request
    // carries the original token, also in the cases where a later one is rotated.
    EXPECT_EQ(requests.front(),
              "request grant_type=refresh_token&refresh_token=1%2F%2Frefresh-Secret-0&client_id=client-1&"
              "client_secret=client-Secret-9");
    const std::vector<std::string> report = relay.Finish();
    // The relay's own report confirms which mechanism and token it saw, or that a second session
    // took place, which the output of korvex alone would not prove.
    EXPECT_NE(std::find(report.begin(), report.end(), c.relay_saw), report.end()) << ::testing::PrintToString(report);
    // The list has the percent-encoded start of the token as well, because quoting the request in
    // an error message would show it in that form.
    for (const char* secret : {"1//refresh", "1%2F%2F", "rotated-refresh", "client-Secret", kPeerPassword, "stale-token"}) {
      EXPECT_EQ(run.out.find(secret), std::string::npos) << secret;
      EXPECT_EQ(run.err.find(secret), std::string::npos) << secret << "\n" << run.err;
    }
  }
}

// In the modern message a PDF is application/pdf from its name, and
// ";type=" names another; the classic message has no room for one.
TEST_F(SendCommandTest, AttachmentsGetTheTypeOfTheirNameOrTheOneGiven) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer server({}, On25(address));
  ASSERT_TRUE(server.listening()) << address;
  const std::string pdf = temp_.WriteFile("report.pdf", "%PDF-1.4 not really\n");
  // The length is given explicitly, so the content is exactly these two bytes, whatever their
  // values.
  const std::string data = temp_.WriteFile("data.bin", std::string("\x01\x02", 2));
  // The first attachment leaves its type to its name; the second overrides its type with ";type="
  // after the path.
  const KorvexRun run = Send({"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test", "--attach", pdf,
                              "--attach", data + ";type=application/vnd.korvex.test"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  const Session session = server.session();
  ASSERT_EQ(session.contents.size(), 1u);
  EXPECT_NE(session.contents[0].find("Content-Type: application/pdf; name=\"report.pdf\""), std::string::npos)
      << session.contents[0];
  EXPECT_NE(session.contents[0].find("Content-Type: application/vnd.korvex.test; name=\"data.bin\""),
            std::string::npos)
      << session.contents[0];

  // The first two are usage errors that korvex finds in the options themselves. The third has the
  // form type/subtype but carries a parameter, and is refused as a value with 65.
  const struct {
    Strings arguments;
    int status;
    const char* said;
  } refused[] = {
      {{"--classic", "--attach", data + ";type=image/png"}, 64, "a media type needs the modern message"},
      {{"--attach", data + ";type=png"}, 64, "give the media type as type/subtype"},
      {{"--attach", data + ";type=text/plain; charset=x"}, 65, "refused: Invalid property value"},
  };
  for (const auto& c : refused) {
    // No server is started here, because the refusals must come before a connection.
    Strings arguments = {"--server-ip", "127.0.0.1", "--from", "me@a.test", "--to", "x@b.test"};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    const KorvexRun refusal = Send(arguments);
    EXPECT_EQ(refusal.status, c.status) << Describe(refusal);
    EXPECT_NE(refusal.err.find(c.said), std::string::npos) << Describe(refusal);
    // A refused attachment must not leave a copy behind, whether the type was rejected before or
    // after the staging.
    EXPECT_EQ(StagedFiles(), 0u);
  }
}

// Whoever can present a certificate chooses its names: the failure line
// shows their control characters as \xNN, as it shows a reply's, in -v
// output as without it, and no escape sequence reaches the terminal.
TEST_F(SendCommandTest, ACertificatesNamesReachTheTerminalEscaped) {
  KORVEX_REQUIRE_TLS_PEER();
  // The CA file decides which check fails. With ca.pem the issuer is not trusted, so the message
  // quotes the issuer's name; with evil.pem the check gets as far as the certificate's own name,
  // which is then quoted as not being localhost.
  const struct {
    const char* name;
    const char* ca_file;
    const char* shown;
  } cases[] = {
      {"an untrusted issuer", "ca.pem", "(issued by EVIL\\x1b[2J\\x1b]0;owned\\x07)"},
      {"a name that is not the relay's", "evil.pem", "is for evil\\x1b[31m.example.net, not localhost"},
  };
  for (const auto& c : cases) {
    for (const bool verbose : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (verbose ? " with -v" : ""));
      // A new peer for the quiet and for the verbose run, since a run ends with a failed
      // handshake.
      TlsPeer peer("implicit-evil");
      ASSERT_NE(peer.port(), 0);
      Strings arguments = {"--server", "localhost", "--port", std::to_string(peer.port()), "--tls", "--from",
                           "a@example.org", "--to", "b@example.org", "--body", "x", "--ca-file",
                           (TestCertificateDir() / c.ca_file).string()};
      if (verbose) arguments.push_back("-v");
      const KorvexRun run = Send(arguments);
      // Both an untrusted issuer and a wrong name count as TLS failures and end with 76.
      EXPECT_EQ(run.status, 76) << Describe(run);
      EXPECT_NE(run.err.find(c.shown), std::string::npos) << Describe(run);
      // Looks for a raw escape character or bell anywhere in the output, so a line other than the
      // failure line is covered too.
      EXPECT_EQ(run.err.find_first_of(std::string("\x1b\x07", 2)), std::string::npos) << Describe(run);
    }
  }
}

TEST_F(SendCommandTest, CredentialsNeedTlsAndAPasswordSource) {
  // Contains no credentials and no TLS option, so a case shows exactly the combination that is
  // refused.
  const Strings base = {"--server", "localhost", "--from", "a@example.org", "--to", "b@example.org"};
  // Credentials require TLS, a user and a source for the secret, and the table leaves out one of
  // them at a time. The rest are contradictions and values out of range: 0 and 65536 lie just
  // outside the permitted ports. The last case holds that a password cannot be given as an
  // argument at all.
  const struct {
    Strings options;
    const char* message;
  } cases[] = {
      {{"--user", "alice", "--password-env", "PW"}, "--user needs --starttls or --tls"},
      {{"--starttls", "--user", "alice"}, "give --password-file, --password-env or --password-command"},
      {{"--starttls", "--user", "alice", "--password-env", "KORVEX_UNSET_VARIABLE"}, "is not set"},
      {{"--starttls", "--password-env", "PW"}, "a password without --user"},
      {{"--starttls", "--oauth-refresh-token-file", "t", "--oauth-provider", "google", "--oauth-client-id", "app"},
       "--oauth-refresh-token-file without --user"},
      {{"--starttls", "--tls"}, "not both"},
      {{"--port", "0"}, "from 1 to 65535"},
      {{"--port", "65536"}, "from 1 to 65535"},
      {{"--auth", "CRAM-MD5"}, "SCRAM-SHA-256, PLAIN, LOGIN, XOAUTH2 or OAUTHBEARER"},
      {{"--password", "secret"}, "unknown option --password"},
  };
  for (const auto& c : cases) {
    Strings arguments = base;
    arguments.insert(arguments.end(), c.options.begin(), c.options.end());
    KorvexRunOptions options;
    // PW is set, so where a case names it the refusal cannot be blamed on an unset variable.
    options.environment.emplace_back("PW", "pw");
    const KorvexRun run = Send(arguments, options);
    EXPECT_EQ(run.status, 64) << Describe(run);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << Describe(run);
  }
}

// korvex sends a Message-ID unless told not to; -v prints the one that the
// relay received.
TEST_F(SendCommandTest, AMessageIdUnlessToldNotToAndVerboseNamesIt) {
  KORVEX_REQUIRE_PORT_25();
  for (const bool without : {false, true}) {
    SCOPED_TRACE(without ? "--no-message-id" : "default");
    const std::string address = NextLoopbackAddress();
    ScriptedSmtpServer server({}, On25(address));
    ASSERT_TRUE(server.listening()) << address;
    Strings arguments = {"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test", "--body", "hi", "-v"};
    if (without) arguments.push_back("--no-message-id");
    const KorvexRun run = Send(arguments);
    ASSERT_EQ(run.status, 0) << Describe(run);
    const Session session = server.session();
    ASSERT_EQ(session.contents.size(), 1u);
    const std::string& content = session.contents[0];
    // Begins at the line break before the header, so the words inside another line or the body's
    // first line would not match by accident.
    const std::size_t line = content.find("\r\nMessage-ID: <");
    const std::size_t printed = run.err.find("korvex: Message-ID: <");
    // Without the header there must be neither a line in the message nor one in the output.
    if (without) {
      EXPECT_EQ(line, std::string::npos) << content;
      EXPECT_EQ(printed, std::string::npos) << run.err;
      // The modern message always carries one: this is the classic one.
      EXPECT_NE(content.find("Content-Type: TEXT/PLAIN; charset=US-ASCII"), std::string::npos) << content;
      continue;
    }
    ASSERT_NE(line, std::string::npos) << content;
    // The offset 14 is 2 for CR LF plus 12 for "Message-ID: ", so the text begins at the opening
    // angle bracket. It runs to the next CR LF, which is searched from line + 2 so as not to find
    // the one in front of the header.
    const std::string id = content.substr(line + 14, content.find("\r\n", line + 2) - line - 14);
    EXPECT_TRUE(id.ends_with("@a.test>")) << id;
    EXPECT_NE(run.err.find("korvex: Message-ID: " + id + "\n"), std::string::npos) << run.err;
    // Once, after the Date line.
    EXPECT_EQ(content.find("Message-ID:", line + 3), std::string::npos);
    // Both positions are those of the line breaks in front of the headers, so the smaller one
    // belongs to the header that comes first.
    EXPECT_LT(content.find("\r\nDate: "), line);
  }
}

// The three DKIM options sign the message; a key that cannot sign stops the
// send before it connects; one or two of them alone are a usage error.
TEST_F(SendCommandTest, DkimOptionsSignOrRefuse) {
  KORVEX_REQUIRE_PORT_25();
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs the openssl tool";
  const std::string key = (temp_.path() / "key.pem").string();
  // A new Ed25519 key is made for the run, so no private key has to be kept with the tests.
  ASSERT_EQ(std::system(("openssl genpkey -algorithm ED25519 -out " + key + " 2>/dev/null").c_str()), 0);
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer server({}, On25(address));
  ASSERT_TRUE(server.listening()) << address;
  // Shared by the signed send, the one with a missing key and the one with an incomplete set of
  // options.
  const Strings common = {"--server-ip", address, "--from", "me@a.test", "--to", "x@b.test", "--body", "hi"};
  Strings signed_send = common;
  for (const char* option : {"--dkim-domain", "a.test", "--dkim-selector", "mail", "--dkim-key"}) {
    signed_send.push_back(option);
  }
  // The key's path is added last, which lets the second send exchange it through back().
  signed_send.push_back(key);
  const KorvexRun run = Send(signed_send);
  ASSERT_EQ(run.status, 0) << Describe(run);
  const Session session = server.session();
  ASSERT_EQ(session.contents.size(), 1u);
  // The signature stands at the very top of the message. The algorithm follows from the kind of
  // key, and the domain and selector are those of the options.
  EXPECT_TRUE(session.contents[0].starts_with("DKIM-Signature: v=1; a=ed25519-sha256; c=relaxed/relaxed; d=a.test; "
                                              "s=mail;"))
      << session.contents[0];

  Strings missing = signed_send;
  // The server is still there, so the status below has to come from the key file and not from a
  // failed connection.
  missing.back() = key + ".missing";
  const KorvexRun refused = Send(missing);
  EXPECT_EQ(refused.status, 66) << Describe(refused);
  EXPECT_NE(refused.err.find("refused: it does not exist"), std::string::npos) << refused.err;

  Strings partial = common;
  // One option out of the three cannot sign, and sending unsigned without a word would mislead the
  // user, so this is refused as a usage error.
  partial.push_back("--dkim-domain=a.test");
  EXPECT_EQ(Send(partial).status, 64);
}

// A send that fails in the middle of its content shows the content that
// went in -v's transcript, as a whole send does, then its failure line: the
// relay resets the connection after its 354, while a message larger than the
// socket's buffers is on its way.
TEST_F(SendCommandTest, VerboseShowsTheContentOfASendThatFailedInTheMiddle) {
  const auto ok = [] { return Reaction::Reply("250 OK\r\n"); };
  // The three accepted commands are HELO, MAIL and RCPT. The reply to DATA invites the content and
  // is followed at once by a reset.
  ScriptedSmtpServer server({Reaction::Reply("220 hi\r\n"), ok(), ok(), ok(),
                             Reaction{{"354 go\r\n"}, std::chrono::milliseconds(0), Reaction::After::kReset}});
  std::string body;
  // Numbered lines are added until the text reaches 16 MiB, or 16777216 bytes, so that a large
  // part of it is still unsent when the reset arrives.
  for (int i = 0; body.size() < (16u << 20); ++i) body += "line " + std::to_string(i) + " of a long message\n";
  const std::string body_file = temp_.WriteFile("body.txt", body);
  // The port is given explicitly here, so the test does not need port 25. The body goes through a
  // file because of its size.
  const KorvexRun run = Send({"-v", "--server-ip", "127.0.0.1", "--port", std::to_string(server.port()), "--domain",
                              "client.test", "--from", "me@a.test", "--to", "x@b.test", "--subject", "s",
                              "--body-file", body_file});
  // A connection lost during the content is a temporary failure, since the relay did not confirm
  // the message.
  EXPECT_EQ(run.status, 75) << Describe(run);
  // The pattern is anchored to the end of the output: the content line comes after DataAccepted, a
  // Message-ID line may follow, and the failure is the last line. The captured group is the number
  // of bytes that went out.
  const std::regex tail(
      "-> DATA\n<- 354 go\nStatus 14 DataAccepted 0\n-> \\(message content, ([0-9 ]+) bytes\\)\n"
      "(korvex: Message-ID: <[^>\n]+>\n)?korvex: send failed at sending the message [^\n]+\n$");
  std::smatch match;
  ASSERT_TRUE(std::regex_search(run.err, match, tail)) << run.err;
  std::string digits = match[1].str();
  // The size is printed in groups of three, so the spaces have to go before the conversion, which
  // would otherwise stop at the first one.
  std::erase(digits, ' ');
  EXPECT_LT(std::stoull(digits), body.size()) << "only what went before the failure";
}

}  // namespace
}  // namespace korvex::testing
