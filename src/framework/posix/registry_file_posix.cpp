// The registry's file on POSIX systems: read whole, replaced by an atomic
// rename of a flushed temporary file in the same directory.

#include <fcntl.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <korvex/framework/registry_file.h>
#include <korvex/platform/replace_file.h>

namespace korvex::framework::registry_file {
namespace {

std::string FromEnvironment(const char* name) {
  const char* value = ::getenv(name);
  return value == nullptr ? std::string() : std::string(value);
}

std::string HomeDirectory() {
  std::string home = FromEnvironment("HOME");
  if (!home.empty()) return home;
  std::vector<char> buffer(16384);
  passwd entry{};
  passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr) {
    home = found->pw_dir;
  }
  return home;
}

// Makes every missing directory of `directory`, like mkdir -p.
bool MakeDirectories(const std::string& directory) {
  if (directory.empty()) return true;
  struct stat status {};
  if (::stat(directory.c_str(), &status) == 0) return S_ISDIR(status.st_mode);
  const std::size_t slash = directory.find_last_of('/');
  if (slash != std::string::npos && slash > 0 && !MakeDirectories(directory.substr(0, slash))) return false;
  return ::mkdir(directory.c_str(), 0755) == 0 || errno == EEXIST;
}

std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string DefaultLocation() {
  std::string chosen = FromEnvironment("KORVEX_REGISTRY");
  if (!chosen.empty()) return chosen;
  const std::string config = FromEnvironment("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is invalid by its definition and is ignored.
  if (!config.empty() && config.front() == '/') return config + "/korvex/registry";
  const std::string home = HomeDirectory();
  if (home.empty()) return {};
  return home + "/.config/korvex/registry";
}

ReadResult Read(const std::string& path) {
  ReadResult result;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Only a file that is plainly absent is an empty registry; a path that
    // cannot be searched is a failure, so registration never writes blind.
    result.ok = errno == ENOENT;
    return result;
  }
  result.exists = true;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return result;
    }
    if (count == 0) break;
    result.contents.append(buffer, static_cast<std::size_t>(count));
  }
  ::close(fd);
  result.ok = true;
  return result;
}

bool WriteReplacing(const std::string& path, const std::string& contents) {
  if (!MakeDirectories(DirectoryOf(path))) return false;
  std::string reason;
  return platform::ReplaceFileWhole(path, contents, platform::ReplacedFileAccess::kOthersMayRead, reason);
}

}  // namespace korvex::framework::registry_file
