/*
 * Scans a member table from its first row, by name or by DISPID; both lookups answer null when no
 * row fits.
 */
#include <korvex/framework/automation/member_table.h>

#include <korvex/platform/ascii.h>

namespace korvex::framework {
namespace {

// Automation looks names up without regard to ASCII case.
bool SameName(std::string_view a, std::string_view b) { return platform::EqualsIgnoringAsciiCase(a, b); }

}  // namespace

// The result points into the caller's table, so it lives no longer than those rows do.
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

}  // namespace korvex::framework
