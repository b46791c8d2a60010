/*
 * Registers or unregisters the control by calling a self-registration entry point of the module.
 * The command parses its options, settles which registry file applies, then picks the entry point:
 * the one exported by an installed module beside the program if there is such a file, else the one
 * linked into the program. The registry has to be settled before the call, because the entry
 * points take no arguments and find the location for themselves. Each failure is printed and
 * turned into an exit status here.
 */
#include "korvex/register/register_command.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <ostream>
#include <system_error>

#include "korvex/host/exit_status.h"
#include "korvex/host/usage_error.h"
#include <korvex/module/korvex_exports.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/module/korvex_module.h>
#include <korvex/framework/loaded_module.h>
#include <korvex/framework/module_state.h>
#include <korvex/framework/registry.h>
#include <korvex/platform/ascii.h>

namespace korvex::cli {
namespace {

// Puts words to the two results that self-registration defines for its own steps; the caller
// prints the number as well, so other results can still be told apart.
std::string Meaning(framework::HResult result) {
  if (result == framework::SELFREG_E_TYPELIB) return "SELFREG_E_TYPELIB, the type library step failed";
  if (result == framework::SELFREG_E_CLASS) return "SELFREG_E_CLASS, a class step failed";
  return "an unexpected result";
}

struct RegisterOptions {
  std::optional<std::string> registry;
  bool help = false;
};

// Reads the whole list even after --help, so a wrong argument behind it still raises UsageError.
RegisterOptions ParseRegisterOptions(std::span<const std::string> arguments) {
  RegisterOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      options.help = true;
    } else if (argument == "--registry" || argument.starts_with("--registry=")) {
      if (options.registry) throw UsageError("--registry given twice");
      // "--registry" has 10 characters, so a longer argument is the form with "=", and its value
      // starts at index 11: "--registry=/tmp/r" gives "/tmp/r". "--registry=" alone gives "",
      // which the check for an empty name below refuses.
      if (argument.size() > 10) {
        options.registry = argument.substr(11);
      } else if (i + 1 < arguments.size()) {
        // The increment consumes the value, so that the loop does not read it again as an
        // argument.
        options.registry = arguments[++i];
      } else {
        throw UsageError("--registry needs a file");
      }
      if (options.registry->empty()) throw UsageError("--registry needs a file");
    } else {
      throw UsageError("unexpected argument " + argument);
    }
  }
  return options;
}

using ServerEntry = framework::HResult (*)();

// The shared module as the installation lays it out beside korvex
// (KORVEX_INSTALLED_MODULE is its path from korvex's directory). Hosts load
// the module by the path that the registry records, and korvex, a program,
// is no module they can load: so an installed korvex registers that file.
// In a build tree there is none, and the module linked into korvex
// registers itself.
struct InstalledModule {
  // Empty when no installed module was found. A path with a null `loaded` means that the file is
  // there but did not load.
  std::string path;
  std::unique_ptr<framework::LoadedModule> loaded;
  std::string error;  // why a module that is there did not load
};

InstalledModule FindInstalledModule() {
  InstalledModule module;
#if defined(KORVEX_INSTALLED_MODULE)
  // The address of a function in this program serves to ask which file the program was loaded
  // from; the module is looked for relative to that file's directory, not to the working
  // directory.
  const std::string program = framework::ModuleFileOf(reinterpret_cast<const void*>(&RunRegisterCommand));
  if (program.empty()) return module;
  const std::filesystem::path candidate = std::filesystem::path(program).parent_path() / KORVEX_INSTALLED_MODULE;
  std::error_code error;
  // With an error_code a path that cannot be examined counts as not there instead of raising an
  // exception.
  if (!std::filesystem::is_regular_file(candidate, error)) return module;
  const std::filesystem::path full = std::filesystem::weakly_canonical(candidate, error);
  module.path = (error ? candidate : full).string();
  module.loaded = framework::LoadedModule::Load(module.path, module.error);
#endif
  return module;
}

}  // namespace

int RunRegisterCommand(bool register_module, std::span<const std::string> arguments, std::ostream& out,
                       std::ostream& err) {
  const char* command = register_module ? "register" : "unregister";
  RegisterOptions options;
  try {
    // Caught here and not in main, where a UsageError would end as an internal error with status
    // 70 instead of 64.
    options = ParseRegisterOptions(arguments);
  } catch (const UsageError& error) {
    err << "korvex " << command << ": " << error.what() << "\nTry 'korvex " << command << " --help'.\n";
    return ToInt(ExitStatus::kUsage);
  }
  if (options.help) {
    out << RegisterHelp();
    return ToInt(ExitStatus::kOk);
  }
  // Set before the location is read back, so that the option wins over the environment.
  if (options.registry) framework::SetRegistryLocation(*options.registry);
  const std::string location = framework::RegistryLocation();
  if (location.empty()) {
    err << "korvex: no registry: set KORVEX_REGISTRY or HOME, or give --registry FILE\n";
    return ToInt(ExitStatus::kUsage);
  }

  const char* entry_name = register_module ? "DllRegisterServer" : "DllUnregisterServer";
  ServerEntry entry = register_module ? &DllRegisterServer : &DllUnregisterServer;
  const InstalledModule installed = FindInstalledModule();
  if (!installed.path.empty()) {
    if (!installed.loaded) {
      err << "korvex: cannot load the installed module " << installed.path << ": " << installed.error << '\n';
      return ToInt(ExitStatus::kInternal);
    }
    // The entry point lies inside the loaded module, so `installed`, which owns that module, has
    // to live until the call is over.
    entry = reinterpret_cast<ServerEntry>(installed.loaded->Export(entry_name));
    if (entry == nullptr) {
      err << "korvex: the installed module " << installed.path << " exports no " << entry_name << '\n';
      return ToInt(ExitStatus::kInternal);
    }
    // The loaded module keeps a registry location of its own; it takes the
    // one chosen here from the environment.
    framework::SetEnvironmentVariable("KORVEX_REGISTRY", location);
  }

  const framework::HResult result = entry();
  // The cast to unsigned keeps the bit pattern of the negative result for the hexadecimal form.
  if (framework::Failed(result)) {
    err << "korvex: " << entry_name << " failed with " << platform::HexCode(static_cast<std::uint32_t>(result)) << " ("
        << Meaning(result) << ") in the registry " << location << '\n';
    return ToInt(ExitStatus::kIoError);
  }
  out << (register_module ? "Registered " : "Unregistered ") << kKorvexCtrlProgId << " "
      << framework::ToString(kControlClassGuid) << ", its property page and the type library KORVEXLib "
      << (register_module ? "in " : "from ") << location << '\n';
  return ToInt(ExitStatus::kOk);
}

const char* RegisterHelp() {
  return "Usage: korvex register [--registry FILE]\n"
         "       korvex unregister [--registry FILE]\n"
         "Registers (or unregisters) the control KORVEX.KorvexCtrl.1, its property\n"
         "page and the type library KORVEXLib through the module's DllRegisterServer\n"
         "(DllUnregisterServer), as an installer does. The registry is FILE, else the\n"
         "file that KORVEX_REGISTRY names, else $XDG_CONFIG_HOME/korvex/registry or\n"
         "~/.config/korvex/registry.\n";
}

}  // namespace korvex::cli
