#pragma once
// The system calls behind File, one implementation per platform
// (posix/file_posix.cpp). File itself keeps the buffering and the logical
// position, so every platform shares them.

#include <cstddef>
#include <cstdint>
#include <string>

#include <korvex/platform/file.h>

namespace korvex::platform::file_calls {

inline constexpr std::intptr_t kNoHandle = -1;

struct OpenResult {
  std::intptr_t handle = kNoHandle;
  FileErrorKind error = FileErrorKind::kIo;  // when handle is kNoHandle
  int os_error = 0;
};

// Opens `path` and takes the exclusive lock without waiting. Only regular
// files are opened; with File::Links::kRefuse, no symbolic link is followed.
OpenResult OpenLocked(const std::string& path, File::Mode mode, File::Links links);
// Creates `path` for writing, owner-only, failing when anything (a link
// too) is there already, and takes the exclusive lock.
OpenResult CreateLocked(const std::string& path);
// Raises FileError.
FileIdentity IdentityOf(std::intptr_t handle, const std::string& path);
// One read of up to `count` bytes; 0 at the end. Raises FileError.
std::size_t ReadSome(std::intptr_t handle, void* buffer, std::size_t count, const std::string& path);
// Writes all `count` bytes. Raises FileError.
void WriteAll(std::intptr_t handle, const void* data, std::size_t count, const std::string& path);
// Raises FileError.
std::uint64_t LengthOf(std::intptr_t handle, const std::string& path);
// Releases the lock and the handle, always; then raises FileError for a
// failed close when `raise_failure` is set.
void CloseHandleOf(std::intptr_t handle, const std::string& path, bool raise_failure);

}  // namespace korvex::platform::file_calls
