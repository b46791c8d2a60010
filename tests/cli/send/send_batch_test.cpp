/*
 * Exercises batch sending at two levels. One group of tests calls the functions that turn a JSON
 * line into options, merge it with the command line and format a result; the other runs the korvex
 * program against a relay on loopback. In the second group the fixture writes the lines to a
 * temporary file, runs the program on it, and splits standard output into one result per line.
 * These tests then compare the exit status, the results and the summary on standard error with the
 * commands and contents that the relay recorded.
 */
#include "korvex/send/send_batch.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "korvex/host/usage_error.h"
#include "korvex_process.h"
#include "support/loopback.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

using cli::BatchResult;
using cli::BatchResultLine;
using cli::ExitStatus;
using cli::MergeBatchLine;
using cli::ParseBatchLine;
using cli::ParseSendOptions;
using cli::SendOptions;
using Strings = std::vector<std::string>;

// --- A line as options ---

TEST(BatchLineTest, MembersBecomeTheOptionsOfOneMessage) {
  const SendOptions line = ParseBatchLine(
      R"({"to": ["x@b.test", "y@b.test"], "cc": "c@b.test", "subject": "Hi \u00e9", "html": true,)"
      R"( "return-receipt": false, "header": ["X-One: 1", "X-Two: 2"], "attach": ["a.bin:3", "b.txt"],)"
      R"( "from-name": null, "body": "one\ntwo"})");
  // An array of recipients is joined with commas into one string, while "header" and "attach" stay
  // lists.
  EXPECT_EQ(line.to, "x@b.test,y@b.test");
  EXPECT_EQ(line.cc, "c@b.test");
  EXPECT_EQ(line.subject, "Hi \xc3\xa9");
  EXPECT_TRUE(line.html);
  EXPECT_FALSE(line.return_receipt);
  // A null member leaves its option unset, as if the line did not name it.
  EXPECT_FALSE(line.from_name);
  EXPECT_EQ(line.headers, (Strings{"X-One: 1", "X-Two: 2"}));
  ASSERT_EQ(line.attachments.size(), 2u);
  EXPECT_EQ(line.attachments[0].path, "a.bin");
  // The number after the colon is split off as the attachment's type: "a.bin:3" gives the path
  // "a.bin" and type 3.
  EXPECT_EQ(line.attachments[0].type, 3);
  EXPECT_EQ(line.body, "one\ntwo");
}

TEST(BatchLineTest, LinesThatGiveNoMessageAreRefusedWithTheReason) {
  // Each reason is a piece of the expected error text, so the words around it may change without
  // breaking the case.
  const struct {
    const char* line;
    const char* reason;
  } cases[] = {
      {R"({"to": "x@b.test")", "no JSON"},
      {R"(["to", "x@b.test"])", "one JSON object a line"},
      {R"({"server": "relay.test", "to": "x@b.test"})", "\"server\" belongs on the command line"},
      {R"({"password-file": "secret"})", "\"password-file\" belongs on the command line"},
      {R"({"keep-attachments": true})", "\"keep-attachments\" belongs on the command line"},
      {R"({"too": "x@b.test"})", "\"too\" is no option"},
      {R"({"html": "yes"})", "\"html\": give true or false"},
      {R"({"subject": true})", "\"subject\": give a string"},
      {R"({"subject": 1.5})", "not a fraction"},
      {R"({"to": [["x@b.test"]]})", "\"to\": give a string"},
      {R"({"body": "a", "body-file": "b"})", "not both"},
      {R"({"body-file": "-"})", "standard input is no body of a line"},
      {R"({"attach": "a.bin:99999"})", "from -32768 to 32767"},
      {R"({"dkim-domain": "a.test"})", "needs --dkim-domain, --dkim-selector and --dkim-key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      ParseBatchLine(c.line);
      // Reached when no exception came. It records a failure without ending the test, so the
      // remaining lines are still tried.
      ADD_FAILURE() << "taken";
    } catch (const cli::UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.reason), std::string::npos) << error.what();
    }
  }
}

