/*
 * Executes a parsed script by walking its tree: statements run through ExecuteBlock,
 * ExecuteGuarded and Execute, and expressions through Evaluate. Loop and procedure exits travel
 * upward as Flow results, while script errors travel as exceptions that ExecuteGuarded either
 * absorbs into Err or lets rise to Run, which turns them into a ScriptFailure. Variables live in
 * the global scope or in the frame on top of the frame stack, and that same frame holds the error
 * mode and the open With objects. Run has to come first, because it records the stack position
 * that the limit checks measure from. Event procedures called from inside an object park their
 * failure until the member call or builtin returns.
 */
#include "korvex/script/evaluator.h"

#if !defined(_WIN32)
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include <ostream>
#include <thread>

#include "korvex/console/json_text.h"
#include "korvex/script/builtins.h"
#include "korvex/script/operators.h"
#include <korvex/platform/ascii.h>

namespace korvex::cli::script {

using framework::AutomationError;

namespace {


// The address is just compared with the one Run stored, so a rough position is enough. If the
// compiler inlines this, the caller's frame is measured instead, a small difference against the
// budget.
const char* CurrentFrameAddress() { return static_cast<const char*>(__builtin_frame_address(0)); }

// What an evaluation may take of the stack: the thread's limit less room
// for what runs below the script (the control, the system's libraries).
std::size_t StackBudget() {
#if defined(_WIN32)
  // The main thread's stack is 1 MiB unless the program asks for more.
  return 640u << 10;
#else
  // An unlimited or unreadable limit leaves the 8 MiB default.
  rlimit limit{};
  std::size_t size = 8u << 20;
  if (::getrlimit(RLIMIT_STACK, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    size = static_cast<std::size_t>(limit.rlim_cur);
  }
  size = std::min<std::size_t>(size, 256u << 20);
  // A limit of 8 MiB gives a budget of 7 MiB. At 2 MiB or below, taking off a whole MiB would
  // leave too little, so half is used: 1 MiB gives 512 KiB.
  return size > (2u << 20) ? size - (1u << 20) : size / 2;
#endif
}

// The copy is never fixed, even when its source is, so a variable that received the contents of a
// Dim a(3) array can still be resized with ReDim. A null reference comes back as it is.
ArrayRef CopyArray(const ArrayRef& array) {
  if (!array) return array;
  auto copy = std::make_shared<Array>(*array);
  copy->fixed = false;
  return copy;
}

// Flattens the indexes with the last dimension varying fastest. With upper bounds (2, 3), the
// element (1, 2) is 1 * 4 + 2 = 6. Bounds are inclusive and start at 0, and the number of indexes
// must match the number of dimensions. ReDim Preserve relies on this same layout.
std::size_t ElementIndex(const Array& array, const std::vector<Value>& indexes) {
  if (indexes.size() != array.upper.size()) Raise(kSubscriptOutOfRange);
  std::size_t flat = 0;
  for (std::size_t d = 0; d < indexes.size(); ++d) {
    const std::int64_t i = indexes[d].ToInteger();
    if (i < 0 || i > array.upper[d]) Raise(kSubscriptOutOfRange);
    flat = flat * static_cast<std::size_t>(array.upper[d] + 1) + static_cast<std::size_t>(i);
  }
  return flat;
}

// The largest array a script may make: it holds Variants, and a bound from
// a runaway script must fail at once.
constexpr std::uint64_t kLargestArray = 1u << 20;

ArrayRef MakeArray(const std::vector<std::int64_t>& upper) {
  auto array = std::make_shared<Array>();
  std::uint64_t count = 1;
  for (const std::int64_t bound : upper) {
    // A bound of -1 is valid and makes a dimension with no elements.
    if (bound < -1 || bound > 0x7FFFFFFE) Raise(kSubscriptOutOfRange);
    count *= static_cast<std::uint64_t>(bound + 1);
    // Testing after each factor keeps the product from overflowing: count is at most 2^20 before a
    // multiplication by less than 2^31. Bounds (2, 3) give 12 elements, and 1048575 is the largest
    // bound a single dimension can have.
    if (count > kLargestArray) Raise(kOutOfMemory);
    array->upper.push_back(static_cast<std::int32_t>(bound));
  }
  array->elements.resize(static_cast<std::size_t>(count));
  return array;
}

}  // namespace

// Names are matched without regard to ASCII case by storing and looking them up in this form.
// FindSlot and DeclareSlot expect a name that has already been through here, while FindProcedure
// converts it itself.
std::string Key(std::string_view name) {
  std::string key(name);
  for (char& c : key) c = platform::AsciiLower(c);
  return key;
}

std::int32_t ErrNumber(std::uint32_t code) {
  if ((code & 0xFFFF0000u) == 0x800A0000u) return static_cast<std::int32_t>(code & 0xFFFFu);
  return static_cast<std::int32_t>(code);
}

std::string ErrorLine(std::uint32_t code, const std::string& description) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string line = "Error 0x";
  // Goes from the highest four bits to the lowest, so the code always has eight digits, with
  // leading zeros kept.
  for (int shift = 28; shift >= 0; shift -= 4) line.push_back(kDigits[(code >> shift) & 0xF]);
  return line + " " + JsonString(description);
}

// Err: the last error that a handler passed over.
class ErrObject : public Object {
 public:
  std::string TypeName() const override { return "ErrObject"; }

  void Set(std::int32_t number, std::string description, std::string source) {
    number_ = number;
    description_ = std::move(description);
    source_ = std::move(source);
  }
  void Clear() { Set(0, {}, {}); }
  std::int32_t number() const { return number_; }

