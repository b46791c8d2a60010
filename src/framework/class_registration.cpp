/*
 * Writes and removes the registry entries through which a module's control and property page
 * classes are found. Both registrations first fetch the type name from the module's string
 * resources and check their inputs, then make their writes inside one UpdateRegistry call. Removal
 * needs only the class GUID and the ProgID, not the module.
 */
#include <korvex/framework/class_registration.h>

#include <optional>
#include <string>

#include <korvex/framework/registry.h>

namespace korvex::framework {
namespace {

std::optional<platform::Text> TypeName(const ModuleState& module, int id) {
  if (module.resources() == nullptr) return std::nullopt;
  return LoadString(*module.resources(), id);
}

std::string ClassKey(const Guid& clsid) { return "CLSID\\" + ToString(clsid); }

}  // namespace

bool RegisterControlClass(const ModuleState& module, const Guid& clsid, std::string_view prog_id, int type_name_id,
                          int bitmap_id, unsigned flags, std::uint32_t misc_status, const Guid& type_library,
                          std::uint16_t major, std::uint16_t minor) {
  const std::optional<platform::Text> type_name = TypeName(module, type_name_id);
  // Checked before the update starts, so a refused registration does not touch the registry.
  if (!type_name || module.path().empty() || prog_id.empty()) return false;
  const std::string key = ClassKey(clsid);
  const std::string program = std::string(prog_id);
  const bool insertable = (flags & kRegInsertable) != 0;
  return UpdateRegistry([&](RegistryTree& registry) {
    // The chain stops at the first failed write. ProgID and class key point at each other, and
    // UnregisterClass relies on the ProgID's CLSID value to tell whose it is. The version is
    // decimal here, so 1.10 is written "1.10", while the type library's own key spells it "1.a".
    bool ok = registry.SetValue(program, "", *type_name) &&
              registry.SetValue(program + "\\CLSID", "", ToString(clsid)) && registry.SetValue(key, "", *type_name) &&
              registry.SetValue(key + "\\ProgID", "", program) &&
              registry.SetValue(key + "\\InprocServer32", "", module.path()) && registry.CreateKey(key + "\\Control") &&
              registry.SetValue(key + "\\MiscStatus", "", "0") &&
              registry.SetValue(key + "\\MiscStatus\\1", "", std::to_string(misc_status)) &&
              registry.SetValue(key + "\\ToolboxBitmap32", "", module.path() + ", " + std::to_string(bitmap_id)) &&
              registry.SetValue(key + "\\TypeLib", "", ToString(type_library)) &&
              registry.SetValue(key + "\\Version", "", std::to_string(major) + "." + std::to_string(minor));
    if (ok && (flags & kRegApartmentThreading) != 0) {
      ok = registry.SetValue(key + "\\InprocServer32", "ThreadingModel", "Apartment");
    }
    // The marker goes under both the ProgID and the class key, as empty keys without a value.
    if (ok && insertable) ok = registry.CreateKey(program + "\\Insertable") && registry.CreateKey(key + "\\Insertable");
    return ok;
  });
}

bool RegisterPropertyPageClass(const ModuleState& module, const Guid& clsid, int type_name_id) {
  const std::optional<platform::Text> type_name = TypeName(module, type_name_id);
  if (!type_name || module.path().empty()) return false;
  const std::string key = ClassKey(clsid);
  return UpdateRegistry([&](RegistryTree& registry) {
    return registry.SetValue(key, "", *type_name) && registry.SetValue(key + "\\InprocServer32", "", module.path());
  });
}

bool UnregisterClass(const Guid& clsid, std::string_view prog_id) {
  return UpdateRegistry([&](RegistryTree& registry) {
    if (!prog_id.empty()) {
      const std::string program = std::string(prog_id);
      const auto named = registry.GetValue(program + "\\CLSID");
      // A ProgID without a CLSID value counts as this class's own and is deleted. One that names
      // another class is skipped, and the class key below is still removed.
      if ((!named || *named == ToString(clsid)) && !registry.DeleteTree(program)) return false;
    }
    return registry.DeleteTree(ClassKey(clsid));
  });
}

}  // namespace korvex::framework
