/*
 * Runs the korvex program as a child process on small scripts and checks its exit status, standard
 * output and standard error. A test writes a script into the fixture's temporary directory, starts
 * the run command on it and compares what came back. Where attachments are staged, TMPDIR points
 * the child at a directory inside the temporary one, so that leftover files can be counted after
 * the run. The mail tests start a scripted SMTP server on a loopback address at port 25 before the
 * child runs, and those that inspect its sessions wait for it first.
 */
#include "korvex/script/run_command.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>

#include "korvex_process.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

// Gives each test its own temporary tree with a staging directory in it. googletest builds a new
// fixture for each test, so files one test leaves behind never reach the counts of another, but
// runs within one test share the directory.
class RunCommandTest : public ::testing::Test {
 protected:
  // The directory has to exist before the first run or count: directory_iterator throws on a
  // missing path. temp_ is initialised before this body runs, so its path can be used here.
  RunCommandTest() { std::filesystem::create_directory(staging()); }

  std::filesystem::path staging() const { return temp_.path() / "staging"; }

  // Counts the direct entries of staging() whose names begin with "_kv", without descending into
  // subdirectories. Files with other names are not counted, so a change to the prefix korvex gives
  // its staged files must be made here too, or the checks for zero would pass without testing
  // anything.
  std::size_t StagedFiles() const {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(staging())) {
      if (entry.path().filename().string().starts_with("_kv")) ++count;
    }
    return count;
  }

  // Writes the script to script.vbs and runs it with the options placed between "run" and the
  // path: {"--quiet"} becomes run --quiet <path>. Arguments that must follow the path, or a run
  // that needs more settings, call RunKorvex directly instead.
  KorvexRun RunScript(const std::string& script, std::vector<std::string> options = {}) {
    const std::string path = temp_.WriteFile("script.vbs", script);
    options.insert(options.begin(), "run");
    options.push_back(path);
    KorvexRunOptions run_options;
    // Sends the child's temporary files to the directory that StagedFiles() reads; without it the
    // counts would say nothing about the run.
    run_options.environment.emplace_back("TMPDIR", staging().string());
    return RunKorvex(options, run_options);
  }

  TempDir temp_;
};

