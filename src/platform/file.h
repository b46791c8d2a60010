#pragma once
// Files as the control uses them: opened with exclusive sharing, buffered,
// reporting a failed open through the result and every later failure with a
// FileError; plus the temporary directory and temporary-file naming.
//
// Exclusive sharing on POSIX systems is an advisory lock (flock) taken
// without waiting on every open: an open fails while another opener holds
// the lock, and every open of ours takes it. A program that opens the file
// without locking is not kept out; that is the limit of this platform.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::platform {

enum class FileErrorKind {
  kNotFound,          // the file or a directory of its path does not exist
  kAccessDenied,      // no permission
  kSharingViolation,  // another opener holds the file
  kDiskFull,          // no space left
  kIo,                // any other failure of a read, write or query
};

class FileError : public std::runtime_error {
 public:
  FileError(FileErrorKind kind, std::string path, int os_error);
  FileErrorKind kind() const { return kind_; }
  const std::string& path() const { return path_; }
  int os_error() const { return os_error_; }

 private:
  FileErrorKind kind_;
  std::string path_;
  int os_error_;
};

// Which file an open file is, whatever its name: the device and the file's
// number on it (inode; on Windows the volume serial and the file index),
// and where the file system gives one, the generation of that number: ext4
// hands a freed inode number straight to the next new file, and only the
// generation tells the two apart (NTFS keeps a sequence number inside its
// file index). A file replaced under the same name is another file.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t file = 0;
  std::uint64_t generation = 0;  // 0 where the file system gives none
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

class File {
 public:
  enum class Mode {
    kRead,         // reading, the file must exist
    kWriteCreate,  // writing only, created anew or emptied
  };
  enum class Links {
    kFollow,  // a symbolic link opens the file it points to
    kRefuse,  // a symbolic link (a reparse point) in place of the file fails the open
  };

  File();
  ~File();  // closes without raising
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  // Opens with exclusive sharing; false when the file cannot be opened (the
  // reason is then in last_open_error()).
  bool Open(const std::string& path, Mode mode, Links links = Links::kFollow);
  // Creates the file at `path` for writing, with exclusive sharing and
  // owner-only permissions; false when anything, a link included, is there
  // already or it cannot be made (last_open_error(), last_open_os_error()).
  bool CreateNew(const std::string& path);
  bool is_open() const;
  std::optional<FileErrorKind> last_open_error() const { return last_open_error_; }
  // The system's error number of the failed open (errno, or the Windows error).
  int last_open_os_error() const { return last_open_os_error_; }

  // These raise FileError, also when the file is not open.
  std::uint64_t Length();
  std::uint64_t Position() const;
  FileIdentity Identity();
  std::size_t Read(void* buffer, std::size_t count);  // fewer bytes only at the end
  void Write(const void* data, std::size_t count);
  // Writes out what Write has buffered (nothing to do in read mode).
  void Flush();
  // Flushes what is buffered and closes; raises FileError when the flush fails.
  void Close();

 private:
  std::intptr_t handle_ = -1;  // the platform's file descriptor or handle
  std::string path_;
  Mode mode_ = Mode::kRead;
  // Takes the result of an open of the system's: a handle, or the failure.
  bool Adopt(std::intptr_t handle, FileErrorKind error, int os_error, const std::string& path, Mode mode);

  std::optional<FileErrorKind> last_open_error_;
  int last_open_os_error_ = 0;
  std::vector<unsigned char> buffer_;
  std::size_t buffer_begin_ = 0;  // read mode: next unread byte in buffer_
  std::size_t buffer_end_ = 0;    // read mode: bytes held; write mode: bytes waiting
  std::uint64_t position_ = 0;    // logical position for the caller
};

// The temporary directory as the system names it (TMPDIR, else /tmp), ending
// with a separator; nothing when there is none.
std::optional<std::string> TempDirectory();

// A fresh file in `directory` whose name begins with `prefix`, chosen and
// created (empty, owner-only permissions) atomically; its full path, or
// nothing on failure.
std::optional<std::string> MakeTempFileName(const std::string& directory, std::string_view prefix);

// A fresh file in `directory` whose name begins with `prefix`, as
// MakeTempFileName names them, created and opened into `file` for writing in
// one step, so that the file written is the file created: nothing can be
// slipped in under the name between the two. Its full path, or nothing on
// failure.
std::optional<std::string> CreateTempFile(const std::string& directory, std::string_view prefix, File& file);

// Deletes a file; false when it could not be deleted.
bool RemoveFile(const std::string& path);

// True when `path` names a directory (a link to one included): the reason
// an open for reading failed, in words a user understands.
bool IsDirectory(const std::string& path);

}  // namespace korvex::platform