TEST(BatchLineTest, ALineReplacesTheCommandLinesMessageOptionsAndAddsToItsLists) {
  // The command line mixes connection settings, which a line may not give, with message defaults,
  // which a line may replace.
  const SendOptions command_line =
      ParseSendOptions(Strings{"--server", "relay.test", "--user", "me", "--starttls", "--from", "me@a.test", "--to",
                               "x@b.test", "--subject", "Default", "--body", "default body", "--header", "X-All: 1",
                               "--html", "--profile", "p.kvx"});
  const SendOptions merged = MergeBatchLine(
      command_line, ParseBatchLine(R"({"to": "y@b.test", "body-file": "b.txt", "header": "X-Line: 2", "attach": "a"})"));
  EXPECT_EQ(merged.server, "relay.test");
  EXPECT_EQ(merged.user, "me");
  // The value 1 is what --starttls leaves here; it must survive the merge, since a line cannot set
  // it.
  EXPECT_EQ(merged.security, 1);
  EXPECT_EQ(merged.from, "me@a.test");
  EXPECT_EQ(merged.to, "y@b.test");
  EXPECT_EQ(merged.subject, "Default");
  // The line's body-file displaces the command line's body. Keeping both would leave a pair of
  // options that is refused when given together.
  EXPECT_FALSE(merged.body);
  EXPECT_EQ(merged.body_file, "b.txt");
  // Lists are joined rather than replaced, with the command line's entries first.
  EXPECT_EQ(merged.headers, (Strings{"X-All: 1", "X-Line: 2"}));
  EXPECT_EQ(merged.attachments.size(), 1u);
  EXPECT_TRUE(merged.html);
  EXPECT_FALSE(merged.profile);  // loaded once, before the first line
}

TEST(BatchLineTest, ResultLinesAreJson) {
  // A sent message reports its Message-ID and leaves out the exit status and error members; the
  // refused one below does the reverse.
  BatchResult sent;
  sent.line = 3;
  sent.sent = true;
  sent.message_id = "<1.2@a.test>";
  EXPECT_EQ(BatchResultLine(sent), R"({"line":3,"sent":true,"message_id":"<1.2@a.test>"})");
  BatchResult refused;
  refused.line = 4;
  refused.status = ExitStatus::kUnavailable;
  refused.error_no = 550;
  refused.error = "relay refused \"y@b.test\"\r\n";
  // The quotes and the CR LF inside the error must come out as JSON escapes, or one result would
  // spread over two lines of output.
  EXPECT_EQ(BatchResultLine(refused),
            R"({"line":4,"sent":false,"exit":69,"error_no":550,"error":"relay refused \"y@b.test\"\r\n"})");
}

// --- korvex send --batch, run as a user runs it ---

const Reaction kEhloChunking =
    Reaction::Reply("250-scripted.test\r\n250-PIPELINING\r\n250-SIZE 10000000\r\n250 CHUNKING\r\n");

class SendBatchTest : public ::testing::Test {
 protected:
  // Writes the lines to a file and runs the program on it. The extra arguments go last, and TMPDIR
  // points into the test's own directory so that staged attachments left behind can be counted
  // there.
  KorvexRun Batch(const std::string& lines, std::uint16_t port, Strings more = {}, KorvexRunOptions options = {}) {
    Strings arguments = {"send", "--server-ip", "127.0.0.1", "--port", std::to_string(port), "--domain",
                         "client.test", "--from", "me@a.test", "--batch", temp_.WriteFile("batch.jsonl", lines)};
    arguments.insert(arguments.end(), more.begin(), more.end());
    options.environment.emplace_back("TMPDIR", temp_.path().string());
    return RunKorvex(arguments, options);
  }

  // Splits standard output at line feeds. Text after the last line feed is dropped, so a result
  // without its line end shows up as a wrong count.
  static Strings OutputLines(const KorvexRun& run) {
    Strings lines;
    std::size_t start = 0;
    // The condition assigns end before the body reads it. For "a\nb\n" the pairs of start and end
    // are 0 and 1, then 2 and 3, and the next search finds nothing.
    for (std::size_t end; (end = run.out.find('\n', start)) != std::string::npos; start = end + 1) {
      lines.push_back(run.out.substr(start, end - start));
    }
    return lines;
  }

  TempDir temp_;
};

