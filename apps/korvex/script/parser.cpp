/*
 * Turns the tokens of a script into a Program by recursive descent. Run takes procedures and loose
 * statements in turn; each statement method reads its own words, calls ParseExpression for values
 * and ParseBlock for bodies, and leaves the end of the statement to its caller. Expressions go
 * through one method per level of precedence, the loosest first, down to ParseTerm. The methods
 * share one cursor, position_, which moves forward except where ParseAssignmentOrCall reads a
 * statement a second time. The first mistake throws a SyntaxError with its line, and the Parser is
 * not used after that.
 */
#include "korvex/script/parser.h"

#include <algorithm>

#include "korvex/script/builtins.h"
#include "korvex/script/operators.h"
#include <korvex/platform/ascii.h>

namespace korvex::cli::script {
namespace {

// Only a name token can match, so a string literal with the text End never counts as a keyword.
bool Is(const Token& token, std::string_view word) {
  return token.kind == TokenKind::kName && platform::EqualsIgnoringAsciiCase(token.text, word);
}

// The node does not go through Finish, so its depth stays at the default of Expression.
Expression Literal(Value value) {
  Expression expression;
  expression.kind = Expression::Kind::kLiteral;
  expression.literal = std::move(value);
  return expression;
}

// The named constants of the language.
std::optional<Value> NamedConstant(std::string_view name) {
  // vbEmpty and vbNull are here the plain numbers 0 and 1. The values Empty and Null are separate
  // words, matched further down.
  static const struct {
    const char* name;
    int value;
  } kNumbers[] = {
      {"vbUseDefault", -2},  {"vbTrue", -1},        {"vbFalse", 0},         {"vbBinaryCompare", 0},
      {"vbTextCompare", 1},  {"vbEmpty", 0},        {"vbNull", 1},          {"vbInteger", 2},
      {"vbLong", 3},         {"vbSingle", 4},       {"vbDouble", 5},        {"vbCurrency", 6},
      {"vbDate", 7},         {"vbString", 8},       {"vbObject", 9},        {"vbError", 10},
      {"vbBoolean", 11},     {"vbVariant", 12},     {"vbDataObject", 13},   {"vbDecimal", 14},
      {"vbByte", 17},        {"vbArray", 8192},     {"vbGeneralDate", 0},   {"vbLongDate", 1},
      {"vbShortDate", 2},    {"vbLongTime", 3},     {"vbShortTime", 4},     {"vbOKOnly", 0},
      {"vbOKCancel", 1},     {"vbAbortRetryIgnore", 2}, {"vbYesNoCancel", 3}, {"vbYesNo", 4},
      {"vbRetryCancel", 5},  {"vbCritical", 16},    {"vbQuestion", 32},     {"vbExclamation", 48},
      {"vbInformation", 64}, {"vbOK", 1},           {"vbCancel", 2},        {"vbAbort", 3},
      {"vbRetry", 4},        {"vbIgnore", 5},       {"vbYes", 6},           {"vbNo", 7},
      {"vbSunday", 1},       {"vbMonday", 2},       {"vbTuesday", 3},       {"vbWednesday", 4},
      {"vbThursday", 5},     {"vbFriday", 6},       {"vbSaturday", 7},      {"vbUseSystemDayOfWeek", 0},
      {"vbFirstJan1", 1},    {"vbObjectError", -2147221504},
  };
  // The texts are C strings and so end at their first zero character. That is why vbNullChar is
  // built apart, as a string of length one.
  static const struct {
    const char* name;
    const char* value;
  } kTexts[] = {
      {"vbCr", "\r"},        {"vbLf", "\n"},     {"vbCrLf", "\r\n"},  {"vbNewLine", "\r\n"},
      {"vbTab", "\t"},       {"vbNullString", ""}, {"vbFormFeed", "\f"}, {"vbVerticalTab", "\v"},
      {"vbBack", "\b"},
  };
  if (platform::EqualsIgnoringAsciiCase(name, "True")) return Value::Bool(true);
  if (platform::EqualsIgnoringAsciiCase(name, "False")) return Value::Bool(false);
  if (platform::EqualsIgnoringAsciiCase(name, "Empty")) return Value();
  if (platform::EqualsIgnoringAsciiCase(name, "Null")) return Value::Null();
  if (platform::EqualsIgnoringAsciiCase(name, "Nothing")) return Value::Nothing();
  if (platform::EqualsIgnoringAsciiCase(name, "vbNullChar")) return Value::String(std::string(1, '\0'));
  for (const auto& text : kTexts) {
    if (platform::EqualsIgnoringAsciiCase(name, text.name)) return Value::String(text.value);
  }
  for (const auto& number : kNumbers) {
    if (platform::EqualsIgnoringAsciiCase(name, number.name)) return Value::Integer(number.value);
  }
  // No constant has this name, and ParseNameTerm goes on to try it as a function or a variable.
  return std::nullopt;
}

// Words that end a block, so that a statement never starts with them.
bool EndsBlock(const Token& token) {
  // Run and ParseBlock ask this to report a closing word that does not belong to the block at
  // hand. Without it a stray Next or Wend would be read as the name of a procedure to call.
  for (const char* word : {"End", "Else", "ElseIf", "Next", "Loop", "Wend", "Case"}) {
    if (Is(token, word)) return true;
  }
  return false;
}

class Parser {
 public:
  // Adds one end-of-line token as a sentinel and keeps its index in end_. With 5 tokens from the
  // tokenizer, end_ is 5 and tokens_[5] can still be read, so looking at the end of the script
  // needs no special case. The sentinel takes the line of the last token, or 1 for an empty
  // script, so errors at the end have a line.
  explicit Parser(std::vector<Token> tokens) : tokens_(std::move(tokens)) {
    tokens_.push_back(Token{TokenKind::kEndOfLine, tokens_.empty() ? 1 : tokens_.back().line, "", 0, 0});
    end_ = tokens_.size() - 1;
    // Collects the procedure names before parsing, since a call may stand above the definition.
    // The bound is written i + 1 < end_ so that an empty script, with end_ 0, does not wrap below
    // zero.
    for (std::size_t i = 0; i + 1 < end_; ++i) {
      // The token before must be the start of a statement or Private or Public. This keeps out the
      // Sub of End Sub and Exit Sub, which define nothing.
      if ((Is(tokens_[i], "Sub") || Is(tokens_[i], "Function")) && tokens_[i + 1].kind == TokenKind::kName &&
          (i == 0 || tokens_[i - 1].kind == TokenKind::kEndOfLine || tokens_[i - 1].kind == TokenKind::kColon ||
           Is(tokens_[i - 1], "Private") || Is(tokens_[i - 1], "Public"))) {
        procedure_names_.push_back(tokens_[i + 1].text);
      }
    }
  }

