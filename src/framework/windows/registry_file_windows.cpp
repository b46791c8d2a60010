// The file of the framework's portable registry on Windows, for the hosts
// and tools that run the portable module layer here. KORVEX32.OCX itself
// registers in the system's registry through the Win32 calls (src/com) and
// never reads this file.

#include <windows.h>

#include <string>

#include <korvex/framework/registry_file.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::framework::registry_file {
namespace {

// An unset variable and an empty one both come back as empty text. The first call asks for the
// size including the terminating null, the second returns the length without it: "abc" needs 4 and
// yields 3.
std::wstring FromEnvironment(const wchar_t* name) {
  const DWORD needed = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (needed == 0) return {};
  std::wstring value(needed, L'\0');
  const DWORD length = ::GetEnvironmentVariableW(name, value.data(), needed);
  // If the variable grew between the two calls, `length` is not below `needed` and the buffer
  // holds no usable value, so the result is empty.
  value.resize(length < needed ? length : 0);
  return value;
}

std::wstring DirectoryOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? std::wstring(L".") : path.substr(0, separator);
}

// Makes every missing directory of `directory`.
bool MakeDirectories(const std::wstring& directory) {
  if (directory.empty()) return true;
  const DWORD attributes = ::GetFileAttributesW(directory.c_str());
  // A plain file standing under this name is a failure, since nothing can be created below it.
  if (attributes != INVALID_FILE_ATTRIBUTES) return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  // Parents are made first: for "C:\a\b" the separator is at 4, so "C:\a" is handled before it;
  // there the separator is at 2 and the recursion ends.
  const std::size_t separator = directory.find_last_of(L"\\/");
  // "C:" and "\\server\share" are no directories to make.
  if (separator != std::wstring::npos && separator > 2 && !MakeDirectories(directory.substr(0, separator))) {
    return false;
  }
  // Another process may have made the directory since the check above, which is as good as making
  // it here.
  return ::CreateDirectoryW(directory.c_str(), nullptr) || ::GetLastError() == ERROR_ALREADY_EXISTS;
}

}  // namespace

std::string DefaultLocation() {
  const std::wstring chosen = FromEnvironment(L"KORVEX_REGISTRY");
  if (!chosen.empty()) return platform::windows::Utf8FromWide(chosen);
  const std::wstring application_data = FromEnvironment(L"APPDATA");
  if (application_data.empty()) return {};
  return platform::windows::Utf8FromWide(application_data + L"\\korvex\\registry");
}

ReadResult Read(const std::string& path) {
  ReadResult result;
  const HANDLE file = ::CreateFileW(platform::windows::WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) {
    // Only a file that is plainly absent is an empty registry.
    result.ok = ::GetLastError() == ERROR_FILE_NOT_FOUND;
    return result;
  }
  result.exists = true;
  char buffer[8192];
  for (;;) {
    DWORD count = 0;
    if (!::ReadFile(file, buffer, sizeof buffer, &count, nullptr)) {
      ::CloseHandle(file);
      // `ok` is still false here while `contents` may hold part of the file, so callers must test
      // `ok` first.
      return result;
    }
    if (count == 0) break;
    result.contents.append(buffer, count);
  }
  ::CloseHandle(file);
  result.ok = true;
  return result;
}

bool WriteReplacing(const std::string& path, const std::string& contents) {
  const std::wstring target = platform::windows::WideFromUtf8(path);
  if (!MakeDirectories(DirectoryOf(target))) return false;
  // The process number keeps two processes from writing the same temporary file. It lies beside
  // the target because the move below does not allow copying to another volume.
  const std::wstring temporary = target + L".new" + std::to_wstring(::GetCurrentProcessId());
  const HANDLE file =
      ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  bool written = true;
  std::size_t done = 0;
  while (written && done < contents.size()) {
    DWORD put = 0;
    // WriteFile takes a 32-bit count, so at most 1 MiB goes out at a time: 2,621,440 bytes are
    // written as 1,048,576 twice and then 524,288.
    const DWORD chunk = static_cast<DWORD>(contents.size() - done > 0x100000 ? 0x100000 : contents.size() - done);
    // A write that succeeds with no bytes counts as failure; otherwise the loop would never end.
    written = ::WriteFile(file, contents.data() + done, chunk, &put, nullptr) && put > 0;
    done += put;
  }
  // Flushed before the rename, so that the target's name does not come to stand for data not yet
  // on the disk.
  written = written && ::FlushFileBuffers(file);
  // Closing comes first in the condition, so the handle is released even after a failed write. The
  // move runs only when everything before it succeeded; otherwise the old file stays as it was.
  if (!::CloseHandle(file) || !written ||
      !::MoveFileExW(temporary.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ::DeleteFileW(temporary.c_str());
    return false;
  }
  return true;
}

}  // namespace korvex::framework::registry_file
