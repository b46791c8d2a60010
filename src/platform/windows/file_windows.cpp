// Files on Windows. Exclusive sharing is the system's own: every open asks
// for share mode 0, so the open fails while anybody else holds the file and
// nobody else can open it while we do.
//
// Paths are UTF-8 here, as every host string is, and reach the system as
// its wide strings. The temporary directory and the temporary names come
// from GetTempPathA and GetTempFileNameA, the calls of the ANSI code page.

#include <windows.h>

#include <climits>
#include <string>

#include <korvex/platform/file.h>
#include <korvex/platform/file_calls.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::platform {
namespace {

FileErrorKind KindFromError(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_NETPATH:
    case ERROR_INVALID_DRIVE:
    case ERROR_FILENAME_EXCED_RANGE: return FileErrorKind::kNotFound;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT: return FileErrorKind::kAccessDenied;
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION: return FileErrorKind::kSharingViolation;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return FileErrorKind::kDiskFull;
    default: return FileErrorKind::kIo;
  }
}

// The system's error numbers are no C runtime numbers, so the error's text
// names the kind and the path only.
[[noreturn]] void Raise(DWORD error, const std::string& path) { throw FileError(KindFromError(error), path, 0); }

HANDLE ToHandle(std::intptr_t handle) { return reinterpret_cast<HANDLE>(handle); }

DWORD Chunk(std::size_t count) { return count > 0x40000000u ? 0x40000000u : static_cast<DWORD>(count); }

}  // namespace

namespace file_calls {

namespace {

OpenResult OpenChecked(const std::string& path, DWORD access, DWORD disposition, File::Links links) {
  const std::wstring wide = windows::WideFromUtf8(path);
  // With the reparse point flag a symbolic link opens as itself, and is
  // refused below, instead of opening the file it points to.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (links == File::Links::kRefuse ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  const HANDLE handle = ::CreateFileW(wide.c_str(), access, 0, nullptr, disposition, flags, nullptr);
  if (handle == INVALID_HANDLE_VALUE) {
    const DWORD error = ::GetLastError();
    return {kNoHandle, KindFromError(error), static_cast<int>(error)};
  }
  // Devices and pipes ("CON", "\\.\pipe\x") are no files that can be staged
  // or sent; directories do not open without backup semantics at all.
  if (::GetFileType(handle) != FILE_TYPE_DISK) {
    ::CloseHandle(handle);
    return {kNoHandle, FileErrorKind::kAccessDenied, ERROR_ACCESS_DENIED};
  }
  if (links == File::Links::kRefuse) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(handle, &info) || (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(handle);
      return {kNoHandle, FileErrorKind::kNotFound, ERROR_CANT_ACCESS_FILE};
    }
  }
  return {reinterpret_cast<std::intptr_t>(handle), FileErrorKind::kIo, 0};
}

}  // namespace

OpenResult OpenLocked(const std::string& path, File::Mode mode, File::Links links) {
  const bool reading = mode == File::Mode::kRead;
  return OpenChecked(path, reading ? GENERIC_READ : GENERIC_WRITE, reading ? OPEN_EXISTING : CREATE_ALWAYS, links);
}

OpenResult CreateLocked(const std::string& path) {
  // CREATE_NEW fails for anything at the name, a link included.
  return OpenChecked(path, GENERIC_WRITE, CREATE_NEW, File::Links::kRefuse);
}

FileIdentity IdentityOf(std::intptr_t handle, const std::string& path) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(ToHandle(handle), &info)) Raise(::GetLastError(), path);
  return {info.dwVolumeSerialNumber, (static_cast<std::uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

std::size_t ReadSome(std::intptr_t handle, void* buffer, std::size_t count, const std::string& path) {
  DWORD got = 0;
  if (!::ReadFile(ToHandle(handle), buffer, Chunk(count), &got, nullptr)) Raise(::GetLastError(), path);
  return got;
}

void WriteAll(std::intptr_t handle, const void* data, std::size_t count, const std::string& path) {
  const auto* bytes = static_cast<const unsigned char*>(data);
  while (count > 0) {
    DWORD put = 0;
    if (!::WriteFile(ToHandle(handle), bytes, Chunk(count), &put, nullptr)) Raise(::GetLastError(), path);
    // A write that makes no progress is a full medium.
    if (put == 0) Raise(ERROR_DISK_FULL, path);
    bytes += put;
    count -= put;
  }
}

std::uint64_t LengthOf(std::intptr_t handle, const std::string& path) {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(ToHandle(handle), &size)) Raise(::GetLastError(), path);
  return static_cast<std::uint64_t>(size.QuadPart);
}

void CloseHandleOf(std::intptr_t handle, const std::string& path, bool raise_failure) {
  if (!::CloseHandle(ToHandle(handle)) && raise_failure) Raise(::GetLastError(), path);
}

}  // namespace file_calls

std::optional<std::string> TempDirectory() {
  char directory[MAX_PATH + 1];
  const DWORD length = ::GetTempPathA(sizeof directory, directory);
  if (length == 0 || length > MAX_PATH) return std::nullopt;
  std::string path = windows::Utf8FromWide(windows::WideFromAnsi(std::string_view(directory, length)));
  if (path.back() != '\\' && path.back() != '/') path += '\\';
  return path;
}

std::optional<std::string> MakeTempFileName(const std::string& directory, std::string_view prefix) {
  // The system takes the first three characters of the prefix, which "_kv"
  // has exactly, and creates the file under a name that is free.
  const std::string ansi_directory = windows::AnsiFromWide(windows::WideFromUtf8(directory));
  const std::string ansi_prefix(prefix.substr(0, 3));
  char name[MAX_PATH + 1];
  if (::GetTempFileNameA(ansi_directory.c_str(), ansi_prefix.c_str(), 0, name) == 0) return std::nullopt;
  return windows::Utf8FromWide(windows::WideFromAnsi(name));
}

std::optional<std::string> CreateTempFile(const std::string& directory, std::string_view prefix, File& file) {
  // The names that GetTempFileNameA gives: the first three characters of the
  // prefix and four hexadecimal digits. Given a number of ours, the call only
  // forms the name, and the file is created and opened in one CreateFile.
  const std::string ansi_directory = windows::AnsiFromWide(windows::WideFromUtf8(directory));
  const std::string ansi_prefix(prefix.substr(0, 3));
  const UINT start = (::GetTickCount() & 0xFFFF) | 1;
  for (UINT step = 0; step < 0xFFFF; ++step) {
    const UINT unique = ((start + step - 1) % 0xFFFF) + 1;  // 1 to 65535: 0 would create the file itself
    char name[MAX_PATH + 1];
    if (::GetTempFileNameA(ansi_directory.c_str(), ansi_prefix.c_str(), unique, name) == 0) return std::nullopt;
    const std::string path = windows::Utf8FromWide(windows::WideFromAnsi(name));
    if (file.CreateNew(path)) return path;
    const auto error = static_cast<DWORD>(file.last_open_os_error());
    if (error != ERROR_FILE_EXISTS && error != ERROR_ALREADY_EXISTS) return std::nullopt;
  }
  return std::nullopt;
}

bool RemoveFile(const std::string& path) { return ::DeleteFileW(windows::WideFromUtf8(path).c_str()) != 0; }

bool IsDirectory(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(windows::WideFromUtf8(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace korvex::platform
