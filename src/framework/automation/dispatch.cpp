/*
 * Runs members by name through the virtual Invoke, which takes a DISPID. Each call first resolves
 * the name against the object's own member table, so an unknown name raises DISP_E_UNKNOWNNAME
 * before Invoke starts.
 */
#include <korvex/framework/automation/dispatch.h>

#include <array>
#include <string>

namespace korvex::framework {

DispId Dispatch::GetIdOfName(std::string_view name) const {
  // Names no row: null here becomes the exception, so callers never see an invalid DISPID.
  const Member* member = FindMember(Members(), name);
  if (member == nullptr) {
    throw AutomationError(DISP_E_UNKNOWNNAME, "Unknown name: " + std::string(name));
  }
  return member->dispid;
}

Variant Dispatch::Get(std::string_view name, std::span<const Variant> index) {
  return Invoke(GetIdOfName(name), InvokeKind::kPropertyGet, index);
}

namespace {

// The copies of a secret member's arguments are overwritten on every way out.
template <std::size_t N>
struct WipedArguments {
  std::array<Variant, N>& values;
  bool secret;
  ~WipedArguments() {
    if (!secret) return;
    for (Variant& value : values) value.Wipe();
  }
};

template <std::size_t N>
void PutByName(Dispatch& object, std::string_view name, std::array<Variant, N> arguments) {
  const DispId id = object.GetIdOfName(name);
  const Member* member = FindMember(object.Members(), id);
  // The guard refers to `arguments` itself, so it must be set up before Invoke to overwrite that
  // same array when Invoke throws as well as when it returns.
  const WipedArguments<N> wiped{arguments, member != nullptr && member->secret};
  object.Invoke(id, InvokeKind::kPropertyPut, arguments);
}

}  // namespace

void Dispatch::Put(std::string_view name, const Variant& value) { PutByName<1>(*this, name, {value}); }

void Dispatch::Put(std::string_view name, const Variant& index, const Variant& value) {
  // Invoke expects the index first and the new value last.
  PutByName<2>(*this, name, {index, value});
}

Variant Dispatch::Call(std::string_view name, std::span<const Variant> arguments) {
  return Invoke(GetIdOfName(name), InvokeKind::kMethod, arguments);
}

}  // namespace korvex::framework
