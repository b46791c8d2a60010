#include "message/quoted_printable.h"

#include "framework/runtime_class.h"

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

// Known by name, so that it can be created dynamically like the module's
// classes; it lives beside the encoder that every send links in.
const platform::RuntimeClass kQuotedPClass("CQuotedP", std::type_identity<CQuotedP>{});

platform::Text CQuotedP::EncodeChar(unsigned char byte) const {
  if (IsSafeChar(byte) || byte == ' ') return platform::Text(1, static_cast<char>(byte));
  return HexEscape(byte);
}

platform::Text CQuotedP::HexEscape(unsigned char byte) const {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  return platform::Text{'=', kDigits[byte >> 4], kDigits[byte & 0x0F]};
}

platform::Text EncodeQuotedPrintable(std::string_view text) {
  const CQuotedP rule;
  platform::Text encoded;
  encoded.reserve(text.size());
  for (const char c : text) {
    if (c == '\n') continue;
    encoded += rule.EncodeChar(static_cast<unsigned char>(c));
  }
  return encoded;
}

bool EncodeQuotedPrintable(std::string_view text, transport::LineSender& sender) {
  const CQuotedP rule;
  platform::Text line;
  // Hands the line under construction to the sender and starts a new one.
  const auto send_line = [&sender, &line]() {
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

    const platform::Text token = rule.EncodeChar(static_cast<unsigned char>(c));
    if (line.size() + token.size() > kQuotedPrintableLineLimit && !soft_break()) return false;
    line += token;
    if (line.size() == kQuotedPrintableLineLimit && !soft_break()) return false;
  }
  if (!line.empty() && !send_line()) return false;
  return true;
}

}  // namespace korvex::message
