/*
 * Turns raw server replies, commands and status codes into lines for display. Replies are cut into
 * lines before each line goes through VisibleText; the other way round, the line breaks would be
 * escaped and there would be nothing to cut at. An empty reply yields a line about the closed
 * connection, except in ReplyInOneLine, which returns an empty string.
 */
#include "korvex/console/event_lines.h"

#include <string_view>

namespace korvex::cli {
namespace {

std::vector<std::string> SplitLines(std::string_view reply) {
  std::vector<std::string> lines;
  while (!reply.empty()) {
    const std::size_t end = reply.find_first_of("\r\n");
    lines.emplace_back(reply.substr(0, end));
    if (end == std::string_view::npos) break;
    // CR LF is one break, and so is a lone CR or LF: "a\r\nb\r\n" gives a and b, with no empty
    // line at the end. An empty line in between is kept.
    reply.remove_prefix(end + ((reply[end] == '\r' && end + 1 < reply.size() && reply[end + 1] == '\n') ? 2 : 1));
  }
  return lines;
}

void AppendEscaped(std::string& out, unsigned value) {
  static constexpr char kDigits[] = "0123456789abcdef";
  out += "\\x";
  out += kDigits[(value >> 4) & 0xF];
  out += kDigits[value & 0xF];
}

}  // namespace

std::string VisibleText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Plain char may be signed, which would make bytes from 0x80 up negative and upset the
  // comparisons below.
  const auto at = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const auto continues = [&](std::size_t i) { return i < text.size() && (at(i) & 0xC0) == 0x80; };
  for (std::size_t i = 0; i < text.size();) {
    const unsigned char byte = at(i);
    if (byte < 0x20 || byte == 0x7F) {
      AppendEscaped(out, byte);
      ++i;
      continue;
    }
    if (byte < 0x80) {
      out.push_back(text[i++]);
      continue;
    }
    // U+0080 to U+009F, the C1 controls (CSI among them), are C2 80 to C2 9F
    // in the host's UTF-8.
    if (byte == 0xC2 && continues(i + 1) && at(i + 1) <= 0x9F) {
      AppendEscaped(out, at(i + 1));
      i += 2;
      continue;
    }
    const std::size_t length = byte >= 0xF0 ? 4 : byte >= 0xE0 ? 3 : byte >= 0xC0 ? 2 : 1;
    bool whole = length > 1;
    for (std::size_t k = 1; whole && k < length; ++k) whole = continues(i + k);
    if (!whole) {
      // No UTF-8: a byte of its own, which an 8-bit terminal may take as C1.
      AppendEscaped(out, byte);
      ++i;
      continue;
    }
    out.append(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string StatusLine(transport::StatusCode code, int progress) {
  std::string name(transport::StatusCodeName(code));
  if (name.empty()) name = "?";
  return "Status " + std::to_string(static_cast<int>(code)) + " " + name + " " + std::to_string(progress);
}

std::vector<std::string> ResponseLines(const std::string& reply) {
  std::vector<std::string> lines = SplitLines(reply);
  if (lines.empty()) return {"Response (none: the connection was closed)"};
  for (std::string& line : lines) line = "Response " + VisibleText(line);
  return lines;
}

std::string SentLine(const std::string& command) { return "-> " + VisibleText(command); }

std::vector<std::string> ReceivedLines(const std::string& reply) {
  std::vector<std::string> lines = SplitLines(reply);
  if (lines.empty()) return {"<- (none: the connection was closed)"};
  for (std::string& line : lines) line = "<- " + VisibleText(line);
  return lines;
}

std::string ReplyInOneLine(const std::string& reply) {
  std::string joined;
  for (const std::string& line : SplitLines(reply)) {
    if (!joined.empty()) joined += " / ";
    joined += VisibleText(line);
  }
  return joined;
}

}  // namespace korvex::cli