  // A procedure of the script hides a function of the language of the same name.
  bool IsProcedureName(std::string_view name) const {
    for (const std::string& procedure : procedure_names_) {
      if (platform::EqualsIgnoringAsciiCase(procedure, name)) return true;
    }
    return false;
  }

  // Procedures are kept apart from the loose statements, so the order between the two is not
  // recorded, only the order within each.
  Program Run() {
    Program program;
    // This looks at the tokens and not at the parsed tree, so a mention inside a procedure that is
    // never called also sets the flag. The words inside a string literal do not.
    for (const Token& token : tokens_) {
      if (Is(token, "CreateObject") || Is(token, "GetObject")) program.creates_objects = true;
    }
    while (position_ < end_) {
      // Private and Public need a look at the next token, because they may also open a
      // declaration, which ParseStatement handles.
      if (Is(Peek(), "Sub") || Is(Peek(), "Function") ||
          ((Is(Peek(), "Private") || Is(Peek(), "Public")) && (Is(PeekAt(1), "Sub") || Is(PeekAt(1), "Function")))) {
        program.procedures.push_back(ParseProcedure());
        continue;
      }
      if (EndsBlock(Peek())) Fail(Describe(Peek()) + " without the statement that opens its block");
      program.statements.push_back(ParseStatement());
      ExpectStatementEnd();
    }
    // Compares each procedure with those before it, without regard to case, so Foo and FOO clash.
    // The error names the line of the later one.
    for (std::size_t i = 0; i < program.procedures.size(); ++i) {
      for (std::size_t k = 0; k < i; ++k) {
        if (platform::EqualsIgnoringAsciiCase(program.procedures[i].name, program.procedures[k].name)) {
          throw SyntaxError(program.procedures[i].line, "the name " + program.procedures[i].name + " is defined twice");
        }
      }
    }
    return program;
  }

 private:
  // Needs no check of the range, because Next never moves position_ past the sentinel at end_.
  const Token& Peek() const { return tokens_[position_]; }
  // Looking past the end gives the sentinel, which matches no word. A test for End followed by Sub
  // is therefore simply false when End is the last token.
  const Token& PeekAt(std::size_t ahead) const { return tokens_[std::min(position_ + ahead, end_)]; }
  // Returns the token it steps over. At the sentinel it stays put, so a loop that waits for a
  // token must also test position_ against end_, or it would never finish.
  const Token& Next() {
    const Token& token = tokens_[position_];
    if (position_ < end_) ++position_;
    return token;
  }
  bool At(TokenKind kind) const { return Peek().kind == kind; }
  // A colon ends a statement just as a line end does.
  bool AtStatementEnd() const { return At(TokenKind::kEndOfLine) || At(TokenKind::kColon); }
  bool AtWord(std::string_view word) const { return Is(Peek(), word); }

  // Reports the line of the current token. Call it before stepping over the token at fault; where
  // that is too late, the callers throw SyntaxError with a line they have saved.
  [[noreturn]] void Fail(const std::string& message) const { throw SyntaxError(Peek().line, message); }

  const Token& Expect(TokenKind kind, const std::string& where) {
    if (!At(kind)) {
      // Indexed by the numeric value of TokenKind, so the entries must stay in the order of the
      // first eleven kinds. A change to that enum needs the same change here, or the messages name
      // the wrong token.
      static const char* const kNames[] = {
          "a name", "a string", "a number", "\"(\"", "\")\"", "\",\"", "\"&\"", "\"=\"", "\"-\"", "\"?\"",
          "the end of the line"};
      const int index = static_cast<int>(kind);
      const std::string wanted = index < 11 ? kNames[index] : "\"" + std::string(kind == TokenKind::kDot ? "." : "?") + "\"";
      Fail("expected " + wanted + (where.empty() ? "" : " " + where) + ", found " + Describe(Peek()));
    }
    return Next();
  }

  void ExpectWord(std::string_view word, const std::string& where) {
    if (!AtWord(word)) Fail("expected \"" + std::string(word) + "\" " + where + ", found " + Describe(Peek()));
    Next();
  }

  // Takes exactly one end of a statement. On the last statement this may be the sentinel, where
  // Next does not move, so a script need not end with a line break.
  void ExpectStatementEnd() {
    if (At(TokenKind::kColon)) {
      Next();
      return;
    }
    Expect(TokenKind::kEndOfLine, "after the statement");
  }

  // Skips the ends of statements between the statements of a block.
  void SkipStatementEnds() {
    while (position_ < end_ && AtStatementEnd()) Next();
  }

  // Every level of nesting passes through here once.
  class NestingLevel {
   public:
    // Raises the depth for as long as the object lives. Blocks and expressions share the one
    // count, which bounds the recursion of the parser and so its use of the stack; `what` only
    // words the message. A depth equal to kDeepestNesting is still accepted.
    explicit NestingLevel(Parser& parser, const char* what = "expressions") : parser_(parser) {
      if (++parser_.depth_ > kDeepestNesting) {
        parser_.Fail(std::string(what) + " nested more than " + std::to_string(kDeepestNesting) + " deep");
      }
    }
    ~NestingLevel() { --parser_.depth_; }
    // A copy would lower the depth a second time when it is destroyed.
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

   private:
    Parser& parser_;
  };

  // Sets the depth of a new node from its children, refusing a tree deeper
  // than an evaluation may go.
  Expression Finish(Expression expression) {
    // A node without children gets depth 1, so in a + b + c the names have 1, a + b has 2 and the
    // whole has 3. Such a chain is built in a loop without deeper recursion, so NestingLevel does
    // not see it grow; this limit does.
    int deepest = 0;
    for (const Expression& operand : expression.operands) deepest = std::max(deepest, operand.depth);
    for (const Expression& argument : expression.arguments) deepest = std::max(deepest, argument.depth);
    expression.depth = deepest + 1;
    if (expression.depth > kDeepestExpression) {
      Fail("an expression deeper than " + std::to_string(kDeepestExpression) + " operations");
    }
    return expression;
  }

