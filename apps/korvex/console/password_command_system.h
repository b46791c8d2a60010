#pragma once
// The system's part of RunPasswordCommand: runs `command` through the shell
// and reads at most `limit` bytes of its standard output into `output`
// (the rest is read and dropped, so that the command is not cut off by a
// broken pipe). True when it ran and ended with status 0; otherwise false
// with `failure` in words ("exited with status 3").

#include <cstddef>
#include <string>

namespace korvex::cli {

bool RunShellCommand(const std::string& command, std::size_t limit, std::string& output, std::string& failure);

}  // namespace korvex::cli
