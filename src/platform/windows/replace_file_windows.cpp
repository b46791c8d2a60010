/*
 * Replaces a file's contents by writing a new file in the same directory and renaming it over the
 * old one. The target's name is touched only by that last step, after the new bytes are written
 * and flushed. On failure the new file is deleted and the reason carries the Windows error.
 */
#include <korvex/platform/replace_file.h>

#include <windows.h>

#include <string>

#include <korvex/platform/windows/wide_text.h>

namespace korvex::platform {
namespace {

std::wstring DirectoryOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  // A bare file name lies in the current directory, so the new file goes there too.
  if (separator == std::wstring::npos) return L".";
  return separator == 0 ? path.substr(0, 1) : path.substr(0, separator);
}

std::wstring NameOf(const std::wstring& path) {
  const std::size_t separator = path.find_last_of(L"\\/");
  return separator == std::wstring::npos ? path : path.substr(separator + 1);
}

std::string Reason(const char* what) {
  return std::string(what) + " (Windows error " + std::to_string(::GetLastError()) + ")";
}

}  // namespace

// Windows gives a new file its directory's access list, whatever `access`
// asks; the fresh file is hidden until it takes the old one's name.
bool ReplaceFileWhole(const std::string& path, std::string_view contents, ReplacedFileAccess,
                      std::string& reason) {
  const std::wstring target = windows::WideFromUtf8(path);
  const std::wstring directory = DirectoryOf(target);
  std::wstring fresh;
  HANDLE file = INVALID_HANDLE_VALUE;
  // A fresh name beside the old file: CREATE_NEW refuses one that exists.
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    // For relay.txt, process 4120 and the first attempt the name is .relay.txt.korvex-4120-0.
    fresh = directory + L"\\." + NameOf(target) + L".korvex-" + std::to_wstring(::GetCurrentProcessId()) + L"-" +
            std::to_wstring(attempt);
    file = ::CreateFileW(fresh.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, nullptr);
    // Only a name already taken is worth another number; any other error would come back each
    // time.
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    reason = Reason("cannot create a file beside it");
    return false;
  }
  DWORD written = 0;
  bool ok = ::WriteFile(file, contents.data(), static_cast<DWORD>(contents.size()), &written, nullptr) &&
            written == contents.size();
  if (!ok) reason = Reason("cannot write it");
  // Flushed before the rename, so that the target's name does not come to stand for data not yet
  // on the disk. The reason is built at once, before CloseHandle can change the last error.
  if (ok && !::FlushFileBuffers(file)) ok = (reason = Reason("cannot flush it to the disk"), false);
  ::CloseHandle(file);
  // The attributes travel with the file through the rename, so the hidden one has to go first.
  if (ok) ::SetFileAttributesW(fresh.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (ok && !::MoveFileExW(fresh.c_str(), target.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = (reason = Reason("cannot rename it into place"), false);
  }
  // Runs after the reason was taken, so its own result cannot disturb the message.
  if (!ok) ::DeleteFileW(fresh.c_str());
  return ok;
}

}  // namespace korvex::platform