  // --- Procedures ---

  Procedure ParseProcedure() {
    // The caller has already seen Sub or Function here or one token ahead, so the word after the
    // optional Private or Public is taken without a check.
    if (AtWord("Private") || AtWord("Public")) Next();
    Procedure procedure;
    procedure.line = Peek().line;
    procedure.is_function = AtWord("Function");
    // The fixed spelling serves both the search for the matching End and the messages, however the
    // script writes the word.
    const std::string word = procedure.is_function ? "Function" : "Sub";
    Next();
    procedure.name = Expect(TokenKind::kName, "after " + word).text;
    if (At(TokenKind::kLeftParen)) {
      Next();
      while (!At(TokenKind::kRightParen)) {
        Parameter parameter;
        if (AtWord("ByVal")) {
          parameter.by_value = true;
          Next();
        } else if (AtWord("ByRef")) {
          Next();
        }
        parameter.name = Expect(TokenKind::kName, "for a parameter").text;
        // Empty parentheses after the name, as in Sub f(a()), mark an array parameter. Bounds are
        // not accepted here.
        if (At(TokenKind::kLeftParen)) {
          Next();
          Expect(TokenKind::kRightParen, "after \"(\" of an array parameter");
          parameter.array = true;
        }
        procedure.parameters.push_back(std::move(parameter));
        if (!At(TokenKind::kComma)) break;
        Next();
      }
      Expect(TokenKind::kRightParen, "to close the parameters");
    }
    ExpectStatementEnd();
    // Must be set before the body is parsed, because ParseStatement checks Exit Sub and Exit
    // Function against it. One number is enough, since ParseBlock refuses a procedure inside
    // another.
    in_procedure_ = procedure.is_function ? 2 : 1;
    procedure.body = ParseBlock([&] { return AtWord("End") && Is(PeekAt(1), word); });
    in_procedure_ = 0;
    // ParseBlock stops either at the matching End or at the end of the script, and only the
    // position tells which. The error gives the line of the opening word, not the last line.
    if (position_ >= end_) throw SyntaxError(procedure.line, word + " " + procedure.name + " has no End " + word);
    // Steps over the two words End Sub or End Function.
    Next();
    Next();
    ExpectStatementEnd();
    return procedure;
  }

  // Statements up to the one for which `ends` is true (which is left to the
  // caller), or the end of the script.
  template <typename Ends>
  std::vector<Statement> ParseBlock(Ends ends) {
    // Blocks call each other through ParseStatement, so each one counts as a level of nesting.
    const NestingLevel level(*this, "blocks");
    std::vector<Statement> body;
    SkipStatementEnds();
    // `ends` is asked before EndsBlock, so the block's own closing word stops the loop quietly. In
    // the body of a For, Next ends the block while Wend is an error.
    while (position_ < end_ && !ends()) {
      if (AtWord("Sub") || AtWord("Function")) Fail("a procedure cannot be defined inside a block or a procedure");
      if (EndsBlock(Peek())) Fail("expected the end of the block, found " + Describe(Peek()));
      body.push_back(ParseStatement());
      ExpectStatementEnd();
      SkipStatementEnds();
    }
    return body;
  }

  // Reports the line where the block was opened, which Fail could not do, as the parser is by then
  // at the end of the script.
  [[noreturn]] void Unclosed(int line, const std::string& what, const std::string& closing) {
    throw SyntaxError(line, what + " has no " + closing);
  }

  // --- Statements ---

  Statement ParseStatement() {
    // Chooses by the first word and returns without taking the end of the statement, because a
    // one-line If must still see the colon or the Else that follows. ParseDim expects its opening
    // word to be consumed already; ParseReDim, ParseConst, ParseIf and the other helpers called
    // from here step over it themselves.
    Statement statement;
    statement.line = Peek().line;
    const Token& first = Peek();
    if (At(TokenKind::kQuestion) || Is(first, "Print")) {
      Next();
      statement.kind = Statement::Kind::kPrint;
      statement.value = ParseExpression();
      return statement;
    }
    if (Is(first, "On")) return ParseOnError(statement);
    if (Is(first, "Option")) {
      Next();
      ExpectWord("Explicit", "after Option");
      statement.kind = Statement::Kind::kOptionExplicit;
      return statement;
    }
    // The word leaves no trace in the statement: Private x and Private Dim x both give the same
    // declaration as Dim x. Procedures with these words never come here from Run, which takes them
    // first.
    if (Is(first, "Private") || Is(first, "Public")) {
      Next();
      if (AtWord("Const")) return ParseConst(statement);
      if (AtWord("Dim")) Next();
      return ParseDim(statement);
    }
    if (Is(first, "Dim")) {
      Next();
      return ParseDim(statement);
    }
    if (Is(first, "ReDim")) return ParseReDim(statement);
    if (Is(first, "Const")) return ParseConst(statement);
    // Only the name of each declaration is filled in.
    if (Is(first, "Erase")) {
      Next();
      statement.kind = Statement::Kind::kErase;
      for (;;) {
        Declaration declaration;
        declaration.name = Expect(TokenKind::kName, "after Erase").text;
        statement.declarations.push_back(std::move(declaration));
        if (!At(TokenKind::kComma)) break;
        Next();
      }
      return statement;
    }
    if (Is(first, "Randomize")) {
      Next();
      statement.kind = Statement::Kind::kRandomize;
      // Without a seed `value` stays unset, which keeps Randomize apart from Randomize 0.
      if (!AtStatementEnd()) statement.value = ParseExpression();
      return statement;
    }
    if (Is(first, "Set")) {
      Next();
      statement.kind = Statement::Kind::kSet;
      ParseTarget(statement, "after Set");
      Expect(TokenKind::kEquals, "after the name that Set assigns");
      statement.value = ParseExpression();
      return statement;
    }
    if (Is(first, "If")) return ParseIf(statement);
    if (Is(first, "Select")) return ParseSelect(statement);
    if (Is(first, "For")) return ParseFor(statement);
    if (Is(first, "Do")) return ParseDo(statement);
    // Gives the same kind of statement as Do While, with the test before the body. It does not
    // raise do_depth_, so Exit Do is refused in a While that has no Do around it.
    if (Is(first, "While")) {
      Next();
      statement.kind = Statement::Kind::kDo;
      statement.value = ParseExpression();
      ExpectStatementEnd();
      statement.body = ParseBlock([&] { return AtWord("Wend"); });
      if (position_ >= end_) Unclosed(statement.line, "While", "Wend");
      Next();
      return statement;
    }
    if (Is(first, "With")) {
      Next();
      statement.kind = Statement::Kind::kWith;
      statement.value = ParseExpression();
      ExpectStatementEnd();
      statement.body = ParseBlock([&] { return AtWord("End") && Is(PeekAt(1), "With"); });
      if (position_ >= end_) Unclosed(statement.line, "With", "End With");
      Next();
      Next();
      return statement;
    }
    if (Is(first, "Exit")) {
      Next();
      for (const char* word : {"For", "Do", "Sub", "Function"}) {
        if (AtWord(word)) {
          statement.kind = Statement::Kind::kExit;
          // Stores the spelling of the list, not that of the script, so the comparisons below can
          // be exact.
          statement.name = word;
          Next();
          // The word after Exit is already consumed and the current token may be on another line,
          // so the saved line of the statement is used.
          if ((statement.name == "Sub" && in_procedure_ != 1) || (statement.name == "Function" && in_procedure_ != 2)) {
            throw SyntaxError(statement.line, "Exit " + statement.name + " outside a " + statement.name);
          }
          // The counts cover loops at any distance, so Exit For inside a Do is accepted when a For
          // encloses that Do.
          if ((statement.name == "For" && for_depth_ == 0) || (statement.name == "Do" && do_depth_ == 0)) {
            throw SyntaxError(statement.line, "Exit " + statement.name + " outside a " + statement.name + " loop");
          }
          return statement;
        }
      }
      Fail("expected For, Do, Sub or Function after Exit, found " + Describe(Peek()));
    }
    if (Is(first, "Call")) {
      Next();
      statement.kind = Statement::Kind::kCall;
      // Expect cannot succeed here; it is called for its message. A leading dot is let through
      // because it names a member of the object of With.
      if (!At(TokenKind::kName) && !At(TokenKind::kWithDot)) Expect(TokenKind::kName, "after Call");
      ParseTarget(statement, "after Call");
      return statement;
    }
    if (!At(TokenKind::kName) && !At(TokenKind::kWithDot)) Expect(TokenKind::kName, "at the start of a statement");
    return ParseAssignmentOrCall(statement);
  }

