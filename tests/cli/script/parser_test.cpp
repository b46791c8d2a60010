/*
 * Checks the parser by rendering its trees back to a compact text in which grouping and statement
 * kind are explicit. The Render functions and List walk the tree recursively, and the table in
 * StatementForms compares their text with what is expected. The other tests read the parsed
 * structures directly, for line numbers, procedures and the flag for scripts that create objects,
 * or check the line and wording of syntax errors. Parse yields the statements alone, ParseProgram
 * the procedures as well.
 */
#include "korvex/script/parser.h"

#include <gtest/gtest.h>

namespace korvex::cli::script {
namespace {

// The enum's value is the index, so the names must stand in the order in which Operator declares
// its values.
const char* OperatorName(Operator op) {
  static const char* const kNames[] = {"neg", "not", "^", "*", "/", "\\", "mod", "+", "-", "=", "<>",
                                       "<",   ">",   "<=", ">=", "is", "and", "or", "xor", "eqv", "imp"};
  return kNames[static_cast<int>(op)];
}

// Declared ahead because List and this function call each other.
std::string Render(const Expression& expression);

std::string List(const std::vector<Expression>& expressions) {
  std::string list;
  for (const Expression& operand : expressions) list += (list.empty() ? "" : ", ") + Render(operand);
  return list;
}

// Each binary operation gets its own parentheses, which makes precedence visible: 1 + 2 * 3 - 4 /
// 2 becomes ((1 + (2 * 3)) - (4 / 2)). A plain name shows as a member without arguments, so a
// becomes a().
std::string Render(const Expression& expression) {
  switch (expression.kind) {
    case Expression::Kind::kLiteral: return expression.literal.ToJson();
    case Expression::Kind::kMember: return expression.name + "(" + List(expression.operands) + ")";
    case Expression::Kind::kBuiltin: return expression.name + "(" + List(expression.operands) + ")";
    // One node holds a whole chain of & operators: three of them in a row give a single Join with
    // four operands.
    case Expression::Kind::kConcatenate: return "Join(" + List(expression.operands) + ")";
    // Here operands[0] is the object and the arguments have a list of their own, whereas a member
    // or builtin keeps its arguments in operands.
    case Expression::Kind::kDot:
      return Render(expression.operands[0]) + "." + expression.name + "(" + List(expression.arguments) + ")";
    case Expression::Kind::kWithMember: return "." + expression.name + "(" + List(expression.arguments) + ")";
    case Expression::Kind::kIndex: return Render(expression.operands[0]) + "[" + List(expression.arguments) + "]";
    case Expression::Kind::kUnary: return std::string("(") + OperatorName(expression.op) + " " + Render(expression.operands[0]) + ")";
    case Expression::Kind::kBinary:
      return "(" + Render(expression.operands[0]) + " " + OperatorName(expression.op) + " " +
             Render(expression.operands[1]) + ")";
  }
  return {};
}

std::string Render(const Statement& statement) {
  const std::string arguments = List(statement.arguments);
  // A target expression is present when the statement goes through an object or a second index;
  // otherwise the name and arguments describe it. Square brackets mark the plain form: Subject =
  // "x" gives Subject[], while m.Subject = "x" gives m().Subject().
  const std::string target = statement.target ? Render(*statement.target) : statement.name + "[" + arguments + "]";
  switch (statement.kind) {
    case Statement::Kind::kPut: return "put " + target + " = " + Render(*statement.value);
    case Statement::Kind::kSet: return "set " + target + " = " + Render(*statement.value);
    case Statement::Kind::kCall:
      return statement.target ? "call " + Render(*statement.target) : "call " + statement.name + "(" + arguments + ")";
    case Statement::Kind::kPrint: return "print " + Render(*statement.value);
    case Statement::Kind::kOnErrorResumeNext: return "on error resume next";
    case Statement::Kind::kOnErrorGoToZero: return "on error goto 0";
    // Blocks show counts, not contents. An If with one ElseIf and an Else has three branches and
    // gives "if/3".
    case Statement::Kind::kIf: return "if/" + std::to_string(statement.branches.size());
    case Statement::Kind::kFor: return "for " + statement.name + "/" + std::to_string(statement.extra.size());
    // While and Wend come out as a Do with its test in front. "after" means that the condition
    // stands at the Loop, and a Do without a condition shows neither word.
    case Statement::Kind::kDo:
      return std::string("do") + (statement.value ? (statement.until ? " until" : " while") : "") +
             (statement.test_after ? " after" : "") + "/" + std::to_string(statement.body.size());
    default: return "other";
  }
}

// Where the statement forms of the language look alike, the parser must
// still tell a put from a call and a call's first argument from its list.
TEST(ScriptParserTest, StatementForms) {
  // Parentheses after a called name are the delicate part. RemoveHeaderData(0) has an argument
  // list, but in RemoveHeaderData (0) & "" the parentheses belong to the one argument. A name
  // alone in parentheses, as in Print (ACount), is kept as a unary + node. -32768 is folded into a
  // literal, while -2 ^ 2 negates the power, and &H8000 reads as -32768.
  const struct {
    const char* source;
    const char* parsed;
  } cases[] = {
      {"Subject = \"x\"", "put Subject[] = \"x\""},
      {"HeaderData(2) = \"X: 1\" & vbCrLf", "put HeaderData[2] = Join(\"X: 1\", \"\\r\\n\")"},
      {"SendMail", "call SendMail()"},
      {"AddAttachment \"a.txt\", -1", "call AddAttachment(\"a.txt\", -1)"},
      {"RemoveHeaderData(0)", "call RemoveHeaderData(0)"},
      {"RemoveHeaderData (0) & \"\"", "call RemoveHeaderData(Join(0, \"\"))"},
      {"Call AddAttachment(\"a\", 2)", "call AddAttachment(\"a\", 2)"},
      {"call AboutBox", "call AboutBox()"},
      {"? HeaderData(HCount)", "print HeaderData(HCount())"},
      {"PRINT Chr(65) & String(2, \"x\") & True & false", "print Join(Chr(65), String(2, \"x\"), true, false)"},
      {"Print (ACount)", "print (+ ACount())"},
      {"Print AboutBox()", "print AboutBox()"},
      {"on error resume next", "on error resume next"},
      {"On Error GoTo 0", "on error goto 0"},
      {"Print vbTab & VBCR & vblf", "print Join(\"\\t\", \"\\r\", \"\\n\")"},
      // Members of objects, with and without parentheses.
      {"m.Subject = \"x\"", "put m().Subject() = \"x\""},
      {"Set m = CreateObject(\"KORVEX.KorvexCtrl.1\")", "set m[] = CreateObject(\"KORVEX.KorvexCtrl.1\")"},
      {"WScript.Echo \"a\", 1", "call WScript().Echo(\"a\", 1)"},
      {"WScript.Echo (1) + 2", "call WScript().Echo((1 + 2))"},
      {"m.AddAttachment f.Path, 0", "call m().AddAttachment(f().Path(), 0)"},
      {"WScript.Arguments(0)", "call WScript().Arguments(0)"},
      {"x = WScript.Arguments.Named(\"to\")", "put x[] = WScript().Arguments().Named(\"to\")"},
      {"a(1)(2) = 3", "put a(1)[2] = 3"},
      // Precedence: ^ over negation over * / over \ over Mod over + - over
      // & over comparisons over Not over And over Or.
      {"x = -2 ^ 2", "put x[] = (neg (2 ^ 2))"},
      {"x = 1 + 2 * 3 - 4 / 2", "put x[] = ((1 + (2 * 3)) - (4 / 2))"},
      {"x = 7 \\ 2 Mod 3", "put x[] = ((7 \\ 2) mod 3)"},
      {"x = 1 + 2 & 3 = 33", "put x[] = (Join((1 + 2), 3) = 33)"},
      {"x = Not a = b And c Or d", "put x[] = (((not (a() = b())) and c()) or d())"},
      {"x = a Is Nothing", "put x[] = (a() is \"Nothing\")"},
      {"x = -32768", "put x[] = -32768"},
      {"x = &HFF + &H8000 + 1.5E3", "put x[] = ((255 + -32768) + 1500)"},
      {"x = a <> b Xor c >= d Eqv e <= f Imp g < h", "put x[] = ((((a() <> b()) xor (c() >= d())) eqv (e() <= f())) imp (g() < h()))"},
      // Blocks.
      {"If a Then b = 1 Else b = 2", "if/2"},
      {"If a Then\n b\nElseIf c Then\n d\nElse\n e\nEnd If", "if/3"},
      {"For i = 1 To 10 Step 2\nNext", "for i/2"},
      {"Do While x < 3\n x = x + 1\nLoop", "do while/1"},
      {"Do\nLoop Until x", "do until after/0"},
      {"While x\nWend", "do while/0"},
  };
  for (const auto& c : cases) {
    const std::vector<Statement> statements = Parse(c.source);
    // Must hold before statements[0] is read. A block counts as one statement, with its body
    // inside it.
    ASSERT_EQ(statements.size(), 1u) << c.source;
    EXPECT_EQ(Render(statements[0]), c.parsed) << c.source;
  }
}

TEST(ScriptParserTest, StatementsKeepTheirLines) {
  const std::vector<Statement> statements = Parse("' header\nA = 1\n\nB _\n  2\nC : D\n");
  ASSERT_EQ(statements.size(), 4u);
  EXPECT_EQ(statements[0].line, 2);
  EXPECT_EQ(statements[1].line, 4);
  EXPECT_EQ(statements[2].line, 6);
  EXPECT_EQ(statements[3].line, 6);
}

// Procedures are kept apart from the statements, so Option Explicit and the Set are the two that
// remain. A parameter without a keyword is passed by reference, which is why only mtype is by
// value.
TEST(ScriptParserTest, ProceduresAndTheFormOfTheScript) {
  const Program program = ParseProgram(
      "Option Explicit\n"
      "Sub Mail_Status(ByVal mtype, progress)\n  Exit Sub\nEnd Sub\n"
      "Function Twice(x) : Twice = x * 2 : End Function\n"
      "Set m = WScript.CreateObject(\"KORVEX.KorvexCtrl.1\", \"Mail_\")\n");
  ASSERT_EQ(program.procedures.size(), 2u);
  EXPECT_EQ(program.procedures[0].name, "Mail_Status");
  EXPECT_FALSE(program.procedures[0].is_function);
  ASSERT_EQ(program.procedures[0].parameters.size(), 2u);
  EXPECT_TRUE(program.procedures[0].parameters[0].by_value);
  EXPECT_FALSE(program.procedures[0].parameters[1].by_value);
  EXPECT_TRUE(program.procedures[1].is_function);
  EXPECT_EQ(program.procedures[1].body.size(), 1u);
  EXPECT_EQ(program.statements.size(), 2u);
  EXPECT_TRUE(program.creates_objects);
  EXPECT_FALSE(ParseProgram("Subject = \"x\"\nPrint SendMail\n").creates_objects);
}

// A block that is never closed is reported at the line that opened it, while a wrong closing word
// is reported at its own line. Procedure names are compared without regard to case, so Sub a
// repeats Sub A. The argument count of a builtin such as Mid is already checked while parsing.
TEST(ScriptParserTest, ErrorsNameTheirLine) {
  const struct {
    const char* source;
    int line;
    const char* fragment;
  } cases[] = {
      {"If a Then\n b\n", 1, "If has no End If"},
      {"For i = 1 To 2\n", 1, "For has no Next"},
      {"x = 1\nNext\n", 2, "without the statement that opens its block"},
      {"Sub A\nEnd Function\n", 2, "expected the end of the block, found \"End\""},
      {"Sub A\n", 1, "Sub A has no End Sub"},
      {"Exit For\n", 1, "Exit For outside a For loop"},
      {"Sub A\nExit Function\nEnd Sub\n", 2, "Exit Function outside a Function"},
      {"Sub A\nEnd Sub\nSub a\nEnd Sub\n", 3, "defined twice"},
      {"x = 1 +\n", 1, "expected a value, found the end of the line"},
      {"For i = 1 To 2\nNext j\n", 2, "Next j closes the For of i"},
      {"Select Case x\n y = 1\nEnd Select\n", 2, "expected Case or End Select"},
      {"Print Mid(\"a\")\n", 1, "Mid takes 2 to 3 arguments, not 1"},
  };
  for (const auto& c : cases) {
    try {
      ParseProgram(c.source);
      ADD_FAILURE() << "no error for " << c.source;
    } catch (const SyntaxError& error) {
      EXPECT_EQ(error.line(), c.line) << c.source << ": " << error.message();
      // Only a fragment is compared, so the wording around it can change without touching the
      // table.
      EXPECT_NE(error.message().find(c.fragment), std::string::npos) << c.source << ": " << error.message();
    }
  }
}

}  // namespace
}  // namespace korvex::cli::script
