/*
 * Tells whether a standard stream is attached to a character device, by asking the C runtime about
 * the stream's file descriptor.
 */
#include "korvex/console/terminal.h"

#include <io.h>

#include <cstdio>

namespace korvex::cli {

bool IsTerminal(StandardStream stream) {
  switch (stream) {
    case StandardStream::kInput: return ::_isatty(::_fileno(stdin)) != 0;
    case StandardStream::kOutput: return ::_isatty(::_fileno(stdout)) != 0;
    case StandardStream::kError: return ::_isatty(::_fileno(stderr)) != 0;
  }
  return false;
}

}  // namespace korvex::cli