  Statement ParseOnError(Statement& statement) {
    Next();
    // Always throws, but its type does not say so, which is why a return still follows the last
    // call.
    const auto refuse = [&] { Fail("expected \"On Error Resume Next\" or \"On Error GoTo 0\", found " + Describe(Peek())); };
    if (!AtWord("Error")) refuse();
    Next();
    if (AtWord("Resume")) {
      Next();
      if (!AtWord("Next")) refuse();
      Next();
      statement.kind = Statement::Kind::kOnErrorResumeNext;
      return statement;
    }
    if (AtWord("GoTo")) {
      Next();
      // GoTo takes the number 0 and nothing else, so labels and other numbers are refused.
      if (!At(TokenKind::kInteger) || Peek().integer != 0) refuse();
      Next();
      statement.kind = Statement::Kind::kOnErrorGoToZero;
      return statement;
    }
    refuse();
    return statement;
  }

  // Reads three forms: a is a plain variable, a() an array without bounds, and a(2, 3) an array
  // with two bounds. ReDim accepts only the last, since it must know the new size.
  Declaration ParseDeclaredName(bool redim) {
    Declaration declaration;
    declaration.name = Expect(TokenKind::kName, redim ? "after ReDim" : "after Dim").text;
    if (At(TokenKind::kLeftParen)) {
      Next();
      declaration.array = true;
      if (!At(TokenKind::kRightParen)) {
        declaration.bounds.push_back(ParseExpression());
        while (At(TokenKind::kComma)) {
          Next();
          declaration.bounds.push_back(ParseExpression());
        }
        if (declaration.bounds.size() > 60) Fail("an array of more than 60 dimensions");
      }
      Expect(TokenKind::kRightParen, "to close the bounds");
      if (redim && declaration.bounds.empty()) Fail("ReDim needs the new bounds");
    } else if (redim) {
      Fail("ReDim needs the new bounds in parentheses");
    }
    return declaration;
  }

  Statement ParseDim(Statement& statement) {
    statement.kind = Statement::Kind::kDim;
    for (;;) {
      statement.declarations.push_back(ParseDeclaredName(false));
      if (!At(TokenKind::kComma)) break;
      Next();
    }
    return statement;
  }

  Statement ParseReDim(Statement& statement) {
    Next();
    statement.kind = Statement::Kind::kReDim;
    // Preserve directly after ReDim is always taken as the keyword, and the first array name must
    // follow it.
    if (AtWord("Preserve")) {
      statement.preserve = true;
      Next();
    }
    for (;;) {
      statement.declarations.push_back(ParseDeclaredName(true));
      if (!At(TokenKind::kComma)) break;
      Next();
    }
    return statement;
  }

  Statement ParseConst(Statement& statement) {
    Next();
    statement.kind = Statement::Kind::kConst;
    for (;;) {
      Declaration declaration;
      declaration.name = Expect(TokenKind::kName, "after Const").text;
      Expect(TokenKind::kEquals, "after the name of a constant");
      // Any expression is accepted here; the parser does not ask whether its value is constant.
      declaration.value = ParseExpression();
      statement.declarations.push_back(std::move(declaration));
      if (!At(TokenKind::kComma)) break;
      Next();
    }
    return statement;
  }

  // The block of a one-line If: statements joined by ":" up to the end of
  // the line (or an Else of the same line).
  std::vector<Statement> ParseLineBlock() {
    // Stops without taking the Else or the line end, which belong to ParseIf and to its caller. In
    // If a Then If b Then c Else d, the inner If sees the Else first and keeps it.
    const NestingLevel level(*this, "blocks");
    std::vector<Statement> body;
    for (;;) {
      body.push_back(ParseStatement());
      if (At(TokenKind::kColon)) {
        Next();
        // A colon may stand just before Else or at the end of the line; no further statement is
        // expected after it then.
        if (AtWord("Else") || At(TokenKind::kEndOfLine)) break;
        continue;
      }
      break;
    }
    return body;
  }