TEST_F(SendBatchTest, EveryLineGoesOverOneSessionAndIsReportedInItsOwnLine) {
  // The second message's second recipient is refused in the middle of its
  // pipelined group.
  // The first message takes MAIL, two RCPT, BDAT and BDAT LAST.
  std::vector<Reaction> script = {Reaction::Reply("220 scripted.test ESMTP\r\n"), kEhloChunking};
  while (script.size() < 9) script.push_back(Reaction::Reply("250 OK\r\n"));
  script.push_back(Reaction::Reply("550 5.1.1 no such user\r\n"));
  ScriptedSmtpServer server(script);
  const std::string attachment = temp_.WriteFile("notes.txt", "attached text\n");
  const KorvexRun run = Batch(std::string(R"({"to": "x@b.test", "cc": "c@b.test", "header": "X-Only: first", "attach": ")") +
                                  attachment + R"("})" + "\n" +
                                  R"({"to": ["y@b.test", "gone@b.test"], "subject": "Second"})" + "\n\n" +
                                  R"({"to": "z@b.test", "body": ".dot\nend"})" + "\r\n",
                              server.port(), {"--subject", "Default"});

  // One refused message decides the exit status even though the other two were sent.
  EXPECT_EQ(run.status, 69) << Describe(run);
  const Strings lines = OutputLines(run);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"line":1,"sent":true,"message_id":"<)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"line":2,"sent":false,"exit":69,"error_no":550,"error":")")) << lines[1];
  EXPECT_NE(lines[1].find("gone@b.test"), std::string::npos) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"line":4,"sent":true,)")) << lines[2];
  EXPECT_EQ(run.err, "korvex: 2 of 3 messages sent\n");

  server.Wait();
  // A single session shows that the refusal did not make korvex reconnect for the third message.
  ASSERT_EQ(server.sessions().size(), 1u);
  const Session session = server.session();
  ASSERT_GE(session.commands.size(), 2u);
  EXPECT_EQ(session.commands.front(), "EHLO client.test");
  EXPECT_EQ(session.commands.back(), "QUIT");
  Strings envelope;
  for (const std::string& command : session.commands) {
    // The MAIL and BDAT commands carry sizes that depend on the generated content, so they are
    // left out of the exact comparison. RSET stays in: it ends the refused transaction before the
    // next message begins.
    if (!command.starts_with("BDAT ") && !command.starts_with("MAIL FROM:<me@a.test> SIZE=")) envelope.push_back(command);
  }
  EXPECT_EQ(envelope, (Strings{"EHLO client.test", "RCPT TO:<x@b.test>", "RCPT TO:<c@b.test>", "RCPT TO:<y@b.test>",
                               "RCPT TO:<gone@b.test>", "RSET", "RCPT TO:<z@b.test>", "QUIT"}));
  // Each message has what its line and the command line give it, and
  // nothing of the line before it.
  ASSERT_EQ(session.contents.size(), 2u);
  const std::string& first = session.contents[0];
  EXPECT_NE(first.find("Subject: Default\r\n"), std::string::npos) << first;
  EXPECT_NE(first.find("Cc: c@b.test\r\n"), std::string::npos);
  EXPECT_NE(first.find("X-Only: first"), std::string::npos);
  EXPECT_NE(first.find("notes.txt"), std::string::npos);
  const std::string& last = session.contents[1];
  EXPECT_NE(last.find("Subject: Default\r\n"), std::string::npos) << last;
  EXPECT_EQ(last.find("Cc:"), std::string::npos) << last;
  EXPECT_EQ(last.find("X-Only"), std::string::npos) << last;
  EXPECT_EQ(last.find("notes.txt"), std::string::npos) << last;
  // BDAT announces its length, so the leading dot travels undoubled, unlike after DATA. The line
  // feed in the JSON body has become CR LF.
  EXPECT_NE(last.find("\r\n.dot\r\nend\r\n"), std::string::npos) << last;
  EXPECT_EQ(temp_.CountFiles("_kv"), 0u);
}

