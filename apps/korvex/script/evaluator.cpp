#include "korvex/script/evaluator.h"

#include <new>
#include <ostream>

#include "korvex/console/json_text.h"
#include <korvex/framework/automation/automation_error.h>

namespace korvex::cli::script {

using framework::AutomationError;
using framework::InvokeKind;
using framework::Variant;

namespace {

constexpr std::uint32_t kUnspecifiedError = 0x80004005;  // E_FAIL

}  // namespace

std::string ErrorLine(std::uint32_t code, const std::string& description) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line = "Error 0x";
  for (int shift = 28; shift >= 0; shift -= 4) line.push_back(kDigits[(code >> shift) & 0xF]);
  return line + " " + JsonString(description);
}

void Evaluator::Run(const std::vector<Statement>& statements, const std::function<void()>& after_each) {
  for (const Statement& statement : statements) {
    // Every failure is reported and passed over, as under On Error Resume Next.
    try {
      Execute(statement);
    } catch (const AutomationError& error) {
      out_ << ErrorLine(error.code(), error.description()) << std::endl;
    } catch (const std::bad_alloc&) {
      out_ << ErrorLine(kOutOfMemory, "Out of memory") << std::endl;
    } catch (const std::exception& error) {
      out_ << ErrorLine(kUnspecifiedError, error.what()) << std::endl;
    }
    if (after_each) after_each();
  }
}

void Evaluator::Execute(const Statement& statement) {
  switch (statement.kind) {
    case Statement::Kind::kPut: Invoke(statement.name, true, statement.arguments, &*statement.value); break;
    case Statement::Kind::kCall: Invoke(statement.name, false, statement.arguments, nullptr); break;
    case Statement::Kind::kPrint: {
      const Value value = Evaluate(*statement.value);
      out_ << "= " << value.ToJson() << std::endl;
      break;
    }
    case Statement::Kind::kNone: break;
  }
}

Value Evaluator::Evaluate(const Expression& expression) {
  switch (expression.kind) {
    case Expression::Kind::kLiteral: return expression.literal;
    case Expression::Kind::kMember:
      return Value::FromVariant(Invoke(expression.name, false, expression.operands, nullptr));
    case Expression::Kind::kChr: return Value::String(Chr(Evaluate(expression.operands[0]).ToInteger()));
    case Expression::Kind::kString: {
      const std::int64_t count = Evaluate(expression.operands[0]).ToInteger();
      return Value::String(RepeatCharacter(count, Evaluate(expression.operands[1])));
    }
    case Expression::Kind::kConcatenate: {
      std::string joined;
      for (const Expression& operand : expression.operands) {
        const std::string text = Evaluate(operand).ToText();
        CheckTextLength(std::uint64_t{joined.size()} + text.size());
        joined += text;
      }
      return Value::String(std::move(joined));
    }
  }
  return {};
}

Variant Evaluator::Invoke(const std::string& name, bool put, const std::vector<Expression>& arguments,
                          const Expression* value) {
  const framework::DispId id = control_.GetIdOfName(name);
  std::vector<Variant> values;
  values.reserve(arguments.size() + 1);
  for (const Expression& argument : arguments) values.push_back(Evaluate(argument).ToVariant());
  if (put) {
    values.push_back(Evaluate(*value).ToVariant());
    return control_.Invoke(id, InvokeKind::kPropertyPut, values);
  }
  // A name used as a value or a statement is read when it is a property and
  // called when it is a method, as the script language's hosts ask.
  const framework::Member* member = framework::FindMember(control_.Members(), id);
  const bool method = member != nullptr && member->kind == framework::MemberKind::kMethod;
  return control_.Invoke(id, method ? InvokeKind::kMethod : InvokeKind::kPropertyGet, values);
}

}  // namespace korvex::cli::script
