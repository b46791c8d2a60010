#include <cstdio>
#include <cstring>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>

#include <korvex/platform/secret_text.h>

#include "korvex/console/password_command_system.h"

namespace korvex::cli {

bool RunShellCommand(const std::string& command, std::size_t limit, std::string& output, std::string& failure) {
  // Nothing buffered for the terminal may be written twice by the child.
  std::fflush(stdout);
  std::fflush(stderr);
  FILE* pipe = ::popen(command.c_str(), "r");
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
  const int status = ::pclose(pipe);
  if (status == -1) {
    failure = std::string("could not be waited for: ") + std::strerror(errno);
    return false;
  }
  if (WIFSIGNALED(status)) {
    failure = "was ended by signal " + std::to_string(WTERMSIG(status));
    return false;
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    // The shell's 127: it found no such command.
    failure = "exited with status " + std::to_string(WEXITSTATUS(status));
    return false;
  }
  return true;
}

}  // namespace korvex::cli
