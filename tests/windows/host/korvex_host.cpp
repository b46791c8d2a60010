/*
 * Loads the control's module by path, makes controls from it directly or through the registry, and
 * wraps automation calls for the tests. Put, the getters and CallMethod look the name up with
 * IdOf, run Invoke on a local Call and check the outcome; the Call's destructor then frees what
 * the call left behind. Argument VARIANTs belong to Invoke once passed. A failed step is reported
 * to the harness and the helper still returns, so the running test goes on.
 */
#include "korvex_host.h"

#include "harness.h"
#include <korvex/module/korvex_guids.h>

namespace korvex::host {
namespace {

GUID ToGuid(const framework::Guid& guid) {
  GUID out{guid.data1, guid.data2, guid.data3, {}};
  for (int i = 0; i < 8; ++i) out.Data4[i] = guid.data4[static_cast<std::size_t>(i)];
  return out;
}

}  // namespace

// ToGuid is not constexpr, so these may be filled during program start, in no fixed order relative
// to other source files. Static initializers elsewhere must not read them.
const GUID kLibraryId = ToGuid(kTypeLibraryGuid);
const GUID kDispatchId = ToGuid(kDispatchGuid);
const GUID kEventsId = ToGuid(kEventsGuid);
const GUID kControlClassId = ToGuid(kControlClassGuid);
const GUID kPageClassId = ToGuid(kPropPageClassGuid);
const wchar_t kProgId[] = L"KORVEX.KorvexCtrl.1";

std::wstring ModulePath() { return PathArgument("ocx"); }

// The lambda runs on the first call only, so a failed load is kept too: later calls return the
// same record with null function pointers.
ModuleFile& Module() {
  static ModuleFile file = [] {
    ModuleFile loaded;
    loaded.module = ::LoadLibraryW(ModulePath().c_str());
    if (loaded.module == nullptr) {
      Fail("cannot load " + Narrow(ModulePath()), __FILE__, __LINE__);
      return loaded;
    }
    auto ordinal = [&](int number) { return ::GetProcAddress(loaded.module, MAKEINTRESOURCEA(number)); };
    loaded.can_unload_now = reinterpret_cast<PlainFunction>(reinterpret_cast<void*>(ordinal(1)));
    loaded.get_class_object = reinterpret_cast<ClassObjectFunction>(reinterpret_cast<void*>(ordinal(2)));
    loaded.register_server = reinterpret_cast<PlainFunction>(reinterpret_cast<void*>(ordinal(3)));
    loaded.unregister_server = reinterpret_cast<PlainFunction>(reinterpret_cast<void*>(ordinal(4)));
    return loaded;
  }();
  return file;
}

Ref<IDispatch> NewControl() {
  Ref<IDispatch> control;
  Ref<IClassFactory> factory;
  ModuleFile& module = Module();
  if (module.get_class_object == nullptr) return control;
  if (!CHECK_HR(module.get_class_object(kControlClassId, IID_IClassFactory, factory.ReceiveVoid()), S_OK)) {
    return control;
  }
  CHECK_HR(factory->CreateInstance(nullptr, IID_IDispatch, control.ReceiveVoid()), S_OK);
  return control;
}

// Needs COM initialized on the calling thread and the module registered; NewControl needs neither.
Ref<IDispatch> NewControlByProgId() {
  Ref<IDispatch> control;
  CLSID clsid{};
  if (!CHECK_HR(::CLSIDFromProgID(kProgId, &clsid), S_OK)) return control;
  CHECK(clsid == kControlClassId);
  CHECK_HR(::CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, control.ReceiveVoid()), S_OK);
  return control;
}

VARIANT Bstr(std::wstring_view text) {
  VARIANT value;
  ::VariantInit(&value);
  value.vt = VT_BSTR;
  // The length is passed, so the view needs no terminator and embedded nulls survive. The new
  // string belongs to whoever receives the VARIANT.
  value.bstrVal = ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size()));
  return value;
}

VARIANT I2(short number) {
  VARIANT value;
  ::VariantInit(&value);
  value.vt = VT_I2;
  value.iVal = number;
  return value;
}

VARIANT I4(long number) {
  VARIANT value;
  ::VariantInit(&value);
  value.vt = VT_I4;
  value.lVal = number;
  return value;
}

VARIANT Bool(bool flag) {
  VARIANT value;
  ::VariantInit(&value);
  value.vt = VT_BOOL;
  value.boolVal = flag ? VARIANT_TRUE : VARIANT_FALSE;
  return value;
}