  Statement ParseIf(Statement& statement) {
    Next();
    statement.kind = Statement::Kind::kIf;
    Branch branch;
    branch.condition = ParseExpression();
    ExpectWord("Then", "after the condition of If");
    // What follows Then decides the form. A colon counts as an end too, so If c Then : a starts a
    // block that needs its End If.
    if (!AtStatementEnd()) {
      // The one-line form: If c Then a : b Else d : e
      branch.body = ParseLineBlock();
      statement.branches.push_back(std::move(branch));
      if (AtWord("Else")) {
        Next();
        Branch otherwise;
        otherwise.is_else = true;
        otherwise.body = ParseLineBlock();
        statement.branches.push_back(std::move(otherwise));
      }
      // An End If on the same line is optional, as in If c Then x = 1 End If.
      if (AtWord("End") && Is(PeekAt(1), "If")) {
        Next();
        Next();
      }
      return statement;
    }
    const auto ends = [&] { return AtWord("ElseIf") || AtWord("Else") || (AtWord("End") && Is(PeekAt(1), "If")); };
    branch.body = ParseBlock(ends);
    statement.branches.push_back(std::move(branch));
    // Each turn looks at the word that stopped the last block. ElseIf adds a branch and goes round
    // again, while Else and End If lead to the end of the statement.
    for (;;) {
      if (position_ >= end_) Unclosed(statement.line, "If", "End If");
      if (AtWord("ElseIf")) {
        Next();
        Branch next;
        next.condition = ParseExpression();
        ExpectWord("Then", "after the condition of ElseIf");
        next.body = ParseBlock(ends);
        statement.branches.push_back(std::move(next));
        continue;
      }
      if (AtWord("Else")) {
        Next();
        Branch otherwise;
        otherwise.is_else = true;
        // After Else only End If ends the block. A second Else or an ElseIf is then refused by
        // ParseBlock as a word that does not fit.
        otherwise.body = ParseBlock([&] { return AtWord("End") && Is(PeekAt(1), "If"); });
        statement.branches.push_back(std::move(otherwise));
        if (position_ >= end_) Unclosed(statement.line, "If", "End If");
      }
      // Steps over End If, the only thing that can stand here after the tests above.
      Next();
      Next();
      return statement;
    }
  }

  // Each Case becomes a branch with a list of items. Case 1, 5 To 9, Is > 20 makes three: the
  // first has only `low` 1, the second `low` 5 and `high` 9, the third a comparison and `low` 20.
  Statement ParseSelect(Statement& statement) {
    Next();
    ExpectWord("Case", "after Select");
    statement.kind = Statement::Kind::kSelect;
    statement.value = ParseExpression();
    ExpectStatementEnd();
    // Empty statements may stand before the first Case; the loop below would otherwise end at
    // once.
    SkipStatementEnds();
    const auto ends = [&] { return AtWord("Case") || (AtWord("End") && Is(PeekAt(1), "Select")); };
    while (AtWord("Case")) {
      Next();
      Branch branch;
      if (AtWord("Else")) {
        Next();
        branch.is_else = true;
      } else {
        for (;;) {
          CaseItem item;
          if (AtWord("Is")) {
            Next();
            // ComparisonAt only looks, so the operator still has to be stepped over after the
            // check.
            item.comparison = ComparisonAt();
            if (!item.comparison) Fail("expected a comparison after Case Is, found " + Describe(Peek()));
            Next();
          }
          item.low = ParseExpression();
          // A range and a comparison exclude each other: after Is, a To is not taken.
          if (!item.comparison && AtWord("To")) {
            Next();
            item.high = ParseExpression();
          }
          branch.cases.push_back(std::move(item));
          if (!At(TokenKind::kComma)) break;
          Next();
        }
      }
      if (At(TokenKind::kColon)) Next();
      branch.body = ParseBlock(ends);
      statement.branches.push_back(std::move(branch));
    }
    // A branch stops only at Case, End Select or the end of the script. The second message is
    // therefore for a statement placed between Select Case and the first Case.
    if (!(AtWord("End") && Is(PeekAt(1), "Select"))) {
      if (position_ >= end_) Unclosed(statement.line, "Select Case", "End Select");
      Fail("expected Case or End Select, found " + Describe(Peek()));
    }
    Next();
    Next();
    return statement;
  }

  // For keeps the start in `value` and the end in extra[0]. extra[1] exists only when a Step is
  // written, so its size must be tested before it is read. For Each keeps what it runs through in
  // `value`.
  Statement ParseFor(Statement& statement) {
    Next();
    if (AtWord("Each")) {
      Next();
      statement.kind = Statement::Kind::kForEach;
      statement.name = Expect(TokenKind::kName, "after For Each").text;
      ExpectWord("In", "after the name of For Each");
      statement.value = ParseExpression();
    } else {
      statement.kind = Statement::Kind::kFor;
      statement.name = Expect(TokenKind::kName, "after For").text;
      Expect(TokenKind::kEquals, "after the counter of For");
      statement.value = ParseExpression();
      ExpectWord("To", "after the start of For");
      statement.extra.push_back(ParseExpression());
      if (AtWord("Step")) {
        Next();
        statement.extra.push_back(ParseExpression());
      }
    }
    ExpectStatementEnd();
    // Raised around the body alone, so that an Exit For inside it is accepted. A syntax error
    // skips the matching decrement, which does no harm because parsing ends there.
    ++for_depth_;
    statement.body = ParseBlock([&] { return AtWord("Next"); });
    --for_depth_;
    if (position_ >= end_) Unclosed(statement.line, "For", "Next");
    Next();
    // The name after Next is optional, but when given it must be the counter of this loop, in any
    // case of letters. Next i in a loop over j is an error.
    if (At(TokenKind::kName)) {
      if (!platform::EqualsIgnoringAsciiCase(Peek().text, statement.name)) {
        Fail("Next " + Peek().text + " closes the For of " + statement.name);
      }
      Next();
    }
    return statement;
  }

  // Covers the loop with its test at the top, with its test at the bottom and with none, where
  // `value` stays unset. `until` tells Until from While, and `test_after` is set only for a
  // condition after Loop.
  Statement ParseDo(Statement& statement) {
    Next();
    statement.kind = Statement::Kind::kDo;
    if (AtWord("While") || AtWord("Until")) {
      statement.until = AtWord("Until");
      Next();
      statement.value = ParseExpression();
    }
    ExpectStatementEnd();
    ++do_depth_;
    statement.body = ParseBlock([&] { return AtWord("Loop"); });
    --do_depth_;
    if (position_ >= end_) Unclosed(statement.line, "Do", "Loop");
    Next();
    if (AtWord("While") || AtWord("Until")) {
      // A `value` that is already set means the condition stood after Do; a second one would
      // overwrite it.
      if (statement.value) Fail("a Do loop with its condition at both ends");
      statement.until = AtWord("Until");
      statement.test_after = true;
      Next();
      statement.value = ParseExpression();
    }
    return statement;
  }

