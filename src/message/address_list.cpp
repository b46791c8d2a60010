#include <korvex/message/address_list.h>

namespace korvex::message {
namespace {

using platform::Text;

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

Text Trimmed(const Text& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsSpace(text[begin])) ++begin;
  while (end > begin && IsSpace(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

// One mailbox's text with its comments removed: an angle address wins over
// everything around it; without one, the words outside quotes are the
// address, joined without the white space between them.
class MailboxCollector {
 public:
  void Plain(char c) {
    if (in_angle_) {
      angle_ += c;
    } else {
      plain_ += c;
    }
  }
  void OpenAngle() {
    in_angle_ = true;
    has_angle_ = true;
    angle_.clear();
  }
  void CloseAngle() { in_angle_ = false; }
  bool in_angle() const { return in_angle_; }

  // Ends the mailbox; the address, if it holds one.
  void Finish(std::vector<Text>& out) {
    Text address;
    if (has_angle_) {
      address = Trimmed(angle_);
      // An obsolete route ("@relay,@other:") before the address.
      if (!address.empty() && address.front() == '@') {
        const std::size_t colon = address.find(':');
        address = colon == Text::npos ? Text() : Trimmed(address.substr(colon + 1));
      }
    } else {
      // White space inside a quoted local part is part of it; a quoted pair
      // (\" or \\) neither opens nor closes the quotes.
      bool quoted = false;
      for (std::size_t i = 0; i < plain_.size(); ++i) {
        const char c = plain_[i];
        if (quoted && c == '\\' && i + 1 < plain_.size()) {
          address += c;
          address += plain_[++i];
          continue;
        }
        if (c == '"') quoted = !quoted;
        if (quoted || !IsSpace(c)) address += c;
      }
    }
    if (!address.empty()) out.push_back(address);
    *this = MailboxCollector();
  }

 private:
  Text plain_;
  Text angle_;
  bool in_angle_ = false;
  bool has_angle_ = false;
};

}  // namespace

std::vector<Text> AddressesOfList(std::string_view value) {
  std::vector<Text> out;
  MailboxCollector mailbox;
  bool in_group = false;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (c == '(') {
      // A comment, nested comments and quoted pairs inside it: nothing of it
      // is part of an address.
      int depth = 1;
      for (++i; i < value.size() && depth > 0; ++i) {
        if (value[i] == '\\') {
          ++i;
        } else if (value[i] == '(') {
          ++depth;
        } else if (value[i] == ')') {
          --depth;
        }
      }
      --i;
      mailbox.Plain(' ');
      continue;
    }
    if (c == '"') {
      // A quoted string: a display name outside the angle brackets (dropped
      // when an angle address follows), a quoted local part otherwise.
      Text quoted = "\"";
      for (++i; i < value.size() && value[i] != '"'; ++i) {
        if (value[i] == '\\' && i + 1 < value.size()) quoted += value[i++];
        quoted += value[i];
      }
      quoted += '"';
      for (const char q : quoted) mailbox.Plain(q);
      continue;
    }
    if (mailbox.in_angle()) {
      if (c == '>') {
        mailbox.CloseAngle();
      } else {
        mailbox.Plain(c);
      }
      continue;
    }
    switch (c) {
      case '<': mailbox.OpenAngle(); break;
      case ',': mailbox.Finish(out); break;
      case ':':
        // A group's name ends here; its members follow.
        if (!in_group) {
          in_group = true;
          mailbox = MailboxCollector();
        } else {
          mailbox.Plain(c);
        }
        break;
      case ';':
        if (in_group) {
          mailbox.Finish(out);
          in_group = false;
        } else {
          mailbox.Plain(c);
        }
        break;
      default: mailbox.Plain(c); break;
    }
  }
  mailbox.Finish(out);
  return out;
}

}  // namespace korvex::message
