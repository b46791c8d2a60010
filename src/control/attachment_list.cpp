/*
 * Keeps the attachments in a vector and checks each index before using it. Get and SetMediaType
 * raise on a bad one, Remove returns false and Find returns nothing. Entries come in through Add,
 * which consults NameRefusal, and leave through Remove, which RemoveAll repeats.
 */
#include <korvex/control/attachment_list.h>

#include <korvex/framework/automation/automation_error.h>
#include <korvex/platform/file.h>
#include <korvex/platform/host_text.h>

namespace korvex {

void RaiseInvalidIndex() {
  throw framework::AutomationError(framework::CTL_E_INVALIDPROPERTYARRAYINDEX, "Invalid index");
}

std::optional<std::string_view> AttachmentList::NameRefusal(const platform::Text& name) {
  if (name.find_first_of("\r\n") != platform::Text::npos) return "the file name holds a line break";
  return std::nullopt;
}

bool AttachmentList::Add(message::AttachmentEntry entry) {
  if (full() || NameRefusal(entry.name) || entry.type == 0) return false;
  entries_.push_back(std::move(entry));
  return true;
}

// The reference points into the vector, so a later Add or Remove can leave it dangling.
const message::AttachmentEntry& AttachmentList::Get(std::int16_t index) const {
  if (!IsValidIndex(index, entries_.size())) RaiseInvalidIndex();
  return entries_[static_cast<std::size_t>(index)];
}

void AttachmentList::SetMediaType(std::int16_t index, platform::Text media_type) {
  if (!IsValidIndex(index, entries_.size())) RaiseInvalidIndex();
  entries_[static_cast<std::size_t>(index)].media_type = std::move(media_type);
}

std::optional<message::AttachmentEntry> AttachmentList::Find(std::size_t index) const {
  if (index >= entries_.size()) return std::nullopt;
  return entries_[index];
}

bool AttachmentList::Remove(std::int16_t index) {
  if (!IsValidIndex(index, entries_.size())) return false;
  const auto at = entries_.begin() + index;
  // A staged file that is gone already, or cannot be deleted, is no reason to
  // keep its entry: the host asked for the attachment to go.
  platform::RemoveFile(at->staged_path);
  // Comes after the deletion, which still reads the path from this entry.
  entries_.erase(at);
  return true;
}

void AttachmentList::RemoveAll() {
  // Going down, no erase shifts an entry still to come. On an empty list size() - 1 wraps and
  // becomes -1 in 16 bits, so nothing runs.
  for (auto index = static_cast<std::int16_t>(entries_.size() - 1); index >= 0; --index) Remove(index);
}

}  // namespace korvex
