/*
 * Writes and removes the registry entries under HKEY_CLASSES_ROOT that let COM find the module's
 * type library and its two classes. Both directions handle the library first, then the control's
 * class, then the page's, and stop at the first failure without undoing earlier steps. Removal
 * treats a missing key as already removed, so it can be repeated. An interface or program name
 * that has come to point at another library or class is left alone.
 */
#include <korvex/com/system.h>

#include <korvex/com/registration.h>

#include <cwchar>
#include <optional>
#include <string>
#include <vector>

#include <korvex/com/com_module.h>
#include <korvex/com/com_ptr.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::com {
namespace {

std::wstring GuidText(const GUID& guid) {
  wchar_t text[40];
  const int length = ::StringFromGUID2(guid, text, 40);
  // The returned length counts the terminating zero: 39 for the 38 characters of a GUID in braces.
  // Zero means that the buffer was too small.
  return length > 0 ? std::wstring(text, static_cast<std::size_t>(length - 1)) : std::wstring();
}

std::wstring Wide(std::string_view text) { return platform::windows::WideFromUtf8(text); }

// Creates the key (and those above it) and sets its default value.
bool SetKey(const std::wstring& path, const std::optional<std::wstring>& value = std::nullopt) {
  HKEY key = nullptr;
  if (::RegCreateKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_SET_VALUE, nullptr,
                        &key, nullptr) != ERROR_SUCCESS) {
    return false;
  }
  bool ok = true;
  // Without a value only the key is created, and a default value already there stays.
  if (value) {
    // The registry counts bytes and expects the terminator among them: L"0" is stored as 4 bytes.
    const auto bytes = static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t));
    ok = ::RegSetValueExW(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value->c_str()), bytes) ==
         ERROR_SUCCESS;
  }
  ::RegCloseKey(key);
  return ok;
}

bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

// Nothing comes back when the key or its default value is missing, cannot be read as text or does
// not fit the buffer.
std::optional<std::wstring> DefaultValue(const std::wstring& path) {
  wchar_t value[512];
  DWORD bytes = sizeof value;
  if (::RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, value, &bytes) !=
      ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

// Removes the key with everything below it; true when it is gone.
bool DeleteTree(const std::wstring& path) {
  if (!KeyExists(path)) return true;
  ::RegDeleteTreeW(HKEY_CLASSES_ROOT, path.c_str());
  ::RegDeleteKeyW(HKEY_CLASSES_ROOT, path.c_str());
  // Success is judged by looking for the key again, not by what the two deletions returned.
  return !KeyExists(path);
}

// Collects all names before returning, so that callers may delete keys while they walk the list;
// deleting during the enumeration would shift the indexes. A key that cannot be opened gives an
// empty list.
std::vector<std::wstring> SubKeys(const std::wstring& path) {
  std::vector<std::wstring> names;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return names;
  for (DWORD index = 0;; ++index) {
    wchar_t name[256];
    // The call replaces this with the length of the name found, so it needs resetting for each
    // key.
    DWORD length = 256;
    if (::RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name, length);
  }
  ::RegCloseKey(key);
  return names;
}

std::optional<unsigned long> HexNumber(const std::wstring& text) {
  // Eight hexadecimal digits are the most that fit in 32 bits.
  if (text.empty() || text.size() > 8) return std::nullopt;
  wchar_t* end = nullptr;
  const unsigned long value = std::wcstoul(text.c_str(), &end, 16);
  // The whole text must be a number: "409" gives 1033, while "FLAGS" stops after its F and is
  // refused.
  if (end == nullptr || *end != L'\0') return std::nullopt;
  return value;
}

// --- The type library ---

HRESULT RegisterLibrary() {
  const std::wstring path = ModulePath();
  ComPtr<ITypeLib> library;
  // REGKIND_NONE loads the library without registering it, so that its identifier can be checked
  // first.
  if (path.empty() || FAILED(::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library.Receive()))) {
    return SELFREG_E_TYPELIB;
  }
  TLIBATTR* attributes = nullptr;
  if (FAILED(library->GetLibAttr(&attributes))) return SELFREG_E_TYPELIB;
  // Compared before the release, because the attributes belong to the library and are gone after
  // it.
  const bool ours = attributes->guid == kLibraryId;
  library->ReleaseTLibAttr(attributes);
  if (!ours) return SELFREG_E_TYPELIB;
  // RegisterTypeLib takes a pointer to non-const text, hence the copy.
  std::wstring file = path;
  return SUCCEEDED(::RegisterTypeLib(library.get(), file.data(), nullptr)) ? S_OK : SELFREG_E_TYPELIB;
}

bool UnregisterInterface(const GUID& iid, const std::wstring& library) {
  const std::wstring key = L"Interface\\" + GuidText(iid);
  const std::optional<std::wstring> named = DefaultValue(key + L"\\TypeLib");
  // Another library has since registered this interface, so its key stays, and that counts as
  // success. Case is ignored because the hexadecimal digits of a GUID may be written either way.
  if (named && _wcsicmp(named->c_str(), library.c_str()) != 0) return true;
  return DeleteTree(key);
}

