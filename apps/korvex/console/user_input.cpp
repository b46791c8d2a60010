/*
 * Reads what the user supplies from files or standard input, and gives text the line ends of mail.
 * ReadInputFile and ReadSecretLine examine a path before opening it and report failure through the
 * status and reason of an InputFile. The first takes the whole content; the second stops at the
 * first line end or at its limit.
 */
#include "korvex/console/user_input.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

#include <korvex/platform/secret_text.h>

namespace korvex::cli {

std::string ToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
      // Skips the LF of a CR LF pair so that it is not counted as a second line end: CR LF LF
      // becomes two line ends, not three.
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else if (c == '\n') {
      out += "\r\n";
    } else {
      out.push_back(c);
    }
  }
  return out;
}

InputFile ReadInputFile(const std::string& path) {
  InputFile result;
  if (path == "-") {
    std::ostringstream collected;
    collected << std::cin.rdbuf();
    if (std::cin.bad()) {
      result.status = InputFile::Status::kReadError;
      result.reason = "reading standard input failed";
    }
    result.contents = collected.str();
    return result;
  }

  std::error_code error;
  const auto status = std::filesystem::status(path, error);
  if (!std::filesystem::exists(status)) {
    result.status = InputFile::Status::kMissing;
    result.reason = "no such file";
    return result;
  }
  if (std::filesystem::is_directory(status)) {
    result.status = InputFile::Status::kUnreadable;
    result.reason = "is a directory";
    return result;
  }
  // Cleared so that a value left by an earlier call is not reported as the cause of a failed open.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    result.status = InputFile::Status::kUnreadable;
    result.reason = errno != 0 ? std::string(std::strerror(errno)) : "cannot be opened";
    return result;
  }
  result.contents.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (in.bad()) {
    result.status = InputFile::Status::kReadError;
    result.reason = "reading it failed";
  }
  return result;
}

SecretLine ReadSecretLine(const std::string& path) {
  SecretLine result;
  InputFile& file = result.file;
  std::istream* in = &std::cin;
  // Declared outside the branch because `in` may point to it until the end of the function.
  std::ifstream opened;
  if (path != "-") {
    std::error_code error;
    const auto status = std::filesystem::status(path, error);
    if (!std::filesystem::exists(status)) {
      file.status = InputFile::Status::kMissing;
      file.reason = "no such file";
      return result;
    }
    // Checked before the open, so a device or directory is refused without being opened.
    if (!std::filesystem::is_regular_file(status) && !std::filesystem::is_fifo(status)) {
      file.status = InputFile::Status::kUnreadable;
      file.reason = std::filesystem::is_directory(status)
                        ? "is a directory"
                        : "is neither a regular file, a FIFO nor standard input";
      return result;
    }
#ifndef _WIN32
    using std::filesystem::perms;
    // Mode 0640 sets this and 0600 does not; a FIFO or standard input leaves it false.
    result.others_can_read = std::filesystem::is_regular_file(status) &&
                             (status.permissions() & (perms::group_read | perms::others_read)) != perms::none;
#endif
    errno = 0;
    opened.open(path, std::ios::binary);
    if (!opened) {
      file.status = InputFile::Status::kUnreadable;
      file.reason = errno != 0 ? std::string(std::strerror(errno)) : "cannot be opened";
      return result;
    }
    in = &opened;
  }
  // One byte at a time through the stream's own buffer: nothing beyond the
  // first line is copied out of it, and the read stops at the limit.
  platform::SecretText line;
  char c = 0;
  std::size_t length = 0;
  // End of input also ends the line, so a file without a final line end is accepted, and an empty
  // file gives kOk with empty contents.
  while (in->get(c) && c != '\r' && c != '\n') {
    // A line of exactly 4096 bytes passes; the 4097th byte ends the read, and contents stays
    // empty.
    if (++length > kSecretLineLimit) {
      file.status = InputFile::Status::kUnreadable;
      file.reason = "its first line is longer than " + std::to_string(kSecretLineLimit) +
                    " bytes, more than any password or token";
      platform::WipeMemory(&c, 1);
      return result;
    }
    line.Append(std::string_view(&c, 1));
  }
  platform::WipeMemory(&c, 1);
  // Reaching the end of input sets eofbit and failbit but not badbit, so only a real read failure
  // is reported here.
  if (in->bad()) {
    file.status = InputFile::Status::kReadError;
    file.reason = "reading it failed";
    return result;
  }
  file.contents = line.value();
  return result;
}

std::string DisplayName(const std::string& path) { return path == "-" ? "standard input" : path; }

}  // namespace korvex::cli
