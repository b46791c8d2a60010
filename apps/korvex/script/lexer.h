#pragma once
// The tokens of a host script, in the script language of the Windows script
// host. A line ends a statement, and so does ":"; a "_" at the end of a line
// continues it on the next; "'" and "Rem" start a comment that runs to the
// end of the line.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::cli::script {

// A script that does not parse; nothing of it runs.
class SyntaxError : public std::runtime_error {
 public:
  SyntaxError(int line, std::string message) : std::runtime_error(message), line_(line), message_(std::move(message)) {}
  int line() const { return line_; }
  const std::string& message() const { return message_; }

 private:
  int line_;
  std::string message_;
};

enum class TokenKind {
  kName,     // a variable, a member, a keyword or a built-in name
  kString,   // "..." with "" for a quote; `text` holds the value
  kInteger,  // decimal digits, &H and &O numbers; `integer` holds the value
  kLeftParen,
  kRightParen,
  kComma,
  kAmpersand,
  kEquals,
  kMinus,
  kQuestion,
  kEndOfLine,  // the end of a line (the last one ends the script)
  kNumber,     // a number with a fraction or an exponent, or too large for 64 bits; `number` holds it
  kDate,       // #...#; `text` holds what stands between the marks
  kPlus,
  kStar,
  kSlash,
  kBackslash,
  kCaret,
  kLess,
  kGreater,
  kLessEqual,
  kGreaterEqual,
  kNotEqual,
  kDot,    // "." that follows a name or ")" directly: a member of what stands before it
  kWithDot,  // "." anywhere else: a member of the object of the enclosing With
  kColon,  // ":" between two statements on one line
};

struct Token {
  TokenKind kind;
  int line = 0;      // 1-based
  std::string text;  // the name as written, or the string's value
  std::int64_t integer = 0;
  double number = 0;
};

// Raises SyntaxError. The tokens of every line that holds a statement end
// with kEndOfLine; empty lines and comment lines give no tokens at all.
std::vector<Token> Tokenize(std::string_view source);

// For messages: a token as the script shows it.
std::string Describe(const Token& token);

}  // namespace korvex::cli::script
