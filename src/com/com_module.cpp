// The module's entry points. No framework of the system's kind runs here:
// DllMain keeps the instance handle, the exports hand out the two class
// factories and register the module in the system's registry.

#include <korvex/com/com_module.h>

#include <atomic>

#include <korvex/com/class_factory.h>
#include <korvex/com/registration.h>
#include <korvex/com/system.h>

namespace korvex::com {
namespace {

HINSTANCE module_instance = nullptr;
std::atomic<long> live_objects = 0;
std::atomic<long> server_locks = 0;

}  // namespace

const GUID kLibraryId = ToGuid(kTypeLibraryGuid);
const GUID kDispatchId = ToGuid(kDispatchGuid);
const GUID kEventsId = ToGuid(kEventsGuid);
const GUID kControlClassId = ToGuid(kControlClassGuid);
const GUID kPageClassId = ToGuid(kPropPageClassGuid);

HINSTANCE ModuleInstance() { return module_instance; }

std::wstring ModulePath() {
  std::wstring name(MAX_PATH, L'\0');
  for (;;) {
    const DWORD length = ::GetModuleFileNameW(module_instance, name.data(), static_cast<DWORD>(name.size()));
    if (length == 0) return {};
    if (length < name.size()) {
      name.resize(length);
      return name;
    }
    name.resize(name.size() * 2);
  }
}

void ObjectCreated() { ++live_objects; }
void ObjectDestroyed() { --live_objects; }
void LockModule() { ++server_locks; }
void UnlockModule() { --server_locks; }
bool CanUnloadModule() { return live_objects == 0 && server_locks == 0; }

std::wstring LoadModuleString(UINT id) {
  // With a zero length the system hands out a pointer to the resource's
  // own text, which is not terminated.
  const wchar_t* text = nullptr;
  const int length = ::LoadStringW(module_instance, id, reinterpret_cast<LPWSTR>(&text), 0);
  return length > 0 ? std::wstring(text, static_cast<std::size_t>(length)) : std::wstring();
}

}  // namespace korvex::com

extern "C" {

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    korvex::com::module_instance = instance;
    ::DisableThreadLibraryCalls(instance);
  }
  return TRUE;
}

STDAPI DllCanUnloadNow() { return korvex::com::CanUnloadModule() ? S_OK : S_FALSE; }

STDAPI DllGetClassObject(REFCLSID clsid, REFIID iid, LPVOID* object) {
  return korvex::com::GetClassObject(clsid, iid, object);
}

STDAPI DllRegisterServer() { return korvex::com::RegisterServer(); }

STDAPI DllUnregisterServer() { return korvex::com::UnregisterServer(); }

}  // extern "C"
