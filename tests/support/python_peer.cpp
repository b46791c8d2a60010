/*
 * Runs a Python script through popen and reads its output: the constructor blocks until the first
 * line, Finish until the end.
 */
#include "support/python_peer.h"

#include <cstdlib>

namespace korvex::testing {

PythonPeer::PythonPeer(const std::string& script, const std::vector<std::string>& arguments, bool with_errors) {
  std::string command = std::string("/usr/bin/python3 ") + KORVEX_SOURCE_DIR + "/" + script;
  for (const std::string& argument : arguments) command += " " + argument;
  command += with_errors ? " 2>&1" : " 2>/dev/null";
  pipe_ = ::popen(command.c_str(), "r");
  if (pipe_ == nullptr) return;
  char line[256] = {};
  if (std::fgets(line, sizeof line, pipe_) == nullptr) return;
  first_line_ = line;
  // For "port 8025" the number starts at index 5, and atoi stops at the newline.
  if (first_line_.starts_with("port ")) port_ = static_cast<std::uint16_t>(std::atoi(line + 5));
}

// Reads to the end before pclose reaps the process; the null pipe_ then makes a second call, such
// as the destructor's, return an empty list.
std::vector<std::string> PythonPeer::Finish() {
  std::vector<std::string> lines;
  if (pipe_ == nullptr) return lines;
  char line[1024];
  while (std::fgets(line, sizeof line, pipe_) != nullptr) {
    std::string text = line;
    if (!text.empty() && text.back() == '\n') text.pop_back();
    lines.push_back(text);
  }
  ::pclose(pipe_);
  pipe_ = nullptr;
  return lines;
}

}  // namespace korvex::testing
