#include <cstdio>
#include <cstring>

#include <algorithm>
#include <cerrno>

#include <korvex/platform/secret_text.h>

#include "korvex/console/password_command_system.h"

namespace korvex::cli {

bool RunShellCommand(const std::string& command, std::size_t limit, std::string& output, std::string& failure) {
  std::fflush(stdout);
  std::fflush(stderr);
  // _popen runs the command through cmd.exe /c, as the shell of the system.
  FILE* pipe = ::_popen(command.c_str(), "rb");
  if (pipe == nullptr) {
    failure = std::string("could not be started: ") + std::strerror(errno);
    return false;
  }
  // Room for all that is kept, so that no growth leaves a copy unwiped.
  output.reserve(limit);
  char chunk[4096];
  std::size_t got = 0;
  while ((got = std::fread(chunk, 1, sizeof chunk, pipe)) > 0) {
    if (output.size() < limit) output.append(chunk, std::min(got, limit - output.size()));
  }
  platform::WipeMemory(chunk, sizeof chunk);
  const int status = ::_pclose(pipe);
  if (status == -1) {
    failure = std::string("could not be waited for: ") + std::strerror(errno);
    return false;
  }
  if (status != 0) {
    failure = "exited with status " + std::to_string(status);
    return false;
  }
  return true;
}

}  // namespace korvex::cli