bool UnregisterLibrary() {
  const std::wstring library = GuidText(kLibraryId);
  const std::wstring key = L"TypeLib\\" + library;
  // The system removes each registered version and locale with the
  // interfaces it registered; whatever it leaves (a library whose file is
  // gone, say) goes with the library's key.
  for (const std::wstring& version : SubKeys(key)) {
    // Version keys are hexadecimal: "1.a" is major 1, minor 10. Both parts must fit in 16 bits, or
    // the casts to WORD below would name a different version.
    const std::size_t dot = version.find(L'.');
    if (dot == std::wstring::npos) continue;
    const auto major = HexNumber(version.substr(0, dot));
    const auto minor = HexNumber(version.substr(dot + 1));
    if (!major || !minor || *major > 0xFFFF || *minor > 0xFFFF) continue;
    for (const std::wstring& locale : SubKeys(key + L"\\" + version)) {
      const auto lcid = HexNumber(locale);
      // A version's key also holds entries that are not locales, such as FLAGS and HELPDIR.
      if (!lcid) continue;
      ::UnRegisterTypeLib(kLibraryId, static_cast<WORD>(*major), static_cast<WORD>(*minor), *lcid, SYS_WIN32);
    }
  }
  return DeleteTree(key) && UnregisterInterface(kDispatchId, library) && UnregisterInterface(kEventsId, library);
}

// --- The classes ---

bool RegisterControlClass(const std::wstring& path) {
  // Loaded before anything is written, so a missing name fails with the registry untouched.
  const std::wstring type_name = LoadModuleString(IDS_KORVEX);
  if (type_name.empty()) return false;
  const std::wstring clsid = GuidText(kControlClassId);
  const std::wstring program = Wide(kKorvexCtrlProgId);
  const std::wstring key = L"CLSID\\" + clsid;
  const std::wstring version = std::to_wstring(kVersionMajor) + L"." + std::to_wstring(kVersionMinor);
  // The chain stops at the first key that fails. The value under MiscStatus\1 applies to the
  // content aspect, while the 0 above it serves the other aspects.
  if (!(SetKey(program, type_name) && SetKey(program + L"\\CLSID", clsid) && SetKey(key, type_name) &&
        SetKey(key + L"\\ProgID", program) && SetKey(key + L"\\InprocServer32", path) && SetKey(key + L"\\Control") &&
        SetKey(key + L"\\MiscStatus", L"0") && SetKey(key + L"\\MiscStatus\\1", std::to_wstring(kKorvexMiscStatus)) &&
        SetKey(key + L"\\ToolboxBitmap32", path + L", " + std::to_wstring(IDB_KORVEX)) &&
        SetKey(key + L"\\TypeLib", GuidText(kLibraryId)) && SetKey(key + L"\\Version", version))) {
    return false;
  }
  // No threading model: every control lives in the process's main
  // single-threaded apartment, also after an older registration had one.
  HKEY server = nullptr;
  const std::wstring server_key = key + L"\\InprocServer32";
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, server_key.c_str(), 0, KEY_SET_VALUE, &server) != ERROR_SUCCESS) return false;
  const LONG removed = ::RegDeleteValueW(server, L"ThreadingModel");
  ::RegCloseKey(server);
  // A value that was not there is the normal case on a first registration.
  return removed == ERROR_SUCCESS || removed == ERROR_FILE_NOT_FOUND;
}

// The page gets no program name, which is why UnregisterServer passes an empty one for it.
bool RegisterPageClass(const std::wstring& path) {
  const std::wstring type_name = LoadModuleString(IDS_KORVEX_PPG);
  if (type_name.empty()) return false;
  const std::wstring key = L"CLSID\\" + GuidText(kPageClassId);
  return SetKey(key, type_name) && SetKey(key + L"\\InprocServer32", path);
}

bool UnregisterClass(const GUID& clsid, const std::wstring& program) {
  const std::wstring id = GuidText(clsid);
  if (!program.empty()) {
    const std::optional<std::wstring> named = DefaultValue(program + L"\\CLSID");
    // The program's key goes when it names this class or names none. If it names another class it
    // stays, and only the CLSID key is removed.
    if ((!named || _wcsicmp(named->c_str(), id.c_str()) == 0) && !DeleteTree(program)) return false;
  }
  return DeleteTree(L"CLSID\\" + id);
}

}  // namespace

HRESULT RegisterServer() {
  if (FAILED(RegisterLibrary())) return SELFREG_E_TYPELIB;
  const std::wstring path = ModulePath();
  if (path.empty() || !RegisterControlClass(path) || !RegisterPageClass(path)) return SELFREG_E_CLASS;
  return S_OK;
}

HRESULT UnregisterServer() {
  // A failure here leaves both classes registered.
  if (!UnregisterLibrary()) return SELFREG_E_TYPELIB;
  if (!UnregisterClass(kControlClassId, Wide(kKorvexCtrlProgId)) || !UnregisterClass(kPageClassId, {})) {
    return SELFREG_E_CLASS;
  }
  return S_OK;
}

}  // namespace korvex::com
