#include <korvex/platform/windows/wide_text.h>

#include <windows.h>

#include <climits>

namespace korvex::platform::windows {
namespace {

int Length(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

std::wstring ToWide(UINT code_page, DWORD flags, std::string_view text, bool& ok) {
  ok = true;
  if (text.empty()) return {};
  const int needed = ::MultiByteToWideChar(code_page, flags, text.data(), Length(text.size()), nullptr, 0);
  if (needed <= 0) {
    ok = false;
    return {};
  }
  std::wstring wide(static_cast<std::size_t>(needed), L'\0');
  ::MultiByteToWideChar(code_page, flags, text.data(), Length(text.size()), wide.data(), needed);
  return wide;
}

std::string FromWide(UINT code_page, DWORD flags, std::wstring_view text) {
  if (text.empty()) return {};
  // The code page conversion takes the default character itself ("?").
  const int needed =
      ::WideCharToMultiByte(code_page, flags, text.data(), Length(text.size()), nullptr, 0, nullptr, nullptr);
  if (needed <= 0) return {};
  std::string narrow(static_cast<std::size_t>(needed), '\0');
  ::WideCharToMultiByte(code_page, flags, text.data(), Length(text.size()), narrow.data(), needed, nullptr, nullptr);
  return narrow;
}

}  // namespace

std::wstring WideFromUtf8(std::string_view text) {
  bool ok = false;
  std::wstring wide = ToWide(CP_UTF8, MB_ERR_INVALID_CHARS, text, ok);
  if (ok) return wide;
  return ToWide(CP_ACP, 0, text, ok);
}

std::string Utf8FromWide(std::wstring_view text) { return FromWide(CP_UTF8, 0, text); }

std::wstring WideFromAnsi(std::string_view text) {
  bool ok = false;
  return ToWide(CP_ACP, 0, text, ok);
}

std::string AnsiFromWide(std::wstring_view text) {
  // Without best fit, "Ā" stays no "A" and no character can turn into a
  // separator or a line end that the host never wrote.
  return FromWide(CP_ACP, WC_NO_BEST_FIT_CHARS, text);
}

}  // namespace korvex::platform::windows
