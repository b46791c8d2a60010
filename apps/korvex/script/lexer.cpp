#include "korvex/script/lexer.h"

#include <limits>

#include <korvex/platform/ascii.h>

namespace korvex::cli::script {
namespace {

bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

class Lexer {
 public:
  explicit Lexer(std::string_view source) : source_(source) {}

  std::vector<Token> Run() {
    while (position_ < source_.size()) {
      const char c = source_[position_];
      if (IsBlank(c)) {
        ++position_;
      } else if (c == '\r' || c == '\n') {
        EndLine();
      } else if (c == '\'') {
        SkipComment();
      } else if (c == '"') {
        ReadString();
      } else if (IsDigit(c)) {
        ReadInteger();
      } else if (IsLetter(c)) {
        ReadName();
      } else if (c == '_' && ContinuesLine()) {
        continue;
      } else {
        ReadPunctuation(c);
      }
    }
    EndStatement();
    return std::move(tokens_);
  }

 private:
  void Add(TokenKind kind, std::string text = {}, std::int64_t integer = 0) {
    tokens_.push_back(Token{kind, line_, std::move(text), integer});
  }

  void EndStatement() {
    if (!tokens_.empty() && tokens_.back().kind != TokenKind::kEndOfLine) Add(TokenKind::kEndOfLine);
  }

  void EndLine() {
    EndStatement();
    SkipLineEnd();
  }

  void SkipLineEnd() {
    if (source_[position_] == '\r' && position_ + 1 < source_.size() && source_[position_ + 1] == '\n') ++position_;
    ++position_;
    ++line_;
  }

  void SkipComment() {
    while (position_ < source_.size() && source_[position_] != '\r' && source_[position_] != '\n') ++position_;
  }

  // "_" as the last thing on a line joins the next line to this statement.
  bool ContinuesLine() {
    std::size_t after = position_ + 1;
    while (after < source_.size() && IsBlank(source_[after])) ++after;
    if (after < source_.size() && source_[after] != '\r' && source_[after] != '\n') return false;
    const int line = line_;
    if (after < source_.size()) {
      position_ = after;
      SkipLineEnd();
      while (position_ < source_.size() && IsBlank(source_[position_])) ++position_;
    }
    if (after >= source_.size() || position_ >= source_.size() || source_[position_] == '\r' ||
        source_[position_] == '\n') {
      throw SyntaxError(line, "a line continuation \"_\" is followed by no more of the statement");
    }
    return true;
  }

  void ReadString() {
    std::string value;
    ++position_;
    for (;;) {
      if (position_ >= source_.size() || source_[position_] == '\r' || source_[position_] == '\n') {
        throw SyntaxError(line_, "a string is not closed with \" before the end of the line");
      }
      const char c = source_[position_++];
      if (c == '"') {
        if (position_ < source_.size() && source_[position_] == '"') {
          value.push_back('"');
          ++position_;
          continue;
        }
        break;
      }
      value.push_back(c);
    }
    Add(TokenKind::kString, std::move(value));
  }

  void ReadInteger() {
    const std::size_t start = position_;
    std::int64_t value = 0;
    while (position_ < source_.size() && IsDigit(source_[position_])) {
      const int digit = source_[position_++] - '0';
      if (value > (std::numeric_limits<std::int64_t>::max() - digit) / 10) {
        throw SyntaxError(line_,
                          "the number " + std::string(source_.substr(start, position_ - start)) + "... is too large");
      }
      value = value * 10 + digit;
    }
    if (position_ < source_.size() &&
        (IsLetter(source_[position_]) || source_[position_] == '_' || source_[position_] == '.')) {
      throw SyntaxError(line_, "a number must be decimal digits only: " +
                                   std::string(source_.substr(start, position_ + 1 - start)) + "...");
    }
    Add(TokenKind::kInteger, std::string(source_.substr(start, position_ - start)), value);
  }

  void ReadName() {
    const std::size_t start = position_;
    while (position_ < source_.size() &&
           (IsLetter(source_[position_]) || IsDigit(source_[position_]) || source_[position_] == '_')) {
      ++position_;
    }
    const std::string_view name = source_.substr(start, position_ - start);
    // "Rem" at the start of a statement comments out the rest of the line.
    const bool first = tokens_.empty() || tokens_.back().kind == TokenKind::kEndOfLine;
    if (first && platform::EqualsIgnoringAsciiCase(name, "Rem")) {
      SkipComment();
      return;
    }
    Add(TokenKind::kName, std::string(name));
  }

  void ReadPunctuation(char c) {
    TokenKind kind;
    switch (c) {
      case '(': kind = TokenKind::kLeftParen; break;
      case ')': kind = TokenKind::kRightParen; break;
      case ',': kind = TokenKind::kComma; break;
      case '&': kind = TokenKind::kAmpersand; break;
      case '=': kind = TokenKind::kEquals; break;
      case '-': kind = TokenKind::kMinus; break;
      case '?': kind = TokenKind::kQuestion; break;
      default: {
        const auto byte = static_cast<unsigned char>(c);
        std::string shown =
            (byte >= 0x20 && byte < 0x7F) ? std::string("\"") + c + "\"" : "byte " + std::to_string(byte);
        throw SyntaxError(line_, "unexpected character " + shown);
      }
    }
    ++position_;
    Add(kind, std::string(1, c));
  }

  std::string_view source_;
  std::size_t position_ = 0;
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

std::vector<Token> Tokenize(std::string_view source) { return Lexer(source).Run(); }

std::string Describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::kName: return "\"" + token.text + "\"";
    case TokenKind::kString: return "a string";
    case TokenKind::kInteger: return "the number " + token.text;
    case TokenKind::kEndOfLine: return "the end of the line";
    default: return "\"" + token.text + "\"";
  }
}

}  // namespace korvex::cli::script
