#pragma once
// The extra header lines of a control: validated and normalised when they
// are put, sent unchanged by the writer with every message until the host
// removes them. Indexes are 16-bit signed, as hosts pass them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <korvex/control/list_index.h>
#include <korvex/platform/text.h>

namespace korvex {

class HeaderList {
 public:
  std::size_t size() const { return lines_.size(); }

  // The line at `index`; raises "Invalid index" (0x800A017D) outside the list.
  const platform::Text& Get(std::int16_t index) const;
  // A copy of the line at `index`, or nothing outside the list.
  std::optional<platform::Text> Find(std::size_t index) const;

  // Validates and normalises the host's `text` (trimmed of white space, a
  // ":" added when it has none, then one space) and replaces line `index`,
  // or appends when `index` is outside the list. Raises 0x800A017C on
  // refusal: "String must be US-ASCII" (any character outside US-ASCII),
  // "String can not contain CR or LF characters", "String can not contain
  // NUL characters", and for an append to a full list "Too many header
  // lines: at most 32767".
  void Put(std::int16_t index, std::string_view text);

  // False, changing nothing, for an index outside the list.
  bool Remove(std::int16_t index);
  // Removes every line, last to first.
  void RemoveAll();

 private:
  std::vector<platform::Text> lines_;
};

}  // namespace korvex
