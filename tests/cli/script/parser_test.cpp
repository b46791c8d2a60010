#include "korvex/script/parser.h"

#include <gtest/gtest.h>

namespace korvex::cli::script {
namespace {

std::string Render(const Expression& expression) {
  std::string out;
  const auto operands = [&] {
    std::string list;
    for (const Expression& operand : expression.operands) list += (list.empty() ? "" : ", ") + Render(operand);
    return list;
  };
  switch (expression.kind) {
    case Expression::Kind::kLiteral: return expression.literal.ToJson();
    case Expression::Kind::kMember: return expression.name + "(" + operands() + ")";
    case Expression::Kind::kChr: return "Chr(" + operands() + ")";
    case Expression::Kind::kString: return "String(" + operands() + ")";
    case Expression::Kind::kConcatenate: return "Join(" + operands() + ")";
  }
  return out;
}

std::string Render(const Statement& statement) {
  std::string arguments;
  for (const Expression& argument : statement.arguments)
    arguments += (arguments.empty() ? "" : ", ") + Render(argument);
  switch (statement.kind) {
    case Statement::Kind::kPut: return "put " + statement.name + "[" + arguments + "] = " + Render(*statement.value);
    case Statement::Kind::kCall: return "call " + statement.name + "(" + arguments + ")";
    case Statement::Kind::kPrint: return "print " + Render(*statement.value);
    case Statement::Kind::kNone: return "none";
  }
  return {};
}

// Where the statement forms of the language look alike, the parser must
// still tell a put from a call and a call's first argument from its list.
TEST(ScriptParserTest, StatementForms) {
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
      {"Print (ACount)", "print ACount()"},
      {"Print AboutBox()", "print AboutBox()"},
      {"on error resume next", "none"},
      {"Print vbTab & VBCR & vblf", "print Join(\"\\t\", \"\\r\", \"\\n\")"},
  };
  for (const auto& c : cases) {
    const std::vector<Statement> statements = Parse(c.source);
    ASSERT_EQ(statements.size(), 1u) << c.source;
    EXPECT_EQ(Render(statements[0]), c.parsed) << c.source;
  }
}

TEST(ScriptParserTest, StatementsKeepTheirLines) {
  const std::vector<Statement> statements = Parse("' header\nA = 1\n\nB _\n  2\nC\n");
  ASSERT_EQ(statements.size(), 3u);
  EXPECT_EQ(statements[0].line, 2);
  EXPECT_EQ(statements[1].line, 4);
  EXPECT_EQ(statements[2].line, 6);
}

}  // namespace
}  // namespace korvex::cli::script
