#pragma once
// Runs the statements of a host script against a control's dispatch
// interface. Member names are looked up through the interface, so they are
// case-insensitive and every member, new ones too, is reachable. A statement
// that raises an automation error prints
//   Error 0x800A017D "Invalid index"
// and the script goes on with the next statement; Print writes
//   = <the value as a JSON literal>

#include <functional>
#include <iosfwd>
#include <vector>

#include "korvex/script/parser.h"
#include <korvex/framework/automation/dispatch.h>

namespace korvex::cli::script {

class Evaluator {
 public:
  Evaluator(framework::Dispatch& control, std::ostream& out) : control_(control), out_(out) {}

  // `after_each`, when given, is called after every statement, whatever it did.
  void Run(const std::vector<Statement>& statements, const std::function<void()>& after_each = {});
  // Raises what the statement raises.
  void Execute(const Statement& statement);
  Value Evaluate(const Expression& expression);

 private:
  framework::Variant Invoke(const std::string& name, bool put, const std::vector<Expression>& arguments,
                           const Expression* value);

  framework::Dispatch& control_;
  std::ostream& out_;
};

// "Error 0x800A017D \"Invalid index\"".
std::string ErrorLine(std::uint32_t code, const std::string& description);

}  // namespace korvex::cli::script
