#include "korvex/console/user_input.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>

namespace korvex::cli {

std::string ToCrLf(std::string_view text) {
  std::string out;
  out.reserve(text.size() + text.size() / 32);
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r') {
      out += "\r\n";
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

std::string DisplayName(const std::string& path) { return path == "-" ? "standard input" : path; }

}  // namespace korvex::cli
