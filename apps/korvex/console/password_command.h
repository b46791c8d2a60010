#pragma once
// A secret from a command, as users of keyrings and password managers hand
// one over ("pass show mail/work", "secret-tool lookup ..."): the command
// runs through the system's shell (/bin/sh -c, cmd.exe /c on Windows) with
// the terminal's standard input and standard error, and the first line of
// its standard output is the secret. That output never reaches the
// terminal; what is read is wiped once the secret is taken from it.

#include <string>

namespace korvex::cli {

struct PasswordCommandResult {
  enum class Status {
    kOk,         // `secret` holds the first line
    kFailed,     // the command could not run, or ended with a failure
    kNoOutput,   // it succeeded but printed no line with a secret on it
  };
  Status status = Status::kFailed;
  std::string secret;  // the caller wipes it
  // For a failure: "exited with status 3", "was ended by signal 9",
  // "printed nothing", "could not be started: ...". Never any of its output.
  std::string reason;
};

// The most of its output that is read: a secret is one line, and a command
// that floods must not fill the memory.
inline constexpr std::size_t kPasswordCommandOutputLimit = 64 * 1024;

PasswordCommandResult RunPasswordCommand(const std::string& command);

}  // namespace korvex::cli
