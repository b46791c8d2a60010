#pragma once
// What the host programs need to drive KORVEX32.OCX the way a host does:
// the module loaded by its file or created through the registry, interface
// references, and automation calls by name with the system's VARIANTs.

#include <windows.h>

#include <oaidl.h>
#include <ocidl.h>
#include <olectl.h>

#include <korvex/com/com_ptr.h>

#include <string>
#include <utility>
#include <vector>

namespace korvex::host {

// The COM layer's owning interface pointer, as every host of the tests holds
// interfaces.
template <class T>
using Ref = com::ComPtr<T>;

extern const GUID kLibraryId;
extern const GUID kDispatchId;
extern const GUID kEventsId;
extern const GUID kControlClassId;
extern const GUID kPageClassId;
extern const wchar_t kProgId[];

using ClassObjectFunction = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
using PlainFunction = HRESULT(STDAPICALLTYPE*)();

// The module loaded by its file, with its four exports found by ordinal.
struct ModuleFile {
  HMODULE module = nullptr;
  PlainFunction can_unload_now = nullptr;
  ClassObjectFunction get_class_object = nullptr;
  PlainFunction register_server = nullptr;
  PlainFunction unregister_server = nullptr;
};
// The module of the argument ocx=PATH; loaded once and kept.
ModuleFile& Module();
std::wstring ModulePath();

// A new control from the module's own class factory (no registration).
Ref<IDispatch> NewControl();
// A new control as a script host makes one: by its ProgID, through the registry.
Ref<IDispatch> NewControlByProgId();

VARIANT Bstr(std::wstring_view text);
VARIANT I2(short value);
VARIANT I4(long value);
VARIANT Bool(bool value);

// One automation call; the arguments in declaration order.
struct Call {
  Call();
  ~Call();
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;
  HRESULT result = S_OK;
  VARIANT value;
  EXCEPINFO exception{};
  UINT argument_error = ~0u;
};
void Invoke(Call& call, IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> arguments = {});
DISPID IdOf(IDispatch* object, const wchar_t* name);

// Conveniences that check their own call.
void Put(IDispatch* object, const wchar_t* name, VARIANT value);
std::wstring GetText(IDispatch* object, const wchar_t* name);
short GetShort(IDispatch* object, const wchar_t* name);
bool GetBool(IDispatch* object, const wchar_t* name);
VARIANT CallMethod(IDispatch* object, const wchar_t* name, std::vector<VARIANT> arguments = {});

std::wstring GuidText(const GUID& guid);
// A Windows path from the argument `name` (the stage hands them over).
std::wstring PathArgument(const std::string& name);

}  // namespace korvex::host