Call::Call() { ::VariantInit(&value); }

Call::~Call() {
  ::VariantClear(&value);
  ::SysFreeString(exception.bstrSource);
  ::SysFreeString(exception.bstrDescription);
  ::SysFreeString(exception.bstrHelpFile);
}

// For AddAttachment, {text, I2(0)} becomes rgvarg[0] = I2(0) and rgvarg[1] = text. The caller must
// not clear its VARIANTs afterwards.
void Invoke(Call& call, IDispatch* object, DISPID id, WORD flags, std::vector<VARIANT> arguments) {
  // The system passes the arguments last to first.
  std::vector<VARIANT> reversed(arguments.rbegin(), arguments.rend());
  // Automation expects the new value of a property put to be a named argument with this id;
  // without it IDispatch::Invoke implementations commonly refuse the put.
  DISPID named = DISPID_PROPERTYPUT;
  DISPPARAMS parameters{reversed.empty() ? nullptr : reversed.data(), nullptr, static_cast<UINT>(reversed.size()), 0};
  if ((flags & DISPATCH_PROPERTYPUT) != 0) {
    parameters.rgdispidNamedArgs = &named;
    parameters.cNamedArgs = 1;
  }
  call.result = object->Invoke(id, IID_NULL, LOCALE_USER_DEFAULT, flags, &parameters, &call.value, &call.exception,
                               &call.argument_error);
  // The reversed vector holds bitwise copies that share their strings with `arguments`, so exactly
  // one of the two may be cleared.
  for (VARIANT& argument : reversed) ::VariantClear(&argument);
}

DISPID IdOf(IDispatch* object, const wchar_t* name) {
  DISPID id = DISPID_UNKNOWN;
  LPOLESTR names[] = {const_cast<LPOLESTR>(name)};
  CHECK_HR(object->GetIDsOfNames(IID_NULL, names, 1, LOCALE_USER_DEFAULT, &id), S_OK);
  return id;
}

void Put(IDispatch* object, const wchar_t* name, VARIANT value) {
  Call call;
  Invoke(call, object, IdOf(object, name), DISPATCH_PROPERTYPUT, {value});
  if (!CHECK_HR(call.result, S_OK)) Fail("put of " + Narrow(name), __FILE__, __LINE__);
}

std::wstring GetText(IDispatch* object, const wchar_t* name) {
  Call call;
  Invoke(call, object, IdOf(object, name), DISPATCH_PROPERTYGET);
  if (!CHECK_HR(call.result, S_OK) || !CHECK_EQ(call.value.vt, VT_BSTR)) return {};
  return std::wstring(call.value.bstrVal, ::SysStringLen(call.value.bstrVal));
}

short GetShort(IDispatch* object, const wchar_t* name) {
  Call call;
  Invoke(call, object, IdOf(object, name), DISPATCH_PROPERTYGET);
  // The -1 also stands for a failed call, so only the reported check tells it from a real -1.
  if (!CHECK_HR(call.result, S_OK) || !CHECK_EQ(call.value.vt, VT_I2)) return -1;
  return call.value.iVal;
}

bool GetBool(IDispatch* object, const wchar_t* name) {
  Call call;
  Invoke(call, object, IdOf(object, name), DISPATCH_PROPERTYGET);
  if (!CHECK_HR(call.result, S_OK) || !CHECK_EQ(call.value.vt, VT_BOOL)) return false;
  return call.value.boolVal != VARIANT_FALSE;
}

VARIANT CallMethod(IDispatch* object, const wchar_t* name, std::vector<VARIANT> arguments) {
  Call call;
  Invoke(call, object, IdOf(object, name), DISPATCH_METHOD, std::move(arguments));
  CHECK_HR(call.result, S_OK);
  // Takes the value out of the Call: resetting call.value keeps the destructor from freeing what
  // is returned. The caller clears a result that owns memory.
  VARIANT result = call.value;
  ::VariantInit(&call.value);
  return result;
}

std::wstring GuidText(const GUID& guid) {
  wchar_t text[40];
  const int length = ::StringFromGUID2(guid, text, 40);
  // The returned length counts the terminator: a GUID gives 39, of which 38 characters are kept.
  return length > 0 ? std::wstring(text, static_cast<std::size_t>(length - 1)) : std::wstring();
}

std::wstring PathArgument(const std::string& name) {
  const std::wstring path = Argument(name);
  if (path.empty()) Fail("the argument " + name + "=PATH is missing", __FILE__, __LINE__);
  return path;
}

}  // namespace korvex::host
