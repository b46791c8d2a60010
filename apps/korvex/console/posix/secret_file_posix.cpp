#include "korvex/console/secret_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include <korvex/platform/secret_text.h>

namespace korvex::cli {
namespace {

// The file that `path` names, a link followed to its end.
std::filesystem::path Target(const std::string& path) {
  std::error_code error;
  const std::filesystem::path resolved = std::filesystem::canonical(path, error);
  return error ? std::filesystem::path(path) : resolved;
}

std::filesystem::path DirectoryOf(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0 && errno == EINTR) continue;
    if (written <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

}  // namespace

bool CanReplaceSecretFile(const std::string& path, std::string& reason) {
  const std::filesystem::path directory = DirectoryOf(Target(path));
  if (::access(directory.c_str(), W_OK | X_OK) != 0) {
    reason = "its directory " + directory.string() + " cannot be written (" + std::strerror(errno) + ")";
    return false;
  }
  return true;
}

bool ReplaceSecretFile(const std::string& path, std::string_view secret, std::string& reason) {
  const std::filesystem::path target = Target(path);
  const std::filesystem::path directory = DirectoryOf(target);
  std::string name = (directory / ("." + target.filename().string() + ".korvex-XXXXXX")).string();
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  // mkstemp creates the file with mode 0600 and O_EXCL: nothing else can be
  // slipped in under its name.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    reason = Reason("cannot create a file beside it");
    return false;
  }
  const std::string temporary(pattern.data());
  platform::SecretText contents;
  contents.Append(secret);
  contents.Append("\n");
  bool ok = ::fchmod(fd, S_IRUSR | S_IWUSR) == 0 || (reason = Reason("cannot set its mode"), false);
  if (ok && !WriteAll(fd, contents.value())) ok = (reason = Reason("cannot write it"), false);
  if (ok && ::fsync(fd) != 0) ok = (reason = Reason("cannot flush it to the disk"), false);
  if (::close(fd) != 0 && ok) ok = (reason = Reason("cannot close it"), false);
  if (ok && ::rename(temporary.c_str(), target.c_str()) != 0) ok = (reason = Reason("cannot rename it into place"), false);
  if (!ok) {
    ::unlink(temporary.c_str());
    return false;
  }
  // The rename itself is on the disk only once the directory is.
  const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (directory_fd >= 0) {
    ::fsync(directory_fd);
    ::close(directory_fd);
  }
  return true;
}

}  // namespace korvex::cli
