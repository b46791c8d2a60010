/*
 * Asks isatty about the descriptor behind each standard stream; a value outside the enum counts as
 * no terminal.
 */
#include "korvex/console/terminal.h"

#include <unistd.h>

namespace korvex::cli {

bool IsTerminal(StandardStream stream) {
  switch (stream) {
    case StandardStream::kInput: return ::isatty(STDIN_FILENO) == 1;
    case StandardStream::kOutput: return ::isatty(STDOUT_FILENO) == 1;
    case StandardStream::kError: return ::isatty(STDERR_FILENO) == 1;
  }
  return false;
}

}  // namespace korvex::cli
