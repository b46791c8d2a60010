#include "korvex/script/control_object.h"

#include "korvex/script/evaluator.h"
#include "korvex/script/host_objects.h"

namespace korvex::cli::script {

using framework::AutomationError;
using framework::InvokeKind;
using framework::Variant;

// The name that the control's errors give as their source.
constexpr const char* kControlErrorSource = "KORVEX";

ControlObject::ControlObject(const framework::Guid& clsid, Options options)
    : host_(clsid), options_(std::move(options)) {
  host_.Advise(this);
  if (options_.trace_commands) host_.dispatch().Put("TraceCommands", framework::Variant::Bool(true));
}

ControlObject::~ControlObject() {
  try {
    Disconnect();
  } catch (...) {
    // A relay that is gone by now is no reason to fail on the way out.
  }
  try {
    host_.RemoveLeftoverAttachments();
  } catch (...) {
    // A staged file left behind is no reason to fail on the way out.
  }
}

void ControlObject::Disconnect() {
  if (disconnected_) return;
  disconnected_ = true;
  // A control that can keep its session open between sends has Disconnect;
  // one that cannot has nothing to close.
  framework::Dispatch& dispatch = host_.dispatch();
  if (framework::FindMember(dispatch.Members(), "Disconnect") == nullptr) return;
  dispatch.Call("Disconnect");
}

void ControlObject::Rethrow(const AutomationError& error, std::string_view name) {
  if (!options_.script_host_errors) throw error;
  const std::string member(name);
  switch (error.code()) {
    case framework::DISP_E_UNKNOWNNAME:
    case framework::DISP_E_MEMBERNOTFOUND: Raise(kNoSuchMember, member);
    case framework::DISP_E_BADPARAMCOUNT: Raise(kWrongArguments, member);
    case framework::DISP_E_TYPEMISMATCH: Raise(kTypeMismatch, member);
    case framework::DISP_E_OVERFLOW: Raise(kOverflow);
    default: throw SourcedError(error.code(), error.description(), kControlErrorSource);
  }
}

Variant ControlObject::Invoke(std::string_view name, bool put, std::vector<Value>& arguments, const Value* value) {
  framework::Dispatch& dispatch = host_.dispatch();
  struct Called {
    const std::function<void()>& on_call;
    ~Called() {
      if (on_call) on_call();
    }
  } called{options_.on_call};
  std::vector<Variant> values;
  values.reserve(arguments.size() + 1);
  for (const Value& argument : arguments) values.push_back(argument.ToVariant());
  // The file of an attachment may be written as a Windows script names it.
  if (!put && NameIs(name, "AddAttachment") && !values.empty() && values[0].type() == framework::VarType::kString) {
    values[0] = Variant::String(HostPath(values[0].AsString()));
  }
  if (put) values.push_back(value->ToVariant());
  // The copies of a secret's value (Password, the OAuth secrets) that the
  // call made are overwritten, however it ends.
  struct Wiped {
    std::vector<Variant>& values;
    bool secret = false;
    ~Wiped() {
      if (!secret) return;
      for (Variant& value : values) value.Wipe();
    }
  } wiped{values};
  try {
    const framework::DispId id = dispatch.GetIdOfName(name);
    const framework::Member* member = framework::FindMember(dispatch.Members(), id);
    wiped.secret = member != nullptr && member->secret;
    if (put) return dispatch.Invoke(id, InvokeKind::kPropertyPut, values);
    // A name used as a value or a statement is read when it is a property
    // and called when it is a method, as the script language asks.
    const bool method = member != nullptr && member->kind == framework::MemberKind::kMethod;
    return dispatch.Invoke(id, method ? InvokeKind::kMethod : InvokeKind::kPropertyGet, values);
  } catch (const SourcedError&) {
    throw;
  } catch (const AutomationError& error) {
    Rethrow(error, name);
  }
}

Value ControlObject::Get(std::string_view name, std::vector<Value>& arguments) {
  return Value::FromVariant(Invoke(name, false, arguments, nullptr));
}

void ControlObject::Put(std::string_view name, std::vector<Value>& arguments, const Value& value) {
  Invoke(name, true, arguments, &value);
}

Value ControlObject::Default(std::vector<Value>& arguments) {
  (void)arguments;
  Raise(kNoSuchMember);
}

void ControlObject::OnEvent(framework::DispId event, std::span<const framework::Variant> arguments) {
  if (event == dispid::kStatusEvent && arguments.size() == 2) {
    if (options_.on_status) {
      options_.on_status(static_cast<transport::StatusCode>(arguments[0].AsShort()), arguments[1].AsShort());
    }
  } else if (event == dispid::kResponseEvent && arguments.size() == 1) {
    if (options_.on_response) options_.on_response(arguments[0].AsString());
  } else if (event == dispid::kCommandEvent && arguments.size() == 1) {
    if (options_.on_command) options_.on_command(arguments[0].AsString());
  }
  if (options_.event_prefix.empty() || options_.evaluator == nullptr) return;
  for (const framework::EventMember& member : host_.dispatch().Events()) {
    if (member.dispid != event) continue;
    std::vector<Value> values;
    for (const Variant& argument : arguments) values.push_back(Value::FromVariant(argument));
    options_.evaluator->CallEventProcedure(options_.event_prefix + std::string(member.name), std::move(values));
    return;
  }
}

}  // namespace korvex::cli::script
