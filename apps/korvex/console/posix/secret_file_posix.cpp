/*
 * Replaces a secret's file through platform::ReplaceFileWhole and checks beforehand that its
 * directory is writable, both on the path after links are resolved.
 */
#include "korvex/console/secret_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <korvex/platform/replace_file.h>
#include <korvex/platform/secret_text.h>

namespace korvex::cli {
namespace {

// The file that `path` names, a link followed to its end.
std::filesystem::path Target(const std::string& path) {
  std::error_code error;
  // canonical fails for a file that does not exist yet; the path is then used as given.
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? std::filesystem::path(path) : resolved;
}

std::filesystem::path DirectoryOf(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  // A bare name such as "token" has no parent path, and access() on an empty path would fail, so
  // the current directory stands in.
  return parent.empty() ? std::filesystem::path(".") : parent;
}

}  // namespace

bool CanReplaceSecretFile(const std::string& path, std::string& reason) {
  const std::filesystem::path directory = DirectoryOf(Target(path));
  // Creating an entry in a directory takes both write and search permission on it.
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    reason = "its directory " + directory.string() + " cannot be written (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

bool ReplaceSecretFile(const std::string& path, std::string_view secret, std::string& reason) {
  platform::SecretText contents;
  contents.Append(secret);
  contents.Append("\n");
  return platform::ReplaceFileWhole(Target(path).string(), contents.value(), platform::ReplacedFileAccess::kOwnerOnly,
                                    reason);
}

}  // namespace korvex::cli
