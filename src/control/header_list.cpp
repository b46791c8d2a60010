// The extra header lines: validated and normalised when they are put, sent
// unchanged by the writer with every message until the host removes them.

#include <algorithm>

#include "control/korvex_ctrl.h"
#include "framework/automation/automation_error.h"

namespace korvex {
namespace {

constexpr const char* kNotUsAsciiText = "String must be US-ASCII";
constexpr const char* kLineBreakText = "String can not contain CR or LF characters";
constexpr const char* kZeroByteText = "String can not contain NUL characters";
constexpr const char* kInvalidIndexText = "Invalid index";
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

bool IsValidIndex(std::int16_t index, std::size_t count) {
  return index >= 0 && static_cast<std::size_t>(index) < count;
}

}  // namespace

std::int16_t CKorvexCtrl::HCount() const { return static_cast<std::int16_t>(header_lines_.size()); }

std::string CKorvexCtrl::HeaderData(std::int16_t index) const {
  if (!IsValidIndex(index, header_lines_.size())) {
    throw platform::AutomationError(platform::CTL_E_INVALIDPROPERTYARRAYINDEX, kInvalidIndexText);
  }
  return platform::AnsiToHost(header_lines_[static_cast<std::size_t>(index)]);
}

void CKorvexCtrl::SetHeaderData(std::int16_t index, std::string_view text) {
  // The white space to trim is ASCII, which UTF-8 never uses inside a longer
  // sequence, so the host's text can be trimmed before it is converted. The
  // test for US-ASCII looks at the host's bytes: a character that the 8-bit
  // text cannot hold would otherwise arrive as "?" and pass.
  const std::string_view trimmed = Trimmed(text);
  if (std::any_of(trimmed.begin(), trimmed.end(),
                  [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    throw platform::AutomationError(platform::CTL_E_INVALIDPROPERTYVALUE, kNotUsAsciiText);
  }
  if (trimmed.find_first_of("\r\n") != std::string_view::npos) {
    throw platform::AutomationError(platform::CTL_E_INVALIDPROPERTYVALUE, kLineBreakText);
  }
  // A zero byte has no place in a header line, and readers that take C
  // strings would cut the line, and the header, there.
  if (trimmed.find('\0') != std::string_view::npos) {
    throw platform::AutomationError(platform::CTL_E_INVALIDPROPERTYVALUE, kZeroByteText);
  }
  if (!IsFieldName(trimmed)) {
    throw platform::AutomationError(platform::CTL_E_INVALIDPROPERTYVALUE, kFieldNameText);
  }
  const bool replaces = IsValidIndex(index, header_lines_.size());
  if (!replaces && header_lines_.size() >= kMaxListLength) {
    throw platform::AutomationError(platform::CTL_E_INVALIDPROPERTYVALUE, kTooManyLinesText);
  }

  platform::Text line = platform::HostToAnsi(trimmed);
  if (line.find(':') == platform::Text::npos) line += ':';
  line += ' ';
  if (replaces) {
    header_lines_[static_cast<std::size_t>(index)] = std::move(line);
  } else {
    header_lines_.push_back(std::move(line));
  }
  SetModifiedFlag(true);
}

bool CKorvexCtrl::RemoveHeaderData(std::int16_t index) {
  if (!IsValidIndex(index, header_lines_.size())) return false;
  header_lines_.erase(header_lines_.begin() + index);
  return true;
}

bool CKorvexCtrl::RemoveAllHeaderData() {
  for (std::int16_t index = static_cast<std::int16_t>(HCount() - 1); index >= 0; --index) {
    RemoveHeaderData(index);
  }
  return true;
}

}  // namespace korvex