  // The name, member or element that a statement assigns or calls. A name
  // with its indexes stays in `name` and `arguments`; anything longer goes
  // to `target`.
  void ParseTarget(Statement& statement, const std::string& where) {
    // For a(1) this gives the name a and one argument, while a.b(2) goes to `target` as a whole.
    // The `called` mark of a plain name is not kept, so a and a() give the same result.
    Expression target = ParsePostfix(true, where);
    if (target.kind == Expression::Kind::kMember) {
      statement.name = target.name;
      statement.arguments = std::move(target.operands);
      return;
    }
    statement.target = std::move(target);
  }

  // The first pass takes as many argument lists as it can. An equals sign right after that makes
  // an assignment, so the first = of x = y = z assigns and the second compares.
  Statement ParseAssignmentOrCall(Statement& statement) {
    const std::size_t start = position_;
    ParseTarget(statement, "at the start of a statement");
    if (At(TokenKind::kEquals)) {
      Next();
      statement.kind = Statement::Kind::kPut;
      statement.value = ParseExpression();
      return statement;
    }
    statement.kind = Statement::Kind::kCall;
    // Else ends the call too, for the sake of the one-line If. Here f (a, b) keeps the two
    // arguments that its parentheses held.
    if (AtStatementEnd() || AtWord("Else")) return statement;
    // Name (a) & b, Name (a), b: the "(" began the first argument, not a
    // list of them. Parse again without the last parenthesised list.
    position_ = start;
    const int line = statement.line;
    // Drops what the first pass stored, or its arguments would remain beside the new ones. Apart
    // from position_, that pass left nothing changed in the parser, as depth_ falls back by
    // itself.
    statement = Statement();
    statement.kind = Statement::Kind::kCall;
    statement.line = line;
    Expression callee = ParsePostfix(false, "at the start of a statement");
    std::vector<Expression> arguments;
    if (!AtStatementEnd()) {
      // For f (a) & b, c the callee is f alone, the first argument is the whole of (a) & b, and
      // the second is c.
      arguments.push_back(ParseArgument());
      while (At(TokenKind::kComma)) {
        Next();
        arguments.push_back(ParseArgument());
      }
    }
    if (callee.kind == Expression::Kind::kMember) {
      statement.name = callee.name;
      statement.arguments = std::move(arguments);
    } else {
      // The callee ends in a member name here, because an argument list is taken only when a dot
      // follows it. Its own arguments are thus still empty and nothing is overwritten. obj.m x, y
      // then looks like obj.m(x, y).
      callee.arguments = std::move(arguments);
      callee.called = true;
      statement.target = std::move(callee);
    }
    return statement;
  }

  // An argument that may be left out ("f a, , c").
  Expression ParseArgument() {
    // A gap becomes an Empty literal marked by its name, so that f(a, , c) still has three
    // arguments and the gap can be told from Empty written out.
    if (At(TokenKind::kComma) || At(TokenKind::kRightParen)) {
      Expression missing = Literal(Value());
      missing.name = "missing";
      return missing;
    }
    return ParseExpression();
  }

  // "(" [expr {"," expr}] ")"
  std::vector<Expression> ParseArgumentList() {
    Expect(TokenKind::kLeftParen, "");
    std::vector<Expression> arguments;
    // Tested first so that () gives no arguments at all; ParseArgument would make one missing
    // argument of it.
    if (At(TokenKind::kRightParen)) {
      Next();
      return arguments;
    }
    arguments.push_back(ParseArgument());
    while (At(TokenKind::kComma)) {
      Next();
      arguments.push_back(ParseArgument());
    }
    Expect(TokenKind::kRightParen, "to close the arguments");
    return arguments;
  }

  // A name or ".name" with its members and argument lists. With
  // `take_last_list` false, a final "(...)" that is not followed by "." is
  // left unparsed (for a call statement's first argument).
  Expression ParsePostfix(bool take_last_list, const std::string& where) {
    // Where the arguments go depends on the node. A plain name keeps them in `operands`; a member
    // keeps them in `arguments`, as the operands of a dotted member hold its object. So a(1).b(2)
    // is a member b with the operand a(1) and the argument 2.
    Expression expression;
    if (At(TokenKind::kWithDot)) {
      Next();
      expression.kind = Expression::Kind::kWithMember;
      expression.name = Expect(TokenKind::kName, "after \".\"").text;
    } else {
      expression.kind = Expression::Kind::kMember;
      expression.name = Expect(TokenKind::kName, where).text;
    }
    for (;;) {
      if (At(TokenKind::kLeftParen)) {
        if (!take_last_list) {
          // Look past the list: only a "." after it makes it part of the name.
          std::size_t scan = position_;
          // Counts the open parentheses to find the one that closes this list, so those nested in
          // the arguments are passed over.
          int open = 0;
          do {
            if (tokens_[scan].kind == TokenKind::kLeftParen) ++open;
            if (tokens_[scan].kind == TokenKind::kRightParen) --open;
            ++scan;
          } while (open > 0 && scan < end_);
          // If the parentheses never close, the scan stops at the sentinel, which is no dot, so
          // the list is left to the caller and the error arises there.
          if (tokens_[scan].kind != TokenKind::kDot) return expression;
        }
        const NestingLevel level(*this);
        std::vector<Expression> arguments = ParseArgumentList();
        if (expression.kind == Expression::Kind::kMember && !expression.called) {
          expression.operands = std::move(arguments);
          expression.called = true;
        } else if ((expression.kind == Expression::Kind::kDot || expression.kind == Expression::Kind::kWithMember) &&
                   !expression.called) {
          expression.arguments = std::move(arguments);
          expression.called = true;
        } else {
          // A second list applies to the result of the first: a(1)(2) becomes an index node with
          // a(1) as its operand and 2 as its argument.
          Expression index;
          index.kind = Expression::Kind::kIndex;
          index.operands.push_back(std::move(expression));
          index.arguments = std::move(arguments);
          expression = Finish(std::move(index));
        }
        continue;
      }
      if (At(TokenKind::kDot)) {
        Next();
        Expression member;
        member.kind = Expression::Kind::kDot;
        member.name = Expect(TokenKind::kName, "after \".\"").text;
        member.operands.push_back(std::move(expression));
        expression = Finish(std::move(member));
        continue;
      }
      break;
    }
    // A member finished in the loop may have gained arguments since, so its depth is worked out
    // again here.
    return Finish(std::move(expression));
  }

