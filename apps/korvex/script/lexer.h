#pragma once
// The tokens of a host script: the line-oriented subset of the script
// language that this control's hosts are written in. A line ends a
// statement; a "_" at the end of a line continues it on the next; "'" starts
// a comment that runs to the end of the line.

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
  kName,     // a member, a keyword or a built-in name
  kString,   // "..." with "" for a quote; `text` holds the value
  kInteger,  // decimal digits; `integer` holds the value
  kLeftParen,
  kRightParen,
  kComma,
  kAmpersand,
  kEquals,
  kMinus,
  kQuestion,
  kEndOfLine,  // the end of a statement (the last one ends the script)
};

struct Token {
  TokenKind kind;
  int line = 0;      // 1-based
  std::string text;  // the name as written, or the string's value
  std::int64_t integer = 0;
};

// Raises SyntaxError. The tokens of every statement end with kEndOfLine;
// empty lines and comment lines give no tokens at all.
std::vector<Token> Tokenize(std::string_view source);

// For messages: a token as the script shows it.
std::string Describe(const Token& token);

}  // namespace korvex::cli::script
