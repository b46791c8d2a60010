#pragma once
// A failure of `korvex send` that ends the command (or, in a batch, the
// line) with its exit status and one line.

#include <string>

#include "korvex/console/user_input.h"
#include "korvex/host/exit_status.h"

namespace korvex::cli {

struct Failure {
  ExitStatus status;
  std::string message;
};

// A file that cannot be read: missing or unreadable is no input, a read
// that failed on the way is an I/O error.
inline ExitStatus StatusForInput(InputFile::Status status) {
  return status == InputFile::Status::kReadError ? ExitStatus::kIoError : ExitStatus::kNoInput;
}

}  // namespace korvex::cli
