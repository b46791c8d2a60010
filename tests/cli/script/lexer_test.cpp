#include "korvex/script/lexer.h"

#include <gtest/gtest.h>

namespace korvex::cli::script {
namespace {

// Strings show as s[...] and integers with a leading i, so the string "1" and the number 1 cannot
// be confused. Other kinds show their bare text.
std::string Render(const std::vector<Token>& tokens) {
  std::string out;
  for (const Token& token : tokens) {
    if (!out.empty()) out += ' ';
    out += std::to_string(token.line) + ":";
    switch (token.kind) {
      case TokenKind::kString: out += "s[" + token.text + "]"; break;
      case TokenKind::kInteger: out += "i" + std::to_string(token.integer); break;
      case TokenKind::kEndOfLine: out += "EOL"; break;
      default: out += token.text; break;
    }
  }
  return out;
}

TEST(ScriptLexerTest, LinesCommentsContinuationsAndStrings) {
  const struct {
    const char* source;
    const char* tokens;
  } cases[] = {
      {"", ""},
      {"' only a comment\r\n\r\n   \n", ""},
      {"Subject = \"a \"\"b\"\" 'c'\" ' comment", "1:Subject 1:= 1:s[a \"b\" 'c'] 1:EOL"},
      {"Print 1 & _\r\n   2\nPrint 3", "1:Print 1:i1 1:& 2:i2 2:EOL 3:Print 3:i3 3:EOL"},
      {"x(0)=-5,y\rREM skipped\rRemoveAll", "1:x 1:( 1:i0 1:) 1:= 1:- 1:i5 1:, 1:y 1:EOL 3:RemoveAll 3:EOL"},
      {"? \"\"", "1:? 1:s[] 1:EOL"},
      {"Print 9223372036854775807", "1:Print 1:i9223372036854775807 1:EOL"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Render(Tokenize(c.source)), c.tokens) << c.source;
  }
}

TEST(ScriptLexerTest, ErrorsCarryTheirLine) {
  const struct {
    const char* source;
    int line;
  } cases[] = {
      {"Print \"open", 1}, {"\n\nPrint \"a\nb\"", 3},        {"Print 1 $", 1},
      {"Print 1 _ x", 1},  {"Print &H1FFFFFFFF", 1}, {"A = 1 _\n", 1}, {"\nPrint #1/2/2026", 2},
  };
  for (const auto& c : cases) {
    try {
      Tokenize(c.source);
      ADD_FAILURE() << "no error for " << c.source;
    } catch (const SyntaxError& error) {
      EXPECT_EQ(error.line(), c.line) << c.source << ": " << error.message();
    }
  }
}

}  // namespace
}  // namespace korvex::cli::script
