/*
 * Asks for one line at the console with echo switched off, and puts the saved console mode back
 * before returning it.
 */
#include "korvex/console/password_prompt.h"

#include <windows.h>

#include <cstdio>

namespace korvex::cli {

// Windows writes no core dump of its own accord.
bool KeepSecretsOutOfCoreDumps() { return false; }

std::optional<std::string> ReadPasswordWithoutEcho(std::string_view prompt) {
  HANDLE input = ::GetStdHandle(STD_INPUT_HANDLE);
  DWORD saved = 0;
  // GetConsoleMode fails on a handle that is no console, so redirected input returns nothing
  // before the prompt is written.
  if (input == INVALID_HANDLE_VALUE || !::GetConsoleMode(input, &saved)) return std::nullopt;
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  ::SetConsoleMode(input, saved & ~static_cast<DWORD>(ENABLE_ECHO_INPUT));
  std::string line;
  bool complete = false;
  char c = 0;
  DWORD got = 0;
  while (::ReadFile(input, &c, 1, &got, nullptr) && got == 1) {
    if (c == '\n') {
      complete = true;
      break;
    }
    line.push_back(c);
  }
  ::SetConsoleMode(input, saved);
  std::fputc('\n', stderr);
  // Enter alone gives an empty string, while an input that ends before any character or newline
  // gives nothing.
  if (!complete && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvex::cli