TEST_F(SendBatchTest, ALineThatGivesNoMessageIsReportedAndTheRestGoes) {
  // The script covers the greeting and EHLO; the one good message relies on the server's default
  // replies.
  ScriptedSmtpServer server({Reaction::Reply("220 scripted.test ESMTP\r\n"), kEhloChunking});
  const KorvexRun run = Batch("{\"to\": \"x@b.test\"\n"
                              "{\"server\": \"other.test\", \"to\": \"x@b.test\"}\n"
                              "{\"subject\": \"nobody\"}\n"
                              "{\"to\": \"x@b.test\", \"body-file\": \"/nonexistent/body\"}\n"
                              "{\"to\": \"y@b.test\"}\n",
                              server.port());
  // The four bad lines report 65, 65, 64 and 66, and the run as a whole ends with 65 although its
  // last message was sent.
  EXPECT_EQ(run.status, 65) << Describe(run);
  const Strings lines = OutputLines(run);
  ASSERT_EQ(lines.size(), 5u) << run.out;
  EXPECT_TRUE(lines[0].starts_with(R"({"line":1,"sent":false,"exit":65,"error":"no JSON)")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with(R"({"line":2,"sent":false,"exit":65,"error":"\"server\" belongs)")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(R"({"line":3,"sent":false,"exit":64,"error":"no recipient)")) << lines[2];
  EXPECT_TRUE(lines[3].starts_with(R"({"line":4,"sent":false,"exit":66,"error":"cannot read the body file)")) << lines[3];
  EXPECT_TRUE(lines[4].starts_with(R"({"line":5,"sent":true)")) << lines[4];
  EXPECT_EQ(server.session().contents.size(), 1u);
}

TEST_F(SendBatchTest, ASessionThatCannotBeOpenedLeavesTheRestUnsent) {
  // A port that nobody listens on: the connection is refused.
  const Listening unused = ListenOnLoopback("127.0.0.1", 0);
  // Port 0 lets the system choose a free port. The number is kept while the socket is closed, so
  // that nothing accepts there.
  const std::uint16_t port = unused.port;
  ::close(unused.fd);
  const KorvexRun run = Batch("{\"to\": \"x@b.test\"}\n{\"to\": \"y@b.test\"}\n{\"to\": \"z@b.test\"}\n", port);
  EXPECT_EQ(run.status, 75) << Describe(run);
  const Strings lines = OutputLines(run);
  ASSERT_EQ(lines.size(), 3u) << run.out;
  // Only the first line carries the socket error's number, because its message made the connection
  // attempt.
  EXPECT_TRUE(lines[0].starts_with(R"({"line":1,"sent":false,"exit":75,"error_no":10061,)")) << lines[0];
  // The remaining lines repeat status 75 but say that they were not sent, without an error number
  // of their own.
  for (const std::string& line : {lines[1], lines[2]}) {
    EXPECT_NE(line.find(R"("sent":false,"exit":75,"error":"not sent: the session could not be opened)"),
              std::string::npos)
        << line;
  }
  EXPECT_EQ(run.err, "korvex: 0 of 3 messages sent\n");
}

TEST_F(SendBatchTest, StandardInputCarriesTheLinesAndARelayWithoutPipeliningGetsLockStep) {
  ScriptedSmtpServer server;  // EHLO answered "250 OK": no extensions
  KorvexRunOptions options;
  options.input = "{\"to\": \"x@b.test\"}\n{\"to\": \"y@b.test\"}\n";
  // The fixture's helper is bypassed because it would pass a file and a --domain; here the name
  // falls back to localhost.
  const KorvexRun run = RunKorvex({"send", "--server-ip", "127.0.0.1", "--port", std::to_string(server.port()), "--from",
                                   "me@a.test", "--batch", "-"},
                                  options);
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(OutputLines(run).size(), 2u) << run.out;
  // Without extensions there is no SIZE on MAIL and the content goes by DATA. No RSET separates
  // the messages, since the first transaction was completed.
  EXPECT_EQ(server.session().commands,
            (Strings{"EHLO localhost", "MAIL FROM:<me@a.test>", "RCPT TO:<x@b.test>", "DATA", "MAIL FROM:<me@a.test>",
                     "RCPT TO:<y@b.test>", "DATA", "QUIT"}));
}

TEST_F(SendBatchTest, OptionsThatCannotServeABatchAreRefusedBeforeAnythingIsSent) {
  const struct {
    Strings arguments;
    int status;
    const char* message;
  } cases[] = {
      {{"--keep-attachments"}, 64, "--keep-attachments cannot go with --batch"},
      {{"--save-profile", "p.kvx"}, 64, "--save-profile cannot go with --batch"},
  };
  for (const auto& c : cases) {
    // The port needs no listener, because the options are refused before a connection is tried.
    const KorvexRun run = Batch("{\"to\": \"x@b.test\"}\n", 9, c.arguments);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
  }
  // A batch file that does not exist counts as unreadable input, 66, not as a usage error.
  const KorvexRun missing = RunKorvex({"send", "--server-ip", "127.0.0.1", "--from", "me@a.test", "--batch",
                                       (temp_.path() / "missing.jsonl").string()});
  EXPECT_EQ(missing.status, 66) << Describe(missing);
  KorvexRunOptions options;
  options.input = "secret\n";
  // Both --password-file and --batch ask for standard input, which can serve just one of them, so
  // the pair is a usage error.
  const KorvexRun both = RunKorvex({"send", "--server-ip", "127.0.0.1", "--from", "me@a.test", "--starttls", "--user",
                                    "me", "--password-file", "-", "--batch", "-"},
                                   options);
  EXPECT_EQ(both.status, 64) << Describe(both);
}

}  // namespace
}  // namespace korvex::testing
