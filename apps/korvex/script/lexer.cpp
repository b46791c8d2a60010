/*
 * Turns script source into a flat list of tokens in one pass from left to right. Run picks a
 * reader by the character at position_; the reader moves position_ past what it took and appends
 * at most one token, stamped with line_. Some choices look back at the last token, such as whether
 * a statement starts here or a "." reaches into a value, so tokens must be appended in source
 * order. Line ends and colons are tidied on the way, so empty statements leave no trace. The first
 * malformed token throws SyntaxError and the list so far is dropped.
 */
#include "korvex/script/lexer.h"

#include <charconv>
#include <limits>

#include <korvex/platform/ascii.h>

namespace korvex::cli::script {
namespace {

// Plain range tests instead of the <cctype> functions, which depend on the locale and are
// undefined for the negative values that bytes above 0x7F have where char is signed.
bool IsLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHexDigit(char c) { return IsDigit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

class Lexer {
 public:
  // Keeps only a view, so the source must outlive the Lexer; the tokens own copies of their text.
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
      } else if (IsDigit(c) || (c == '.' && position_ + 1 < source_.size() && IsDigit(source_[position_ + 1]) &&
                                !FollowsValue())) {
        // ".5" after a blank or an operator is a number, but in "a.5" the dot is attached to the
        // name and goes to ReadPunctuation.
        ReadNumber();
      } else if (c == '&' && position_ + 2 < source_.size() &&
                 ((AsciiUpper(source_[position_ + 1]) == 'H' && IsHexDigit(source_[position_ + 2])) ||
                  (AsciiUpper(source_[position_ + 1]) == 'O' && IsDigit(source_[position_ + 2])))) {
        // Looking two characters ahead keeps "a &Hold" a concatenation with the name Hold, since
        // "o" is no hex digit.
        ReadRadixNumber();
      } else if (c == '#') {
        ReadDate();
      } else if (IsLetter(c)) {
        ReadName();
      } else if (c == '[') {
        ReadBracketName();
      } else if (c == '_' && ContinuesLine()) {
        // ContinuesLine has already moved position_ and line_ to the next line. A "_" elsewhere
        // falls through to ReadPunctuation and is refused, and one attached to a name is part of
        // that name, so a continuation after a name needs a blank before it.
        continue;
      } else {
        ReadPunctuation(c);
      }
    }
    // Closes a last line that has no line end, so a list that is not empty ends with kEndOfLine.
    EndStatement();
    return std::move(tokens_);
  }

