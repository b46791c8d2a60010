#pragma once
// The statements of a host script:
//   Name = expr              puts a property
//   Name(index) = expr       puts an indexed property
//   Name arg, arg            calls a method (no arguments: Name alone)
//   Call Name(arg, arg)      calls a method
//   Print expr, ? expr       prints a value
//   On Error Resume Next     accepted: a failing statement never stops a script
// and their expressions: "strings" ("" for a quote), decimal integers
// (negative too), True, False, vbCr, vbLf, vbCrLf, vbTab, Chr(n),
// String(n, "c"), member gets and method calls with arguments, joined by &.
// Keywords and built-in names are case-insensitive, like member names.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/script/lexer.h"
#include "korvex/script/value.h"

namespace korvex::cli::script {

struct Expression {
  enum class Kind {
    kLiteral,
    kMember,       // a member get or method call: `name` and `operands`, the arguments
    kChr,          // Chr(operands[0])
    kString,       // String(operands[0], operands[1])
    kConcatenate,  // operands joined by &
  };
  Kind kind = Kind::kLiteral;
  Value literal;
  std::string name;
  std::vector<Expression> operands;
};

struct Statement {
  enum class Kind {
    kPut,    // name, arguments (the indexes, maybe none), value
    kCall,   // name, arguments
    kPrint,  // value
    kNone,   // On Error Resume Next
  };
  Kind kind = Kind::kNone;
  int line = 0;
  std::string name;
  std::vector<Expression> arguments;
  std::optional<Expression> value;
};

// How deeply expressions may nest, in parentheses and arguments: deeper
// input is a syntax error, not a parse (and an evaluation) that runs out of
// stack.
inline constexpr int kDeepestNesting = 200;

// The whole script; raises SyntaxError for the first line that does not parse.
std::vector<Statement> Parse(std::string_view source);

}  // namespace korvex::cli::script
