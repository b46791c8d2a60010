/*
 * Buffers the reads or writes of one file over the system calls in file_calls. The mode fixes the
 * direction and with it the meaning of the buffer: for a reader, buffer_begin_ to buffer_end_ is
 * data fetched but not yet handed out; for a writer, the bytes up to buffer_end_ are accepted but
 * not yet written. Open and CreateNew answer false and keep the reason, while reading, writing and
 * Close throw FileError. A writer should end with Close, because the destructor swallows errors.
 */
#include <korvex/platform/file.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include <korvex/platform/file_calls.h>

namespace korvex::platform {
namespace {

// Large enough that a staging of 45-byte groups or a send of 2048-byte blocks
// costs one system call per many steps, small enough to keep memory flat.
constexpr std::size_t kBufferSize = 64 * 1024;

const char* KindText(FileErrorKind kind) {
  switch (kind) {
    case FileErrorKind::kNotFound: return "file not found";
    case FileErrorKind::kAccessDenied: return "permission denied";
    case FileErrorKind::kSharingViolation: return "file in use by another opener";
    case FileErrorKind::kDiskFull: return "disk full";
    case FileErrorKind::kIo: break;
  }
  return "input/output error";
}

// Gives "disk full: " and the path, then the system's own text in parentheses; an os_error of 0
// leaves the parentheses out.
std::string Describe(FileErrorKind kind, const std::string& path, int os_error) {
  std::string text = KindText(kind);
  text += ": ";
  text += path;
  if (os_error != 0) {
    text += " (";
    text += std::strerror(os_error);
    text += ")";
  }
  return text;
}

}  // namespace

// The base class is initialised before the members, so Describe reads `path` before it is moved
// away.
FileError::FileError(FileErrorKind kind, std::string path, int os_error)
    : std::runtime_error(Describe(kind, path, os_error)), kind_(kind), path_(std::move(path)), os_error_(os_error) {}

File::File() = default;

File::~File() {
  if (!is_open()) return;
  try {
    Flush();
  } catch (const FileError&) {
    // A destructor has nobody to tell; Close() is the call that reports.
  }
  // A try of its own, so that the handle is closed even when the flush failed.
  try {
    file_calls::CloseHandleOf(handle_, path_, false);
  } catch (const FileError&) {}
}

// The source is left closed and with empty buffer bounds, so its destructor neither writes nor
// closes anything.
File::File(File&& other) noexcept
    : handle_(std::exchange(other.handle_, file_calls::kNoHandle)),
      path_(std::move(other.path_)),
      mode_(other.mode_),
      last_open_error_(other.last_open_error_),
      last_open_os_error_(other.last_open_os_error_),
      buffer_(std::move(other.buffer_)),
      buffer_begin_(std::exchange(other.buffer_begin_, 0)),
      buffer_end_(std::exchange(other.buffer_end_, 0)),
      position_(std::exchange(other.position_, 0)) {}

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    // Bytes still pending for the old file go out at the end of this block, after the new state is
    // in place, and an error there is lost.
    File closing(std::move(*this));  // its destructor closes what we held
    handle_ = std::exchange(other.handle_, file_calls::kNoHandle);
    path_ = std::move(other.path_);
    mode_ = other.mode_;
    last_open_error_ = other.last_open_error_;
    last_open_os_error_ = other.last_open_os_error_;
    buffer_ = std::move(other.buffer_);
    buffer_begin_ = std::exchange(other.buffer_begin_, 0);
    buffer_end_ = std::exchange(other.buffer_end_, 0);
    position_ = std::exchange(other.position_, 0);
  }
  return *this;
}

// A file still open is closed first, so that this object's own handle cannot stand in the way of
// opening the same path again. Write errors of that file are lost; call Close before to see them.
bool File::Open(const std::string& path, Mode mode, Links links) {
  *this = File();
  const file_calls::OpenResult opened = file_calls::OpenLocked(path, mode, links);
  return Adopt(opened.handle, opened.error, opened.os_error, path, mode);
}

bool File::CreateNew(const std::string& path) {
  *this = File();
  const file_calls::OpenResult opened = file_calls::CreateLocked(path);
  return Adopt(opened.handle, opened.error, opened.os_error, path, Mode::kWriteCreate);
}

bool File::Adopt(std::intptr_t handle, FileErrorKind error, int os_error, const std::string& path, Mode mode) {
  // Kept even when opening failed, so that a later call on the closed file throws an error that
  // names the path.
  path_ = path;
  mode_ = mode;
  if (handle == file_calls::kNoHandle) {
    last_open_error_ = error;
    last_open_os_error_ = os_error;
    return false;
  }
  handle_ = handle;
  buffer_.resize(kBufferSize);
  return true;
}

