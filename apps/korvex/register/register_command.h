#pragma once
// `korvex register` and `korvex unregister`: call the module's
// DllRegisterServer and DllUnregisterServer, as an installer does, with the
// registry that the module layer uses (or the one --registry names).

#include <iosfwd>
#include <span>
#include <string>

namespace korvex::cli {

int RunRegisterCommand(bool register_module, std::span<const std::string> arguments, std::ostream& out,
                       std::ostream& err);

const char* RegisterHelp();

}  // namespace korvex::cli
