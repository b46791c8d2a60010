// The system's registry after regsvr32 has registered the module, and after
// it has unregistered it again: every key and value of the classes and of
// the type library, read as a 32-bit host reads them.

#include <windows.h>

#include <oleauto.h>

#include <optional>
#include <string>

#include "harness.h"
#include "korvex_host.h"

namespace korvex::host {
namespace {

// Checks what registration leaves under HKEY_CLASSES_ROOT, both as raw keys and through the COM
// calls that depend on them. KeyExists and Value do the raw reads, and Keys builds the paths that
// all tests share, so the removal test looks at the same roots as the registration tests. The
// "registered" tests need the module to be registered when they run and the "unregistered" test
// needs it removed, so the two groups cannot pass against the same registry state.
bool KeyExists(const std::wstring& path) {
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  ::RegCloseKey(key);
  return true;
}

// Without a name this reads the key's default value. A value that is missing, is not text or does
// not fit in 1024 characters with its terminator gives nullopt, so callers can tell absent from
// empty.
std::optional<std::wstring> Value(const std::wstring& path, const wchar_t* name = nullptr) {
  wchar_t value[1024];
  DWORD bytes = sizeof value;
  if (::RegGetValueW(HKEY_CLASSES_ROOT, path.c_str(), name, RRF_RT_REG_SZ, nullptr, value, &bytes) != ERROR_SUCCESS) {
    return std::nullopt;
  }
  return std::wstring(value);
}

// Windows paths ignore case, and the registered spelling may differ in it. Only the text is
// compared: a short and a long form of the same path count as different.
bool SameFile(const std::wstring& left, const std::wstring& right) {
  return _wcsicmp(left.c_str(), right.c_str()) == 0;
}

struct Keys {
  std::wstring program = kProgId;
  std::wstring control = L"CLSID\\" + GuidText(kControlClassId);
  std::wstring page = L"CLSID\\" + GuidText(kPageClassId);
  std::wstring library = L"TypeLib\\" + GuidText(kLibraryId);
  std::wstring dispatch = L"Interface\\" + GuidText(kDispatchId);
  std::wstring events = L"Interface\\" + GuidText(kEventsId);
};

HOST_TEST("registered", ClassesAreRegistered) {
  const Keys keys;
  const std::wstring module = ModulePath();
  struct Expected {
    std::wstring key;
    std::wstring value;
  };
  const Expected values[] = {
      {keys.program, L"Korvex Control"},
      {keys.program + L"\\CLSID", GuidText(kControlClassId)},
      {keys.control, L"Korvex Control"},
      {keys.control + L"\\ProgID", kProgId},
      {keys.control + L"\\MiscStatus", L"0"},
      {keys.control + L"\\MiscStatus\\1", L"132497"},
      {keys.control + L"\\TypeLib", GuidText(kLibraryId)},
      {keys.control + L"\\Version", L"1.1"},
      {keys.page, L"Korvex Property Page"},
  };
  for (const Expected& expected : values) {
    // The placeholder makes an absent value fail with a readable text instead of looking like an
    // empty one.
    if (!CHECK_EQ(Value(expected.key).value_or(L"<missing>"), expected.value)) {
      Fail("at " + Narrow(expected.key), __FILE__, __LINE__);
    }
  }
  CHECK(KeyExists(keys.control + L"\\Control"));
  CHECK(!KeyExists(keys.control + L"\\Insertable"));
  CHECK(!KeyExists(keys.program + L"\\Insertable"));
  CHECK(SameFile(Value(keys.control + L"\\InprocServer32").value_or(L""), module));
  CHECK(SameFile(Value(keys.page + L"\\InprocServer32").value_or(L""), module));
  // No threading model: the control lives in the main single-threaded apartment.
  CHECK(!Value(keys.control + L"\\InprocServer32", L"ThreadingModel"));
  // The bitmap entry is the module's path followed by a comma, a space and the resource number, so
  // the whole string is compared.
  CHECK(SameFile(Value(keys.control + L"\\ToolboxBitmap32").value_or(L""), module + L", 1"));
  CHECK(!KeyExists(L"KORVEX.KorvexPropPage.1"));

  CLSID clsid{};
  // This asks COM itself to resolve the ProgID, beyond the raw keys read above.
  CHECK_HR(::CLSIDFromProgID(kProgId, &clsid), S_OK);
  CHECK(clsid == kControlClassId);
}

HOST_TEST("registered", TypeLibraryIsRegistered) {
  const Keys keys;
  const std::wstring module = ModulePath();
  // The path below the library's key is version, then language in hexadecimal, then platform: 409
  // here is the 0x0409 passed to LoadRegTypeLib below.
  CHECK(SameFile(Value(keys.library + L"\\1.1\\409\\win32").value_or(L""), module));
  CHECK(Value(keys.library + L"\\1.1\\FLAGS").has_value());
  for (const std::wstring& key : {keys.dispatch, keys.events}) {
    CHECK_EQ(Value(key + L"\\TypeLib").value_or(L""), GuidText(kLibraryId));
    CHECK_EQ(Value(key + L"\\TypeLib", L"Version").value_or(L""), std::wstring(L"1.1"));
  }
  CHECK_EQ(Value(keys.dispatch).value_or(L""), std::wstring(L"_DKorvex"));
  CHECK_EQ(Value(keys.events).value_or(L""), std::wstring(L"_DKorvexEvents"));

  Ref<ITypeLib> library;
  // Loading goes through the registered path, so it also shows that the path leads to a library
  // that can be opened.
  if (CHECK_HR(::LoadRegTypeLib(kLibraryId, 1, 1, 0x0409, library.Receive()), S_OK)) {
    Ref<ITypeInfo> info;
    CHECK_HR(library->GetTypeInfoOfGuid(kDispatchId, info.Receive()), S_OK);
  }
  // A script host creates the control by its ProgID and finds its members.
  Ref<IDispatch> control = NewControlByProgId();
  // Persistence tests put the header line by this number, so it must not change.
  if (control) CHECK_EQ(IdOf(control.get(), L"HeaderData"), 31);
}

HOST_TEST("unregistered", NothingIsRegistered) {
  const Keys keys;
  // A key cannot exist without its parent, so checking these six roots covers everything below
  // them.
  for (const std::wstring& key : {keys.program, keys.control, keys.page, keys.library, keys.dispatch, keys.events}) {
    if (!CHECK(!KeyExists(key))) Fail(Narrow(key) + " is still registered", __FILE__, __LINE__);
  }
  CLSID clsid{};
  CHECK(FAILED(::CLSIDFromProgID(kProgId, &clsid)));
  Ref<ITypeLib> library;
  CHECK(FAILED(::LoadRegTypeLib(kLibraryId, 1, 1, 0x0409, library.Receive())));
}

}  // namespace
}  // namespace korvex::host
