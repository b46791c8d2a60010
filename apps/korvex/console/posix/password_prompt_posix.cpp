/*
 * Reads a password from standard input with the terminal's echo switched off, and can make a Linux
 * process non-dumpable.
 */
#include "korvex/console/password_prompt.h"

#include <termios.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <cstdio>

namespace korvex::cli {

bool KeepSecretsOutOfCoreDumps() {
#ifdef __linux__
  return ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) == 0;
#else
  return false;
#endif
}

std::optional<std::string> ReadPasswordWithoutEcho(std::string_view prompt) {
  if (::isatty(STDIN_FILENO) == 0) return std::nullopt;
  termios saved{};
  if (::tcgetattr(STDIN_FILENO, &saved) != 0) return std::nullopt;
  termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  // With ECHO off, ECHONL still shows the newline, so later output starts on a fresh line.
  quiet.c_lflag |= ECHONL;
  std::fwrite(prompt.data(), 1, prompt.size(), stderr);
  std::fflush(stderr);
  // TCSAFLUSH discards input typed before echo went off.
  if (::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0) return std::nullopt;
  std::string line;
  bool complete = false;
  for (char c = 0; ::read(STDIN_FILENO, &c, 1) == 1;) {
    if (c == '\n') {
      complete = true;
      break;
    }
    line.push_back(c);
  }
  ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
  // End of input after some characters still returns them; a bare Enter returns an empty password,
  // not nullopt.
  if (!complete && line.empty()) return std::nullopt;
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

}  // namespace korvex::cli
