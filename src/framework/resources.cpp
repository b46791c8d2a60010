/*
 * Looks resources up by number in the maps of a ResourceTable, and strings by key in a version
 * block; an absent entry gives false, an empty optional or nullptr.
 */
#include <korvex/framework/resources.h>

namespace korvex::framework {

// Keys match exactly, case included, and the first of two equal keys wins. The pointer aims into
// `strings`, so it must not outlive a change to that vector.
const std::string* VersionInfo::Find(std::string_view key) const {
  for (const auto& [name, value] : strings) {
    if (name == key) return &value;
  }
  return nullptr;
}

bool HasResource(const ResourceTable& table, ResourceType type, int id) {
  switch (type) {
    case ResourceType::kTypeLibrary: return table.type_libraries.contains(id);
    case ResourceType::kBitmap: return table.bitmaps.contains(id);
    case ResourceType::kIconGroup: return table.icon_groups.contains(id);
    case ResourceType::kDialog: return table.dialogs.contains(id);
    case ResourceType::kString: return table.strings.contains(id);
    case ResourceType::kVersion: return table.versions.contains(id);
  }
  return false;
}

std::optional<Bitmap> LoadBitmap(const ResourceTable& table, int id) {
  const auto found = table.bitmaps.find(id);
  if (found == table.bitmaps.end()) return std::nullopt;
  return found->second;
}

std::optional<platform::Text> LoadString(const ResourceTable& table, int id) {
  const auto found = table.strings.find(id);
  if (found == table.strings.end()) return std::nullopt;
  return found->second;
}

}  // namespace korvex::framework
