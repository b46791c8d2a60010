#pragma once
// What a shell command writes on its standard output, for tests that let a
// tool of the system (openssl, a verifier) make or judge their fixtures.

#include <string>

namespace korvex::testing {

// The whole standard output of `command` run by /bin/sh; empty when it
// cannot be started.
std::string CommandOutput(const std::string& command);

}  // namespace korvex::testing
