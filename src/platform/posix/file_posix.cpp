// Files on POSIX systems. Exclusive sharing is an advisory lock (flock) taken
// without waiting on every open of ours; see platform/file.h for its limit.

#include <fcntl.h>
#ifdef __linux__
#include <linux/fs.h>
#endif
#include <limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>

#include <korvex/platform/file.h>
#include <korvex/platform/file_calls.h>

namespace korvex::platform {
namespace {

FileErrorKind KindFromErrno(int error) {
  switch (error) {
    case ENOENT:
    case ENOTDIR:
    case ENAMETOOLONG:
    case ELOOP: return FileErrorKind::kNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return FileErrorKind::kAccessDenied;
    case EWOULDBLOCK:
    case ETXTBSY: return FileErrorKind::kSharingViolation;
    case ENOSPC:
    case EDQUOT: return FileErrorKind::kDiskFull;
    default: return FileErrorKind::kIo;
  }
}

[[noreturn]] void Raise(int error, const std::string& path) { throw FileError(KindFromErrno(error), path, error); }

file_calls::OpenResult Refuse(int fd, FileErrorKind kind, int error) {
  if (fd >= 0) ::close(fd);
  return {file_calls::kNoHandle, kind, error};
}

// File systems without flock support (some network mounts) would otherwise
// make every file on them impossible to attach or send; there the sharing
// protection is simply not available.
bool LockUnsupported(int error) { return error == ENOLCK || error == EOPNOTSUPP || error == EBADF || error == EINVAL; }

}  // namespace

namespace file_calls {

namespace {

// Opens with `flags`, then checks that a regular file was opened, takes the
// lock and makes the descriptor blocking; empties it when `empty` is set.
// A file that the open created (O_EXCL) is removed again when it is refused.
OpenResult OpenChecked(const std::string& path, int flags, bool empty) {
  // The system would take the path only up to the zero byte: another file.
  if (path.find('\0') != std::string::npos) return Refuse(-1, FileErrorKind::kNotFound, EINVAL);
  int fd = -1;
  do {
    fd = ::open(path.c_str(), flags, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Refuse(-1, KindFromErrno(errno), errno);
  const auto refuse = [&](FileErrorKind kind, int error) {
    if ((flags & O_EXCL) != 0) ::unlink(path.c_str());
    return Refuse(fd, kind, error);
  };

  struct stat info {};
  if (::fstat(fd, &info) != 0) return refuse(KindFromErrno(errno), errno);
  // Directories, devices and pipes are not files that can be staged or sent;
  // the system's other platform refuses to open them as files too.
  if (!S_ISREG(info.st_mode)) return refuse(FileErrorKind::kAccessDenied, EISDIR);

  int locked = -1;
  do {
    locked = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 && !LockUnsupported(errno)) {
    return refuse(KindFromErrno(errno), errno);
  }

  const int status = ::fcntl(fd, F_GETFL);
  if (status < 0 || ::fcntl(fd, F_SETFL, status & ~O_NONBLOCK) != 0) {
    return refuse(KindFromErrno(errno), errno);
  }
  // Only a file that holds something is emptied: on ext4, truncating even an
  // empty file makes its close start writing the whole file out, which slowed
  // the staging of a large file by about a fifth (the staged file that the
  // naming made is empty).
  if (empty && info.st_size != 0 && ::ftruncate(fd, 0) != 0) {
    return refuse(KindFromErrno(errno), errno);
  }
  return {fd, FileErrorKind::kIo, 0};
}

}  // namespace

OpenResult OpenLocked(const std::string& path, File::Mode mode, File::Links links) {
  // No O_TRUNC here: a file that somebody else holds locked must not be
  // emptied before we learn that we cannot have it. O_NONBLOCK keeps an open
  // of a FIFO from hanging until the type check refuses it. O_NOFOLLOW makes
  // a symbolic link in the file's place fail the open (ELOOP).
  const int flags = (mode == File::Mode::kRead ? O_RDONLY : O_WRONLY | O_CREAT) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK |
                    (links == File::Links::kRefuse ? O_NOFOLLOW : 0);
  return OpenChecked(path, flags, mode == File::Mode::kWriteCreate);
}

OpenResult CreateLocked(const std::string& path) {
  // O_EXCL fails for anything at the name, a dangling link included.
  return OpenChecked(path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, false);
}

FileIdentity IdentityOf(std::intptr_t handle, const std::string& path) {
  struct stat info {};
  if (::fstat(static_cast<int>(handle), &info) != 0) Raise(errno, path);
  FileIdentity identity{static_cast<std::uint64_t>(info.st_dev), static_cast<std::uint64_t>(info.st_ino), 0};
#ifdef FS_IOC_GETVERSION
  // File systems without generations (tmpfs) refuse the call; they do not
  // hand out an inode number twice either.
  int generation = 0;
  if (::ioctl(static_cast<int>(handle), FS_IOC_GETVERSION, &generation) == 0) {
    identity.generation = static_cast<std::uint32_t>(generation);
  }
#endif
  return identity;
}

std::size_t ReadSome(std::intptr_t handle, void* buffer, std::size_t count, const std::string& path) {
  for (;;) {
    const ssize_t got = ::read(static_cast<int>(handle), buffer, count);
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) Raise(errno, path);
  }
}

void WriteAll(std::intptr_t handle, const void* data, std::size_t count, const std::string& path) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (count > 0) {
    const ssize_t put = ::write(static_cast<int>(handle), bytes, count);
    if (put < 0) {
      if (errno == EINTR) continue;
      Raise(errno, path);
    }
    // A write that makes no progress is a full medium.
    if (put == 0) Raise(ENOSPC, path);
    bytes += put;
    count -= static_cast<std::size_t>(put);
  }
}

std::uint64_t LengthOf(std::intptr_t handle, const std::string& path) {
  struct stat info {};
  if (::fstat(static_cast<int>(handle), &info) != 0) Raise(errno, path);
  return static_cast<std::uint64_t>(info.st_size);
}

void CloseHandleOf(std::intptr_t handle, const std::string& path, bool raise_failure) {
  // Closing the descriptor releases its flock. EINTR is not retried: on Linux
  // the descriptor is gone already, and a second close could hit another's.
  if (::close(static_cast<int>(handle)) != 0 && raise_failure && errno != EINTR) {
    Raise(errno, path);
  }
}

}  // namespace file_calls

std::optional<std::string> TempDirectory() {
  const char* from_environment = std::getenv("TMPDIR");
  std::string directory = from_environment != nullptr && *from_environment != '\0' ? from_environment : "/tmp";
  if (directory.back() != '/') directory += '/';
  if (directory.size() >= PATH_MAX) return std::nullopt;
  return directory;
}

namespace {

// Tries fresh names in `directory` beginning with `prefix` until `create`
// makes one (true) or fails for another reason than a name in use (false,
// with errno).
template <typename Create>
std::optional<std::string> WithFreshName(const std::string& directory, std::string_view prefix, Create create) {
  static constexpr char kAlphabet[] = "0123456789abcdefghijklmnopqrstuvwxyz";
  static constexpr std::size_t kUniqueLength = 10;  // 36^10 names: a clash is a retry, not a wait
  static constexpr int kAttempts = 100;

  std::string base = directory;
  if (!base.empty() && base.back() != '/') base += '/';
  base += prefix;
  if (base.size() + kUniqueLength >= PATH_MAX) return std::nullopt;

  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    unsigned char random[kUniqueLength];
    std::size_t filled = 0;
    while (filled < sizeof random) {
      const ssize_t got = ::getrandom(random + filled, sizeof random - filled, 0);
      if (got < 0) {
        if (errno == EINTR) continue;
        return std::nullopt;
      }
      filled += static_cast<std::size_t>(got);
    }
    std::string path = base;
    for (unsigned char byte : random) path += kAlphabet[byte % (sizeof kAlphabet - 1)];
    if (create(path)) return path;
    if (errno != EEXIST && errno != EINTR) return std::nullopt;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> MakeTempFileName(const std::string& directory, std::string_view prefix) {
  // O_EXCL makes choosing the name and creating the file one step: nobody
  // can slip a file or a link in under the chosen name.
  return WithFreshName(directory, prefix, [](const std::string& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    ::close(fd);
    return true;
  });
}

std::optional<std::string> CreateTempFile(const std::string& directory, std::string_view prefix, File& file) {
  return WithFreshName(directory, prefix, [&file](const std::string& path) {
    if (file.CreateNew(path)) return true;
    errno = file.last_open_os_error();
    return false;
  });
}

bool RemoveFile(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  return ::unlink(path.c_str()) == 0;
}

bool IsDirectory(const std::string& path) {
  if (path.find('\0') != std::string::npos) return false;
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

}  // namespace korvex::platform
