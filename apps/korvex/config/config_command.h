#pragma once
// `korvex config`: what the configuration file says, for a user setting it
// up. `korvex config check` prints each account as a send would use it,
// without any secret; `korvex config path` the file korvex reads.

#include <ostream>
#include <span>
#include <string>

namespace korvex::cli {

int RunConfigCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

const char* ConfigHelp();

}  // namespace korvex::cli
