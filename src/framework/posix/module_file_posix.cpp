#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <string>

#include "framework/module_state.h"

namespace korvex::platform {

std::string ModuleFileOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
    return {};
  }
  // The loader may hold the name as the library was asked for, relative to
  // the directory of that moment; the registry needs the full path.
  char resolved[PATH_MAX];
  if (::realpath(info.dli_fname, resolved) == nullptr) return info.dli_fname;
  return resolved;
}

}  // namespace korvex::platform
