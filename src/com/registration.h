#pragma once
// Self-registration in the system's registry (the class root; a 32-bit
// process on 64-bit Windows writes its own view of it).
//
// DllRegisterServer: the type library resource 1 through the system's
// RegisterTypeLib, then the control class and the property page class:
//
//   KORVEX.KorvexCtrl.1                = "Korvex Control"
//   KORVEX.KorvexCtrl.1\CLSID          = {control}
//   CLSID\{control}                    = "Korvex Control"
//   CLSID\{control}\ProgID             = "KORVEX.KorvexCtrl.1"
//   CLSID\{control}\InprocServer32     = the module file, no ThreadingModel
//   CLSID\{control}\Control
//   CLSID\{control}\MiscStatus         = "0"
//   CLSID\{control}\MiscStatus\1       = "132497"
//   CLSID\{control}\ToolboxBitmap32    = "<module file>, 1"
//   CLSID\{control}\TypeLib            = {library}
//   CLSID\{control}\Version            = "1.1"
//   CLSID\{page}                       = "Korvex Property Page"
//   CLSID\{page}\InprocServer32        = the module file
//
// DllUnregisterServer removes every version of the type library and both
// classes; a ProgID key that names another class is left alone.

#include <korvex/com/system.h>

namespace korvex::com {

// S_OK; SELFREG_E_TYPELIB when the type library step fails (nothing more is
// tried); SELFREG_E_CLASS when a class step fails.
HRESULT RegisterServer();
HRESULT UnregisterServer();

}  // namespace korvex::com
