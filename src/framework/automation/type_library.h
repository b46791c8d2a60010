#pragma once
// A type library as data: the library, its dispatch interfaces and classes,
// each member with its DISPID, kind, types and parameter names, as hosts
// read them when they browse or bind to an automation object. A dispatch
// interface is made from the member table of its object, never written out
// by hand, and the IDL source of a library is written from this data.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/framework/automation/member_table.h>
#include <korvex/framework/guid.h>

namespace korvex::framework {

enum class FunctionKind { kMethod, kPropertyGet, kPropertyPut };

struct TypeParameter {
  std::string name;  // empty: unnamed
  VarType type;
  friend bool operator==(const TypeParameter&, const TypeParameter&) = default;
};

struct TypeFunction {
  DispId dispid = 0;
  std::string name;
  FunctionKind kind = FunctionKind::kMethod;
  VarType result = VarType::kEmpty;  // kEmpty: no result
  std::vector<TypeParameter> parameters;
  std::string help;
  friend bool operator==(const TypeFunction&, const TypeFunction&) = default;
};

// A property of a dispatch interface.
struct TypeVariable {
  DispId dispid = 0;
  std::string name;
  VarType type = VarType::kEmpty;
  bool read_only = false;
  std::string help;
  friend bool operator==(const TypeVariable&, const TypeVariable&) = default;
};

enum class TypeKind { kDispatch, kCoClass };

struct ImplementedInterface {
  std::string name;
  bool is_default = false;
  bool is_source = false;
  friend bool operator==(const ImplementedInterface&, const ImplementedInterface&) = default;
};

struct TypeInfo {
  TypeKind kind = TypeKind::kDispatch;
  Guid guid;
  std::string name;
  std::string help;
  bool hidden = false;
  bool control = false;                          // a class: marked as a control
  bool creatable = true;                         // a class: can be created
  std::vector<TypeVariable> variables;           // a dispatch interface: its properties, in order
  std::vector<TypeFunction> functions;           // a dispatch interface: its functions, in order
  std::vector<ImplementedInterface> interfaces;  // a class
};

struct ImportedLibrary {
  std::string file;
  Guid guid;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
};

// Library flags as the registry records them.
inline constexpr std::uint32_t LIBFLAG_FRESTRICTED = 0x1;
inline constexpr std::uint32_t LIBFLAG_FCONTROL = 0x2;
inline constexpr std::uint32_t LIBFLAG_FHIDDEN = 0x4;

struct TypeLibrary {
  Guid guid;
  std::string name;
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint32_t lcid = 0;
  std::uint32_t flags = 0;
  std::string help;
  std::string help_file;  // empty: none
  std::vector<ImportedLibrary> imports;
  std::vector<TypeInfo> types;

  const TypeInfo* Find(const Guid& guid) const;
  const TypeInfo* Find(std::string_view name) const;
};

// The dispatch interface that the member table describes: its properties
// as variables, no read-only marks (a set of a get-only property is refused
// when it comes); its methods as methods, its indexed properties as a
// property-get function with the index and, when settable, a property-put
// function with the index and the new value. Member help texts are left out.
TypeInfo DispatchTypeInfo(const Guid& guid, std::string_view name, std::string_view help,
                          std::span<const Member> members);
// The event interface: one method without a result per event.
TypeInfo EventTypeInfo(const Guid& guid, std::string_view name, std::string_view help,
                       std::span<const EventMember> events);

// The library's IDL source, for the system's IDL compiler. `header` is
// written first as comment lines.
std::string WriteIdl(const TypeLibrary& library, std::string_view header);

}  // namespace korvex::framework
