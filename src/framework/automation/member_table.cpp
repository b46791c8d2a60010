#include "framework/automation/member_table.h"

namespace korvex::platform {
namespace {

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

}  // namespace

const Member* FindMember(std::span<const Member> table, std::string_view name) {
  for (const Member& member : table) {
    if (SameName(member.name, name)) return &member;
  }
  return nullptr;
}

const Member* FindMember(std::span<const Member> table, DispId dispid) {
  for (const Member& member : table) {
    if (member.dispid == dispid) return &member;
  }
  return nullptr;
}

}  // namespace korvex::platform
