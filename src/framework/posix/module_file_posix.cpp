#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include <korvex/framework/module_state.h>

namespace korvex::framework {
namespace {

// The program's own file. The loader names the program by the argv[0] it
// was started with, which is a bare name when a shell found it on PATH.
std::string ProgramFile() {
  char name[PATH_MAX];
  const ssize_t length = ::readlink("/proc/self/exe", name, sizeof name - 1);
  if (length <= 0) return {};
  return std::string(name, static_cast<std::size_t>(length));
}

}  // namespace

std::string ModuleFileOf(const void* address) {
  Dl_info info{};
  if (address == nullptr || ::dladdr(address, &info) == 0 || info.dli_fname == nullptr || *info.dli_fname == '\0') {
    return {};
  }
  // A shared library is always named by a path; a name without "/" is the
  // program's argv[0].
  std::string name = info.dli_fname;
  if (name.find('/') == std::string::npos) {
    const std::string program = ProgramFile();
    if (!program.empty()) name = program;
  }
  // The loader may hold the name as the library was asked for, relative to
  // the directory of that moment; the registry needs the full path.
  char resolved[PATH_MAX];
  if (::realpath(name.c_str(), resolved) == nullptr) return name;
  return resolved;
}

}  // namespace korvex::framework
