/*
 * Turns status codes and server replies into text for people. SplitLines breaks up a reply for
 * ResponseLines, which labels each line, and for ReplyInOneLine, which joins them.
 */
#include "korvex/event_lines.h"

#include <string_view>

namespace korvex::cli {
namespace {

std::vector<std::string> SplitLines(std::string_view reply) {
  std::vector<std::string> lines;
  while (!reply.empty()) {
    const std::size_t end = reply.find_first_of("\r\n");
    lines.emplace_back(reply.substr(0, end));
    if (end == std::string_view::npos) break;
    // CR LF counts as one line end, and so does a lone CR or LF. "a\r\nb\r\n" gives "a" and "b",
    // with no empty line for the final line end.
    reply.remove_prefix(end + ((reply[end] == '\r' && end + 1 < reply.size() && reply[end + 1] == '\n') ? 2 : 1));
  }
  return lines;
}

}  // namespace

std::string StatusLine(transport::StatusCode code, int progress) {
  std::string name(transport::StatusCodeName(code));
  if (name.empty()) name = "?";
  return "Status " + std::to_string(static_cast<int>(code)) + " " + name + " " + std::to_string(progress);
}

std::vector<std::string> ResponseLines(const std::string& reply) {
  std::vector<std::string> lines = SplitLines(reply);
  if (lines.empty()) return {"Response (none: the connection was closed)"};
  for (std::string& line : lines) line = "Response " + line;
  return lines;
}

std::string ReplyInOneLine(const std::string& reply) {
  std::string joined;
  for (const std::string& line : SplitLines(reply)) {
    if (!joined.empty()) joined += " / ";
    joined += line;
  }
  return joined;
}

}  // namespace korvex::cli
