#pragma once
// A dispatch interface described as data: one const row per member is the
// single source for name lookup, the access that sets are checked against,
// and the type library (which declares no help texts for the members).

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include <korvex/framework/automation/variant.h>

namespace korvex::framework {

using DispId = std::int32_t;
inline constexpr DispId DISPID_ABOUTBOX = -552;

enum class MemberKind {
  kProperty,         // a property of the dispatch interface (get, and set unless get-only)
  kMethod,           // a method
  kIndexedProperty,  // a property-get (and maybe property-put) function with an index
};

enum class Access { kGetSet, kGetOnly };

struct Parameter {
  std::string_view name;  // empty: unnamed (the put value of an indexed property)
  VarType type;
};

struct Member {
  DispId dispid;
  std::string_view name;
  MemberKind kind;
  VarType type;  // property type, or result type of a method (kEmpty: none)
  Access access;
  // For an indexed property: the index, then (for one that takes puts) the
  // new value, unnamed.
  std::span<const Parameter> parameters;
  // A put's value is a secret (a password): the dispatch paths overwrite
  // their copies of it, however the call ends.
  bool secret = false;
};

struct EventMember {
  DispId dispid;
  std::string_view name;
  std::span<const Parameter> parameters;
};

// Case-insensitive lookup, as automation looks names up.
const Member* FindMember(std::span<const Member> table, std::string_view name);
const Member* FindMember(std::span<const Member> table, DispId dispid);

}  // namespace korvex::framework
