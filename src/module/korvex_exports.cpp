/*
 * Forwards each C entry point to the object that TheKorvexModule() returns and passes its result
 * back.
 */
#include <korvex/module/korvex_exports.h>

#include <korvex/module/korvex_module.h>

using korvex::TheKorvexModule;
using korvex::framework::HResult;

extern "C" {

HResult DllCanUnloadNow() { return TheKorvexModule().CanUnloadNow(); }

HResult DllGetClassObject(const korvex::framework::Guid* clsid, const korvex::framework::Guid* iid, void** object) {
  // Both ids are dereferenced below, so a null one is refused first, and *object is cleared to
  // leave the caller no stale pointer.
  if (clsid == nullptr || iid == nullptr) {
    if (object != nullptr) *object = nullptr;
    return korvex::framework::E_POINTER;
  }
  return TheKorvexModule().GetClassObject(*clsid, *iid, object);
}

HResult DllRegisterServer() { return TheKorvexModule().RegisterServer(); }

HResult DllUnregisterServer() { return TheKorvexModule().UnregisterServer(); }

}  // extern "C"
