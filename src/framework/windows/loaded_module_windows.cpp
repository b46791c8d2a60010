/*
 * Loads a library from a UTF-8 path and owns its handle until destruction, resolving exports by
 * name in between; a failed load gives nullptr and fills `error`.
 */
#include <windows.h>

#include <stdlib.h>

#include <korvex/framework/loaded_module.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::framework {

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path, std::string& error) {
  HMODULE module = ::LoadLibraryW(platform::windows::WideFromUtf8(path).c_str());
  if (module == nullptr) {
    error = "cannot load " + path + " (error " + std::to_string(::GetLastError()) + ")";
    return nullptr;
  }
  return std::unique_ptr<LoadedModule>(new LoadedModule(module));
}

// Drops this object's reference; pointers from Export must not be used once the library is
// unloaded.
LoadedModule::~LoadedModule() { ::FreeLibrary(static_cast<HMODULE>(handle_)); }

void* LoadedModule::Export(const char* name) const {
  return reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(handle_), name));
}

// An empty value removes the variable from the environment.
void SetEnvironmentVariable(const char* name, const std::string& value) { ::_putenv_s(name, value.c_str()); }

}  // namespace korvex::framework