// The interface's error cases as a script meets them: each failing statement
// prints its automation error and the script goes on.
TEST_F(RunCommandTest, ScriptsMeetTheInterfaceAsHostsDo) {
  // Output is compared as a whole, so every value shows in its printed form: text quoted and
  // escaped as in JSON, Booleans in lower case, null for no value. In the header case three lines
  // are refused and HCount stays 0. Indexes 5 and -1 then both append, giving entries 0 and 1,
  // while index 0 replaces, so the count ends at 2. A stored line loses its outer blanks and final
  // line break and reads back with one blank at its end; "bare" also gains a colon.
  const struct {
    const char* name;
    const char* script;
    const char* output;
  } cases[] = {
      {"get-only sets",
       "ACount = 1\nErrorNo = 5\nMailTime = \"x\"\nHCount = 2\nAttachmentName(0) = \"x\"\nPrint ACount\n",
       "Error 0x800A017F \"Property is read-only\"\n"
       "Error 0x800A017F \"Property is read-only\"\n"
       "Error 0x800A017F \"Property is read-only\"\n"
       "Error 0x800A017F \"Property is read-only\"\n"
       "Error 0x800A017F \"Property is read-only\"\n"
       "= 0\n"},
      {"invalid indexes",
       "Print AttachmentName(0)\nPrint AttachmentType(-1)\nPrint AttachmentPath(0)\nPrint HeaderData(0)\n"
       "Print RemoveAttachment(0)\nPrint RemoveHeaderData(-1)\n",
       "Error 0x800A017D \"Invalid index\"\n"
       "Error 0x800A017D \"Invalid index\"\n"
       "Error 0x800A017D \"Invalid index\"\n"
       "Error 0x800A017D \"Invalid index\"\n"
       "= false\n"
       "= false\n"},
      {"header lines refused and stored",
       "HeaderData(0) = \"X-A: 1\" & vbCrLf & \"X-B: 2\"\n"
       "HeaderData(0) = \"X-Name: caf\" & Chr(233)\n"
       "HeaderData(0) = \"X-Both: \" & Chr(233) & vbLf & \"x\"\n"
       "Print HCount\n"
       "HeaderData(5) = \"  X-Trimmed: yes\" & vbCrLf\n"
       "HeaderData(-1) = \"bare\"\n"
       "Print HeaderData(0)\n"
       "Print HeaderData(1)\n"
       "HeaderData(0) = \"X-Replaced:\" & vbTab & \"1\"\n"
       "Print HeaderData(0) & \"|\" & HCount\n",
       "Error 0x800A017C \"String can not contain CR or LF characters\"\n"
       "Error 0x800A017C \"String must be US-ASCII\"\n"
       "Error 0x800A017C \"String must be US-ASCII\"\n"
       "= 0\n"
       "= \"X-Trimmed: yes \"\n"
       "= \"bare: \"\n"
       "= \"X-Replaced:\\t1 |2\"\n"},
      {"names, literals and JSON",
       "subject = \"He said \"\"hi\"\"\"\n"
       "Print SUBJECT\n"
       "? sUbJeCt & vbTab & 5 & True\n"
       "Print fDontRemove\n"
       "fdontremove = True\n"
       "Print FDONTREMOVE\n"
       "Print -32768\n"
       "Print String(3, \"ab\") & String(2, 65)\n"
       "Print Chr(0) & Chr(127) & vbCr & vbLf & \"\\\"\n"
       "Domain = Chr(233) & Chr(255)\n"
       "Print Domain\n",
       "= \"He said \\\"hi\\\"\"\n"
       "= \"He said \\\"hi\\\"\\t5True\"\n"
       "= false\n"
       "= true\n"
       "= -32768\n"
       "= \"aaaAA\"\n"
       "= \"\\u0000\\u007f\\r\\n\\\\\"\n"
       "= \"\\u00e9\\u00ff\"\n"},
      {"ways to call a method",
       "HeaderData(0) = \"X-A: 1\"\nHeaderData(1) = \"X-B: 2\"\nHeaderData(2) = \"X-C: 3\"\n"
       "RemoveHeaderData 0\n"
       "Call RemoveHeaderData(0)\n"
       "Print HCount\n"
       "RemoveHeaderData(0)\n"
       "Print HCount & \" \" & RemoveAllHeaderData & \" \" & HCount\n"
       "Call AboutBox\n"
       "Print AboutBox()\n",
       "= 1\n"
       "= \"0 True 0\"\n"
       "= null\n"},
      {"failures do not stop a script",
       "On Error Resume Next\n"
       "Print Nope\n"
       "Nope = 1\n"
       "SendMail 1\n"
       "Print Chr(256)\n"
       "Print String(-1, \"a\")\n"
       "Print String(2, \"\")\n"
       "Print Chr(\"x\")\n"
       "RemoveAttachment 70000\n"
       "Rem the end\n"
       "Print \"still running\" ' a comment\n",
       "Error 0x80020006 \"Unknown name: Nope\"\n"
       "Error 0x80020006 \"Unknown name: Nope\"\n"
       "Error 0x8002000E \"Invalid number of parameters\"\n"
       "Error 0x800A0005 \"Invalid procedure call or argument\"\n"
       "Error 0x800A0005 \"Invalid procedure call or argument\"\n"
       "Error 0x800A0005 \"Invalid procedure call or argument\"\n"
       "Error 0x800A000D \"Type mismatch\"\n"
       "Error 0x8002000A \"Overflow\"\n"
       "= \"still running\"\n"},
  };
  // The case of the method calls shows each call form at work: of three headers, the plain call
  // and the Call statement remove two, so HCount prints 1, and the form with parentheses removes
  // the last. In the final case 70000 overflows because the member takes a 16-bit index.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const KorvexRun run = RunScript(c.script);
    // A statement that fails does not change the exit status, and its error is printed on standard
    // output in its place among the results. That keeps the order of errors and values testable,
    // and it holds without On Error Resume Next, which only the last case uses.
    EXPECT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.out, c.output);
    EXPECT_EQ(run.err, "");
  }
}

