/*
 * Turns the relay's EHLO reply into a map from uppercased keyword to the words after it, which the
 * lookups then read. Parse cuts the reply into lines, drops the code and its mark, and merges
 * lines that name the same keyword. Lookups uppercase their argument too, so both sides of the
 * comparison match.
 */
#include <korvex/smtp/ehlo_reply.h>

#include <algorithm>

#include <korvex/platform/ascii.h>

namespace korvex::smtp {
namespace {

using platform::AsciiUppercase;

std::vector<std::string> Words(std::string_view text) {
  std::vector<std::string> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] != ' ' && text[i] != '\t') ++i;
    if (i > start) words.emplace_back(text.substr(start, i - start));
  }
  return words;
}

}  // namespace

EhloExtensions EhloExtensions::Parse(std::string_view reply) {
  EhloExtensions extensions;
  bool first = true;
  while (!reply.empty()) {
    const std::size_t end = reply.find('\n');
    std::string_view line = reply.substr(0, end);
    // Without a newline the rest of the reply is the last line, and emptying `reply` ends the
    // loop.
    reply = end == std::string_view::npos ? std::string_view() : reply.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // "250-KEYWORD params" or "250 KEYWORD params": the code and its mark
    // take four characters.
    if (line.size() < 4) continue;
    if (first) {
      first = false;
      continue;
    }
    std::vector<std::string> words = Words(line.substr(4));
    if (words.empty()) continue;
    std::string keyword = AsciiUppercase(words.front());
    words.erase(words.begin());
    // "AUTH=PLAIN LOGIN": the old form glues the first mechanism on.
    if (keyword.starts_with("AUTH=")) {
      words.insert(words.begin(), keyword.substr(5));
      keyword = "AUTH";
    }
    // The entry is made even without parameters, so Has("PIPELINING") is true for a bare keyword.
    // Lines repeating a keyword add up: "AUTH PLAIN" and "AUTH=LOGIN" together give PLAIN, LOGIN.
    auto& parameters = extensions.extensions_[keyword];
    parameters.insert(parameters.end(), words.begin(), words.end());
  }
  return extensions;
}

bool EhloExtensions::Has(std::string_view keyword) const { return extensions_.contains(AsciiUppercase(keyword)); }

std::vector<std::string> EhloExtensions::Parameters(std::string_view keyword) const {
  const auto found = extensions_.find(AsciiUppercase(keyword));
  return found == extensions_.end() ? std::vector<std::string>() : found->second;
}

std::vector<std::string> EhloExtensions::AuthMechanisms() const {
  std::vector<std::string> mechanisms;
  for (const std::string& word : Parameters("AUTH")) mechanisms.push_back(AsciiUppercase(word));
  return mechanisms;
}

}  // namespace korvex::smtp
