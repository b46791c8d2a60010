#include "korvex/console/secret_file.h"

#include <windows.h>

#include <filesystem>
#include <string>

#include <korvex/platform/secret_text.h>

namespace korvex::cli {
namespace {

std::wstring Wide(const std::string& text) {
  if (text.empty()) return {};
  const int length = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring wide(static_cast<std::size_t>(length), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), length);
  return wide;
}

std::filesystem::path DirectoryOf(const std::filesystem::path& file) {
  const std::filesystem::path parent = file.parent_path();
  return parent.empty() ? std::filesystem::path(L".") : parent;
}

std::string Reason(const char* what) { return std::string(what) + " (Windows error " + std::to_string(::GetLastError()) + ")"; }

}  // namespace

bool CanReplaceSecretFile(const std::string&, std::string&) {
  // Windows answers who may write a directory through its access lists, not
  // a mode; the replacement itself reports what it could not do.
  return true;
}

bool ReplaceSecretFile(const std::string& path, std::string_view secret, std::string& reason) {
  const std::filesystem::path target(Wide(path));
  const std::filesystem::path directory = DirectoryOf(target);
  std::wstring temporary;
  HANDLE file = INVALID_HANDLE_VALUE;
  // A fresh name beside the old file: CREATE_NEW refuses one that exists.
  for (int attempt = 0; attempt < 100 && file == INVALID_HANDLE_VALUE; ++attempt) {
    temporary = (directory / (L"." + target.filename().wstring() + L".korvex-" +
                              std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(attempt)))
                    .wstring();
    file = ::CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL | FILE_ATTRIBUTE_HIDDEN, nullptr);
    if (file == INVALID_HANDLE_VALUE && ::GetLastError() != ERROR_FILE_EXISTS) break;
  }
  if (file == INVALID_HANDLE_VALUE) {
    reason = Reason("cannot create a file beside it");
    return false;
  }
  platform::SecretText contents;
  contents.Append(secret);
  contents.Append("\r\n");
  DWORD written = 0;
  bool ok = ::WriteFile(file, contents.value().data(), static_cast<DWORD>(contents.value().size()), &written, nullptr) &&
            written == contents.value().size();
  if (!ok) reason = Reason("cannot write it");
  if (ok && !::FlushFileBuffers(file)) ok = (reason = Reason("cannot flush it to the disk"), false);
  ::CloseHandle(file);
  if (ok) ::SetFileAttributesW(temporary.c_str(), FILE_ATTRIBUTE_NORMAL);
  if (ok && !::MoveFileExW(temporary.c_str(), target.wstring().c_str(),
                           MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    ok = (reason = Reason("cannot rename it into place"), false);
  }
  if (!ok) ::DeleteFileW(temporary.c_str());
  return ok;
}

}  // namespace korvex::cli
