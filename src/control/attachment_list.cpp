// The attachment list of CKorvexCtrl: three parallel lists (staged path, shown
// name, type code) that AddAttachment fills and the remove methods empty.

#include <algorithm>

#include "control/busy_scope.h"
#include "control/file_errors.h"
#include "control/korvex_ctrl.h"
#include "message/base64_staging.h"
#include "framework/automation/automation_error.h"
#include "platform/file.h"
#include "platform/host_text.h"

namespace korvex {
namespace {

constexpr std::uint16_t kTypeText = 2;
constexpr std::uint16_t kTypeBinary = 3;

// Room for one more element, growing geometrically, so that the three
// push_backs after it cannot fail halfway and leave the lists unequal.
template <typename T>
void ReserveOneMore(std::vector<T>& list) {
  if (list.size() == list.capacity()) list.reserve(std::max<std::size_t>(8, 2 * list.capacity()));
}

[[noreturn]] void RaiseInvalidIndex() {
  throw platform::AutomationError(platform::CTL_E_INVALIDPROPERTYARRAYINDEX, "Invalid index");
}

}  // namespace

bool CKorvexCtrl::AddAttachment(std::string_view file, std::int16_t type) {
  // From an event handler of a send or of another staging: the list is being
  // read or filled, and a staging inside it would interleave its events.
  if (busy_) return false;
  // ACount and the indexes are 16-bit signed: an element beyond 32767 could
  // never be read back or removed.
  if (attachment_paths_.size() >= kMaxListLength) return false;
  // The host's name kept whole; the writer decides how the message carries it.
  platform::Text name = BaseName(platform::WholeHostText(file));
  // The name goes into the part's Content-Type line, where a line end would
  // end the header early and let the file name write header lines of its own.
  if (name.find_first_of("\r\n") != platform::Text::npos) return false;

  std::optional<message::StagedFile> staged;
  {
    BusyScope busy(busy_);
    try {
      // On this platform the host's string is the system's path as it stands.
      staged = message::StageAttachment(std::string(file), *this);
    } catch (const platform::FileError& error) {
      throw AutomationErrorFromFileError(error);
    }
  }
  if (!staged) return false;

  ReserveOneMore(attachment_paths_);
  ReserveOneMore(attachment_names_);
  ReserveOneMore(attachment_types_);
  ReserveOneMore(attachment_identities_);
  attachment_paths_.push_back(std::move(staged->path));
  attachment_names_.push_back(std::move(name));
  // A zero byte is no text either: a reader that takes the part as text
  // converts its line ends and corrupts the file.
  const bool binary = staged->has_8bit || staged->has_zero_byte;
  attachment_types_.push_back(type != 0 ? static_cast<std::uint16_t>(type) : (binary ? kTypeBinary : kTypeText));
  attachment_identities_.push_back(staged->identity);
  return true;
}

platform::Text CKorvexCtrl::BaseName(const platform::Text& path) {
#if defined(_WIN32)
  // Windows hosts have always seen a name that ends a path at "\" or at the
  // ":" of a drive letter; a "/" stays part of the name.
  constexpr const char* kSeparators = "\\:";
#else
  // Paths here are written with "/"; hosts from the other platform also hand
  // over "\" and drive letters with ":".
  constexpr const char* kSeparators = "\\:/";
#endif
  const std::size_t separator = path.find_last_of(kSeparators);
  return separator == platform::Text::npos ? path : path.substr(separator + 1);
}

std::int16_t CKorvexCtrl::ACount() const {
  return static_cast<std::int16_t>(attachment_paths_.size());
}

std::int16_t CKorvexCtrl::AttachmentType(std::int16_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= attachment_types_.size()) RaiseInvalidIndex();
  return static_cast<std::int16_t>(attachment_types_[static_cast<std::size_t>(index)]);
}

std::string CKorvexCtrl::AttachmentName(std::int16_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= attachment_names_.size()) RaiseInvalidIndex();
  return attachment_names_[static_cast<std::size_t>(index)];
}

std::string CKorvexCtrl::AttachmentPath(std::int16_t index) const {
  if (index < 0 || static_cast<std::size_t>(index) >= attachment_paths_.size()) RaiseInvalidIndex();
  // The system's form, unchanged: a host hands it back to file calls as it is.
  return attachment_paths_[static_cast<std::size_t>(index)];
}

bool CKorvexCtrl::RemoveAttachment(std::int16_t index) {
  if (index < 0 || static_cast<std::size_t>(index) >= attachment_paths_.size()) return false;
  RemoveAttachmentAt(static_cast<std::size_t>(index));
  return true;
}

bool CKorvexCtrl::RemoveAllAttachments() {
  for (std::int16_t index = static_cast<std::int16_t>(ACount() - 1); index >= 0; --index) {
    RemoveAttachment(index);
  }
  return true;
}

void CKorvexCtrl::RemoveAttachmentAt(std::size_t index) {
  // A staged file that is gone already, or cannot be deleted, is no reason to
  // keep its element: the host asked for the attachment to go.
  platform::RemoveFile(attachment_paths_[index]);
  const auto offset = static_cast<std::ptrdiff_t>(index);
  attachment_paths_.erase(attachment_paths_.begin() + offset);
  attachment_names_.erase(attachment_names_.begin() + offset);
  attachment_types_.erase(attachment_types_.begin() + offset);
  attachment_identities_.erase(attachment_identities_.begin() + offset);
}

}  // namespace korvex
