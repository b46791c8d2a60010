#pragma once
// A real temporary directory for a test, removed with everything in it.

#include <filesystem>
#include <string>
#include <string_view>

namespace korvex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Writes `content` to a file in the directory and returns its full path.
  std::string WriteFile(std::string_view name, std::string_view content) const;
  std::string ReadFile(const std::filesystem::path& file) const;
  // Names of the files in the directory whose name begins with `prefix`.
  std::size_t CountFiles(std::string_view prefix = "") const;

 private:
  std::filesystem::path path_;
};

// Reads a whole file; empty when it cannot be read.
std::string ReadWholeFile(const std::filesystem::path& file);

// Sets TMPDIR for the life of the object, restoring the old value after.
class ScopedTmpdir {
 public:
  explicit ScopedTmpdir(const std::filesystem::path& directory);
  ~ScopedTmpdir();
  ScopedTmpdir(const ScopedTmpdir&) = delete;
  ScopedTmpdir& operator=(const ScopedTmpdir&) = delete;

 private:
  bool had_old_ = false;
  std::string old_;
};

// Open file descriptors of this process (for leak checks).
int CountOpenDescriptors();

}  // namespace korvex::testing
