/*
 * Writes, removes and looks up type library entries in the registry, and fetches the library
 * object that a loaded module carries. Registration and removal each run as one lambda inside
 * UpdateRegistry, and a false result becomes TYPE_E_REGISTRYACCESS. Lookup goes from GUID to
 * version key to locale key to module path, then searches the modules loaded under that path.
 * Writing and lookup share the key helpers, so the hexadecimal spelling has to stay the same on
 * both sides.
 */
#include <korvex/framework/automation/type_library_registration.h>

#include <cstdio>
#include <optional>
#include <vector>

#include <korvex/framework/registry.h>

namespace korvex::framework {
namespace {

constexpr std::string_view kPlatformKey = "win32";

// Lowercase, without prefix or padding: 1033 gives "409" and 10 gives "a". A 32-bit value needs at
// most eight digits, so the buffer has room to spare.
std::string HexNumber(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(value));
  return text;
}

std::string VersionKey(std::uint16_t major, std::uint16_t minor) { return HexNumber(major) + "." + HexNumber(minor); }

std::optional<std::uint32_t> ParseHex(std::string_view text) {
  // A ninth digit would shift the highest ones out of the 32 bits, so longer text is refused
  // instead of wrapping.
  if (text.empty() || text.size() > 8) return std::nullopt;
  std::uint32_t value = 0;
  for (const char c : text) {
    int digit;
    if (c >= '0' && c <= '9') {
      digit = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      digit = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      digit = c - 'A' + 10;
    } else {
      return std::nullopt;
    }
    value = value << 4 | static_cast<std::uint32_t>(digit);
  }
  return value;
}

struct Version {
  std::uint16_t major;
  std::uint16_t minor;
};

// Splits at the first dot: "1.a" gives 1 and 10. "1" has no dot, "1.2.3" fails because the second
// dot is no digit, and "12345.0" fails because a part must fit 16 bits.
std::optional<Version> ParseVersionKey(std::string_view key) {
  const std::size_t dot = key.find('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const auto major = ParseHex(key.substr(0, dot));
  const auto minor = ParseHex(key.substr(dot + 1));
  if (!major || !minor || *major > 0xFFFF || *minor > 0xFFFF) return std::nullopt;
  return Version{static_cast<std::uint16_t>(*major), static_cast<std::uint16_t>(*minor)};
}

std::string LibraryKey(const Guid& guid) { return "TypeLib\\" + ToString(guid); }

// Removes the interfaces whose TypeLib key names the library (and, when
// `version` is given, that version of it).
bool RemoveInterfacesOf(RegistryTree& registry, const Guid& guid, const std::optional<std::string>& version) {
  const std::string libid = ToString(guid);
  for (const std::string& iid : registry.SubKeyNames("Interface")) {
    const std::string key = "Interface\\" + iid;
    // Both sides are ToString text, so a plain string comparison is enough. An interface without a
    // TypeLib value, or one that now names another library, is kept.
    if (registry.GetValue(key + "\\TypeLib") != libid) continue;
    if (version && registry.GetValue(key + "\\TypeLib", "Version") != *version) continue;
    if (!registry.DeleteTree(key)) return false;
  }
  return true;
}

// The resource table holds a callable under each number, and calling it yields the library. Null
// when the module has no resources or no library under number 1.
std::shared_ptr<const TypeLibrary> LibraryResourceOf(const ModuleState& module) {
  if (module.resources() == nullptr) return nullptr;
  const auto resource = module.resources()->type_libraries.find(1);
  return resource == module.resources()->type_libraries.end() ? nullptr : resource->second();
}

struct Wanted {
  Guid guid;
  Version version;
};

// The library resource of a module of `path`; with `wanted`, of the first
// module whose library has that GUID and version.
HResult LoadFromModules(std::string_view path, const std::optional<Wanted>& wanted,
                        std::shared_ptr<const TypeLibrary>* library) {
  if (library == nullptr) return E_POINTER;
  // Cleared first, so that after a failure the caller does not hold a library from an earlier
  // call.
  library->reset();
  for (const ModuleState* module : LoadedModulesOf(path)) {
    std::shared_ptr<const TypeLibrary> found = LibraryResourceOf(*module);
    // The version has to match exactly here: the registry entry and the library the module now
    // carries may differ.
    if (found && (!wanted || (found->guid == wanted->guid && found->major == wanted->version.major &&
                              found->minor == wanted->version.minor))) {
      *library = std::move(found);
      return S_OK;
    }
  }
  return TYPE_E_CANTLOADLIBRARY;
}

}  // namespace

HResult RegisterTypeLib(const TypeLibrary& library, std::string_view module_path, std::string_view help_directory) {
  const std::string libid = ToString(library.guid);
  const std::string version = VersionKey(library.major, library.minor);
  const std::string version_key = LibraryKey(library.guid) + "\\" + version;
  const bool written = UpdateRegistry([&](RegistryTree& registry) {
    bool ok = registry.SetValue(version_key, "", library.help.empty() ? library.name : library.help) &&
              registry.SetValue(version_key + "\\FLAGS", "", HexNumber(library.flags)) &&
              registry.SetValue(version_key + "\\" + HexNumber(library.lcid) + "\\" + std::string(kPlatformKey), "",
                                module_path);
    if (ok && !help_directory.empty()) ok = registry.SetValue(version_key + "\\HELPDIR", "", help_directory);
    for (const TypeInfo& type : library.types) {
      // After a failed write the remaining types are passed over and the lambda returns false.
      // Classes get no key here, only dispatch interfaces do.
      if (!ok || type.kind != TypeKind::kDispatch) continue;
      const std::string key = "Interface\\" + ToString(type.guid);
      const std::string marshaller = ToString(CLSID_PSDispatch);
      ok = registry.SetValue(key, "", type.name) && registry.SetValue(key + "\\ProxyStubClsid", "", marshaller) &&
           registry.SetValue(key + "\\ProxyStubClsid32", "", marshaller) &&
           registry.SetValue(key + "\\TypeLib", "", libid) && registry.SetValue(key + "\\TypeLib", "Version", version);
    }
    return ok;
  });
  return written ? S_OK : TYPE_E_REGISTRYACCESS;
}

HResult UnRegisterTypeLib(const Guid& guid, std::uint16_t major, std::uint16_t minor, std::uint32_t /*lcid*/) {
  const bool written = UpdateRegistry([&](RegistryTree& registry) {
    const std::string library_key = LibraryKey(guid);
    // 0.0 stands for all versions, so the interfaces are matched by library GUID alone.
    if (major == 0 && minor == 0) {
      return RemoveInterfacesOf(registry, guid, std::nullopt) && registry.DeleteTree(library_key);
    }
    const std::string version = VersionKey(major, minor);
    if (!RemoveInterfacesOf(registry, guid, version) || !registry.DeleteTree(library_key + "\\" + version)) {
      return false;
    }
    // A library key without versions registers nothing.
    if (registry.KeyExists(library_key) && registry.SubKeyNames(library_key).empty()) {
      return registry.DeleteTree(library_key);
    }
    return true;
  });
  return written ? S_OK : TYPE_E_REGISTRYACCESS;
}

HResult LoadRegTypeLib(const Guid& guid, std::uint16_t major, std::uint16_t minor, std::uint32_t lcid,
                       std::shared_ptr<const TypeLibrary>* library) {
  if (library == nullptr) return E_POINTER;
  library->reset();
  const std::optional<RegistryTree> registry = ReadRegistry();
  if (!registry) return TYPE_E_REGISTRYACCESS;
  const std::string library_key = LibraryKey(guid);
  std::optional<Version> best;
  std::string best_key;
  for (const std::string& key : registry->SubKeyNames(library_key)) {
    const auto version = ParseVersionKey(key);
    // Asked for 1.1 with keys "1.0", "1.2", "1.a" and "2.0", the loop drops the first and the
    // last, takes "1.2" and then replaces it with "1.a", whose minor version is 10.
    if (!version || version->major != major || version->minor < minor) continue;
    if (!best || version->minor > best->minor) {
      best = version;
      // The key is kept as it was spelled, since ParseHex also accepts capitals and leading zeros
      // that VersionKey would not reproduce.
      best_key = key;
    }
  }
  if (!best) return TYPE_E_LIBNOTREGISTERED;
  const std::string version_key = library_key + "\\" + best_key;
  // The low ten bits of a locale are its primary language: 0x409 tries "409", then "9", then "0".
  std::vector<std::string> locales = {HexNumber(lcid), HexNumber(lcid & 0x3FFu), "0"};
  // A library made for one locale serves every other, as the only one there is.
  for (const std::string& key : registry->SubKeyNames(version_key)) {
    // FLAGS and HELPDIR are subkeys of the version as well; they contain letters that are no
    // hexadecimal digits, so ParseHex leaves them out.
    if (ParseHex(key)) locales.push_back(key);
  }
  for (const std::string& locale : locales) {
    const auto path = registry->GetValue(version_key + "\\" + locale + "\\" + std::string(kPlatformKey));
    // The first locale with a path decides: if its module cannot give the library, that error is
    // returned and no further locale is tried. The version passed on is the one found, not the one
    // asked for.
    if (path) return LoadFromModules(*path, Wanted{guid, *best}, library);
  }
  return TYPE_E_LIBNOTREGISTERED;
}

HResult LoadTypeLib(std::string_view path, std::shared_ptr<const TypeLibrary>* library) {
  return LoadFromModules(path, std::nullopt, library);
}

bool RegisterModuleTypeLib(const ModuleState& module, const Guid& guid, std::string_view help_directory) {
  const std::shared_ptr<const TypeLibrary> library = LibraryResourceOf(module);
  // The GUID check keeps a module from registering a library other than the one its caller names.
  // An empty path would leave nothing to load from later.
  if (module.path().empty() || !library || library->guid != guid) return false;
  return Succeeded(RegisterTypeLib(*library, module.path(), help_directory));
}

bool UnregisterModuleTypeLib(const Guid& guid, std::uint16_t major, std::uint16_t minor, std::uint32_t lcid) {
  return Succeeded(UnRegisterTypeLib(guid, major, minor, lcid));
}

}  // namespace korvex::framework