  // Methods arrive here in the same way as property reads, so Clear and Raise are run as a side
  // effect of getting them. Clear yields an empty value and Raise does not return.
  Value Get(std::string_view name, std::vector<Value>& arguments) override {
    if (NameIs(name, "Number")) return Value::Long(number_);
    if (NameIs(name, "Description")) return Value::String(description_);
    if (NameIs(name, "Source")) return Value::String(source_);
    if (NameIs(name, "HelpFile")) return Value::String({});
    if (NameIs(name, "HelpContext")) return Value::Long(0);
    if (NameIs(name, "Clear")) {
      CheckArguments(arguments, 0, 0);
      Clear();
      return {};
    }
    if (NameIs(name, "Raise")) {
      CheckArguments(arguments, 1, 5);
      const std::int32_t number = arguments[0].ToLong();
      if (number == 0) Raise(kInvalidProcedureCall);
      // Numbers from 1 to 65535 are moved into the 0x800A range, so Err.Raise 13 throws 0x800A000D
      // and ErrNumber later turns it back into 13. Any other number, negative ones included, is
      // taken as a complete code. Zero means no error and was refused above.
      const std::uint32_t code =
          (number > 0 && number < 65536) ? 0x800A0000u | static_cast<std::uint32_t>(number) : static_cast<std::uint32_t>(number);
      // An argument that was given but is Empty counts as left out, so a script can pass a
      // description without choosing a source.
      std::string source = arguments.size() > 1 && !arguments[1].is_empty() ? arguments[1].ToText() : kRuntimeErrorSource;
      std::string description = arguments.size() > 2 && !arguments[2].is_empty() ? arguments[2].ToText()
                                                                                   : ErrorDescription(code);
      throw SourcedError(code, std::move(description), std::move(source));
    }
    return Object::Get(name, arguments);
  }

  void Put(std::string_view name, std::vector<Value>& arguments, const Value& value) override {
    CheckArguments(arguments, 0, 0);
    if (NameIs(name, "Number")) {
      number_ = value.ToLong();
    } else if (NameIs(name, "Description")) {
      description_ = value.ToText();
    } else if (NameIs(name, "Source")) {
      source_ = value.ToText();
    } else {
      Object::Put(name, arguments, value);
    }
  }

  Value Default(std::vector<Value>& arguments) override {
    CheckArguments(arguments, 0, 0);
    return Value::Long(number_);
  }

