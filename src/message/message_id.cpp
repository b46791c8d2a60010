/*
 * Makes a Message-ID, chooses the domain it names, and reads the ID out of a header line that
 * already has one. MessageIdDomain returns only a domain that passes IsMessageIdDomain, while
 * MakeMessageId inserts its argument unchecked, so a domain from elsewhere must be checked first.
 * No state is kept between calls.
 */
#include <korvex/message/message_id.h>

#include <array>
#include <optional>
#include <string>

#include <korvex/platform/host_name.h>
#include <korvex/platform/host_text.h>
#include <korvex/platform/random_bytes.h>

namespace korvex::message {
namespace {

// RFC 5322's atext: letters, digits and these.
bool IsAtext(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(c) != std::string_view::npos;
}

bool IsDotAtom(std::string_view text) {
  if (text.empty() || text.front() == '.' || text.back() == '.') return false;
  char previous = '\0';
  for (const char c : text) {
    // A dot fails only after another dot, any other character when it is not atext: "a..b" stops
    // at the second dot.
    if (c == '.' ? previous == '.' : !IsAtext(c)) return false;
    previous = c;
  }
  return true;
}

// "[192.0.2.7]", "[IPv6:2001:db8::7]": printable US-ASCII without brackets,
// backslash or space between the brackets.
bool IsDomainLiteral(std::string_view text) {
  if (text.size() < 3 || text.front() != '[' || text.back() != ']') return false;
  for (const char c : text.substr(1, text.size() - 2)) {
    // Bytes from 0x80 up fail either way: where char is signed they are negative and caught by the
    // first test, where it is unsigned by the second.
    if (c <= ' ' || c >= 0x7F || c == '[' || c == ']' || c == '\\') return false;
  }
  return true;
}

std::string_view Trimmed(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

bool IsMessageIdDomain(std::string_view domain) { return IsDotAtom(domain) || IsDomainLiteral(domain); }

std::optional<platform::Text> MakeMessageId(std::string_view domain) {
  std::array<unsigned char, 16> bits{};
  // Giving up here keeps an ID from being built on bits that the generator did not supply.
  if (!platform::SystemRandomBytes(bits.data(), bits.size())) return std::nullopt;
  static constexpr char kHex[] = "0123456789abcdef";
  platform::Text id = "<";
  for (const unsigned char byte : bits) {
    id += kHex[byte >> 4];
    id += kHex[byte & 0x0F];
  }
  id += '@';
  id += domain;
  id += '>';
  return id;
}

platform::Text MessageIdDomain(std::string_view source_address, std::string_view fallback) {
  std::string_view address = Trimmed(source_address);
  // An address given in angle brackets ("<anna@example.org>").
  if (address.size() >= 2 && address.front() == '<' && address.back() == '>') {
    address = address.substr(1, address.size() - 2);
  }
  // The last "@", because a quoted local part may hold one too: "a@b"@example.org gives
  // example.org.
  const auto at = address.rfind('@');
  if (at != std::string_view::npos) {
    const std::string_view domain = address.substr(at + 1);
    if (IsMessageIdDomain(domain)) return platform::Text(domain);
    // A domain beyond US-ASCII (its bytes ISO-8859-1, as addresses go on the
    // wire) stands as its A-label.
    if (!platform::IsAsciiText(domain)) {
      // The bytes "b\xFCcher.example" become UTF-8 and then "xn--bcher-kva.example". The result is
      // tested again, since it has to meet the same rule as a domain taken directly.
      if (const std::optional<std::string> a_label = platform::HostNameToAscii(platform::Utf8FromLatin1(domain))) {
        if (IsMessageIdDomain(*a_label)) return platform::Text(*a_label);
      }
    }
  }
  // The fallback is not converted to an A-label, so one beyond US-ASCII gives "localhost".
  if (IsMessageIdDomain(fallback)) return platform::Text(fallback);
  return "localhost";
}

std::optional<platform::Text> MessageIdOfHeaderLine(std::string_view line) {
  // The first colon ends the name; later ones, as in an IPv6 literal, stay in the value.
  const auto colon = line.find(':');
  if (colon == std::string_view::npos || !EqualsIgnoringCase(Trimmed(line.substr(0, colon)), "Message-ID")) {
    return std::nullopt;
  }
  // An empty value comes back as an empty text, not as nullopt, so the caller still sees that the
  // line was given.
  return platform::Text(Trimmed(line.substr(colon + 1)));
}

}  // namespace korvex::message
