#include <korvex/message/quoted_printable.h>

#include <string_view>

namespace korvex::message {

bool IsSafeChar(unsigned char byte) {
  return (byte >= 0x25 && byte <= 0x3C) || byte == 0x3E || byte == 0x3F || (byte >= 0x41 && byte <= 0x5A) ||
         byte == 0x5F || (byte >= 0x61 && byte <= 0x7A);
}

bool NeedsEncoding(std::string_view text) {
  for (const char c : text) {
    if (!IsSafeChar(static_cast<unsigned char>(c))) return true;
  }
  return false;
}

namespace {

// The rule for one byte, written into `escape` rather than a string of its
// own: the body's encoder takes it once for every byte of the text.
std::string_view EncodedToken(unsigned char byte, char (&escape)[3]) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  if (IsSafeChar(byte) || byte == ' ') {
    escape[0] = static_cast<char>(byte);
    return {escape, 1};
  }
  escape[0] = '=';
  escape[1] = kDigits[byte >> 4];
  escape[2] = kDigits[byte & 0x0F];
  return {escape, 3};
}

}  // namespace

platform::Text CQuotedP::EncodeChar(unsigned char byte) const {
  char escape[3];
  return platform::Text(EncodedToken(byte, escape));
}

platform::Text CQuotedP::HexEscape(unsigned char byte) const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return platform::Text{'=', kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

platform::Text EncodeQuotedPrintable(std::string_view text) {
  char escape[3];
  platform::Text encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') continue;
    encoded += EncodedToken(static_cast<unsigned char>(c), escape);
  }
  return encoded;
}

bool EncodeQuotedPrintable(std::string_view text, transport::LineSender& sender, bool escape_line_end_space) {
  char escape[3];
  platform::Text line;
  // Hands the line under construction to the sender and starts a new one.
  // A line is at most 75 characters here, so "=20" in place of its last
  // character keeps it within the 76 of an encoded line.
  const auto send_line = [&sender, &line, escape_line_end_space]() {
    if (escape_line_end_space && !line.empty() && line.back() == ' ') line.replace(line.size() - 1, 1, "=20");
    platform::Text finished;
    finished.swap(line);
    return sender.SendLine(std::move(finished)) != 0;
  };
  const auto soft_break = [&line, &send_line]() {
    line += '=';
    return send_line();
  };

  bool after_carriage_return = false;
  for (const char c : text) {
    const bool follows_carriage_return = after_carriage_return;
    after_carriage_return = (c == '\r');
    if (c == '\r' || (c == '\n' && !follows_carriage_return)) {
      if (!send_line()) return false;
      continue;
    }
    if (c == '\n') continue;  // the LF of a CR LF pair

    const std::string_view token = EncodedToken(static_cast<unsigned char>(c), escape);
    if (line.size() + token.size() > kQuotedPrintableLineLimit && !soft_break()) return false;
    line += token;
    if (line.size() == kQuotedPrintableLineLimit && !soft_break()) return false;
  }
  if (!line.empty() && !send_line()) return false;
  return true;
}

}  // namespace korvex::message
