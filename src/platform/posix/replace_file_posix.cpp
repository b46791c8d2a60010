/*
 * Replaces a file so that readers find either the old contents or the new, never a mixture. The
 * contents go to a fresh file in the target's own directory, since a rename cannot cross file
 * systems, and are flushed before the rename puts them in place. Failures before or at the rename
 * remove the fresh file and leave the target as it was.
 */
#include <korvex/platform/replace_file.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace korvex::platform {
namespace {

// "a/b" gives "a", "/b" gives "/", and "b" gives ".".
std::string DirectoryOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
  const std::size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string Reason(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

// A write may take only part of the bytes, so the rest is offered again until none is left.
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

bool ReplaceFileWhole(const std::string& path, std::string_view contents, ReplacedFileAccess access,
                      std::string& reason) {
  const std::string directory = DirectoryOf(path);
  const std::string name = directory + "/." + NameOf(path) + ".korvex-XXXXXX";
  // mkostemp writes the name it chose over the X's, so it needs a buffer it may change.
  std::vector<char> pattern(name.begin(), name.end());
  pattern.push_back('\0');
  // mkostemp creates the file with mode 0600 and O_EXCL: nothing else can be
  // slipped in under its name, and nobody else reads it while it fills.
  const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
  if (fd < 0) {
    reason = Reason("cannot create a file beside it");
    return false;
  }
  const std::string fresh(pattern.data());
  const mode_t mode = access == ReplacedFileAccess::kOwnerOnly ? S_IRUSR | S_IWUSR : S_IRUSR | S_IWUSR | S_IRGRP | S_IROTH;
  bool ok = true;
  // The reason is built at once, before the close and unlink below can change errno. Each later
  // step runs only while ok holds, so the first failure is the one reported.
  if (!WriteAll(fd, contents)) ok = (reason = Reason("cannot write it"), false);
  if (ok && ::fchmod(fd, mode) != 0) ok = (reason = Reason("cannot set its mode"), false);
  // Without this flush a crash could leave the new name on an incomplete file.
  if (ok && ::fsync(fd) != 0) ok = (reason = Reason("cannot flush it to the disk"), false);
  if (::close(fd) != 0 && ok) ok = (reason = Reason("cannot close it"), false);
  if (ok && ::rename(fresh.c_str(), path.c_str()) != 0) ok = (reason = Reason("cannot rename it into place"), false);
  if (!ok) {
    ::unlink(fresh.c_str());
    return false;
  }
  // The rename itself is on the disk only once the directory is.
  const int directory_fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  // A failure from here on is not reported, as the new file is already in place.
  if (directory_fd >= 0) {
    ::fsync(directory_fd);
    ::close(directory_fd);
  }
  return true;
}

}  // namespace korvex::platform
