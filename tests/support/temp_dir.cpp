/*
 * Gives a test a private directory that is deleted with its object, plus helpers to write, read
 * and count files. TempDir works under the system's temporary path, which follows TMPDIR, so one
 * created while a ScopedTmpdir lives lands in that directory. The descriptor count reads /proc and
 * so needs Linux.
 */
#include "support/temp_dir.h"

#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

namespace korvex::testing {

TempDir::TempDir() {
  std::random_device random;
  const auto base = std::filesystem::temp_directory_path();
  for (;;) {
    auto candidate = base / ("korvex-test-" + std::to_string(random()));
    // False means the name is already taken, so another number is drawn; other failures throw and
    // end the loop.
    if (std::filesystem::create_directory(candidate)) {
      path_ = candidate;
      break;
    }
  }
}

TempDir::~TempDir() {
  // With an error_code, a failed removal is reported there instead of thrown from the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::string TempDir::WriteFile(std::string_view name, std::string_view content) const {
  const auto file = path_ / std::string(name);
  std::ofstream out(file, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  return file.string();
}

std::string TempDir::ReadFile(const std::filesystem::path& file) const { return ReadWholeFile(file); }

std::size_t TempDir::CountFiles(std::string_view prefix) const {
  std::size_t count = 0;
  for (const auto& entry : std::filesystem::directory_iterator(path_)) {
    if (entry.path().filename().string().starts_with(prefix)) ++count;
  }
  return count;
}

std::string ReadWholeFile(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

ScopedTmpdir::ScopedTmpdir(const std::filesystem::path& directory) {
  // Copied before setenv, which may invalidate the pointer; the flag tells an empty old value from
  // none.
  if (const char* old = std::getenv("TMPDIR")) had_old_ = true, old_ = old;
  ::setenv("TMPDIR", directory.c_str(), 1);
}

ScopedTmpdir::~ScopedTmpdir() {
  if (had_old_)
    ::setenv("TMPDIR", old_.c_str(), 1);
  else
    ::unsetenv("TMPDIR");
}

int CountOpenDescriptors() {
  int count = 0;
  // The iterator's own descriptor is counted too, so compare only counts taken this way.
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++count;
  return count;
}

}  // namespace korvex::testing
