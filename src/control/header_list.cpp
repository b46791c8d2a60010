#include <korvex/control/header_list.h>

#include <algorithm>

#include <korvex/framework/automation/automation_error.h>

namespace korvex {
namespace {

constexpr const char* kNotUsAsciiText = "String must be US-ASCII";
constexpr const char* kLineBreakText = "String can not contain CR or LF characters";
constexpr const char* kZeroByteText = "String can not contain NUL characters";
constexpr const char* kTooManyLinesText = "Too many header lines: at most 32767";
constexpr const char* kFieldNameText = "Field name can not be empty or contain spaces or control characters";

// The space and tab, line feed, vertical tab, form feed and carriage return.
bool IsWhiteSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && IsWhiteSpace(text.back())) text.remove_suffix(1);
  while (!text.empty() && IsWhiteSpace(text.front())) text.remove_prefix(1);
  return text;
}

// A field name is one or more printable US-ASCII characters other than the
// colon: strict readers take a header with any other name for the end of the
// header, or for no message at all, and then see none of its parts.
bool IsFieldName(std::string_view line) {
  const std::string_view name = line.substr(0, line.find(':'));
  return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) { return c > ' ' && c < 0x7F; });
}

[[noreturn]] void Refuse(const char* text) {
  throw framework::AutomationError(framework::CTL_E_INVALIDPROPERTYVALUE, text);
}

}  // namespace

const platform::Text& HeaderList::Get(std::int16_t index) const {
  if (!IsValidIndex(index, lines_.size())) RaiseInvalidIndex();
  return lines_[static_cast<std::size_t>(index)];
}

std::optional<platform::Text> HeaderList::Find(std::size_t index) const {
  if (index >= lines_.size()) return std::nullopt;
  return lines_[index];
}

void HeaderList::Put(std::int16_t index, std::string_view text) {
  // The white space to trim is ASCII, which UTF-8 never uses inside a longer
  // sequence, so the host's text can be trimmed before it is converted. The
  // test for US-ASCII looks at the host's bytes: a character that the 8-bit
  // text cannot hold would otherwise arrive as "?" and pass.
  const std::string_view trimmed = Trimmed(text);
  if (std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    Refuse(kNotUsAsciiText);
  }
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) Refuse(kLineBreakText);
  // A zero byte has no place in a header line, and readers that take C
  // strings would cut the line, and the header, there.
  if (trimmed.find('\0') != std::string_view::npos) Refuse(kZeroByteText);
  if (!IsFieldName(trimmed)) Refuse(kFieldNameText);
  const bool replaces = IsValidIndex(index, lines_.size());
  if (!replaces && lines_.size() >= kMaxListLength) Refuse(kTooManyLinesText);

  platform::Text line = platform::HostToAnsi(trimmed);
  if (line.find(':') == platform::Text::npos) line += ':';
  line += ' ';
  if (replaces) {
    lines_[static_cast<std::size_t>(index)] = std::move(line);
  } else {
    lines_.push_back(std::move(line));
  }
}

bool HeaderList::Remove(std::int16_t index) {
  if (!IsValidIndex(index, lines_.size())) return false;
  lines_.erase(lines_.begin() + index);
  return true;
}

void HeaderList::RemoveAll() {
  for (auto index = static_cast<std::int16_t>(lines_.size() - 1); index >= 0; --index) Remove(index);
}

}  // namespace korvex
