#pragma once
// The four entry points of the module, exported by name as C functions and
// by ordinal as korvex32.def records them: 1 DllCanUnloadNow,
// 2 DllGetClassObject, 3 DllRegisterServer, 4 DllUnregisterServer.
// DllGetClassObject hands out a korvex::framework::ObjectFactory*.

#include <korvex/framework/guid.h>
#include <korvex/framework/result.h>

#if defined(_WIN32)
#define KORVEX_EXPORT
#else
#define KORVEX_EXPORT __attribute__((visibility("default")))
#endif

extern "C" {
KORVEX_EXPORT korvex::framework::HResult DllCanUnloadNow();
KORVEX_EXPORT korvex::framework::HResult DllGetClassObject(const korvex::framework::Guid* clsid,
                                                          const korvex::framework::Guid* iid, void** object);
KORVEX_EXPORT korvex::framework::HResult DllRegisterServer();
KORVEX_EXPORT korvex::framework::HResult DllUnregisterServer();
}