bool File::is_open() const { return handle_ != file_calls::kNoHandle; }

std::uint64_t File::Length() {
  if (!is_open()) throw FileError(FileErrorKind::kIo, path_, 0);
  // Bytes still in the buffer are unknown to the system, so the length would come out short
  // without this.
  Flush();
  return file_calls::LengthOf(handle_, path_);
}

FileIdentity File::Identity() {
  if (!is_open()) throw FileError(FileErrorKind::kIo, path_, 0);
  return file_calls::IdentityOf(handle_, path_);
}

std::uint64_t File::Position() const {
  if (!is_open()) throw FileError(FileErrorKind::kIo, path_, 0);
  // Counts the bytes exchanged with the caller, not the system's file offset: after a first Read
  // of 10 bytes the buffer may already hold far more of the file.
  return position_;
}

std::size_t File::Read(void* buffer, std::size_t count) {
  if (!is_open() || mode_ != Mode::kRead) throw FileError(FileErrorKind::kIo, path_, 0);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < count) {
    // Buffered bytes must go out before a direct read, or the data would arrive out of order. With
    // 100 bytes buffered and 70000 asked for, those 100 are copied first; the remaining 69900
    // exceed the buffer's 65536 and are read directly.
    if (buffer_begin_ == buffer_end_) {
      const std::size_t wanted = count - done;
      if (wanted >= buffer_.size()) {
        // A large read goes straight into the caller's memory.
        const std::size_t got = file_calls::ReadSome(handle_, out + done, wanted, path_);
        if (got == 0) break;
        done += got;
        continue;
      }
      buffer_begin_ = 0;
      // At the end of the file both bounds are 0, so the buffer counts as empty and a later Read
      // asks the system again.
      buffer_end_ = file_calls::ReadSome(handle_, buffer_.data(), buffer_.size(), path_);
      if (buffer_end_ == 0) break;
    }
    const std::size_t take = std::min(count - done, buffer_end_ - buffer_begin_);
    std::memcpy(out + done, buffer_.data() + buffer_begin_, take);
    buffer_begin_ += take;
    done += take;
  }
  position_ += done;
  return done;
}

void File::Write(const void* data, std::size_t count) {
  if (!is_open() || mode_ != Mode::kWriteCreate) throw FileError(FileErrorKind::kIo, path_, 0);
  if (count == 0) return;
  const auto* in = static_cast<const unsigned char*>(data);
  // With 65000 bytes pending, 1000 more exceed 65536: the buffer is flushed and the 1000 are
  // copied into it. A block of 70000 is written directly, after the flush, which keeps the order.
  // Exactly 65536 bytes fit an empty buffer and wait there.
  if (buffer_end_ + count > buffer_.size()) {
    Flush();
    if (count >= buffer_.size()) {
      file_calls::WriteAll(handle_, in, count, path_);
      position_ += count;
      return;
    }
  }
  std::memcpy(buffer_.data() + buffer_end_, in, count);
  buffer_end_ += count;
  position_ += count;
}

void File::Close() {
  if (!is_open()) return;
  // The object counts as closed from here on, whatever fails below, so the destructor will not
  // close the handle a second time.
  const std::intptr_t handle = std::exchange(handle_, file_calls::kNoHandle);
  const bool writing = mode_ == Mode::kWriteCreate;
  try {
    if (writing && buffer_end_ > 0) {
      const std::size_t pending = std::exchange(buffer_end_, 0);
      file_calls::WriteAll(handle, buffer_.data(), pending, path_);
    }
  } catch (const FileError&) {
    // handle_ no longer holds the handle, so it must be closed here; the caller gets the error of
    // the write.
    file_calls::CloseHandleOf(handle, path_, false);
    buffer_ = {};
    throw;
  }
  // Reset before the last call, which may throw, so that the object is left closed and empty
  // either way.
  buffer_ = {};
  buffer_begin_ = buffer_end_ = 0;
  // A close can report a write that the system had deferred; for a file that
  // was only read it has nothing to say.
  file_calls::CloseHandleOf(handle, path_, writing);
}

void File::Flush() {
  // For a reader buffer_end_ bounds fetched data, which the check of the mode keeps from being
  // written back.
  if (mode_ != Mode::kWriteCreate || buffer_end_ == 0) return;
  // What failed to go out is dropped, so that a later Close or the destructor
  // does not write it again behind the caller's back.
  const std::size_t pending = std::exchange(buffer_end_, 0);
  file_calls::WriteAll(handle_, buffer_.data(), pending, path_);
}

}  // namespace korvex::platform
