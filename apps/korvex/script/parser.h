#pragma once
// The statements of a host script, in the script language of the Windows
// script host, and the straight-line form that korvex has always read:
//   Name = expr, Set name = expr, Name(index) = expr, obj.Member = expr
//   Name arg, arg   Call Name(arg, arg)   obj.Method arg, arg
//   Print expr, ? expr
//   Dim, ReDim [Preserve], Const, Erase, Option Explicit
//   If ... Then ... ElseIf ... Else ... End If (and the one-line form)
//   Select Case, For ... To ... Step ... Next, For Each ... In ... Next,
//   Do [While|Until] ... Loop [While|Until], While ... Wend, With ... End With
//   Exit For/Do/Sub/Function, Sub and Function with ByVal and ByRef
//   On Error Resume Next, On Error GoTo 0, Randomize
// Keywords, built-in names and member names are case-insensitive.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/script/lexer.h"
#include "korvex/script/value.h"

namespace korvex::cli::script {

enum class Operator {
  kNegate,
  kNot,
  kPower,
  kMultiply,
  kDivide,
  kIntegerDivide,
  kModulo,
  kAdd,
  kSubtract,
  kEqual,
  kNotEqual,
  kLess,
  kGreater,
  kLessEqual,
  kGreaterEqual,
  kIs,
  kAnd,
  kOr,
  kXor,
  kEqv,
  kImp,
};

struct Expression {
  enum class Kind {
    kLiteral,      // `literal`: a literal or a named constant of the language
    kMember,       // a name: `name`, with `operands` as its arguments when `called` (a variable,
                   // an array element, a procedure, or a member of the control of a line script)
    kBuiltin,      // a function of the language: `name`, `operands` its arguments
    kConcatenate,  // operands joined by &
    kDot,          // operands[0].name(arguments): a member of an object
    kWithMember,   // .name(arguments) inside With: a member of the With object
    kIndex,        // operands[0](arguments): the default member or an element of what came before
    kUnary,        // `op` operands[0]
    kBinary,       // operands[0] `op` operands[1]
  };
  Kind kind = Kind::kLiteral;
  Value literal;
  std::string name;
  std::vector<Expression> operands;
  std::vector<Expression> arguments;  // kDot, kWithMember, kIndex
  Operator op = Operator::kAdd;
  bool called = false;  // kMember, kDot, kWithMember: arguments in parentheses were given (maybe none)
  int depth = 1;        // of the tree below and including this node
};

struct Statement;

// A name that Dim, ReDim, Const or Erase declares: `bounds` for an array
// (empty with `array` for a dynamic one), `value` for a constant.
struct Declaration {
  std::string name;
  bool array = false;
  std::vector<Expression> bounds;
  std::optional<Expression> value;
};

// One item of a Case: a value, "Is <op> value" or "low To high".
struct CaseItem {
  std::optional<Operator> comparison;  // set for "Is <op> value"
  Expression low;
  std::optional<Expression> high;  // set for "low To high"
};

struct Branch {
  std::optional<Expression> condition;  // If/ElseIf; none for Else
  std::vector<CaseItem> cases;          // Select: the items; none for Case Else
  bool is_else = false;
  std::vector<Statement> body;
};

struct Statement {
  enum class Kind {
    kPut,     // name (arguments: its indexes) = value, or target = value
    kCall,    // name arguments, or target arguments
    kPrint,   // value
    kSet,     // Set: like kPut, with an object reference
    kDim,     // declarations
    kReDim,   // declarations, preserve
    kConst,   // declarations
    kErase,   // declarations (names only)
    kIf,      // branches
    kSelect,  // value (the subject), branches
    kFor,     // name = value To extra[0] [Step extra[1]]: body
    kForEach, // name In value: body
    kDo,      // value (the condition, if any), until, test_after: body
    kWith,    // value: body
    kExit,    // name: "For", "Do", "Sub" or "Function"
    kOnErrorResumeNext,
    kOnErrorGoToZero,
    kOptionExplicit,
    kRandomize,  // value (the seed, if any)
    kNone,
  };
  Kind kind = Kind::kNone;
  int line = 0;
  std::string name;
  std::vector<Expression> arguments;
  std::optional<Expression> target;  // a member or an index that a put, set or call names
  std::optional<Expression> value;
  std::vector<Expression> extra;
  std::vector<Declaration> declarations;
  std::vector<Branch> branches;
  std::vector<Statement> body;
  bool preserve = false;
  bool until = false;
  bool test_after = false;
};

struct Parameter {
  std::string name;
  bool by_value = false;
  bool array = false;  // "name()"
};

struct Procedure {
  std::string name;
  bool is_function = false;
  int line = 0;
  std::vector<Parameter> parameters;
  std::vector<Statement> body;
};

struct Program {
  std::vector<Statement> statements;
  std::vector<Procedure> procedures;
  // The script creates an object itself (CreateObject, GetObject): it is
  // written for the Windows script host, not in the straight-line form.
  bool creates_objects = false;
};

// How deeply expressions may nest, in parentheses and arguments, and blocks
// in one another: deeper input is a syntax error, not a parse (and an
// evaluation) that runs out of stack.
inline constexpr int kDeepestNesting = 200;
// How deep the tree of one expression may be, operators included.
inline constexpr int kDeepestExpression = 1000;

// The whole script; raises SyntaxError for the first line that does not parse.
Program ParseProgram(std::string_view source);
// Its statements outside procedures.
std::vector<Statement> Parse(std::string_view source);

}  // namespace korvex::cli::script
