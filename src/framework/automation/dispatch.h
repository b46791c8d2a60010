#pragma once
// The dispatch interface of an automation object: invoke by DISPID, look names
// up case-insensitively, and tell hosts about the members from the table.

#include <span>
#include <string_view>
#include <vector>

#include <korvex/framework/automation/automation_error.h>
#include <korvex/framework/automation/member_table.h>
#include <korvex/framework/automation/variant.h>

namespace korvex::framework {

enum class InvokeKind { kMethod, kPropertyGet, kPropertyPut };

class Dispatch {
 public:
  virtual ~Dispatch() = default;

  virtual std::span<const Member> Members() const = 0;
  virtual std::span<const EventMember> Events() const = 0;

  // Runs a member. `arguments` are in declaration order (for a put of an
  // indexed property: the index, then the new value; for a put of a property:
  // the new value). Raises AutomationError.
  virtual Variant Invoke(DispId dispid, InvokeKind kind, std::span<const Variant> arguments) = 0;

  // DISPID of a member by name, case-insensitively; raises DISP_E_UNKNOWNNAME.
  DispId GetIdOfName(std::string_view name) const;

  // Conveniences over Invoke by name.
  Variant Get(std::string_view name, std::span<const Variant> index = {});
  void Put(std::string_view name, const Variant& value);
  void Put(std::string_view name, const Variant& index, const Variant& value);
  Variant Call(std::string_view name, std::span<const Variant> arguments = {});
};

}  // namespace korvex::framework
