#include <korvex/framework/automation/dispatch.h>

#include <array>
#include <string>

namespace korvex::framework {

DispId Dispatch::GetIdOfName(std::string_view name) const {
  const Member* member = FindMember(Members(), name);
  if (member == nullptr) {
    throw AutomationError(DISP_E_UNKNOWNNAME, "Unknown name: " + std::string(name));
  }
  return member->dispid;
}

Variant Dispatch::Get(std::string_view name, std::span<const Variant> index) {
  return Invoke(GetIdOfName(name), InvokeKind::kPropertyGet, index);
}

void Dispatch::Put(std::string_view name, const Variant& value) {
  const std::array<Variant, 1> arguments = {value};
  Invoke(GetIdOfName(name), InvokeKind::kPropertyPut, arguments);
}

void Dispatch::Put(std::string_view name, const Variant& index, const Variant& value) {
  const std::array<Variant, 2> arguments = {index, value};
  Invoke(GetIdOfName(name), InvokeKind::kPropertyPut, arguments);
}

Variant Dispatch::Call(std::string_view name, std::span<const Variant> arguments) {
  return Invoke(GetIdOfName(name), InvokeKind::kMethod, arguments);
}

}  // namespace korvex::framework
