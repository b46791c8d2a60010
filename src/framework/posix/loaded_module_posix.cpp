#include <dlfcn.h>
#include <stdlib.h>

#include <korvex/framework/loaded_module.h>

namespace korvex::framework {

std::unique_ptr<LoadedModule> LoadedModule::Load(const std::string& path, std::string& error) {
  // RTLD_LOCAL: the module's symbols stay its own and never stand in for
  // the program's, which may hold a copy of the same code.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    error = why != nullptr ? why : "cannot load " + path;
    return nullptr;
  }
  return std::unique_ptr<LoadedModule>(new LoadedModule(handle));
}

LoadedModule::~LoadedModule() { ::dlclose(handle_); }

void* LoadedModule::Export(const char* name) const { return ::dlsym(handle_, name); }

void SetEnvironmentVariable(const char* name, const std::string& value) {
  if (value.empty()) {
    ::unsetenv(name);
  } else {
    ::setenv(name, value.c_str(), 1);
  }
}

}  // namespace korvex::framework
