// The module as a host loads it by its file: the exports by ordinal, the
// class objects, the unload answer, and the resources that windres put in.

#include <windows.h>

#include <winver.h>

#include <string>
#include <vector>

#include "harness.h"
#include "korvex_host.h"

namespace korvex::host {
namespace {

// Counts the objects that a test makes, so that every test releases all it made.
bool ModuleIsIdle() { return Module().can_unload_now != nullptr && Module().can_unload_now() == S_OK; }

// Points straight into the loaded module's image, so there is nothing to free and the pointer
// lasts as long as the module stays loaded. The type T is taken on faith; null means that the
// resource was not found or not loaded.
template <class T>
const T* ResourceData(LPCWSTR type, int id) {
  const HRSRC found = ::FindResourceW(Module().module, MAKEINTRESOURCEW(id), type);
  if (found == nullptr) return nullptr;
  const HGLOBAL loaded = ::LoadResource(Module().module, found);
  return loaded != nullptr ? static_cast<const T*>(::LockResource(loaded)) : nullptr;
}

std::wstring ModuleString(UINT id) {
  const wchar_t* text = nullptr;
  // With a buffer size of 0, LoadStringW stores a pointer to the resource text itself instead of
  // copying it. That text has no terminator of its own, so the returned length must bound the
  // copy.
  const int length = ::LoadStringW(Module().module, id, reinterpret_cast<LPWSTR>(&text), 0);
  return length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

HOST_TEST("module", ExportsHaveTheirOrdinals) {
  const ModuleFile& module = Module();
  if (!CHECK(module.module != nullptr)) return;
  const char* names[] = {"DllCanUnloadNow", "DllGetClassObject", "DllRegisterServer", "DllUnregisterServer"};
  // Ordinals start at 1 and the names at index 0: ordinal 2 must be the same address as names[1],
  // DllGetClassObject. The loader in Module() relies on exactly this numbering.
  for (int ordinal = 1; ordinal <= 4; ++ordinal) {
    const FARPROC by_ordinal = ::GetProcAddress(module.module, MAKEINTRESOURCEA(ordinal));
    const FARPROC by_name = ::GetProcAddress(module.module, names[ordinal - 1]);
    CHECK(by_ordinal != nullptr);
    CHECK(by_ordinal == by_name);
  }
  CHECK(::GetProcAddress(module.module, MAKEINTRESOURCEA(5)) == nullptr);
}

HOST_TEST("module", ClassObjectsOnlyForTheControlAndItsPage) {
  const GUID unknown{0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
  struct Case {
    const char* name;
    const GUID* clsid;
    HRESULT expected;
  };
  // The dispatch interface and the type library have real identifiers of this module, but neither
  // is a class, so they must be refused just like the made-up one.
  const Case cases[] = {
      {"control", &kControlClassId, S_OK},
      {"property page", &kPageClassId, S_OK},
      {"dispatch interface", &kDispatchId, CLASS_E_CLASSNOTAVAILABLE},
      {"type library", &kLibraryId, CLASS_E_CLASSNOTAVAILABLE},
      {"another class", &unknown, CLASS_E_CLASSNOTAVAILABLE},
  };
  for (const Case& test : cases) {
    Ref<IClassFactory> factory;
    if (!CHECK_HR(Module().get_class_object(*test.clsid, IID_IClassFactory, factory.ReceiveVoid()), test.expected)) {
      Fail(std::string("class object of the ") + test.name, __FILE__, __LINE__);
    }
    // The out pointer is checked apart from the result: a refusal must leave it null, and a
    // success must fill it.
    CHECK(static_cast<bool>(factory) == (test.expected == S_OK));
  }

  Ref<IClassFactory> factory;
  CHECK_HR(Module().get_class_object(kControlClassId, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
  Ref<IDispatch> control;
  CHECK_HR(factory->CreateInstance(nullptr, IID_IDispatch, control.ReceiveVoid()), S_OK);
  if (control) CHECK_EQ(GetShort(control.get(), L"ACount"), 0);
  Ref<IUnknown> aggregated;
  // COM allows an outer object only together with a request for IUnknown. Asking for IUnknown here
  // leaves the aggregation itself as the reason for the refusal.
  CHECK_HR(factory->CreateInstance(control.get(), IID_IUnknown, aggregated.ReceiveVoid()), CLASS_E_NOAGGREGATION);
  Ref<IUnknown> wrong;
  // The class is known but its factory has no IDispatch, so the answer is about the interface and
  // not CLASS_E_CLASSNOTAVAILABLE.
  CHECK_HR(Module().get_class_object(kControlClassId, IID_IDispatch, wrong.ReceiveVoid()), E_NOINTERFACE);

  Ref<IClassFactory> page_factory;
  CHECK_HR(Module().get_class_object(kPageClassId, IID_IClassFactory, page_factory.ReceiveVoid()), S_OK);
  Ref<IPropertyPage> page;
  CHECK_HR(page_factory->CreateInstance(nullptr, IID_IPropertyPage, page.ReceiveVoid()), S_OK);
}

// Walks through the things that keep a module loaded: a control, a factory, a server lock and a
// connection point. The first check needs a clean start, so a reference leaked by a test that ran
// earlier in the same process shows up here.
HOST_TEST("module", CanUnloadOnlyWithoutObjectsAndLocks) {
  CHECK(ModuleIsIdle());
  {
    Ref<IDispatch> control = NewControl();
    CHECK_HR(Module().can_unload_now(), S_FALSE);
  }
  CHECK_HR(Module().can_unload_now(), S_OK);

  Ref<IClassFactory> factory;
  CHECK_HR(Module().get_class_object(kControlClassId, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
  CHECK_HR(Module().can_unload_now(), S_FALSE);
  // The lock has to hold the module by itself, so the factory is released before the next check;
  // S_FALSE can then come only from the lock.
  CHECK_HR(factory->LockServer(TRUE), S_OK);
  factory.Reset();
  CHECK_HR(Module().can_unload_now(), S_FALSE);
  CHECK_HR(Module().get_class_object(kControlClassId, IID_IClassFactory, factory.ReceiveVoid()), S_OK);
  // A second factory object undoes the lock taken through the first, which shows that locks are
  // counted for the module and not for each factory. Leaving this call out would keep the module
  // busy for the tests that follow.
  CHECK_HR(factory->LockServer(FALSE), S_OK);
  factory.Reset();
  CHECK_HR(Module().can_unload_now(), S_OK);

  // Every object that a control hands out keeps the module too.
  Ref<IConnectionPoint> point;
  {
    // The control is a temporary that is released at the end of this statement, and the container
    // goes with the block. After that, the connection point is the only reference the test still
    // holds.
    Ref<IConnectionPointContainer> container =
        NewControl().As<IConnectionPointContainer>(IID_IConnectionPointContainer);
    if (container) container->FindConnectionPoint(kEventsId, point.Receive());
  }
  CHECK(static_cast<bool>(point));
  CHECK_HR(Module().can_unload_now(), S_FALSE);
  point.Reset();
  CHECK_HR(Module().can_unload_now(), S_OK);
}

HOST_TEST("module", StringResources) {
  CHECK_EQ(ModuleString(1), std::wstring(L"Korvex Control"));
  CHECK_EQ(ModuleString(2), std::wstring(L"Korvex Property Page"));
  CHECK_EQ(ModuleString(100), std::wstring(L"General"));
}

HOST_TEST("module", ToolboxBitmapAndIcons) {
  // A bitmap resource starts at its BITMAPINFOHEADER, without the file header that a .bmp file has
  // in front.
  const auto* bitmap = ResourceData<BITMAPINFOHEADER>(MAKEINTRESOURCEW(2), 1);  // RT_BITMAP
  if (CHECK(bitmap != nullptr)) {
    CHECK_EQ(bitmap->biWidth, 16);
    CHECK_EQ(bitmap->biHeight, 15);
    CHECK_EQ(bitmap->biBitCount, 4);
    CHECK_EQ(bitmap->biCompression, static_cast<DWORD>(BI_RGB));
  }

#pragma pack(push, 2)
  // The resource packs its fields to 2 bytes. An entry is then 4 + 2 + 2 + 4 + 2 = 14 bytes;
  // natural alignment would make it 16 and start the entries at offset 8 instead of 6, so the
  // second icon would be misread.
  struct GroupEntry {
    BYTE width, height, colours, reserved;
    WORD planes, bits;
    DWORD bytes;
    WORD id;
  };
  struct Group {
    WORD reserved, type, count;
    GroupEntry entries[1];
  };
#pragma pack(pop)
  const auto* group = ResourceData<Group>(MAKEINTRESOURCEW(14), 1);  // RT_GROUP_ICON
  // The array is declared with one element but the resource holds `count` of them, so the loop may
  // go to the second entry only after this check.
  if (!CHECK(group != nullptr) || !CHECK_EQ(group->count, 2)) return;
  const int sizes[] = {32, 16};
  for (int i = 0; i < 2; ++i) {
    const GroupEntry& entry = group->entries[i];
    CHECK_EQ(entry.width, sizes[i]);
    CHECK_EQ(entry.height, sizes[i]);
    CHECK_EQ(entry.colours, 16);
    CHECK_EQ(entry.bits, 4);
  }
}

// The page's dialog: a child without caption or controls, 250 x 62 dialog
// units at 0, 0, in 8-point "MS Sans Serif".
HOST_TEST("module", PropertyPageDialog) {
  const auto* dialog = ResourceData<DLGTEMPLATE>(MAKEINTRESOURCEW(5), 100);  // RT_DIALOG
  if (!CHECK(dialog != nullptr)) return;
  CHECK_EQ(dialog->style, static_cast<DWORD>(WS_CHILD | DS_SETFONT));
  CHECK_EQ(dialog->cdit, 0);
  CHECK_EQ(dialog->x, 0);
  CHECK_EQ(dialog->y, 0);
  CHECK_EQ(dialog->cx, 250);
  CHECK_EQ(dialog->cy, 62);
  // The variable part follows the 18 bytes of DLGTEMPLATE directly: menu, class and caption, each
  // a single zero word when absent. The point size and the face name come next only because the
  // style has DS_SETFONT.
  const WORD* field = reinterpret_cast<const WORD*>(dialog + 1);
  CHECK_EQ(field[0], 0);  // no menu
  CHECK_EQ(field[1], 0);  // the system's dialog class
  CHECK_EQ(field[2], 0);  // no caption
  CHECK_EQ(field[3], 8);
  CHECK_EQ(std::wstring(reinterpret_cast<const wchar_t*>(field + 4)), std::wstring(L"MS Sans Serif"));
}

// The keys of the version block's string table, in the order they stand.
std::vector<std::wstring> VersionKeys(const BYTE* block) {
  // Every node: length, value length, type, key, padding to 32 bits, value,
  // children. The string table is the child of the one table of
  // "StringFileInfo".
  auto align = [](const BYTE* at, const BYTE* base) {
    // Rounds the offset from base up to a multiple of 4: 38 becomes 40, and 40 stays 40. The
    // offset counts from the start of the whole block, so every call passes the same base.
    return base + ((at - base + 3) & ~static_cast<std::ptrdiff_t>(3));
  };
  // The key starts after three WORDs, hence 6 bytes, and ends with a null.
  auto key_of = [](const BYTE* node) { return reinterpret_cast<const wchar_t*>(node + 6); };
  auto children_of = [&](const BYTE* node, const BYTE* base) {
    const std::wstring key = key_of(node);
    // For the root key VS_VERSION_INFO, 15 characters and the null take 32 bytes, so the key ends
    // at 6 + 32 = 38 and the value starts at 40.
    const BYTE* value = align(node + 6 + (key.size() + 1) * 2, base);
    const WORD value_length = reinterpret_cast<const WORD*>(node)[1];
    const WORD type = reinterpret_cast<const WORD*>(node)[2];
    // Text values (type 1) give their length in characters, binary ones in bytes. The root's
    // binary VS_FIXEDFILEINFO has 52 bytes, so its children start at 40 + 52 = 92.
    return align(value + (type == 1 ? value_length * 2 : value_length), base);
  };
  std::vector<std::wstring> keys;
  const BYTE* base = block;
  const BYTE* end = block + reinterpret_cast<const WORD*>(block)[0];
  for (const BYTE* child = children_of(block, base); child < end;) {
    const WORD length = reinterpret_cast<const WORD*>(child)[0];
    // A node of length 0 would leave `child` where it is and the loop would never end.
    if (length == 0) break;
    if (std::wstring(key_of(child)) == L"StringFileInfo") {
      // StringFileInfo has no value of its own, so its first child is the string table. Only that
      // table is read.
      const BYTE* table = children_of(child, base);
      const BYTE* table_end = table + reinterpret_cast<const WORD*>(table)[0];
      for (const BYTE* string = children_of(table, base); string < table_end;) {
        const WORD string_length = reinterpret_cast<const WORD*>(string)[0];
        if (string_length == 0) break;
        keys.emplace_back(key_of(string));
        // A node's length leaves out the padding after it, so the next sibling is found by
        // rounding up again.
        string = align(string + string_length, base);
      }
    }
    child = align(child + length, base);
  }
  return keys;
}

// Reads the version data in two ways: through the version API for the values, and from the raw
// resource for the order of the keys, which a lookup by name cannot show.
HOST_TEST("module", VersionBlock) {
  const std::wstring path = ModulePath();
  DWORD handle = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(path.c_str(), &handle);
  if (!CHECK(size > 0)) return;
  // VerQueryValueW hands out pointers into this buffer, so it has to live as long as `fixed`,
  // `translation` and the string values are used.
  std::vector<BYTE> block(size);
  if (!CHECK(::GetFileVersionInfoW(path.c_str(), 0, size, block.data()))) return;

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (CHECK(::VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &length))) {
    // Each DWORD holds two parts of the version, high word first: 0x00010001 is 1 and 1,
    // 0x00000019 is 0 and 25. Together they must agree with the text "1, 1, 0, 25" below.
    CHECK_EQ(fixed->dwFileVersionMS, 0x00010001u);
    CHECK_EQ(fixed->dwFileVersionLS, 0x00000019u);
    CHECK_EQ(fixed->dwProductVersionMS, 0x00010001u);
    CHECK_EQ(fixed->dwProductVersionLS, 0x00000019u);
    CHECK_EQ(fixed->dwFileOS, static_cast<DWORD>(VOS__WINDOWS32));
    CHECK_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    CHECK_EQ(fixed->dwFileFlags, 0u);
  }
  WORD* translation = nullptr;
  if (CHECK(::VerQueryValueW(block.data(), L"\\VarFileInfo\\Translation", reinterpret_cast<void**>(&translation),
                             &length)) &&
      CHECK_EQ(length, 4u)) {
    // One language and code page pair takes 4 bytes. 0x0409 and 1200, which is 0x04B0, form the
    // table name 040904B0 that the string queries below use.
    CHECK_EQ(translation[0], 0x0409);
    CHECK_EQ(translation[1], 1200);
  }
  struct Fixed {
    const wchar_t* key;
    const wchar_t* value;  // nullptr: any text but the empty one
  };
  // The order of the rows matters: the keys are collected into expected_keys as they stand here
  // and compared with the order in the resource.
  const Fixed strings[] = {
      {L"CompanyName", nullptr},    {L"FileDescription", nullptr},       {L"FileVersion", L"1, 1, 0, 25"},
      {L"InternalName", L"KORVEX"}, {L"LegalCopyright", nullptr},        {L"OriginalFilename", L"KORVEX32.OCX"},
      {L"ProductName", nullptr},    {L"ProductVersion", L"1, 1, 0, 25"},
  };
  std::vector<std::wstring> expected_keys;
  for (const Fixed& string : strings) {
    expected_keys.emplace_back(string.key);
    wchar_t* value = nullptr;
    const std::wstring query = std::wstring(L"\\StringFileInfo\\040904B0\\") + string.key;
    if (!CHECK(::VerQueryValueW(block.data(), query.c_str(), reinterpret_cast<void**>(&value), &length))) {
      Fail("no " + Narrow(string.key) + " in the version block", __FILE__, __LINE__);
      // The key is already in expected_keys at this point, so a missing string also fails the
      // order check.
      continue;
    }
    if (string.value != nullptr) {
      CHECK_EQ(std::wstring(value), std::wstring(string.value));
    } else {
      CHECK(value[0] != L'\0');
    }
  }
  const auto* resource = ResourceData<BYTE>(MAKEINTRESOURCEW(16), 1);  // RT_VERSION
  if (CHECK(resource != nullptr)) {
    const std::vector<std::wstring> keys = VersionKeys(resource);
    if (!CHECK(keys == expected_keys)) {
      std::string seen;
      for (const std::wstring& key : keys) seen += Narrow(key) + " ";
      Fail("keys in the order " + seen, __FILE__, __LINE__);
    }
  }
}

}  // namespace
}  // namespace korvex::host
