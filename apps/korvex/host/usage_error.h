#pragma once
// A mistake on the command line: korvex prints it with a hint to --help and
// exits with status 64.

#include <stdexcept>

namespace korvex::cli {

class UsageError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

}  // namespace korvex::cli