  // --- Expressions, lowest precedence first ---

  Expression ParseExpression() {
    // Parentheses, arguments and bounds come back in through here, so each such step counts as one
    // level.
    const NestingLevel level(*this);
    return ParseImp();
  }

  Expression Binary(Operator op, Expression left, Expression right) {
    Expression expression;
    expression.kind = Expression::Kind::kBinary;
    expression.op = op;
    expression.operands.push_back(std::move(left));
    expression.operands.push_back(std::move(right));
    return Finish(std::move(expression));
  }

  // `operand` is the method of the next tighter level. Each match folds what has been read into
  // the left side, so a Or b Or c becomes (a Or b) Or c, and the words are then tried afresh.
  template <typename Operand>
  Expression ParseLeftAssociative(Operand operand, std::initializer_list<std::pair<const char*, Operator>> words) {
    Expression left = (this->*operand)();
    for (;;) {
      bool matched = false;
      for (const auto& [word, op] : words) {
        if (AtWord(word)) {
          Next();
          left = Binary(op, std::move(left), (this->*operand)());
          matched = true;
          break;
        }
      }
      if (!matched) return left;
    }
  }

  // From here to ParseAnd each level binds tighter than the one before, so a Or b And c is a Or (b
  // And c).
  Expression ParseImp() { return ParseLeftAssociative(&Parser::ParseEqv, {{"Imp", Operator::kImp}}); }
  Expression ParseEqv() { return ParseLeftAssociative(&Parser::ParseXor, {{"Eqv", Operator::kEqv}}); }
  Expression ParseXor() { return ParseLeftAssociative(&Parser::ParseOr, {{"Xor", Operator::kXor}}); }
  Expression ParseOr() { return ParseLeftAssociative(&Parser::ParseAnd, {{"Or", Operator::kOr}}); }
  Expression ParseAnd() { return ParseLeftAssociative(&Parser::ParseNot, {{"And", Operator::kAnd}}); }

  // Its operand is a whole comparison, so Not a = b means Not (a = b). It calls itself to allow
  // Not Not a, without passing through ParseExpression, and therefore counts its own nesting.
  Expression ParseNot() {
    if (!AtWord("Not")) return ParseComparison();
    Next();
    const NestingLevel level(*this);
    Expression expression;
    expression.kind = Expression::Kind::kUnary;
    expression.op = Operator::kNot;
    expression.operands.push_back(ParseNot());
    return Finish(std::move(expression));
  }

  // Looks without consuming, for both ParseComparison and Case Is. The word Is does not belong
  // here, since ParseSelect gives it another meaning.
  std::optional<Operator> ComparisonAt() const {
    switch (Peek().kind) {
      case TokenKind::kEquals: return Operator::kEqual;
      case TokenKind::kNotEqual: return Operator::kNotEqual;
      case TokenKind::kLess: return Operator::kLess;
      case TokenKind::kGreater: return Operator::kGreater;
      case TokenKind::kLessEqual: return Operator::kLessEqual;
      case TokenKind::kGreaterEqual: return Operator::kGreaterEqual;
      default: return std::nullopt;
    }
  }

  // Comparisons also group from the left: a = b = c compares the result of a = b with c.
  Expression ParseComparison() {
    Expression left = ParseConcatenation();
    for (;;) {
      std::optional<Operator> op = ComparisonAt();
      if (!op && AtWord("Is")) op = Operator::kIs;
      if (!op) return left;
      Next();
      left = Binary(*op, std::move(left), ParseConcatenation());
    }
  }

  // Puts all the joined parts in one node instead of nesting them. a & b & c & d has depth 2,
  // where a chain of Binary nodes would have 4, so a long join stays clear of the limit in Finish.
  Expression ParseConcatenation() {
    Expression first = ParseAdditive();
    if (!At(TokenKind::kAmpersand)) return first;
    Expression joined;
    joined.kind = Expression::Kind::kConcatenate;
    joined.operands.push_back(std::move(first));
    while (At(TokenKind::kAmpersand)) {
      Next();
      joined.operands.push_back(ParseAdditive());
    }
    return Finish(std::move(joined));
  }

  // Binds tighter than &, so 1 + 2 & 3 joins 3 and 3.
  Expression ParseAdditive() {
    Expression left = ParseModulo();
    for (;;) {
      Operator op;
      if (At(TokenKind::kPlus)) {
        op = Operator::kAdd;
      } else if (At(TokenKind::kMinus)) {
        op = Operator::kSubtract;
      } else {
        return left;
      }
      Next();
      left = Binary(op, std::move(left), ParseModulo());
    }
  }

  Expression ParseModulo() { return ParseLeftAssociative(&Parser::ParseIntegerDivision, {{"Mod", Operator::kModulo}}); }

  Expression ParseIntegerDivision() {
    Expression left = ParseMultiplicative();
    while (At(TokenKind::kBackslash)) {
      Next();
      left = Binary(Operator::kIntegerDivide, std::move(left), ParseMultiplicative());
    }
    return left;
  }

  // Both operators share one level and go from the left, so 12 / 2 * 3 is 18. The operands come
  // from ParseUnary, which allows 2 * -3.
  Expression ParseMultiplicative() {
    Expression left = ParseUnary();
    for (;;) {
      Operator op;
      if (At(TokenKind::kStar)) {
        op = Operator::kMultiply;
      } else if (At(TokenKind::kSlash)) {
        op = Operator::kDivide;
      } else {
        return left;
      }
      Next();
      left = Binary(op, std::move(left), ParseUnary());
    }
  }

