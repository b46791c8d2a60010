#pragma once
// Runs a host script: its statements in order, its procedures when they are
// called, with the script language's scopes (the script's own variables,
// and each call's), its error handling (On Error Resume Next, the Err
// object) and its control flow.
//
// Two forms of script meet here. A script in the straight-line form names
// the members of one control that the host creates for it, bare; a failing
// statement prints
//   Error 0x800A017D "Invalid index"
// and the script goes on with the next statement. A script written for the
// Windows script host creates its objects itself, and an error that no On
// Error Resume Next catches stops it (ScriptFailure). Print writes
//   = <the value as a JSON literal>
// in both.

#include <chrono>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "korvex/script/object.h"
#include "korvex/script/parser.h"

namespace korvex::cli::script {

// An error that no handler caught: the script stops.
struct ScriptFailure {
  int line = 0;
  std::uint32_t code = 0;
  std::string description;
  std::string source;
};

// WScript.Quit: the script ends with `status`.
struct QuitRequest {
  int status = 0;
};

// --timeout: the script ran longer than it was allowed to.
struct TimeLimitReached {
  int line = 0;
};

// An error that carries the name of what raised it (Err.Source): the
// control's errors name the control.
class SourcedError : public framework::AutomationError {
 public:
  SourcedError(std::uint32_t code, std::string description, std::string source)
      : AutomationError(code, std::move(description)), source_(std::move(source)) {}
  const std::string& source() const { return source_; }

 private:
  std::string source_;
};

// The source of the language's own errors.
inline constexpr const char* kRuntimeErrorSource = "Microsoft VBScript runtime error";

// The number that Err.Number shows for an error code: the small number for
// an error of the control facility (0x800A017D is 381), the code as a
// signed number otherwise.
std::int32_t ErrNumber(std::uint32_t code);

// How deeply procedures may call one another.
inline constexpr int kDeepestCalls = 2000;

class Evaluator {
 public:
  struct Options {
    bool line_form = false;
    // Called after every statement, whatever it did.
    std::function<void()> after_each;
    // CreateObject(progid) and WScript.CreateObject(progid, prefix).
    std::function<Value(const std::string& progid, const std::string& prefix)> create_object;
    // GetObject(path, progid).
    std::function<Value(const std::string& path, const std::string& progid)> get_object;
    std::optional<std::chrono::steady_clock::time_point> deadline;
  };

  Evaluator(const Program& program, std::ostream& out, Options options);
  ~Evaluator();
  Evaluator(const Evaluator&) = delete;
  Evaluator& operator=(const Evaluator&) = delete;

  // The control whose members a script in the straight-line form names.
  void SetImplicitObject(ObjectRef object) { implicit_ = std::move(object); }
  // A global object of the host (WScript).
  void AddGlobalObject(const std::string& name, ObjectRef object);

  // Raises ScriptFailure, QuitRequest and TimeLimitReached.
  void Run();

  // The procedure `name`, called with `arguments` (by value) from an event
  // of an object. False when the script has no such procedure. An error that
  // the procedure does not handle is kept and raised by the next call of
  // RaisePendingError, since it cannot pass through the object that fired
  // the event.
  bool CallEventProcedure(const std::string& name, std::vector<Value> arguments);
  void RaisePendingError();

  std::ostream& out() { return out_; }
  // For built-in functions.
  Value CreateObject(const std::string& progid, const std::string& prefix);
  Value GetObject(const std::string& path, const std::string& progid);
  double NextRandom(std::optional<double> argument);
  void Randomize(std::optional<double> seed);
  // Sleeps up to `milliseconds`, or to the deadline.
  void Sleep(std::int64_t milliseconds);

 private:
  struct Slot {
    Value value;
    bool constant = false;
    Value* alias = nullptr;  // a ByRef parameter: the caller's variable
    Value& get() { return alias != nullptr ? *alias : value; }
  };
  using Scope = std::unordered_map<std::string, Slot>;
  struct Frame {
    const Procedure* procedure = nullptr;
    Scope locals;
    Value result;
    bool resume_next = false;
    std::vector<ObjectRef> with;
  };
  enum class Flow { kNormal, kExitFor, kExitDo, kExitProcedure };

  Flow ExecuteBlock(const std::vector<Statement>& body);
  Flow ExecuteGuarded(const Statement& statement);
  Flow Execute(const Statement& statement);
  bool Handle(const framework::AutomationError& error, std::uint32_t code, const std::string& description,
              const std::string& source);
  Flow ExecuteIf(const Statement& statement);
  Flow ExecuteSelect(const Statement& statement);
  Flow ExecuteFor(const Statement& statement);
  Flow ExecuteForEach(const Statement& statement);
  Flow ExecuteDo(const Statement& statement);
  void ExecuteDim(const Statement& statement);
  void ExecuteReDim(const Statement& statement);
  void ExecuteCall(const Statement& statement);
  void Assign(const Statement& statement, bool set);

  Value Evaluate(const Expression& expression);
  Value EvaluateName(const Expression& expression);
  Value EvaluateBuiltin(const Expression& expression);
  std::vector<Value> EvaluateArguments(const std::vector<Expression>& arguments);
  ObjectRef WithObject();
  Value GetMember(const Value& object, const std::string& name, std::vector<Value>& arguments);
  Value Index(const Value& value, std::vector<Value>& arguments, const std::string& name);

  Slot* FindSlot(const std::string& key);
  Slot& DeclareSlot(const std::string& key);
  const Procedure* FindProcedure(const std::string& name) const;
  Value CallProcedure(const Procedure& procedure, const std::vector<Expression>* argument_expressions,
                      std::vector<Value> values);
  void StoreInto(Value& slot, const Value& value, bool set);
  void CheckLimits();
  Frame& frame() { return *frames_.back(); }

  const Program& program_;
  std::ostream& out_;
  Options options_;
  ObjectRef implicit_;
  ObjectRef err_;
  std::map<std::string, ObjectRef> globals_objects_;
  std::unordered_map<std::string, const Procedure*> procedures_;
  Scope globals_;
  std::vector<std::unique_ptr<Frame>> frames_;
  bool option_explicit_ = false;
  int error_line_ = 0;
  int line_ = 0;
  const char* stack_base_ = nullptr;
  std::size_t stack_budget_ = 0;
  std::uint32_t random_state_ = 0x50000;
  std::optional<ScriptFailure> pending_;
  std::optional<QuitRequest> pending_quit_;
  friend class ErrObject;
};

// "Error 0x800A017D \"Invalid index\"".
std::string ErrorLine(std::uint32_t code, const std::string& description);

// A name as the script's scopes key it.
std::string Key(std::string_view name);

}  // namespace korvex::cli::script
