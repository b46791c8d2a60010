/*
 * Runs a command through popen and gathers its output in a string; the exit status is not
 * reported.
 */
#include "support/command_output.h"

#include <cstdio>

namespace korvex::testing {

std::string CommandOutput(const std::string& command) {
  std::string output;
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return output;
  char buffer[4096];
  // Appending by count keeps zero bytes.
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
  ::pclose(pipe);
  return output;
}

}  // namespace korvex::testing
