#pragma once
// The file operations behind the registry, one implementation per platform
// (posix/registry_file_posix.cpp).

#include <optional>
#include <string>

namespace korvex::framework::registry_file {

// The default location when the host chose none; empty when there is none.
std::string DefaultLocation();

struct ReadResult {
  bool ok = false;  // false: the file exists but cannot be read
  bool exists = false;
  std::string contents;
};
ReadResult Read(const std::string& path);

// Creates the directory of `path` when missing, writes `contents` to a
// temporary file beside it, flushes it and renames it over `path`.
bool WriteReplacing(const std::string& path, const std::string& contents);

}  // namespace korvex::framework::registry_file