  Expression ParseUnary() {
    if (At(TokenKind::kMinus) || At(TokenKind::kPlus)) {
      const bool negate = At(TokenKind::kMinus);
      Next();
      const NestingLevel level(*this);
      Expression operand = ParseUnary();
      // A plus sign leaves no node behind; the operand is returned as it is.
      if (!negate) return operand;
      // Folds the sign into the number, so that -1 remains a literal, which matters because
      // comparisons treat literals in their own way. In -2 ^ 2 the operand is a power and no
      // literal, so it gets a node of its own.
      if (operand.kind == Expression::Kind::kLiteral && operand.literal.is_number()) {
        operand.literal = Negate(operand.literal);
        return operand;
      }
      Expression expression;
      expression.kind = Expression::Kind::kUnary;
      expression.op = Operator::kNegate;
      expression.operands.push_back(std::move(operand));
      return Finish(std::move(expression));
    }
    return ParsePower();
  }

  // Powers group from the left: 2 ^ 3 ^ 2 is (2 ^ 3) ^ 2, which is 64.
  Expression ParsePower() {
    Expression left = ParseTerm();
    while (At(TokenKind::kCaret)) {
      Next();
      // -2 ^ 2 is -(2 ^ 2), and 2 ^ -1 takes its sign.
      Expression right;
      if (At(TokenKind::kMinus)) {
        Next();
        const NestingLevel level(*this);
        Expression operand = ParseTerm();
        right.kind = Expression::Kind::kUnary;
        right.op = Operator::kNegate;
        right.operands.push_back(std::move(operand));
        right = Finish(std::move(right));
      } else {
        right = ParseTerm();
      }
      left = Binary(Operator::kPower, std::move(left), std::move(right));
    }
    return left;
  }

  Expression ParseTerm() {
    const Token& token = Peek();
    switch (token.kind) {
      case TokenKind::kString: Next(); return Literal(Value::String(token.text));
      case TokenKind::kInteger: Next(); return Literal(Value::Integer(token.integer));
      case TokenKind::kNumber: Next(); return Literal(Value::Double(token.number));
      case TokenKind::kDate: {
        double days = 0;
        // Checked before the token is stepped over, so the error has the line of the date.
        if (!ParseDate(token.text, days)) Fail("the date #" + token.text + "# is no date");
        Next();
        return Literal(Value::Date(days));
      }
      case TokenKind::kLeftParen: {
        Next();
        Expression inner = ParseExpression();
        Expect(TokenKind::kRightParen, "to close \"(\"");
        // A value in parentheses is no literal any more for comparisons
        // (and no variable to pass by reference).
        if (inner.kind == Expression::Kind::kLiteral) inner.name = "parenthesised";
        // ParseUnary drops a plus sign, so a unary node with kAdd comes from here alone and can be
        // taken as the mark of a parenthesised name.
        if (inner.kind == Expression::Kind::kMember && !inner.called) {
          Expression wrapped;
          wrapped.kind = Expression::Kind::kUnary;
          wrapped.op = Operator::kAdd;  // the identity: a value, not a reference
          wrapped.operands.push_back(std::move(inner));
          return Finish(std::move(wrapped));
        }
        return inner;
      }
      case TokenKind::kName: return ParseNameTerm();
      case TokenKind::kWithDot: return ParsePostfix(true, "");
      default: Fail("expected a value, found " + Describe(token));
    }
  }

  // The order of the tests decides what a name means: a constant first, then a refused keyword,
  // then a function of the language unless a procedure hides it, and last a variable or a call.
  Expression ParseNameTerm() {
    const Token& token = Peek();
    if (std::optional<Value> constant = NamedConstant(token.text)) {
      Next();
      return Literal(std::move(*constant));
    }
    // Without this list a forgotten value, as in x = Then, would be read as a variable called
    // Then, and the error would come later and say less.
    for (const char* word : {"Then", "To", "Step", "And", "Or", "Not", "Xor", "Eqv", "Imp", "Mod", "Is", "Else",
                             "End", "Dim", "If", "Sub", "Function", "Set", "Call", "Next", "Loop", "Wend"}) {
      if (Is(token, word)) Fail("expected a value, found " + Describe(token));
    }
    const Builtin* builtin = IsProcedureName(token.text) ? nullptr : FindBuiltin(token.text);
    if (builtin != nullptr) {
      // Kept for the messages, which are made after the parser has moved on. `name` has the
      // spelling of the script, while the node gets that of the function table.
      const int line = token.line;
      const std::string name = token.text;
      Next();
      Expression expression;
      expression.kind = Expression::Kind::kBuiltin;
      expression.name = builtin->name;
      if (At(TokenKind::kLeftParen)) {
        const NestingLevel level(*this);
        expression.operands = ParseArgumentList();
      } else if (builtin->least > 0) {
        Fail(name + " needs its arguments in parentheses");
      }
      // Arguments left out count as well, because each has a node in its place: f(a, , c) gives
      // three.
      const int given = static_cast<int>(expression.operands.size());
      if (given < builtin->least || given > builtin->most) {
        const auto count = [](int n) {
          return n == 1 ? std::string("one argument") : n == 2 ? std::string("two arguments") : std::to_string(n) + " arguments";
        };
        std::string wanted = builtin->least == builtin->most ? count(builtin->least)
                                                               : std::to_string(builtin->least) + " to " +
                                                                     std::to_string(builtin->most) + " arguments";
        throw SyntaxError(line, name + " takes " + wanted + ", not " + std::to_string(given));
      }
      return Finish(std::move(expression));
    }
    return ParsePostfix(true, "");
  }

  // Must not change after the constructor, since the references from Peek and Next point into it.
  std::vector<Token> tokens_;
  std::vector<std::string> procedure_names_;
  // Never greater than end_; equal to it once the whole script is consumed.
  std::size_t position_ = 0;
  std::size_t end_ = 0;
  // Blocks and expressions open at this moment, counted together by NestingLevel.
  int depth_ = 0;
  int in_procedure_ = 0;  // 1 in a Sub, 2 in a Function
  // The loops around the current statement, which decide whether Exit For and Exit Do are allowed.
  int for_depth_ = 0;
  int do_depth_ = 0;
};

}  // namespace

// The parser lives only for this call, and a SyntaxError passes through to the caller.
Program ParseProgram(std::string_view source) { return Parser(Tokenize(source)).Run(); }

// Gives only the loose statements. Procedures are still parsed and checked, so a mistake in one
// throws here too, but they and the `creates_objects` flag are dropped.
std::vector<Statement> Parse(std::string_view source) { return ParseProgram(source).statements; }

}  // namespace korvex::cli::script