 private:
  std::int32_t number_ = 0;
  std::string description_;
  std::string source_;
};

Evaluator::Evaluator(const Program& program, std::ostream& out, Options options)
    : program_(program), out_(out), options_(std::move(options)), err_(std::make_shared<ErrObject>()) {
  // The table holds pointers into the program's own list, so that list must not change while the
  // evaluator is in use. If two procedures share a name, the later one replaces the earlier.
  for (const Procedure& procedure : program_.procedures) procedures_[Key(procedure.name)] = &procedure;
  // The bottom frame belongs to the code outside procedures and gets no procedure pointer here.
  // The test frames_.size() > 1 therefore means that a procedure is running, and it must come
  // before frame().procedure is read.
  frames_.push_back(std::make_unique<Frame>());
}

Evaluator::~Evaluator() = default;

void Evaluator::AddGlobalObject(const std::string& name, ObjectRef object) {
  // Adding a name again replaces the earlier object. A variable or a procedure of the same name is
  // found first in EvaluateName and hides the object.
  globals_objects_[Key(name)] = std::move(object);
}

namespace {

// The names that Dim declares anywhere in a body (not in nested procedures:
// there are none), so that a variable can be used before its Dim, as the
// language allows.
void CollectDeclarations(const std::vector<Statement>& body, std::vector<std::string>& names, bool& option_explicit) {
  for (const Statement& statement : body) {
    if (statement.kind == Statement::Kind::kDim) {
      for (const Declaration& declaration : statement.declarations) names.push_back(Key(declaration.name));
    }
    if (statement.kind == Statement::Kind::kOptionExplicit) option_explicit = true;
    // A Dim may sit inside a loop or an If branch, so both the nested body and the branches are
    // searched. A name can be listed twice; the callers insert with try_emplace, which ignores the
    // repeat.
    CollectDeclarations(statement.body, names, option_explicit);
    for (const Branch& branch : statement.branches) CollectDeclarations(branch.body, names, option_explicit);
  }
}

}  // namespace

void Evaluator::Run() {
  stack_base_ = CurrentFrameAddress();
  stack_budget_ = StackBudget();
  std::vector<std::string> names;
  CollectDeclarations(program_.statements, names, option_explicit_);
  // Creating the names up front lets code use a variable above its Dim under Option Explicit. A
  // slot that already exists keeps its value.
  for (const std::string& name : names) globals_.try_emplace(name);
  try {
    ExecuteBlock(program_.statements);
  } catch (const SourcedError& error) {
    // error_line_ is the line of the innermost statement that failed and is preferred over line_.
    // SourcedError has to be caught ahead of AutomationError, its base, or the source given to
    // Err.Raise would be lost.
    throw ScriptFailure{error_line_ != 0 ? error_line_ : line_, error.code(), error.description(), error.source()};
  } catch (const AutomationError& error) {
    throw ScriptFailure{error_line_ != 0 ? error_line_ : line_, error.code(), error.description(), kRuntimeErrorSource};
  }
}

// Runs before each statement, at each procedure call and between loop passes, so that neither a
// long loop nor deep recursion escapes the limits. Running out of stack is an ordinary script
// error, whereas the deadline throws its own type.
void Evaluator::CheckLimits() {
  if (options_.deadline && std::chrono::steady_clock::now() >= *options_.deadline) throw TimeLimitReached{line_};
  const char* here = CurrentFrameAddress();
  // Takes the distance in either direction, so the check does not depend on which way the stack
  // grows.
  const std::size_t used = static_cast<std::size_t>(stack_base_ > here ? stack_base_ - here : here - stack_base_);
  if (used > stack_budget_) Raise(kOutOfStackSpace);
}

// Stops at the first statement that asks to leave and hands the request up. A loop consumes the
// exit of its own kind and passes on the others, and CallProcedure drops whatever is left, which
// is how Exit Sub ends a body.
Evaluator::Flow Evaluator::ExecuteBlock(const std::vector<Statement>& body) {
  for (const Statement& statement : body) {
    const Flow flow = ExecuteGuarded(statement);
    if (flow != Flow::kNormal) return flow;
  }
  return Flow::kNormal;
}

bool Evaluator::Handle(const AutomationError& error, std::uint32_t code, const std::string& description,
                       const std::string& source) {
  (void)error;
  auto& err = static_cast<ErrObject&>(*err_);
  // Line form takes precedence over the frame's error mode: the error is printed and execution
  // goes on whether or not On Error Resume Next is set.
  if (options_.line_form) {
    out_ << ErrorLine(code, description) << std::endl;
    err.Set(ErrNumber(code), description, source);
    error_line_ = 0;
    return true;
  }
  // This reads the frame that is current now. When a procedure without its own handler fails, its
  // frame has been popped by the time the calling statement's guard gets here, so the caller's
  // mode decides.
  if (frame().resume_next) {
    err.Set(ErrNumber(code), description, source);
    // Resetting the line lets the next error record its own; otherwise it would be reported at the
    // line of this one.
    error_line_ = 0;
    return true;
  }
  return false;
}

Evaluator::Flow Evaluator::ExecuteGuarded(const Statement& statement) {
  line_ = statement.line;
  Flow flow = Flow::kNormal;
  try {
    CheckLimits();
    flow = Execute(statement);
  } catch (const SourcedError& error) {
    if (error_line_ == 0) error_line_ = statement.line;
    if (!Handle(error, error.code(), error.description(), error.source())) throw;
  } catch (const AutomationError& error) {
    if (error_line_ == 0) error_line_ = statement.line;
    if (!Handle(error, error.code(), error.description(), kRuntimeErrorSource)) throw;
  } catch (const std::bad_alloc&) {
    // Failed allocations become a script error, which On Error Resume Next can pass over. The new
    // error is thrown rather than the caught one because Run translates only AutomationError and
    // SourcedError.
    const AutomationError error(kOutOfMemory, "Out of memory");
    if (error_line_ == 0) error_line_ = statement.line;
    if (!Handle(error, error.code(), error.description(), kRuntimeErrorSource)) throw error;
  } catch (const std::length_error&) {
    const AutomationError error(kOutOfMemory, "Out of memory");
    if (error_line_ == 0) error_line_ = statement.line;
    if (!Handle(error, error.code(), error.description(), kRuntimeErrorSource)) throw error;
  }
  // Reached after success and after an absorbed error, but not when an exception leaves this
  // method. Statements inside a block each trigger it too, ahead of the statement that contains
  // them.
  if (options_.after_each) options_.after_each();
  return flow;
}

Evaluator::Flow Evaluator::Execute(const Statement& statement) {
  switch (statement.kind) {
    case Statement::Kind::kPut: Assign(statement, false); break;
    case Statement::Kind::kSet: Assign(statement, true); break;
    case Statement::Kind::kCall: ExecuteCall(statement); break;
    case Statement::Kind::kPrint: {
      const Value value = Evaluate(*statement.value);
      out_ << "= " << value.ToJson() << std::endl;
      break;
    }
    case Statement::Kind::kDim: ExecuteDim(statement); break;
    case Statement::Kind::kReDim: ExecuteReDim(statement); break;
    case Statement::Kind::kConst:
      for (const Declaration& declaration : statement.declarations) {
        // The value is computed before the slot is touched, so an expression that fails leaves the
        // name as it was.
        Value value = Evaluate(*declaration.value);
        Slot& slot = DeclareSlot(Key(declaration.name));
        slot.get() = std::move(value);
        slot.constant = true;
      }
      break;
    case Statement::Kind::kErase:
      for (const Declaration& declaration : statement.declarations) {
        Slot* slot = FindSlot(Key(declaration.name));
        if (slot == nullptr || !slot->get().is_array()) Raise(kTypeMismatch, declaration.name);
        const ArrayRef& array = slot->get().AsArray();
        // A fixed array keeps its shape and has its elements emptied. A dynamic one is replaced by
        // an array without dimensions, on which any index fails in ElementIndex until the next
        // ReDim.
        if (array->fixed) {
          for (Value& element : array->elements) element = Value();
        } else {
          slot->get() = Value::MakeArray(std::make_shared<Array>());
        }
      }
      break;
    case Statement::Kind::kIf: return ExecuteIf(statement);
    case Statement::Kind::kSelect: return ExecuteSelect(statement);
    case Statement::Kind::kFor: return ExecuteFor(statement);
    case Statement::Kind::kForEach: return ExecuteForEach(statement);
    case Statement::Kind::kDo: return ExecuteDo(statement);
    case Statement::Kind::kWith: {
      const Value object = Evaluate(*statement.value);
      if (!object.is_object() || !object.AsObject()) Raise(object.is_object() ? kObjectNotSet : kObjectRequired);
      // The object is taken off again by a destructor because the block can also end through an
      // exit or an exception; a leftover entry would make later .Name references use the wrong
      // object. The frame reference stays valid when nested calls add frames, since frames are
      // held by unique_ptr.
      frame().with.push_back(object.AsObject());
      struct Pop {
        Frame& frame;
        ~Pop() { frame.with.pop_back(); }
      } pop{frame()};
      return ExecuteBlock(statement.body);
    }
    case Statement::Kind::kExit:
      // The comparison is case-sensitive, so the statement has to carry exactly these spellings.
      // Any other name leaves the procedure.
      if (statement.name == "For") return Flow::kExitFor;
      if (statement.name == "Do") return Flow::kExitDo;
      return Flow::kExitProcedure;
    case Statement::Kind::kOnErrorResumeNext:
      // The mode belongs to the current frame, so it ends with the procedure that set it and does
      // not carry over into procedures called from here.
      frame().resume_next = true;
      static_cast<ErrObject&>(*err_).Clear();
      break;
    case Statement::Kind::kOnErrorGoToZero:
      frame().resume_next = false;
      static_cast<ErrObject&>(*err_).Clear();
      break;
    case Statement::Kind::kRandomize:
      Randomize(statement.value ? std::optional<double>(Evaluate(*statement.value).ToDouble()) : std::nullopt);
      break;
    case Statement::Kind::kOptionExplicit:
    case Statement::Kind::kNone: break;
  }
  return Flow::kNormal;
}

Evaluator::Flow Evaluator::ExecuteIf(const Statement& statement) {
  for (const Branch& branch : statement.branches) {
    bool taken = branch.is_else;
    if (!taken) {
      try {
        const Value condition = Evaluate(*branch.condition);
        // A Null condition counts as false, so the search goes on to the next branch.
        taken = !condition.is_null() && condition.ToBool();
      } catch (const AutomationError& error) {
        // Under On Error Resume Next the language goes on with the next
        // statement, and for an If that is the first of its block.
        const SourcedError* sourced = dynamic_cast<const SourcedError*>(&error);
        // Otherwise the guard around the whole If deals with the error, and none of its branches
        // run.
        if (options_.line_form || !frame().resume_next) throw;
        Handle(error, error.code(), error.description(), sourced ? sourced->source() : kRuntimeErrorSource);
        // With Resume Next set, a failing condition enters the branch it guards, and later ElseIf
        // conditions are not evaluated: If 1 / 0 Then x = 1 sets x.
        taken = true;
      }
    }
    if (taken) return ExecuteBlock(branch.body);
  }
  return Flow::kNormal;
}

// The subject is evaluated once, and the case items in order until one matches, so later items
// have no side effects. An error in an item is not caught here, so under Resume Next the script
// goes on after the entire Select.
Evaluator::Flow Evaluator::ExecuteSelect(const Statement& statement) {
  const Value subject = Evaluate(*statement.value);
  const bool subject_literal = statement.value->kind == Expression::Kind::kLiteral;
  for (const Branch& branch : statement.branches) {
    bool taken = branch.is_else;
    for (const CaseItem& item : branch.cases) {
      if (taken) break;
      const Value low = Evaluate(item.low);
      const bool low_literal = item.low.kind == Expression::Kind::kLiteral;
      if (item.high) {
        const Value high = Evaluate(*item.high);
        const std::optional<int> above = Compare(subject, low, subject_literal, low_literal);
        const std::optional<int> below =
            Compare(subject, high, subject_literal, item.high->kind == Expression::Kind::kLiteral);
        // Both ends are included: for Case 1 To 5, a subject of 3 lies above 1 and below 5, and a
        // subject of 5 still matches. If either comparison yields no result, the range does not
        // match.
        taken = above && below && *above >= 0 && *below <= 0;
      } else {
        const Value result =
            Apply(item.comparison.value_or(Operator::kEqual), subject, low, subject_literal, low_literal);
        taken = !result.is_null() && result.ToBool();
      }
    }
    if (taken) return ExecuteBlock(branch.body);
  }
  return Flow::kNormal;
}

Evaluator::Flow Evaluator::ExecuteFor(const Statement& statement) {
  // Start, end and step are evaluated once, so changes the body makes to variables used in them do
  // not affect the number of passes.
  const Value start = Evaluate(*statement.value);
  const Value end = Evaluate(statement.extra[0]);
  const Value step = statement.extra.size() > 1 ? Evaluate(statement.extra[1]) : Value::Short(1);
  if (start.is_null() || end.is_null() || step.is_null()) Raise(kInvalidUseOfNull);
  const double step_number = step.ToDouble();
  const std::string key = Key(statement.name);
  Statement assign;
  assign.kind = Statement::Kind::kPut;
  assign.name = statement.name;
  // Finds the counter afresh for each use, so a value assigned by the body is the one that gets
  // tested and stepped. The variable is created when missing, unless Option Explicit forbids it.
  const auto counter = [&]() -> Value& {
    Slot* slot = FindSlot(key);
    if (slot == nullptr) {
      if (option_explicit_) Raise(kUndefinedVariable, statement.name);
      slot = &DeclareSlot(key);
    }
    if (slot->constant) Raise(kIllegalAssignment, statement.name);
    return slot->get();
  };
  // The counter takes the type of start + step, as the language adds them.
  counter() = Apply(Operator::kAdd, start, Value::Short(0));
  // The counter already holds its start value, so a loop with no passes still changes it: For i =
  // 5 To 1 leaves 5. After For i = 1 To 3 the counter is 4, the first value beyond the limit.
  const double limit = end.ToDouble();
  for (;;) {
    const double current = counter().ToDouble();
    if (step_number >= 0 ? current > limit : current < limit) break;
    const Flow flow = ExecuteBlock(statement.body);
    if (flow == Flow::kExitFor) break;
    if (flow != Flow::kNormal) return flow;
    // An empty body runs no statements and so no checks; without this call, a loop with Step 0
    // could not be stopped by the deadline.
    CheckLimits();
    Value& slot = counter();
    slot = Apply(Operator::kAdd, slot, step);
  }
  return Flow::kNormal;
}

Evaluator::Flow Evaluator::ExecuteForEach(const Statement& statement) {
  const Value group = Evaluate(*statement.value);
  std::vector<Value> elements;
  if (group.is_array()) {
    // The loop walks its own list of elements, so the body can resize or reassign the array
    // without disturbing the iteration. With no elements, the loop variable is neither created nor
    // changed.
    elements = group.AsArray()->elements;
  } else if (group.is_object()) {
    if (!group.AsObject()) Raise(kObjectNotSet);
    elements = group.AsObject()->Elements();
  } else {
    Raise(kNotACollection);
  }
  const std::string key = Key(statement.name);
  for (Value& element : elements) {
    Slot* slot = FindSlot(key);
    if (slot == nullptr) {
      if (option_explicit_) Raise(kUndefinedVariable, statement.name);
      slot = &DeclareSlot(key);
    }
    slot->get() = std::move(element);
    const Flow flow = ExecuteBlock(statement.body);
    if (flow == Flow::kExitFor) break;
    if (flow != Flow::kNormal) return flow;
    CheckLimits();
  }
  return Flow::kNormal;
}

Evaluator::Flow Evaluator::ExecuteDo(const Statement& statement) {
  // Decides whether to go on. A missing condition always holds, so such a loop ends by an exit, an
  // error or the deadline. Null counts as false: Do While Null stops, but Do Until Null continues.
  const auto holds = [&] {
    if (!statement.value) return true;
    const Value condition = Evaluate(*statement.value);
    const bool truth = !condition.is_null() && condition.ToBool();
    return statement.until ? !truth : truth;
  };
  for (;;) {
    if (!statement.test_after && !holds()) break;
    const Flow flow = ExecuteBlock(statement.body);
    if (flow == Flow::kExitDo) break;
    if (flow != Flow::kNormal) return flow;
    if (statement.test_after && !holds()) break;
    CheckLimits();
  }
  return Flow::kNormal;
}

void Evaluator::ExecuteDim(const Statement& statement) {
  for (const Declaration& declaration : statement.declarations) {
    Slot& slot = DeclareSlot(Key(declaration.name));
    // A plain Dim that is reached at run time does not reset the variable, so one inside a loop
    // keeps the value from the previous pass.
    if (!declaration.array) continue;
    std::vector<std::int64_t> upper;
    for (const Expression& bound : declaration.bounds) upper.push_back(Evaluate(bound).ToInteger());
    ArrayRef array = MakeArray(upper);
    // Given bounds fix the size, and ReDim then refuses the array. Dim a() stays open to ReDim.
    array->fixed = !upper.empty();
    slot.get() = Value::MakeArray(std::move(array));
  }
}

void Evaluator::ExecuteReDim(const Statement& statement) {
  for (const Declaration& declaration : statement.declarations) {
    const std::string key = Key(declaration.name);
    Slot* slot = FindSlot(key);
    // ReDim may introduce a variable by itself, even under Option Explicit.
    if (slot == nullptr) slot = &DeclareSlot(key);
    std::vector<std::int64_t> upper;
    for (const Expression& bound : declaration.bounds) upper.push_back(Evaluate(bound).ToInteger());
    ArrayRef fresh = MakeArray(upper);
    Value& value = slot->get();
    if (value.is_array()) {
      const ArrayRef& old = value.AsArray();
      if (old->fixed) Raise(kArrayFixed);
      if (statement.preserve && !old->upper.empty()) {
        // Only the last dimension may change when the elements are kept.
        if (old->upper.size() != upper.size()) Raise(kSubscriptOutOfRange);
        for (std::size_t d = 0; d + 1 < upper.size(); ++d) {
          if (old->upper[d] != upper[d]) Raise(kSubscriptOutOfRange);
        }
        // Rows are moved one at a time because their length changes. Going from bounds (1, 2) to
        // (1, 4), rows grow from 3 to 5 elements, so element (1, 2) moves from position 5 to
        // position 7. The size checks come first, so a refused ReDim leaves the old elements in
        // place.
        const std::size_t old_last = static_cast<std::size_t>(old->upper.back() + 1);
        const std::size_t new_last = static_cast<std::size_t>(upper.back() + 1);
        // The test avoids a division by zero when the new last bound is -1.
        const std::size_t rows = new_last == 0 ? 0 : fresh->elements.size() / new_last;
        for (std::size_t row = 0; row < rows; ++row) {
          for (std::size_t i = 0; i < std::min(old_last, new_last); ++i) {
            fresh->elements[row * new_last + i] = std::move(old->elements[row * old_last + i]);
          }
        }
      }
    } else if (statement.preserve && !value.is_empty()) {
      Raise(kTypeMismatch, declaration.name);
    }
    value = Value::MakeArray(std::move(fresh));
  }
}

Evaluator::Slot* Evaluator::FindSlot(const std::string& key) {
  // Looks in the current procedure and then among the globals. The frames between are skipped on
  // purpose: a procedure does not see its caller's local variables.
  if (frames_.size() > 1) {
    auto found = frame().locals.find(key);
    if (found != frame().locals.end()) return &found->second;
  }
  auto found = globals_.find(key);
  return found != globals_.end() ? &found->second : nullptr;
}

Evaluator::Slot& Evaluator::DeclareSlot(const std::string& key) {
  Scope& scope = frames_.size() > 1 ? frame().locals : globals_;
  // An existing slot is returned with its value untouched, so declaring a name twice is harmless.
  return scope[key];
}

const Procedure* Evaluator::FindProcedure(const std::string& name) const {
  auto found = procedures_.find(Key(name));
  return found != procedures_.end() ? found->second : nullptr;
}

ObjectRef Evaluator::WithObject() {
  // With objects are kept per frame, so a procedure called inside a With block cannot reach the
  // caller's object through a leading dot.
  if (frame().with.empty()) Raise(kObjectRequired);
  return frame().with.back();
}

// Holds the assignment rules shared by variables, array elements, function results and arguments.
// Set demands an object and accepts Nothing. Without Set, an array is copied so that later writes
// to one variable do not show in the other.
void Evaluator::StoreInto(Value& slot, const Value& value, bool set) {
  if (set) {
    if (!value.is_object()) Raise(kObjectRequired);
    slot = value;
    return;
  }
  if (value.is_object()) {
    // Without Set, an object stands for its default value.
    if (!value.AsObject()) Raise(kObjectNotSet);
    slot = value.AsObject()->DefaultValue();
    return;
  }
  slot = value.is_array() ? Value::MakeArray(CopyArray(value.AsArray())) : value;
}

void Evaluator::Assign(const Statement& statement, bool set) {
  Value value = Evaluate(*statement.value);
  // Checked before the target is evaluated, so a wrong Set fails before any function in the
  // target's arguments has run.
  if (set && !value.is_object()) Raise(kObjectRequired);
  if (statement.target) {
    const Expression& target = *statement.target;
    std::vector<Value> arguments = EvaluateArguments(target.arguments);
    if (target.kind == Expression::Kind::kDot || target.kind == Expression::Kind::kWithMember) {
      const Value object = target.kind == Expression::Kind::kDot ? Evaluate(target.operands[0])
                                                                   : Value::Object(WithObject());
      if (!object.is_object()) Raise(kObjectRequired, target.kind == Expression::Kind::kDot ? "" : target.name);
      if (!object.AsObject()) Raise(kObjectNotSet);
      object.AsObject()->Put(target.name, arguments, value);
      return;
    }
    // a(1)(2) = x and f(x).y(1) = z: the last list indexes what came before.
    const Value holder = Evaluate(target.operands[0]);
    if (holder.is_object() && holder.AsObject()) {
      holder.AsObject()->Put("", arguments, value);
      return;
    }
    Raise(kTypeMismatch);
  }

  const std::string key = Key(statement.name);
  std::vector<Value> indexes = EvaluateArguments(statement.arguments);
  // Inside a function, assigning to its bare name sets the return value. With indexes the name
  // falls through to the lookup below, which rejects it as a procedure unless a variable has that
  // name.
  if (frames_.size() > 1 && frame().procedure->is_function && indexes.empty() &&
      Key(frame().procedure->name) == key) {
    StoreInto(frame().result, value, set);
    return;
  }
  Slot* slot = FindSlot(key);
  if (slot == nullptr) {
    // An unknown name is settled in this order: a procedure cannot be assigned to, the implicit
    // object then takes names that are not global objects, and what remains becomes a new variable
    // unless Option Explicit is on.
    if (FindProcedure(statement.name) != nullptr) Raise(kIllegalAssignment, statement.name);
    if (implicit_ && !globals_objects_.contains(key)) {
      implicit_->Put(statement.name, indexes, value);
      return;
    }
    if (option_explicit_) Raise(kUndefinedVariable, statement.name);
    if (!indexes.empty()) Raise(kTypeMismatch, statement.name);
    slot = &DeclareSlot(key);
  }
  if (slot->constant) Raise(kIllegalAssignment, statement.name);
  Value& stored = slot->get();
  if (indexes.empty()) {
    StoreInto(stored, value, set);
    return;
  }
  if (stored.is_array()) {
    Array& array = *stored.AsArray();
    Value& element = array.elements[ElementIndex(array, indexes)];
    StoreInto(element, value, set);
    return;
  }
  if (stored.is_object() && stored.AsObject()) {
    stored.AsObject()->Put("", indexes, value);
    return;
  }
  Raise(kTypeMismatch, statement.name);
}

void Evaluator::ExecuteCall(const Statement& statement) {
  if (statement.target) {
    // Evaluated for its effects; the result is dropped.
    Evaluate(*statement.target);
    return;
  }
  if (const Procedure* procedure = FindProcedure(statement.name)) {
    // A variable of the same name hides the procedure, in line with the lookup order of
    // EvaluateName.
    if (FindSlot(Key(statement.name)) == nullptr) {
      CallProcedure(*procedure, &statement.arguments, {});
      return;
    }
  }
  // The call is recast as an expression so that the name lookup written for expressions serves
  // statements too.
  Expression call;
  call.kind = Expression::Kind::kMember;
  call.name = statement.name;
  call.operands = statement.arguments;
  call.called = !statement.arguments.empty();
  // Here a builtin is tried before global objects and the implicit object, whereas EvaluateName
  // tries it after them. The argument count is checked at this point because EvaluateBuiltin does
  // not check it.
  if (const Builtin* builtin = FindBuiltin(statement.name); builtin != nullptr && FindSlot(Key(statement.name)) == nullptr) {
    call.kind = Expression::Kind::kBuiltin;
    call.name = builtin->name;
    const int given = static_cast<int>(call.operands.size());
    if (given < builtin->least || given > builtin->most) Raise(kWrongArguments, statement.name);
    EvaluateBuiltin(call);
    return;
  }
  EvaluateName(call);
}

std::vector<Value> Evaluator::EvaluateArguments(const std::vector<Expression>& arguments) {
  std::vector<Value> values;
  values.reserve(arguments.size());
  for (const Expression& argument : arguments) values.push_back(Evaluate(argument));
  return values;
}

// Arguments come in one of two forms: expressions from script code, which allow passing by
// reference, or finished values from an event. When expressions are given, the values are ignored.
// The count must match the parameters exactly.
Value Evaluator::CallProcedure(const Procedure& procedure, const std::vector<Expression>* argument_expressions,
                               std::vector<Value> values) {
  const std::size_t given = argument_expressions != nullptr ? argument_expressions->size() : values.size();
  if (given != procedure.parameters.size()) Raise(kWrongArguments, procedure.name);
  // The global frame is part of the count, so exactly kDeepestCalls procedures can be nested.
  if (static_cast<int>(frames_.size()) > kDeepestCalls) Raise(kOutOfStackSpace);
  CheckLimits();
  auto callee = std::make_unique<Frame>();
  callee->procedure = &procedure;
  for (std::size_t i = 0; i < procedure.parameters.size(); ++i) {
    const Parameter& parameter = procedure.parameters[i];
    Slot slot;
    if (argument_expressions != nullptr) {
      const Expression& argument = (*argument_expressions)[i];
      // ByRef, the default: a variable passed bare is the parameter itself.
      if (!parameter.by_value && argument.kind == Expression::Kind::kMember && !argument.called) {
        if (Slot* variable = FindSlot(Key(argument.name)); variable != nullptr && !variable->constant) {
          // Points at the final storage, since get() follows an alias the variable may itself
          // have; passing a parameter on therefore still reaches the first variable. The pointer
          // stays usable because the callee's frame is popped before the caller's. An element such
          // as a(1) has an argument list and is passed as a copy.
          slot.alias = &variable->get();
        }
      }
      if (slot.alias == nullptr) {
        Value value = Evaluate(argument);
        // Storing an object as Set does hands over the object itself; a plain assignment would
        // pass its default value.
        const bool object = value.is_object();
        StoreInto(slot.value, value, object);
      }
    } else {
      slot.value = std::move(values[i]);
    }
    // Finished values did not go through StoreInto, so without this a ByVal array from an event
    // could be shared with its sender.
    if (parameter.by_value && slot.value.is_array()) slot.value = Value::MakeArray(CopyArray(slot.value.AsArray()));
    callee->locals[Key(parameter.name)] = std::move(slot);
  }
  std::vector<std::string> names;
  bool unused = false;
  CollectDeclarations(procedure.body, names, unused);
  // try_emplace leaves a parameter alone when the body also declares its name with Dim.
  for (const std::string& name : names) callee->locals.try_emplace(name);

  // The frame is pushed only now because the arguments had to be looked up and evaluated in the
  // caller's frame. The destructor below removes it even when the body throws.
  frames_.push_back(std::move(callee));
  struct PopFrame {
    std::vector<std::unique_ptr<Frame>>& frames;
    ~PopFrame() { frames.pop_back(); }
  } pop{frames_};
  ExecuteBlock(procedure.body);
  // The result is moved out before the destructor pops the frame that holds it. A procedure that
  // never assigned one returns an empty value.
  return std::move(frame().result);
}

Value Evaluator::Evaluate(const Expression& expression) {
  switch (expression.kind) {
    case Expression::Kind::kLiteral: return expression.literal;
    case Expression::Kind::kMember: return EvaluateName(expression);
    case Expression::Kind::kBuiltin: return EvaluateBuiltin(expression);
    case Expression::Kind::kConcatenate: {
      Value joined = Evaluate(expression.operands[0]);
      if (expression.operands.size() > 1 && !joined.is_null()) joined = Concatenate(joined, Value::String({}));
      // A chain such as a & b & c is one node with a flat list of operands, joined from left to
      // right, so a long chain does not deepen the recursion.
      for (std::size_t i = 1; i < expression.operands.size(); ++i) {
        joined = Concatenate(joined, Evaluate(expression.operands[i]));
      }
      return joined;
    }
    case Expression::Kind::kDot:
    case Expression::Kind::kWithMember: {
      const Value object =
          expression.kind == Expression::Kind::kDot ? Evaluate(expression.operands[0]) : Value::Object(WithObject());
      std::vector<Value> arguments = EvaluateArguments(expression.arguments);
      return GetMember(object, expression.name, arguments);
    }
    case Expression::Kind::kIndex: {
      const Value holder = Evaluate(expression.operands[0]);
      std::vector<Value> arguments = EvaluateArguments(expression.arguments);
      return Index(holder, arguments, {});
    }
    case Expression::Kind::kUnary: {
      const Value operand = Evaluate(expression.operands[0]);
      if (expression.op == Operator::kNegate) return Negate(operand);
      if (expression.op == Operator::kNot) return Not(operand);
      return operand;  // a value in parentheses
    }
    case Expression::Kind::kBinary: {
      // Both sides are evaluated whatever the operator, so And and Or do not stop early: x <> 0
      // And 10 / x > 1 still divides when x is 0.
      const Value left = Evaluate(expression.operands[0]);
      const Value right = Evaluate(expression.operands[1]);
      return Apply(expression.op, left, right, expression.operands[0].kind == Expression::Kind::kLiteral,
                   expression.operands[1].kind == Expression::Kind::kLiteral);
    }
  }
  return {};
}

Value Evaluator::GetMember(const Value& object, const std::string& name, std::vector<Value>& arguments) {
  if (!object.is_object()) Raise(kObjectRequired, name);
  if (!object.AsObject()) Raise(kObjectNotSet);
  // The object may go while its member runs (Set m = Nothing in an event).
  const ObjectRef keep = object.AsObject();
  Value result = keep->Get(name, arguments);
  // The member may have run event procedures. This is where a failure or quit request they left
  // behind takes effect, once the object's code has returned.
  RaisePendingError();
  return result;
}

// Arrays give an element and objects their default member; Nothing and plain values are a type
// mismatch. The name serves only the error text.
Value Evaluator::Index(const Value& value, std::vector<Value>& arguments, const std::string& name) {
  if (value.is_array()) {
    const Array& array = *value.AsArray();
    return array.elements[ElementIndex(array, arguments)];
  }
  if (value.is_object() && value.AsObject()) {
    const ObjectRef keep = value.AsObject();
    return keep->Default(arguments);
  }
  Raise(kTypeMismatch, name);
}

Value Evaluator::EvaluateName(const Expression& expression) {
  const std::string key = Key(expression.name);
  // In a function, its bare name reads the result so far, while the name with parentheses falls
  // through and calls the function again.
  if (frames_.size() > 1 && frame().procedure->is_function && !expression.called &&
      Key(frame().procedure->name) == key) {
    return frame().result;
  }
  if (Slot* slot = FindSlot(key)) {
    const Value& value = slot->get();
    if (!expression.called) return value;
    std::vector<Value> arguments = EvaluateArguments(expression.operands);
    // Empty parentheses after a plain value or an array give the whole value; after an object they
    // ask for its default member.
    if (arguments.empty() && !value.is_object()) return value;
    return Index(value, arguments, expression.name);
  }
  if (const Procedure* procedure = FindProcedure(expression.name)) {
    return CallProcedure(*procedure, &expression.operands, {});
  }
  if (auto found = globals_objects_.find(key); found != globals_objects_.end()) {
    const Value object = Value::Object(found->second);
    if (!expression.called) return object;
    std::vector<Value> arguments = EvaluateArguments(expression.operands);
    return Index(object, arguments, expression.name);
  }
  if (key == "err") {
    const Value object = Value::Object(err_);
    if (!expression.called || expression.operands.empty()) return object;
    std::vector<Value> arguments = EvaluateArguments(expression.operands);
    return Index(object, arguments, expression.name);
  }
  // When set, the implicit object receives each name that got this far, so the builtins and the
  // undefined-name rules below apply only without it.
  if (implicit_) {
    std::vector<Value> arguments = EvaluateArguments(expression.operands);
    return GetMember(Value::Object(implicit_), expression.name, arguments);
  }
  if (const Builtin* builtin = FindBuiltin(expression.name)) {
    Expression call = expression;
    call.kind = Expression::Kind::kBuiltin;
    call.name = builtin->name;
    return EvaluateBuiltin(call);
  }
  // An unknown name with an argument list is an error in any mode. A bare one reads as empty
  // without creating a variable, unless Option Explicit is on.
  if (expression.called) Raise(kTypeMismatch, expression.name);
  if (option_explicit_) Raise(kUndefinedVariable, expression.name);
  return {};
}

Value Evaluator::EvaluateBuiltin(const Expression& expression) {
  // A script procedure takes precedence over a builtin of the same name. Past this point the name
  // must be in the builtin table, since the entry is used without a check.
  if (const Procedure* procedure = FindProcedure(expression.name)) {
    return CallProcedure(*procedure, &expression.operands, {});
  }
  const Builtin* builtin = FindBuiltin(expression.name);
  std::vector<Value> arguments = EvaluateArguments(expression.operands);
  Value result = builtin->run(*this, arguments);
  RaisePendingError();
  return result;
}

// Tells the caller whether the script has such a procedure, not whether it succeeded. Failures and
// quit requests are stored instead of thrown, so they do not unwind through the object that fired
// the event; RaisePendingError throws them later.
bool Evaluator::CallEventProcedure(const std::string& name, std::vector<Value> arguments) {
  const Procedure* procedure = FindProcedure(name);
  if (procedure == nullptr) return false;
  // After a first failure, further events are skipped until it has been raised, so it is not
  // overwritten. The answer is still true because the procedure exists.
  if (pending_ || pending_quit_) return true;
  const int line = line_;
  try {
    CallProcedure(*procedure, nullptr, std::move(arguments));
  } catch (const SourcedError& error) {
    pending_ = ScriptFailure{error_line_ != 0 ? error_line_ : line_, error.code(), error.description(), error.source()};
  } catch (const AutomationError& error) {
    pending_ =
        ScriptFailure{error_line_ != 0 ? error_line_ : line_, error.code(), error.description(), kRuntimeErrorSource};
  } catch (const QuitRequest& quit) {
    pending_quit_ = quit;
  }
  // The handler's statements moved line_; restoring it keeps later reports on the statement that
  // triggered the event.
  line_ = line;
  return true;
}

void Evaluator::RaisePendingError() {
  if (pending_quit_) {
    // Copied and cleared before the throw, so the same request cannot be raised a second time.
    const QuitRequest quit = *pending_quit_;
    pending_quit_.reset();
    throw quit;
  }
  if (!pending_) return;
  const ScriptFailure failure = *pending_;
  pending_.reset();
  // The error of an event procedure stops the script, as the Windows host
  // stops it: it is not the calling statement's to handle.
  throw failure;
}

Value Evaluator::CreateObject(const std::string& progid, const std::string& prefix) {
  // The host may leave this hook unset; the script then gets an error that it can handle with On
  // Error.
  if (!options_.create_object) Raise(kCannotCreateObject, progid);
  return options_.create_object(progid, prefix);
}

Value Evaluator::GetObject(const std::string& path, const std::string& progid) {
  if (!options_.get_object) Raise(kCannotCreateObject, progid);
  return options_.get_object(path, progid);
}

double Evaluator::NextRandom(std::optional<double> argument) {
  // The language's own generator: a 24-bit linear congruential sequence.
  if (argument && *argument == 0) return static_cast<double>(random_state_) / 16777216.0;
  if (argument && *argument < 0) {
    const float seed = static_cast<float>(*argument);
    std::uint32_t bits = 0;
    static_assert(sizeof bits == sizeof seed);
    std::memcpy(&bits, &seed, sizeof bits);
    // Folds the top byte into the low bits before the mask drops it. For -1 the float's bits are
    // 0xBF800000, and the state becomes 0x8000BF.
    random_state_ = (bits + (bits >> 24)) & 0xFFFFFF;
  }
  // The mask keeps 24 bits, so dividing by 2^24 gives a number from 0 up to but not including 1.
  random_state_ = (random_state_ * 0x43FD43FDu + 0xC39EC3u) & 0xFFFFFFu;
  return static_cast<double>(random_state_) / 16777216.0;
}

void Evaluator::Randomize(std::optional<double> seed) {
  // Without a seed, the time since midnight UTC is used, in seconds with a microsecond fraction.
  double value = seed ? *seed
                      : static_cast<double>(std::chrono::duration_cast<std::chrono::microseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count() %
                                            86400000000LL) /
                            1e6;
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint32_t high = static_cast<std::uint32_t>(bits >> 32);
  // Only the upper 16 bits of the state are replaced and its low byte survives, so the same seed
  // does not always restart the same sequence. Seed 1 has the high word 0x3FF00000, which folds to
  // 0x3FF0 and gives a state of 0x3FF0 followed by the old low byte.
  random_state_ = (random_state_ & 0xFF) | ((((high >> 16) ^ high) & 0xFFFF) << 8);
}

void Evaluator::Sleep(std::int64_t milliseconds) {
  if (milliseconds <= 0) return;
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
  // A pause that would outlast the deadline sleeps just up to it and then stops the script, so
  // waiting cannot extend the time limit.
  if (options_.deadline && *options_.deadline < until) {
    std::this_thread::sleep_until(*options_.deadline);
    throw TimeLimitReached{line_};
  }
  std::this_thread::sleep_until(until);
}

}  // namespace korvex::cli::script
