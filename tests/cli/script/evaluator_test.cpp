/*
 * Runs script sources inside the test process and compares what they echo, the error that stops
 * them or the status they quit with. RunVbs is the common path: it parses the source, gives the
 * evaluator a way to create objects and a WScript object, runs it and folds the result into an
 * Outcome. The semantics test builds one long script from a table beside this source and matches
 * its output row by row. The last test needs no script: it calls HostPath directly and steers it
 * through an environment variable.
 */
#include "korvex/script/evaluator.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "korvex/script/host_objects.h"

namespace korvex::cli::script {
namespace {

// A script that ran to its end has an empty failure and a quit of -1. Output echoed before a stop
// is kept in out beside either of them.
struct Outcome {
  std::string out;
  std::string failure;  // "line N: error M: description" when the script stopped
  int quit = -1;
};

// Parsing happens outside the try block, so a syntax error is not turned into a failure text but
// leaves this function as an exception. Each call builds its own evaluator and streams, so no
// variable or output carries over from one script to the next.
Outcome RunVbs(const std::string& source, std::vector<std::string> arguments = {}) {
  const Program program = ParseProgram(source);
  std::ostringstream out, err;
  Evaluator::Options options;
  // A null object means that the progid is unknown. Raise has to leave by throwing, since no value
  // is returned after it; the script then sees error 429 with the progid in its description.
  options.create_object = [](const std::string& progid, const std::string&) -> Value {
    if (ObjectRef object = CreateHostObject(progid)) return Value::Object(object);
    Raise(kCannotCreateObject, progid);
  };
  Evaluator evaluator(program, out, options);
  // WScript is added after construction because the object is handed the evaluator itself, along
  // with both streams and the script's name and arguments.
  evaluator.AddGlobalObject("WScript", std::make_shared<WScriptObject>(
                                           evaluator, ScriptIdentity{"t.vbs", "/tmp/t.vbs", std::move(arguments)}, out, err));
  Outcome outcome;
  // A script error and WScript.Quit both leave Run as exceptions, so the output is collected after
  // the handlers, where it is read in either case.
  try {
    evaluator.Run();
  } catch (const ScriptFailure& failure) {
    outcome.failure = "line " + std::to_string(failure.line) + ": error " + std::to_string(ErrNumber(failure.code)) +
                      ": " + failure.description;
  } catch (const QuitRequest& quit) {
    outcome.quit = quit.status;
  }
  // Error output is appended after standard output, not interleaved with it. An expected empty
  // string therefore also demands that nothing was written to the error stream.
  outcome.out = out.str() + err.str();
  return outcome;
}

// The language as mail scripts use it: each case is a script and what it
// echoes (WScript.Echo prints a Boolean as -1 or 0, as the Windows host
// does).
TEST(ScriptEvaluatorTest, TheLanguageOfMailScripts) {
  // Some results worth knowing before changing a row: 32767 + 1 widens to Long and 2147483647 + 1
  // to Double. CInt rounds halves to the even number, so 2.5 gives 2 and 3.5 gives 4. With a = 5
  // and b = "5", a equals the literal "5" but not the variable b, and sorts before it. One month
  // after 31 January 2026 is 28 February. An error in a procedure without its own handler returns
  // to the caller's Resume Next, while an error in an If condition goes on into the block.
  const struct {
    const char* name;
    const char* script;
    // Echo puts one blank between its arguments and a line break at the end. The blank before the
    // first line break in "control flow" belongs to the string that the loop built.
    const char* out;
  } cases[] = {
      {"variants widen instead of overflowing",
       "x = 32767 : y = x + 1\nWScript.Echo TypeName(x), TypeName(y), y\n"
       "WScript.Echo TypeName(2147483647 + 1), 7 \\ 2, -7 \\ 2, 7 Mod -3, 2 ^ 10, 10 / 4, 1 / 3\n"
       "WScript.Echo \"1\" + 2, \"a\" + \"b\", 1 & 2, TypeName(\"3\" * \"4\"), True + True, Empty + 1\n"
       "WScript.Echo CInt(2.5), CInt(3.5), CLng(\"  42 \"), CDbl(\"1.5E3\"), Round(2.345, 2), Int(-2.5), Fix(-2.5)\n",
       "Integer Long 32768\nDouble 3 -3 1 1024 2.5 0.333333333333333\n3 ab 12 Double -2 1\n2 4 42 1500 2.35 -3 -2\n"},
      {"comparisons",
       "a = 5 : b = \"5\"\nWScript.Echo a = \"5\", a = b, a < b, \"abc\" < \"abd\", Empty = 0, Empty = \"\", IsNull(Null = 1)\n"
       "WScript.Echo StrComp(\"a\", \"A\"), StrComp(\"a\", \"A\", 1), Not 0, Not True, 6 And 3, 6 Or 3, True Xor True\n",
       "-1 0 -1 -1 -1 -1 -1\n1 0 -1 0 2 7 0\n"},
      {"strings",
       "s = \"Quarterly Report.pdf\"\n"
       "WScript.Echo Len(s), Left(s, 9), Right(s, 3), Mid(s, 11, 6), InStr(s, \"R\"), InStr(1, s, \"r\", 1), InStrRev(s, \".\")\n"
       "WScript.Echo Replace(s, \" \", \"_\"), UCase(s), LCase(\"ABC\"), \"[\" & Trim(\"  x  \") & \"]\", Space(2) & \"|\"\n"
       "WScript.Echo String(3, \"-\"), StrReverse(\"abc\"), Asc(\"A\"), Chr(66), AscW(ChrW(8364)), Hex(255), Hex(-1)\n"
       "WScript.Echo Join(Split(\"a,b,,c\", \",\"), \"|\"), UBound(Split(\"\")), Join(Array(1, \"x\", True))\n",
       "20 Quarterly pdf Report 11 4 17\nQuarterly_Report.pdf QUARTERLY REPORT.PDF abc [x]   |\n"
       "--- cba 65 B 8364 FF FFFF\na|b||c -1 1 x True\n"},
      {"arrays",
       "Dim a(2), b()\na(0) = \"x\" : a(2) = 3\nWScript.Echo UBound(a), LBound(a), a(0), IsEmpty(a(1)), IsArray(a), IsArray(b)\n"
       "ReDim b(1) : b(1) = \"keep\" : ReDim Preserve b(3)\nWScript.Echo UBound(b), b(1), IsEmpty(b(3))\n"
       "c = a : c(0) = \"copy\"\nWScript.Echo a(0), c(0)\n"
       "Dim m(1, 2) : m(1, 2) = 5\nWScript.Echo UBound(m, 1), UBound(m, 2), m(1, 2)\n"
       "On Error Resume Next\nx = a(3)\nWScript.Echo Err.Number, Err.Description\nReDim a(5)\nWScript.Echo Err.Number\n",
       "2 0 x -1 -1 -1\n3 keep -1\nx copy\n1 2 5\n9 Subscript out of range\n10\n"},
      {"control flow",
       "For i = 10 To 1 Step -3 : s = s & i & \" \" : Next\nWScript.Echo s\n"
       "For Each x In Array(1, 2, 3, 4)\n  If x = 3 Then Exit For\n  t = t + x\nNext\nWScript.Echo t\n"
       "n = 0\nDo\n  n = n + 1\n  If n = 5 Then Exit Do\nLoop While True\nWScript.Echo n\n"
       "Do Until n = 0 : n = n - 2 : If n < 0 Then n = 0\nLoop\nWScript.Echo n\n"
       "While n < 3 : n = n + 1 : Wend\nWScript.Echo n\n"
       "Select Case \"b\"\n  Case \"a\" : WScript.Echo \"A\"\n  Case \"b\", \"c\" : WScript.Echo \"B or C\"\n  Case Else : WScript.Echo \"?\"\nEnd Select\n"
       "Select Case 42\n  Case Is < 10 : WScript.Echo \"small\"\n  Case 10 To 99 : WScript.Echo \"two digits\"\nEnd Select\n"
       "If n = 3 Then WScript.Echo \"three\" Else WScript.Echo \"not three\"\n"
       "If n > 5 Then\n  WScript.Echo \"big\"\nElseIf n > 2 Then\n  WScript.Echo \"middle\"\nElse\n  WScript.Echo \"small\"\nEnd If\n",
       "10 7 4 1 \n3\n5\n0\n3\nB or C\ntwo digits\nthree\nmiddle\n"},
      {"procedures",
       "Function Fact(n)\n  If n <= 1 Then Fact = 1 Else Fact = n * Fact(n - 1)\nEnd Function\n"
       "Sub Bump(ByRef a, ByVal b)\n  a = a + 1 : b = b + 1\nEnd Sub\n"
       "Function Build(x)\n  Build = \"<\" : Build = Build & x & \">\"\nEnd Function\n"
       "x = 1 : y = 1 : Bump x, y : Call Bump(x, y)\nWScript.Echo Fact(12), x, y, Build(\"a\")\n"
       "Sub Early(v)\n  If v Then Exit Sub\n  WScript.Echo \"ran\"\nEnd Sub\nEarly True : Early False\n"
       "Const Greeting = \"hi\"\nWScript.Echo Greeting, Build(Greeting)\n",
       "479001600 3 1 <a>\nran\nhi <hi>\n"},
      {"errors and Err",
       "On Error Resume Next\nx = 1 / 0\nWScript.Echo Err.Number, Err.Description, Err.Source\nErr.Clear\nWScript.Echo Err.Number\n"
       "Err.Raise vbObjectError + 7, \"Mailer\", \"relay down\"\nWScript.Echo Err.Number, Err.Source, Err.Description\n"
       "Sub Fails()\n  x = CInt(\"x\")\n  WScript.Echo \"not here\"\nEnd Sub\nFails\nWScript.Echo Err.Number\n"
       "If CInt(\"y\") = 1 Then WScript.Echo \"the language goes on into the block\"\n"
       "On Error GoTo 0\nWScript.Echo Err.Number\n",
       "11 Division by zero Microsoft VBScript runtime error\n0\n-2147221497 Mailer relay down\n13\n"
       "the language goes on into the block\n0\n"},
      {"objects",
       "Set d = CreateObject(\"Scripting.Dictionary\")\nd.Add \"to\", \"anna@example.org\" : d(\"cc\") = \"bert@example.org\"\n"
       "For Each k In d : WScript.Echo k, d(k) : Next\nWScript.Echo d.Count, d.Exists(\"to\"), TypeName(d), IsObject(d)\n"
       "Set e = d : e.Remove \"to\" : WScript.Echo d.Count, d Is e, Nothing Is Nothing\n"
       "With d\n  .Item(\"bcc\") = \"x\"\n  WScript.Echo .Count\nEnd With\nSet d = Nothing\nWScript.Echo TypeName(d)\n",
       "to anna@example.org\ncc bert@example.org\n2 -1 Dictionary -1\n1 -1 -1\n2\nNothing\n"},
      {"dates",
       "d = DateSerial(2026, 1, 31)\nWScript.Echo d, Year(d), Month(d), Day(d), Weekday(d), DateAdd(\"m\", 1, d), DateAdd(\"d\", 1, d)\n"
       "WScript.Echo DateDiff(\"d\", d, #3/1/2026#), TimeSerial(13, 5, 9), FormatDateTime(#12/26/2026 1:02:03 PM#, 4)\n"
       "WScript.Echo CDate(\"2026-02-03\"), MonthName(2), WeekdayName(1), FormatNumber(1234.5), FormatNumber(0.5, 0)\n",
       "1/31/2026 2026 1 31 7 2/28/2026 2/1/2026\n29 1:05:09 PM 13:02\n2/3/2026 February Sunday 1,234.50 0\n"},
      {"arguments",
       "Set a = WScript.Arguments\nWScript.Echo a.Count, a(0), a.Item(1), a.Named(\"to\"), a.Named.Exists(\"x\"), a.Unnamed.Count\n"
       "For Each x In a : s = s & x & \";\" : Next\nWScript.Echo s, WScript.ScriptName\n",
       "3 one /to:anna@x anna@x 0 2\none;/to:anna@x;two; t.vbs\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same three arguments go to every case, though only "arguments" reads them. The "/to:"
    // switch counts towards Count, which is 3, but is found through Named, which leaves 2 for
    // Unnamed.
    const Outcome outcome = RunVbs(c.script, {"one", "/to:anna@x", "two"});
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.out, c.out);
  }
}

// The semantics table: expressions and what the Windows script host gives
// for them (computed under Wine, with the rows where Wine is wrong written
// down; tests/windows/semantics_table.py), each run through the same
// script that computed them.
TEST(ScriptEvaluatorTest, TheSemanticsTableOfTheWindowsHost) {
  // The table is found through __FILE__, so the source tree has to be present when the test runs.
  std::ifstream table(std::filesystem::path(__FILE__).parent_path() / "semantics.tsv");
  ASSERT_TRUE(table) << "semantics.tsv";
  // The prelude defines the variables that the table's expressions may use; e is never assigned
  // and stays Empty. Show treats arrays, objects and Null apart because CStr cannot turn them into
  // text.
  std::string script =
      "On Error Resume Next\nDim n5, s5, sA, e, nul, d, v, t\n"
      "n5 = 5 : s5 = \"5\" : sA = \"a\" : nul = Null : d = #1/31/2026 1:02:03 PM#\n"
      "Function Show(value)\n  If IsArray(value) Then\n    Show = \"Variant(): \" & Join(value, \"|\")\n"
      "  ElseIf IsObject(value) Then\n    Show = TypeName(value) & \":\"\n  ElseIf IsNull(value) Then\n"
      "    Show = \"Null: Null\"\n  Else\n    Show = TypeName(value) & \": \" & CStr(value)\n  End If\nEnd Function\n";
  std::vector<std::pair<std::string, std::string>> rows;
  for (std::string line; std::getline(table, line);) {
    if (line.empty() || line[0] == '#') continue;
    // Only the first tab separates the expression from its expected text; later tabs belong to the
    // text.
    const std::size_t tab = line.find('\t');
    ASSERT_NE(tab, std::string::npos) << line;
    rows.emplace_back(line.substr(0, tab), line.substr(tab + 1));
    // Err is cleared for each row, so an error counts against its own row only. Setting t to
    // "unshowable" before calling Show matters: if Show fails, Resume Next skips that assignment
    // and the marker is what gets echoed. Each row thus echoes once, and an expression yielding
    // the Integer 2 prints "Integer: 2".
    script += "Err.Clear : v = Empty\nv = (" + rows.back().first +
              ")\nIf Err.Number <> 0 Then\n  t = \"error \" & Err.Number\nElse\n  t = \"unshowable\" : t = Show(v)\n"
              "End If\nWScript.Echo t\n";
  }
  // Keeps an emptied or cut-off table from passing, since the comparison below would have little
  // or nothing to check.
  ASSERT_GT(rows.size(), 150u);
  const Outcome outcome = RunVbs(script);
  ASSERT_EQ(outcome.failure, "");
  std::istringstream got(outcome.out);
  for (const auto& [expression, expected] : rows) {
    std::string line;
    // Rows and output lines are paired by position alone. Missing output leaves the line empty,
    // and a result holding a line break would shift the rows after it.
    std::getline(got, line);
    EXPECT_EQ(line, expected) << expression;
  }
}

TEST(ScriptEvaluatorTest, WhatStopsAScript) {
  const struct {
    const char* script;
    const char* failure;
    int quit;
  } cases[] = {
      {"x = 1\nWScript.Echo 1 / 0\n", "line 2: error 11: Division by zero", -1},
      {"Option Explicit\nDim a\na = b\n", "line 3: error 500: Variable is undefined: 'b'", -1},
      {"Sub A\n  x = CInt(\"z\")\nEnd Sub\nA\n", "line 2: error 13: Type mismatch", -1},
      {"Const C = 1\nC = 2\n", "line 2: error 501: Illegal assignment: 'C'", -1},
      {"Set d = CreateObject(\"No.Such\")\n", "line 1: error 429: ActiveX component can't create object: 'No.Such'", -1},
      {"Set d = CreateObject(\"Scripting.Dictionary\")\nd.Frobnicate\n",
       "line 2: error 438: Object doesn't support this property or method: 'Frobnicate'", -1},
      {"Set x = 5\n", "line 1: error 424: Object required", -1},
      {"Function F(n)\n  F = F(n + 1)\nEnd Function\nF 1\n", "line 2: error 28: Out of stack space", -1},
      {"Err.Raise 5\n", "line 1: error 5: Invalid procedure call or argument", -1},
      {"On Error Resume Next\nx = 1 / 0\nOn Error GoTo 0\nWScript.Quit 3\n", "", 3},
      {"Sub S\n  WScript.Quit 7\nEnd Sub\nOn Error Resume Next\nS\nWScript.Echo \"not here\"\n", "", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const Outcome outcome = RunVbs(c.script);
    EXPECT_EQ(outcome.failure, c.failure);
    EXPECT_EQ(outcome.quit, c.quit);
    // Nothing may be echoed: a failing argument stops Echo before it prints, and no statement runs
    // after Quit.
    EXPECT_EQ(outcome.out, "");
  }
}

// The mapped directory is given with a trailing slash, and the result must still have just one
// slash at the join. The drive letter matches in either case; a relative path only has its
// backslashes turned, and a path of the host itself stays as it is.
TEST(ScriptEvaluatorTest, WindowsPathsAreMappedOrRefused) {
  ::setenv("KORVEX_DRIVE_C", "/srv/c/", 1);
  EXPECT_EQ(HostPath("C:\\Reports\\x.pdf"), "/srv/c/Reports/x.pdf");
  EXPECT_EQ(HostPath("c:/Reports/x.pdf"), "/srv/c/Reports/x.pdf");
  EXPECT_EQ(HostPath("reports\\x.pdf"), "reports/x.pdf");
  EXPECT_EQ(HostPath("/home/u/x.pdf"), "/home/u/x.pdf");
  ::unsetenv("KORVEX_DRIVE_C");
  // With the variable removed, the path that was mapped above must now be refused, as must a
  // network share. The error has to quote the path as the script wrote it.
  for (const char* path : {"C:\\Reports\\x.pdf", "\\\\server\\share\\x.pdf"}) {
    try {
      HostPath(path);
      ADD_FAILURE() << path;
    } catch (const framework::AutomationError& error) {
      EXPECT_EQ(error.code(), kPathNotFound);
      EXPECT_NE(error.description().find(path), std::string::npos) << error.description();
    }
  }
}

}  // namespace
}  // namespace korvex::cli::script