// The whole script is parsed before its first statement runs. The cases that open with a valid
// Print 1 prove it: the mistake is on a later line, yet nothing may be printed.
TEST_F(RunCommandTest, SyntaxErrorsNameTheLineAndRunNothing) {
  const struct {
    const char* script;
    int line;
    const char* fragment;
  } cases[] = {
      {"Print 1\nPrint (\n", 2, "expected a value, found the end of the line"},
      {"Subject = \"open\n", 1, "a string is not closed"},
      {"Print 1 2\n", 1, "expected the end of the line after the statement, found the number 2"},
      {"Subject = -\n", 1, "expected a value, found the end of the line"},
      {"Print Chr(1, 2)\n", 1, "Chr takes one argument, not 2"},
      {"Print String(1)\n", 1, "String takes two arguments, not 1"},
      {"Print 1\nx = 1 $ 2\n", 2, "unexpected character \"$\""},
      {"Print 1 & _\n", 1, "a line continuation \"_\" is followed by no more of the statement"},
      {"On Error GoTo 1\n", 1, "expected \"On Error Resume Next\" or \"On Error GoTo 0\""},
      {"Call\n", 1, "expected a name after Call"},
      {"= 5\n", 1, "expected a name at the start of a statement"},
      {"Print 1\r\nPrint 2 & _\r\n  3\r\n' comment\r\n\r\nPrint )\r\n", 6, "expected a value, found \")\""},
      {"Print 12abc\n", 1, "a number must be decimal digits only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const KorvexRun run = RunScript(c.script);
    // Status 2 marks a script that could not be parsed, apart from 1 for an error while running
    // and 64 for a wrong command line.
    EXPECT_EQ(run.status, 2) << Describe(run);
    EXPECT_EQ(run.out, "") << "a script with a syntax error ran";
    // Searched for rather than compared from the start, because the message has the directory of
    // the script in front of the file name.
    const std::string location = "script.vbs:" + std::to_string(c.line) + ": syntax error: ";
    EXPECT_NE(run.err.find(location), std::string::npos) << run.err;
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
  }
}

// Joins the text to itself the given number of times; zero or a negative count gives an empty
// string.
std::string Repeated(const std::string& text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

// Nesting that would run the parser out of stack is a syntax error on its
// line; nesting up to the limit still runs.
TEST_F(RunCommandTest, DeepNestingIsASyntaxErrorNotACrash) {
  const struct {
    std::string script;
    int status;
    std::string output;
  } cases[] = {
      {"Print 1\nPrint " + Repeated("(", 20000) + "1" + Repeated(")", 20000) + "\n", 2, ""},
      {"Print 1\nPrint " + Repeated("Chr(", 100000) + "65" + Repeated(")", 100000) + "\n", 2, ""},
      {"Print 1\nSubject = " + Repeated("String(1, ", 50000) + "\"x\"" + Repeated(")", 50000) + "\n", 2, ""},
      {"Print 1\nPrint " + Repeated("(", 199) + "1" + Repeated(")", 199) + "\n", 0, "= 1\n= 1\n"},
  };
  for (const auto& c : cases) {
    // Only the start of the script names the case, since the longest one has about half a million
    // characters.
    SCOPED_TRACE(c.script.substr(0, 40));
    const KorvexRun run = RunScript(c.script, {"--quiet"});
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_EQ(run.out, c.output);
    if (c.status == 2) {
      EXPECT_TRUE(run.err.ends_with("/script.vbs:2: syntax error: expressions nested more than 200 deep\n")) << run.err;
    }
  }
}

// A text that a script builds is bounded: the statement that would pass the
// bound fails at once, and the script goes on.
TEST_F(RunCommandTest, AScriptTextHasABoundedLength) {
  // The bound is 64 * 1024 * 1024 = 67108864 bytes, and the message quotes the number, so both
  // change together.
  const std::string refusal = "Error 0x800A000E \"Out of string space: a script text holds at most 67108864 bytes\"\n";
  // The bound counts bytes, not characters: Chr(233) takes two in UTF-8, so 33554433 of them need
  // 67108866 and are refused. 40000000 bytes fit, but doubled they make 80000000. 67108863 plus
  // one byte lands exactly on the bound and is accepted, and the next byte is refused. That makes
  // four refusals, from the first, second, fourth and sixth statements.
  const KorvexRun run = RunScript(
      "Subject = String(999999999, \"c\")\n"
      "Subject = String(33554433, Chr(233))\n"
      "MailData = String(40000000, \"a\")\n"
      "MailData = MailData & MailData\n"
      "Subject = String(67108863, \"b\") & \"b\"\n"
      "Subject = Subject & \"b\"\n"
      "Print \"still running\"\n",
      {"--quiet"});
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out, refusal + refusal + refusal + refusal + "= \"still running\"\n");
  EXPECT_EQ(run.err, "");
}

TEST_F(RunCommandTest, UsageAndMissingScripts) {
  // A wrong command line ends with 64 and a script that cannot be read with 66, the numbers
  // sysexits.h gives to usage and missing input. These cases call RunKorvex directly, because
  // RunScript always adds a script path and the first case needs none.
  const struct {
    std::vector<std::string> arguments;
    int status;
    const char* fragment;
  } cases[] = {
      {{"run"}, 64, "no script given"},
      {{"run", "--loud", "x"}, 64, "unknown option --loud"},
      {{"run", "a", "b"}, 64, "one script only"},
      {{"run", "/nonexistent/script.vbs"}, 66, "cannot read the script /nonexistent/script.vbs: no such file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fragment);
    const KorvexRun run = RunKorvex(c.arguments);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
  }
}

TEST_F(RunCommandTest, ScriptFromStandardInput) {
  KorvexRunOptions options;
  // A path of "-" makes korvex read the script from its standard input. The question mark is the
  // short form of Print.
  options.input = "Subject = \"piped\"\n? Subject\n";
  const KorvexRun run = RunKorvex({"run", "-"}, options);
  EXPECT_EQ(run.status, 0) << Describe(run);
  EXPECT_EQ(run.out, "= \"piped\"\n");
}

// Staging events print as they fire; attachments left listed at the end are
// removed with their staged files, unless fDontRemove keeps them.
TEST_F(RunCommandTest, AttachmentsOfAScript) {
  const std::string file = temp_.WriteFile("a.txt", "plain text\n");
  // The second AddAttachment names a file that was never written. It returns false without raising
  // an error, so the count on the last line is 1 and index 0 is a.txt.
  const std::string script = "Print AddAttachment(\"" + file +
                             "\", 0)\n"
                             "Print AddAttachment(\"" +
                             (temp_.path() / "missing.txt").string() +
                             "\", 0)\n"
                             "Print ACount & \" \" & AttachmentName(0) & \" \" & AttachmentType(0)\n";
  const KorvexRun loud = RunScript(script);
  EXPECT_EQ(loud.status, 0) << Describe(loud);
  // The progress lines between 0 and 100 are left unchecked; only the start and the end of staging
  // are pinned. The second check also shows that the missing file prints no event between true and
  // false.
  EXPECT_TRUE(loud.out.starts_with("Status 17 0\nStatus 0 0\n")) << loud.out;
  EXPECT_NE(loud.out.find("Status 0 100\nStatus 18 0\n= true\n= false\n= \"1 a.txt 2\"\n"), std::string::npos)
      << loud.out;
  EXPECT_EQ(StagedFiles(), 0u);

  const KorvexRun quiet = RunScript(script, {"--quiet"});
  EXPECT_EQ(quiet.out, "= true\n= false\n= \"1 a.txt 2\"\n");
  EXPECT_EQ(StagedFiles(), 0u);

  // The setting comes before the attachments in the script. One file is left, not two, because the
  // missing attachment was never staged, and the count is exact only because the two runs before
  // left nothing.
  const KorvexRun kept = RunScript("fDontRemove = True\n" + script, {"-q"});
  EXPECT_EQ(kept.out, "= true\n= false\n= \"1 a.txt 2\"\n");
  EXPECT_EQ(StagedFiles(), 1u);
}

// A signal while a script stages: korvex removes what the script staged
// and the partial file, except what fDontRemove keeps, and exits with 128
// plus the signal's number.
TEST_F(RunCommandTest, AnInterruptRemovesWhatTheScriptStaged) {
  const std::string small = temp_.WriteFile("small.bin", std::string(1000, 's'));
  // 16 MiB, so that copying it takes long enough for the signal to arrive while the file is still
  // partly staged. The small file ahead of it is complete by then.
  const std::string large = temp_.WriteFile("large.bin", std::string(16 << 20, 'l'));
  const std::string stage_both = "AddAttachment \"" + small + "\", 0\nAddAttachment \"" + large + "\", 0\n";
  // left is the number of staged files that may survive. With fDontRemove set, the finished small
  // file stays and the partial large one still goes, which gives 1. In the last case the setting
  // is turned off again before anything is staged, so the later value counts and nothing stays.
  const struct {
    int signal;
    std::string script;
    std::size_t left;
  } cases[] = {
      {SIGINT, stage_both, 0},
      {SIGHUP, stage_both, 0},
      {SIGTERM, "fDontRemove = True\n" + stage_both, 1},
      {SIGTERM, "fDontRemove = True\nfDontRemove = False\n" + stage_both, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const std::string path = temp_.WriteFile("script.vbs", c.script);
    KorvexRunOptions options;
    options.environment.emplace_back("TMPDIR", staging().string());
    bool signalled = false;
    // Waits for the output to show staging begun twice, since the second "Status 17 0" means the
    // small file is done and the large one has started. Until then it answers true; after sending
    // the signal it answers false. The lambda holds references to signalled and c, which outlive
    // the RunKorvex call below.
    options.watch = [&](int child, const KorvexRun& so_far) {
      const std::size_t first = so_far.out.find("Status 17 0\n");
      // The second search starts one character past the first match, or it would find the same
      // line again.
      if (first == std::string::npos || so_far.out.find("Status 17 0\n", first + 1) == std::string::npos) return true;
      signalled = ::kill(child, c.signal) == 0;
      return false;
    };

    const KorvexRun run = RunKorvex({"run", path}, options);

    // Without a delivered signal the checks below would describe an ordinary run, so the test
    // stops here.
    ASSERT_TRUE(signalled) << Describe(run);
    // The shell's convention for a process ended by a signal: SIGHUP gives 129, SIGINT 130 and
    // SIGTERM 143.
    EXPECT_EQ(run.status, 128 + c.signal) << run.err;
    EXPECT_EQ(StagedFiles(), c.left);
    // Empties the directory for the next case, because the one that keeps its file would otherwise
    // raise the next count by one.
    for (const auto& entry : std::filesystem::directory_iterator(staging())) std::filesystem::remove(entry.path());
  }
}

TEST_F(RunCommandTest, ASendPrintsItsEventsInOrder) {
  // The script names no port, so the server has to listen on 25, and ports below 1024 need extra
  // rights on many systems. The check therefore stands before the server is made.
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer::Options on_25;
  on_25.address = address;
  on_25.port = 25;
  // One session for the run with events and one for the quiet run; both use this server.
  on_25.sessions = 2;
  ScriptedSmtpServer server({}, on_25);
  ASSERT_TRUE(server.listening()) << address;
  const std::string script =
      "SMTPServer = \"\"\n"
      "SmtpServerIP = \"" +
      address +
      "\"\n"
      "SourceAddress = \"me@a.test\"\n"
      "DestinationAddress = \"you@b.test\"\n"
      "MailData = \"hi\"\n"
      "Print SendMail\n"
      "Print ErrorNo\n";

  const KorvexRun run = RunScript(script);
  ASSERT_EQ(run.status, 0) << Describe(run);
  // Collects the output without its progress lines, so that the comparison covers the order of the
  // steps and replies and not how often progress was reported.
  std::string steps;
  std::size_t start = 0;
  while (start < run.out.size()) {
    const std::size_t end = run.out.find('\n', start);
    const std::string line = run.out.substr(start, end - start);
    if (!line.starts_with("Status 0 ")) steps += line + "\n";
    start = end + 1;
  }
  // Status 5 and 6 come twice, once around MAIL FROM and once around the message content. Statuses
  // 9 to 12 have no reply among them because the script sets no further recipients. The last two
  // lines are the return value of SendMail and then ErrorNo.
  EXPECT_EQ(steps,
            "Response \"220 scripted.test ESMTP\\r\\n\"\nStatus 1 0\n"
            "Response \"250 OK\\r\\n\"\nStatus 2 0\n"
            "Status 5 0\nResponse \"250 OK\\r\\n\"\nStatus 6 0\n"
            "Status 7 0\nResponse \"250 OK\\r\\n\"\nStatus 8 0\n"
            "Status 9 0\nStatus 10 0\nStatus 11 0\nStatus 12 0\n"
            "Status 13 0\nResponse \"354 End data with <CR><LF>.<CR><LF>\\r\\n\"\nStatus 14 0\n"
            "Status 5 0\nResponse \"250 OK\\r\\n\"\nStatus 6 0\n"
            "Status 3 0\nResponse \"221 Bye\\r\\n\"\nStatus 4 0\n"
            "= 1\n= 0\n");

  const KorvexRun quiet = RunScript(script, {"--quiet"});
  EXPECT_EQ(quiet.out, "= 1\n= 0\n");
  server.Wait();
  EXPECT_EQ(server.sessions().size(), 2u);
}

TEST_F(RunCommandTest, ARefusedSendLeavesTheReplyCodeInErrorNo) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer::Options on_25;
  on_25.address = address;
  on_25.port = 25;
  // The replies are used in order: the greeting, the answer to HELO, then a refusal of MAIL FROM.
  // The quotes in the refusal test that a reply is escaped when it is printed.
  ScriptedSmtpServer server({Reaction::Reply("220 hi\r\n"), Reaction::Reply("250 ok\r\n"),
                             Reaction::Reply("550 5.7.1 sender \"me\" refused\r\n")},
                            on_25);
  ASSERT_TRUE(server.listening()) << address;

  const KorvexRun run = RunScript("SmtpServerIP = \"" + address +
                                  "\"\nSourceAddress = \"me@a.test\"\n"
                                  "Print SendMail\nPrint ErrorNo\n");

  ASSERT_EQ(run.status, 0) << Describe(run);
  // SendMail returns 0 and ErrorNo holds 550, the code of the refusing reply. Only the end of the
  // output is compared, which also shows that no event follows the refusal.
  EXPECT_TRUE(run.out.ends_with("Status 5 0\nResponse \"550 5.7.1 sender \\\"me\\\" refused\\r\\n\"\n= 0\n= 550\n"))
      << run.out;
}

// A script written for the Windows script host runs as it runs there:
// its output, its exit status and, for an error nothing handled, the line,
// number and description on standard error.
TEST_F(RunCommandTest, WindowsScriptsRunAsTheWindowsHostRunsThem) {
  const struct {
    const char* name;
    std::string script;
    std::vector<std::string> arguments;
    int status;
    const char* out;
    const char* err;
  } cases[] = {
      {"a control of its own",
       "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nm.Subject = \"Report\"\n"
       "WScript.Echo m.Subject, m.ErrorNo, m.ACount\n",
       {}, 0, "Report 0 0\n", ""},
      {"WScript.Quit with a status", "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nWScript.Quit 3\nWScript.Echo 1\n",
       {}, 3, "", ""},
      {"the control's error, caught",
       "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nOn Error Resume Next\nx = m.HeaderData(0)\n"
       "WScript.Echo Err.Number, Err.Description, Err.Source\nm.ErrorNo = 1\nWScript.Echo Err.Number, Err.Description\n",
       {}, 0, "381 Invalid index KORVEX\n383 Property is read-only\n", ""},
      {"the control's error, not caught",
       "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nWScript.Echo \"before\"\n\nx = m.AttachmentName(2)\n"
       "WScript.Echo \"after\"\n",
       {}, 1, "before\n", "korvex: script.vbs:4: error 381: Invalid index (KORVEX)\n"},
      {"an unknown member",
       "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nm.Sujbect = \"x\"\n", {}, 1, "",
       "korvex: script.vbs:2: error 438: Object doesn't support this property or method: 'Sujbect' (Microsoft "
       "VBScript runtime error)\n"},
      {"an attachment that is not there",
       "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nIf Not m.AddAttachment(\"missing.pdf\", 0) Then WScript.Quit 4\n",
       {}, 4, "", ""},
      {"a drive path without its directory",
       "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nm.AddAttachment \"C:\\Reports\\x.pdf\", 0\n", {}, 1, "",
       "korvex: script.vbs:2: error 76: Path not found: 'C:\\Reports\\x.pdf' (a Windows drive path; set "
       "KORVEX_DRIVE_C to the directory that stands for drive C:) (Microsoft VBScript runtime error)\n"},
      {"its arguments",
       "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nWScript.Echo WScript.Arguments.Count, WScript.Arguments(1), "
       "WScript.Arguments.Named(\"to\")\n",
       {"--", "a", "b", "/to:x@y"}, 0, "3 b x@y\n", ""},
      {"a password from the environment",
       "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nSet sh = CreateObject(\"WScript.Shell\")\n"
       "WScript.Echo Len(sh.Environment(\"PROCESS\")(\"KORVEX_TEST_SECRET\")), "
       "sh.ExpandEnvironmentStrings(\"[%KORVEX_TEST_SECRET%] %NO_SUCH_VARIABLE_X%\")\n",
       {}, 0, "6 [s3cr3t] %NO_SUCH_VARIABLE_X%\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = temp_.WriteFile("script.vbs", c.script);
    std::vector<std::string> arguments = {"run", path};
    // What follows the path belongs to the script, which is why RunScript, which puts options
    // ahead of it, does not fit. In the arguments case three values come after "--": index 1 is
    // the second of them, and /to:x@y is also found by its name.
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    KorvexRunOptions options;
    options.environment.emplace_back("TMPDIR", staging().string());
    // Read back by the last case, which prints its length and its expansion; a variable that is
    // not set keeps its percent signs.
    options.environment.emplace_back("KORVEX_TEST_SECRET", "s3cr3t");
    options.environment.emplace_back("KORVEX_REGISTRY", (temp_.path() / "registry").string());
    const KorvexRun run = RunKorvex(arguments, options);
    EXPECT_EQ(run.status, c.status) << Describe(run);
    EXPECT_EQ(run.out, c.out);
    std::string expected = c.err;
    // The table writes the short file name, while korvex reports the path it was given. The 10 is
    // the length of "script.vbs" and must follow the name if that changes.
    if (const std::size_t at = expected.find("script.vbs"); at != std::string::npos) expected.replace(at, 10, path);
    EXPECT_EQ(run.err, expected);
  }
}

// The options of the host: a runaway loop ends at --timeout, and a usage
// mistake is named.
TEST_F(RunCommandTest, TheHostsLimitsAndOptions) {
  const std::string loop = temp_.WriteFile("loop.vbs", "Set d = CreateObject(\"Scripting.Dictionary\")\nDo\nLoop\n");
  const KorvexRun stopped = RunKorvex({"run", "--timeout", "0.3", loop});
  EXPECT_EQ(stopped.status, 1) << Describe(stopped);
  EXPECT_NE(stopped.err.find("loop.vbs:2: the script ran longer than --timeout allows"), std::string::npos)
      << stopped.err;
  // A limit of 0 is refused and does not mean unlimited. The second case gives --timeout no value
  // at all; its fragment is the part that both messages share. --quiet and --events contradict
  // each other and are refused together.
  const struct {
    std::vector<std::string> arguments;
    const char* fragment;
  } usage[] = {
      {{"run", "--timeout", "0", loop}, "--timeout needs a number of seconds above 0"},
      {{"run", "--timeout"}, "--timeout needs a number of seconds"},
      {{"run", "--quiet", "--events", loop}, "--quiet leaves the events out"},
  };
  for (const auto& c : usage) {
    const KorvexRun run = RunKorvex(c.arguments);
    EXPECT_EQ(run.status, 64) << Describe(run);
    EXPECT_NE(run.err.find(c.fragment), std::string::npos) << run.err;
  }
}

// A Windows mail script with event procedures, sending through a relay:
// the events reach Mail_Status and Mail_Response, --events prints them
// named on standard error, and --fail-on-send ends a script whose send
// failed.
TEST_F(RunCommandTest, EventProceduresAndTheSendOptions) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer::Options on_25;
  on_25.address = address;
  on_25.port = 25;
  // One session for each of the two recipients. The third send goes to a different loopback
  // address and never reaches this server.
  on_25.sessions = 2;
  ScriptedSmtpServer server({}, on_25);
  ASSERT_TRUE(server.listening()) << address;
  // The second argument of CreateObject is the prefix that ties events to procedures, so Status
  // calls Mail_Status. The procedures stand after the code that triggers them, which works because
  // a script's procedures are known before its first statement runs. steps is cleared for each
  // recipient, so one line shows the events of one send.
  const std::string script =
      "Option Explicit\n"
      "Dim m, steps, recipient\n"
      "Set m = WScript.CreateObject(\"KORVEX.KorvexCtrl.1\", \"Mail_\")\n"
      "m.SMTPServer = \"\"\n"
      "m.SmtpServerIP = \"" + address + "\"\n"
      "m.SourceAddress = \"me@a.test\"\n"
      "For Each recipient In Array(\"you@b.test\", \"them@c.test\")\n"
      "  m.DestinationAddress = recipient\n"
      "  m.MailData = \"hi \" & recipient\n"
      "  steps = \"\"\n"
      "  If m.SendMail = 1 Then WScript.Echo \"sent to\", recipient, steps Else WScript.Echo \"failed\", m.ErrorNo\n"
      "Next\n"
      "m.SmtpServerIP = \"127.0.0.110\"\n"
      "WScript.Echo \"third\", m.SendMail\n"
      "Sub Mail_Status(mtype, progress)\n"
      "  If mtype <> 0 Then steps = steps & mtype & \" \"\n"
      "End Sub\n"
      "Sub Mail_Response(text)\n"
      "  If Left(text, 3) = \"221\" Then steps = steps & \"bye\"\n"
      "End Sub\n";
  const std::string path = temp_.WriteFile("mail.vbs", script);
  const KorvexRun run = RunKorvex({"run", "--events", "--fail-on-send", path});
  server.Wait();
  EXPECT_EQ(run.status, 1) << Describe(run);
  // Mail_Status adds each number with a blank, but Mail_Response adds "bye" without one. The 221
  // reply arrives between statuses 3 and 4, hence "3 bye4 ".
  const std::string steps = "1 2 5 6 7 8 9 10 11 12 13 14 5 6 3 bye4 ";
  // There is no "third" line: --fail-on-send ends the script inside that statement, before Echo
  // can print. The events go to standard error, so they do not mix with these lines.
  EXPECT_EQ(run.out, "sent to you@b.test " + steps + "\nsent to them@c.test " + steps + "\n");
  EXPECT_NE(run.err.find("Status 2 HeloAccepted 0\n"), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("Response 221 Bye\n"), std::string::npos) << run.err;
  EXPECT_EQ(run.err.find("Status 0 "), std::string::npos) << "Progress only with --progress";
  // 10061 is the Winsock number for a refused connection, reported on other platforms as well.
  EXPECT_NE(run.err.find("mail.vbs: SendMail returned 0 (ErrorNo 10061); --fail-on-send ends the script\n"),
            std::string::npos)
      << run.err;
  ASSERT_EQ(server.sessions().size(), 2u);
  // Commands are kept in the order received: HELO, MAIL FROM, then RCPT TO at index 2. The size
  // check above must come first, as it guards the index.
  EXPECT_EQ(server.sessions()[1].commands[2], "RCPT TO:<them@c.test>");
}

// The control's trace reaches a script that asks for it through its event
// procedure, and --transcript prints both sides as send -v does.
TEST_F(RunCommandTest, TheTraceOfWhatTheControlSends) {
  KORVEX_REQUIRE_PORT_25();
  const std::string address = NextLoopbackAddress();
  ScriptedSmtpServer::Options on_25;
  on_25.address = address;
  on_25.port = 25;
  // One session for the run with the event procedure and one for the run with --transcript.
  on_25.sessions = 2;
  ScriptedSmtpServer server({}, on_25);
  ASSERT_TRUE(server.listening()) << address;
  const std::string settings = "SMTPServer = \"\"\nSmtpServerIP = \"" + address +
                               "\"\nDomain = \"client.test\"\nSourceAddress = \"me@a.test\"\nDestinationAddress = \"you@b.test\"\n";
  // TraceCommands is printed before it is set, to pin that it starts as 0. The procedure wraps
  // each line in brackets, so that a line reported twice or split in two would show.
  const std::string script =
      "Dim m, sent\n"
      "Set m = WScript.CreateObject(\"KORVEX.KorvexCtrl.1\", \"Mail_\")\n"
      "m.SMTPServer = \"\"\n"
      "m.SmtpServerIP = \"" + address + "\"\n"
      "m.Domain = \"client.test\"\n"
      "m.SourceAddress = \"me@a.test\"\n"
      "m.DestinationAddress = \"you@b.test\"\n"
      "WScript.Echo m.TraceCommands\n"
      "m.TraceCommands = True\n"
      "m.SendMail\n"
      "WScript.Echo sent\n"
      "Sub Mail_Command(line)\n"
      "  sent = sent & \"[\" & line & \"]\"\n"
      "End Sub\n";
  const KorvexRun by_script = RunKorvex({"run", "--quiet", temp_.WriteFile("trace.vbs", script)});
  EXPECT_EQ(by_script.status, 0) << Describe(by_script);
  // The size of the message is not fixed by this test, so the number is masked. The pattern allows
  // blanks inside the number.
  EXPECT_EQ(std::regex_replace(by_script.out, std::regex("content, [0-9 ]+ bytes"), "content, # bytes"),
            "0\n[HELO client.test][MAIL FROM:<me@a.test>][RCPT TO:<you@b.test>][DATA]"
            "[(message content, # bytes)][.][QUIT]\n");

  // The same settings written as a plain script. Its result stays alone on standard output, while
  // the transcript goes to standard error.
  const KorvexRun transcript = RunKorvex({"run", "--transcript", temp_.WriteFile("line.txt", settings + "? SendMail\n")});
  EXPECT_EQ(transcript.status, 0) << Describe(transcript);
  EXPECT_EQ(transcript.out, "= 1\n");
  const std::string masked =
      std::regex_replace(transcript.err, std::regex("content, [0-9 ]+ bytes"), "content, # bytes");
  // "<-" marks what the server sent and "->" what the control sent, with the named events in
  // between. The order matters: a status that reports acceptance comes after the reply it depends
  // on. The message itself appears only as its size.
  EXPECT_EQ(masked,
            "<- 220 scripted.test ESMTP\nStatus 1 Connected 0\n-> HELO client.test\n<- 250 OK\nStatus 2 HeloAccepted 0\n"
            "Status 5 Sending 0\n-> MAIL FROM:<me@a.test>\n<- 250 OK\nStatus 6 Accepted 0\nStatus 7 ToBegin 0\n"
            "-> RCPT TO:<you@b.test>\n<- 250 OK\nStatus 8 ToEnd 0\nStatus 9 CcBegin 0\nStatus 10 CcEnd 0\n"
            "Status 11 BccBegin 0\nStatus 12 BccEnd 0\nStatus 13 DataRequest 0\n-> DATA\n<- 354 End data with <CR><LF>.<CR><LF>\n"
            "Status 14 DataAccepted 0\nStatus 5 Sending 0\n-> (message content, # bytes)\n-> .\n<- 250 OK\n"
            "Status 6 Accepted 0\nStatus 3 Quitting 0\n-> QUIT\n<- 221 Bye\nStatus 4 Disconnected 0\n");
}

// A script that keeps its session for many sends: the session is ended
// with QUIT when the script ends, also when an error stopped it.
TEST_F(RunCommandTest, AKeptSessionEndsWithTheScript) {
  KORVEX_REQUIRE_PORT_25();
  // Both ways a script can end must close the session, so the same sends run once to a normal end
  // and once into an error.
  for (const bool fails : {false, true}) {
    SCOPED_TRACE(fails ? "stopped by an error" : "to its end");
    const std::string address = NextLoopbackAddress();
    ScriptedSmtpServer::Options on_25;
    on_25.address = address;
    on_25.port = 25;
    on_25.idle_limit = std::chrono::seconds(5);
    const Reaction ok = Reaction::Reply("250 OK\r\n");
    const Reaction data = Reaction::Reply("354 go ahead\r\n");
    // One session for two messages: greeting, HELO, then MAIL, RCPT, DATA and content for the
    // first, the same four for the second, and the reply to QUIT. There is no second greeting or
    // HELO, so a control that reconnected would not match this list.
    ScriptedSmtpServer server({Reaction::Reply("220 scripted.test ESMTP\r\n"), ok, ok, ok, data, ok, ok, ok, data, ok,
                               Reaction::Reply("221 Bye\r\n")},
                              on_25);
    ASSERT_TRUE(server.listening()) << address;
    const std::string path = temp_.WriteFile(
        "kept.vbs", "Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")\nm.KeepConnection = True\n"
                    "m.SMTPServer = \"\"\nm.SmtpServerIP = \"" + address +
                        "\"\nm.SourceAddress = \"me@a.test\"\nm.DestinationAddress = \"you@b.test\"\n"
                        "WScript.Echo m.SendMail, m.SendMail\n" +
                        (fails ? "x = m.HeaderData(9)\n" : ""));
    const KorvexRun run = RunKorvex({"run", path});
    server.Wait();
    EXPECT_EQ(run.status, fails ? 1 : 0) << Describe(run);
    EXPECT_EQ(run.out, "1 1\n");
    // A single session proves that the second SendMail used the connection of the first.
    ASSERT_EQ(server.sessions().size(), 1u);
    const std::vector<std::string> commands = server.sessions()[0].commands;
    ASSERT_FALSE(commands.empty());
    // QUIT has to be the last command even after the error, and two DATA commands show that both
    // messages went through it.
    EXPECT_EQ(commands.back(), "QUIT");
    EXPECT_EQ(std::count(commands.begin(), commands.end(), "DATA"), 2);
  }
}

}  // namespace
}  // namespace korvex::testing
