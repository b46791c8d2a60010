#pragma once
// The attachment list of a control: one entry per attachment (the staged
// file, the name the message shows, the type code), in the order they were
// added. The list owns the staged files: an entry's file is deleted when,
// and only when, the entry is removed. Indexes are 16-bit signed, as hosts
// pass them.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <korvex/control/list_index.h>
#include <korvex/message/message_source.h>

namespace korvex {

class AttachmentList {
 public:
  std::size_t size() const { return entries_.size(); }
  bool full() const { return entries_.size() >= kMaxListLength; }

  // Why no entry can carry `name`, or nothing: the name goes into the part's
  // Content-Type line, where a line end would end the header early and let
  // the file name write header lines of its own.
  static std::optional<std::string_view> NameRefusal(const platform::Text& name);

  // Lists a staged file; refuses it (false, the file not taken) when the list
  // is full, when NameRefusal refuses its name, or when its type is still to
  // be chosen (0).
  bool Add(message::AttachmentEntry entry);

  // The entry at `index`; raises "Invalid index" (0x800A017D) outside the list.
  const message::AttachmentEntry& Get(std::int16_t index) const;
  // Names the media type of the entry at `index`; raises "Invalid index"
  // outside the list.
  void SetMediaType(std::int16_t index, platform::Text media_type);
  // A copy of the entry at `index`, or nothing outside the list.
  std::optional<message::AttachmentEntry> Find(std::size_t index) const;

  // Deletes the staged file (a failure is ignored) and the entry; false,
  // changing nothing, for an index outside the list.
  bool Remove(std::int16_t index);
  // Removes every entry, last to first.
  void RemoveAll();

 private:
  std::vector<message::AttachmentEntry> entries_;
};

}  // namespace korvex
