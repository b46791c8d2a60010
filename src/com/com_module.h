#pragma once
// The loaded module KORVEX32.OCX: its instance handle, its file, and the
// count of live objects and server locks that tells DllCanUnloadNow whether
// the module may go. The identities of its classes and the conversions
// between our GUIDs and the system's.

#include <korvex/com/system.h>

#include <string>

#include <korvex/framework/guid.h>

namespace korvex::com {

HINSTANCE ModuleInstance();
// The full path of the module file, as the registry records it.
std::wstring ModulePath();

// Every COM object of the module counts while it lives; every LockServer
// lock counts until it is undone.
void ObjectCreated();
void ObjectDestroyed();
void LockModule();
void UnlockModule();
bool CanUnloadModule();

constexpr GUID ToGuid(const framework::Guid& guid) {
  return GUID{guid.data1,
              guid.data2,
              guid.data3,
              {guid.data4[0], guid.data4[1], guid.data4[2], guid.data4[3], guid.data4[4], guid.data4[5], guid.data4[6],
               guid.data4[7]}};
}

extern const GUID kLibraryId;
extern const GUID kDispatchId;
extern const GUID kEventsId;
extern const GUID kControlClassId;
extern const GUID kPageClassId;

// The text of string resource `id` of the module; empty when it has none.
std::wstring LoadModuleString(UINT id);

}  // namespace korvex::com