 private:
  static char AsciiUpper(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

  void Add(TokenKind kind, std::string text = {}, std::int64_t integer = 0, double number = 0) {
    tokens_.push_back(Token{kind, line_, std::move(text), integer, number});
  }

  bool AtStatementStart() const {
    return tokens_.empty() || tokens_.back().kind == TokenKind::kEndOfLine || tokens_.back().kind == TokenKind::kColon;
  }

  // A "." right after a name, a ")" or a "]" reaches into what stands before it.
  bool FollowsValue() const {
    if (tokens_.empty() || position_ == 0) return false;
    const char before = source_[position_ - 1];
    // The blank tells "obj.Name" from "Print .Name", where the member belongs to the enclosing
    // With.
    if (IsBlank(before)) return false;
    const TokenKind last = tokens_.back().kind;
    return last == TokenKind::kName || last == TokenKind::kRightParen;
  }

  void EndStatement() {
    if (tokens_.empty()) return;
    // A colon with nothing after it separates nothing: "x = 1 :" gives the same tokens as "x = 1".
    if (tokens_.back().kind == TokenKind::kColon) tokens_.pop_back();
    if (!tokens_.empty() && tokens_.back().kind != TokenKind::kEndOfLine) Add(TokenKind::kEndOfLine);
  }

  void EndLine() {
    // Runs before line_ advances, so the kEndOfLine token carries the number of the line it ends.
    EndStatement();
    SkipLineEnd();
  }

  void SkipLineEnd() {
    // "\r\n" counts as one line end, as does a "\r" or "\n" alone. position_ must be on one of the
    // two when this is called.
    if (source_[position_] == '\r' && position_ + 1 < source_.size() && source_[position_ + 1] == '\n') ++position_;
    ++position_;
    ++line_;
  }

  void SkipComment() {
    while (position_ < source_.size() && source_[position_] != '\r' && source_[position_] != '\n') ++position_;
  }

  // "_" as the last thing on a line joins the next line to this statement.
  bool ContinuesLine() {
    // Looks ahead without moving position_, so that returning false leaves the "_" for the caller.
    std::size_t after = position_ + 1;
    while (after < source_.size() && IsBlank(source_[after])) ++after;
    if (after < source_.size() && source_[after] != '\r' && source_[after] != '\n') return false;
    // Saved because SkipLineEnd advances line_, while the error must name the line that holds the
    // "_".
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
      // Checked before each character, so a string cannot run over a line end and line_ stays
      // right for the token.
      if (position_ >= source_.size() || source_[position_] == '\r' || source_[position_] == '\n') {
        throw SyntaxError(line_, "a string is not closed with \" before the end of the line");
      }
      const char c = source_[position_++];
      if (c == '"') {
        // A doubled quote is content: in """" the first quote opens, the middle two give one quote
        // and the last closes.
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

  // Reads no sign: "-5" is a kMinus followed by the integer 5.
  void ReadNumber() {
    const std::size_t start = position_;
    bool whole = true;
    while (position_ < source_.size() && IsDigit(source_[position_])) ++position_;
    if (position_ < source_.size() && source_[position_] == '.') {
      whole = false;
      ++position_;
      while (position_ < source_.size() && IsDigit(source_[position_])) ++position_;
    }
    if (position_ < source_.size() && (source_[position_] == 'E' || source_[position_] == 'e')) {
      std::size_t exponent = position_ + 1;
      if (exponent < source_.size() && (source_[exponent] == '+' || source_[exponent] == '-')) ++exponent;
      // The exponent is taken only if a digit follows. "2e+3" is one number; in "2e+" position_
      // stays on the "e" and the letter test below raises the error.
      if (exponent < source_.size() && IsDigit(source_[exponent])) {
        whole = false;
        position_ = exponent;
        while (position_ < source_.size() && IsDigit(source_[position_])) ++position_;
      }
    }
    const std::string_view text = source_.substr(start, position_ - start);
    if (position_ < source_.size() && (IsLetter(source_[position_]) || source_[position_] == '_' ||
                                       (whole && source_[position_] == '.' && false))) {
      // Without this error "12abc" would come out as a number followed by a name.
      throw SyntaxError(line_, "a number must be decimal digits only: " +
                                   std::string(source_.substr(start, position_ + 1 - start)) + "...");
    }
    if (whole) {
      std::int64_t value = 0;
      const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
      // 9223372036854775807 still fits; one more fails here and is read again below as a double.
      if (error == std::errc() && end == text.data() + text.size()) {
        Add(TokenKind::kInteger, std::string(text), value);
        return;
      }
    }
    double value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // A value beyond the range of a double, such as 1E400, ends here.
    if (error != std::errc() || end != text.data() + text.size()) {
      throw SyntaxError(line_, "the number " + std::string(text) + " is out of range");
    }
    Add(TokenKind::kNumber, std::string(text), 0, value);
  }

  // &H1F, &O17: Integers up to &HFFFF (&H8000 and above negative), Longs
  // above it.
  void ReadRadixNumber() {
    const std::size_t start = position_;
    const int base = AsciiUpper(source_[position_ + 1]) == 'H' ? 16 : 8;
    position_ += 2;
    const std::size_t digits = position_;
    while (position_ < source_.size() && (base == 16 ? IsHexDigit(source_[position_]) : IsDigit(source_[position_]))) {
      ++position_;
    }
    std::uint64_t value = 0;
    const auto [end, error] = std::from_chars(source_.data() + digits, source_.data() + position_, value, base);
    // from_chars reports what 64 bits cannot hold; the second test narrows that to 32 bits.
    if (error != std::errc() || value > 0xFFFFFFFFull) {
      throw SyntaxError(line_, "the number " + std::string(source_.substr(start, position_ - start)) +
                                   " is out of range");
    }
    // &H8000& marks a Long: no Integer's sign.
    const bool long_mark = position_ < source_.size() && source_[position_] == '&';
    // Taken here so that it is not read as a concatenation; in "&H1F & x" the blank keeps it an
    // operator.
    if (long_mark) ++position_;
    // The casts reinterpret the bits: &HFFFF is -1, &HFFFF& is 65535, &H10000 is 65536 and
    // &HFFFFFFFF is -1 again.
    const std::int64_t signed_value = value <= 0xFFFF && !long_mark
                                          ? static_cast<std::int16_t>(value)
                                          : static_cast<std::int32_t>(static_cast<std::uint32_t>(value));
    Add(TokenKind::kInteger, std::string(source_.substr(start, position_ - start)), signed_value);
  }

  void ReadDate() {
    const std::size_t start = ++position_;
    while (position_ < source_.size() && source_[position_] != '#' && source_[position_] != '\n' &&
           source_[position_] != '\r') {
      ++position_;
    }
    if (position_ >= source_.size() || source_[position_] != '#') {
      throw SyntaxError(line_, "a date literal is not closed with # before the end of the line");
    }
    // The text is stored unparsed; whether it names a real date is not checked here.
    Add(TokenKind::kDate, std::string(source_.substr(start, position_ - start)));
    ++position_;
  }

  void ReadName() {
    const std::size_t start = position_;
    while (position_ < source_.size() &&
           (IsLetter(source_[position_]) || IsDigit(source_[position_]) || source_[position_] == '_')) {
      ++position_;
    }
    // The whole name is compared with "Rem" below, so "Remark = 1" stays an assignment.
    const std::string_view name = source_.substr(start, position_ - start);
    // "Rem" where a statement starts comments out the rest of the line.
    if (AtStatementStart() && platform::EqualsIgnoringAsciiCase(name, "Rem")) {
      SkipComment();
      return;
    }
    Add(TokenKind::kName, std::string(name));
  }

  // [any name]: a name that may be a keyword or hold spaces.
  void ReadBracketName() {
    const std::size_t start = ++position_;
    while (position_ < source_.size() && source_[position_] != ']' && source_[position_] != '\n') ++position_;
    if (position_ >= source_.size() || source_[position_] != ']') {
      throw SyntaxError(line_, "a [name] is not closed with ]");
    }
    // The brackets are dropped, and because the token is a kName, a "." right after the "]" still
    // reaches into it.
    Add(TokenKind::kName, std::string(source_.substr(start, position_ - start)));
    ++position_;
  }

  void ReadPunctuation(char c) {
    // At the end of the source '\0' stands in, which matches no second character of an operator.
    const char next = position_ + 1 < source_.size() ? source_[position_ + 1] : '\0';
    TokenKind kind;
    std::size_t length = 1;
    switch (c) {
      case '(': kind = TokenKind::kLeftParen; break;
      case ')': kind = TokenKind::kRightParen; break;
      case ',': kind = TokenKind::kComma; break;
      case '&': kind = TokenKind::kAmpersand; break;
      case '=': kind = TokenKind::kEquals; break;
      case '-': kind = TokenKind::kMinus; break;
      case '?': kind = TokenKind::kQuestion; break;
      case '+': kind = TokenKind::kPlus; break;
      case '*': kind = TokenKind::kStar; break;
      case '/': kind = TokenKind::kSlash; break;
      case '\\': kind = TokenKind::kBackslash; break;
      case '^': kind = TokenKind::kCaret; break;
      case ':':
        // Statements joined on one line: an empty one adds nothing.
        ++position_;
        // A leading or repeated colon is dropped, so "a::b" has one kColon. This case returns
        // early because position_ is already past the colon.
        if (!AtStatementStart()) Add(TokenKind::kColon, ":");
        return;
      case '.': kind = FollowsValue() ? TokenKind::kDot : TokenKind::kWithDot; break;
      // The two characters must touch: "< =" gives two tokens.
      case '<':
        if (next == '=') {
          kind = TokenKind::kLessEqual, length = 2;
        } else if (next == '>') {
          kind = TokenKind::kNotEqual, length = 2;
        } else {
          kind = TokenKind::kLess;
        }
        break;
      case '>':
        if (next == '=') {
          kind = TokenKind::kGreaterEqual, length = 2;
        } else {
          kind = TokenKind::kGreater;
        }
        break;
      default: {
        // Without the conversion, a signed char would show the byte 0xE9 as -23 instead of 233.
        const auto byte = static_cast<unsigned char>(c);
        std::string shown =
            (byte >= 0x20 && byte < 0x7F) ? std::string("\"") + c + "\"" : "byte " + std::to_string(byte);
        throw SyntaxError(line_, "unexpected character " + shown);
      }
    }
    Add(kind, std::string(source_.substr(position_, length)));
    position_ += length;
  }

  std::string_view source_;
  std::size_t position_ = 0;
  // Changes only in SkipLineEnd, so a reader that crosses a line end must go through it.
  int line_ = 1;
  std::vector<Token> tokens_;
};

}  // namespace

// Each call needs its own Lexer, because Run moves the token list out.
std::vector<Token> Tokenize(std::string_view source) { return Lexer(source).Run(); }

// Numbers appear as written, so &HFF is not shown as 255. kEndOfLine needs its own case because
// its text is empty.
std::string Describe(const Token& token) {
  switch (token.kind) {
    case TokenKind::kName: return "\"" + token.text + "\"";
    case TokenKind::kString: return "a string";
    case TokenKind::kInteger:
    case TokenKind::kNumber: return "the number " + token.text;
    case TokenKind::kDate: return "the date #" + token.text + "#";
    case TokenKind::kEndOfLine: return "the end of the line";
    default: return "\"" + token.text + "\"";
  }
}

}  // namespace korvex::cli::script
