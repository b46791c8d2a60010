#pragma once
// Asking the user for a password on the terminal, without echo, so that it
// shows neither on the screen nor in the command line or its history.

#include <optional>
#include <string>
#include <string_view>

namespace korvex::cli {

// Writes `prompt` to the terminal, reads one line with echo off and restores
// the terminal as it was. Nothing when standard input is no terminal or the
// line cannot be read.
std::optional<std::string> ReadPasswordWithoutEcho(std::string_view prompt);

// Keeps the secrets that the process is about to hold out of core dumps:
// on Linux the process becomes non-dumpable (which also keeps other users'
// debuggers out). True when that is in force; nothing to do elsewhere.
bool KeepSecretsOutOfCoreDumps();

}  // namespace korvex::cli
