#include "korvex/script/parser.h"

#include <korvex/platform/ascii.h>

namespace korvex::cli::script {
namespace {

bool Is(const Token& token, std::string_view word) {
  return token.kind == TokenKind::kName && platform::EqualsIgnoringAsciiCase(token.text, word);
}

Expression Literal(Value value) {
  Expression expression;
  expression.kind = Expression::Kind::kLiteral;
  expression.literal = std::move(value);
  return expression;
}

class Parser {
 public:
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {}

  std::vector<Statement> Run() {
    std::vector<Statement> statements;
    while (position_ < tokens_.size()) {
      statements.push_back(ParseStatement());
      Expect(TokenKind::kEndOfLine, "after the statement");
    }
    return statements;
  }

 private:
  const Token& Peek() const { return tokens_[position_]; }
  const Token& Next() { return tokens_[position_++]; }
  bool At(TokenKind kind) const { return Peek().kind == kind; }

  [[noreturn]] void Fail(const std::string& message) const { throw SyntaxError(Peek().line, message); }

  const Token& Expect(TokenKind kind, const std::string& where) {
    if (!At(kind)) {
      static const char* const kNames[] = {
          "a name", "a string", "a number",           "\"(\"", "\")\"", "\",\"", "\"&\"", "\"=\"",
          "\"-\"",  "\"?\"",    "the end of the line"};
      Fail(std::string("expected ") + kNames[static_cast<int>(kind)] + (where.empty() ? "" : " " + where) + ", found " +
           Describe(Peek()));
    }
    return Next();
  }

  Statement ParseStatement() {
    Statement statement;
    statement.line = Peek().line;
    if (At(TokenKind::kQuestion) || Is(Peek(), "Print")) {
      Next();
      statement.kind = Statement::Kind::kPrint;
      statement.value = ParseExpression();
      return statement;
    }
    if (Is(Peek(), "On")) {
      Next();
      for (const char* word : {"Error", "Resume", "Next"}) {
        if (!Is(Peek(), word)) Fail("only \"On Error Resume Next\" is known, found " + Describe(Peek()));
        Next();
      }
      return statement;
    }
    if (Is(Peek(), "Call")) {
      Next();
      statement.kind = Statement::Kind::kCall;
      statement.name = Expect(TokenKind::kName, "after Call").text;
      if (At(TokenKind::kLeftParen)) statement.arguments = ParseArgumentList();
      return statement;
    }

    statement.name = Expect(TokenKind::kName, "at the start of a statement").text;
    if (At(TokenKind::kEquals)) {
      Next();
      statement.kind = Statement::Kind::kPut;
      statement.value = ParseExpression();
      return statement;
    }
    statement.kind = Statement::Kind::kCall;
    if (At(TokenKind::kEndOfLine)) return statement;
    if (At(TokenKind::kLeftParen)) {
      // Name(a) = x is an indexed put, Name(a) alone a call; anything else
      // after the ")" makes "(a)" the start of the first argument.
      const std::size_t open = position_;
      std::vector<Expression> inside = ParseArgumentList();
      if (At(TokenKind::kEquals)) {
        Next();
        statement.kind = Statement::Kind::kPut;
        statement.arguments = std::move(inside);
        statement.value = ParseExpression();
        return statement;
      }
      if (At(TokenKind::kEndOfLine)) {
        statement.arguments = std::move(inside);
        return statement;
      }
      position_ = open;
    }
    statement.arguments.push_back(ParseExpression());
    while (At(TokenKind::kComma)) {
      Next();
      statement.arguments.push_back(ParseExpression());
    }
    return statement;
  }

  // "(" [expr {"," expr}] ")"
  std::vector<Expression> ParseArgumentList() {
    Expect(TokenKind::kLeftParen, "");
    std::vector<Expression> arguments;
    if (At(TokenKind::kRightParen)) {
      Next();
      return arguments;
    }
    arguments.push_back(ParseExpression());
    while (At(TokenKind::kComma)) {
      Next();
      arguments.push_back(ParseExpression());
    }
    Expect(TokenKind::kRightParen, "to close the arguments");
    return arguments;
  }

  // Every level of nesting passes through here once.
  class NestingLevel {
   public:
    explicit NestingLevel(Parser& parser) : parser_(parser) {
      if (++parser_.depth_ > kDeepestNesting) {
        parser_.Fail("expressions nested more than " + std::to_string(kDeepestNesting) + " deep");
      }
    }
    ~NestingLevel() { --parser_.depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

   private:
    Parser& parser_;
  };

  Expression ParseExpression() {
    const NestingLevel level(*this);
    Expression first = ParseTerm();
    if (!At(TokenKind::kAmpersand)) return first;
    Expression joined;
    joined.kind = Expression::Kind::kConcatenate;
    joined.operands.push_back(std::move(first));
    while (At(TokenKind::kAmpersand)) {
      Next();
      joined.operands.push_back(ParseTerm());
    }
    return joined;
  }

  Expression ParseTerm() {
    const Token& token = Peek();
    switch (token.kind) {
      case TokenKind::kString: Next(); return Literal(Value::String(token.text));
      case TokenKind::kInteger: Next(); return Literal(Value::Integer(token.integer));
      case TokenKind::kMinus: {
        Next();
        const Token& number = Expect(TokenKind::kInteger, "after \"-\" (only numbers can be negative)");
        return Literal(Value::Integer(-number.integer));
      }
      case TokenKind::kLeftParen: {
        Next();
        Expression inner = ParseExpression();
        Expect(TokenKind::kRightParen, "to close \"(\"");
        return inner;
      }
      case TokenKind::kName: return ParseNameTerm();
      default: Fail("expected a value, found " + Describe(token));
    }
  }

  Expression ParseNameTerm() {
    const Token& token = Next();
    if (Is(token, "True")) return Literal(Value::Bool(true));
    if (Is(token, "False")) return Literal(Value::Bool(false));
    if (Is(token, "vbCr")) return Literal(Value::String("\r"));
    if (Is(token, "vbLf")) return Literal(Value::String("\n"));
    if (Is(token, "vbCrLf")) return Literal(Value::String("\r\n"));
    if (Is(token, "vbTab")) return Literal(Value::String("\t"));

    Expression expression;
    if (Is(token, "Chr") || Is(token, "String")) {
      const bool chr = Is(token, "Chr");
      const std::size_t wanted = chr ? 1 : 2;
      if (!At(TokenKind::kLeftParen)) Fail(token.text + " needs its arguments in parentheses");
      expression.kind = chr ? Expression::Kind::kChr : Expression::Kind::kString;
      expression.operands = ParseArgumentList();
      if (expression.operands.size() != wanted) {
        throw SyntaxError(token.line, token.text + " takes " + (chr ? "one argument" : "two arguments") + ", not " +
                                          std::to_string(expression.operands.size()));
      }
      return expression;
    }
    expression.kind = Expression::Kind::kMember;
    expression.name = token.text;
    if (At(TokenKind::kLeftParen)) expression.operands = ParseArgumentList();
    return expression;
  }

  std::vector<Token> tokens_;
  std::size_t position_ = 0;
  int depth_ = 0;
};

}  // namespace

std::vector<Statement> Parse(std::string_view source) { return Parser(Tokenize(source)).Run(); }

}  // namespace korvex::cli::script
