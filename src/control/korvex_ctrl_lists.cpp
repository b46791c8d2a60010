// The control's list members: AddAttachment stages a file and lists it; the
// counts, indexed getters, puts and removals reach the two lists.

#include <algorithm>
#include <optional>

#include <korvex/control/busy_scope.h>
#include <korvex/control/error_text.h>
#include <korvex/control/file_errors.h>
#include <korvex/control/korvex_ctrl.h>
#include <korvex/message/attachment_type.h>
#include <korvex/message/base64_staging.h>
#include <korvex/platform/file.h>
#include <korvex/platform/host_text.h>

namespace korvex {

bool CKorvexCtrl::AddAttachment(std::string_view file, std::int16_t type) {
  // From an event handler of a send or of another staging: the list is being
  // read or filled, and a staging inside it would interleave its events. The
  // running operation's ErrorText is left as it is.
  if (busy_) return false;
  error_text_.clear();
  const auto refuse = [&](std::string_view reason) {
    error_text_ = AttachmentErrorText(file, reason);
    return false;
  };
  // ACount and the indexes are 16-bit signed: an element beyond 32767 could
  // never be read back or removed.
  if (attachments_.full()) return refuse("the list holds 32767 attachments, the most an index can address");
  // The host's name kept whole; the writer decides how the message carries it.
  platform::Text name = BaseName(platform::WholeHostText(file));
  if (const auto reason = AttachmentList::NameRefusal(name)) return refuse(*reason);

  std::optional<message::StagedFile> staged;
  message::StagingFailure failure;
  {
    BusyScope busy(busy_);
    try {
      // On this platform the host's string is the system's path as it stands.
      staged = message::StageAttachment(std::string(file), *this, &failure);
    } catch (const platform::FileError& error) {
      framework::AutomationError raised = AutomationErrorFromFileError(error);
      error_text_ = AttachmentErrorText(file, "staging failed: " + raised.description());
      throw raised;
    }
  }
  if (!staged) return refuse(StagingFailureReason(failure));

  // A negative type is kept as its 16-bit pattern.
  const std::uint16_t code =
      message::ChosenAttachmentType(static_cast<std::uint16_t>(type), staged->has_8bit, staged->has_zero_byte);
  attachments_.Add({std::move(staged->path), std::move(name), code, staged->identity});
  ContentChanged();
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

std::int16_t CKorvexCtrl::ACount() const { return static_cast<std::int16_t>(attachments_.size()); }

std::int16_t CKorvexCtrl::AttachmentType(std::int16_t index) const {
  return static_cast<std::int16_t>(attachments_.Get(index).type);
}

std::string CKorvexCtrl::AttachmentName(std::int16_t index) const { return attachments_.Get(index).name; }

std::string CKorvexCtrl::AttachmentPath(std::int16_t index) const {
  // The system's form, unchanged: a host hands it back to file calls as it is.
  return attachments_.Get(index).staged_path;
}

std::string CKorvexCtrl::AttachmentMediaType(std::int16_t index) const { return attachments_.Get(index).media_type; }

namespace {

// RFC 2045's token: printable US-ASCII without space and tspecials.
bool IsMediaToken(std::string_view text) {
  constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?=";
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) {
    return c > 0x20 && c < 0x7F && kSpecials.find(c) == std::string_view::npos;
  });
}

}  // namespace

void CKorvexCtrl::SetAttachmentMediaType(std::int16_t index, std::string_view media_type) {
  attachments_.Get(index);  // "Invalid index" comes first
  const std::size_t slash = media_type.find('/');
  if (!media_type.empty() && (slash == std::string_view::npos || !IsMediaToken(media_type.substr(0, slash)) ||
                              !IsMediaToken(media_type.substr(slash + 1)))) {
    throw framework::AutomationError(framework::CTL_E_INVALIDPROPERTYVALUE, "Invalid property value");
  }
  attachments_.SetMediaType(index, platform::Text(media_type));
  ContentChanged();
}

bool CKorvexCtrl::RemoveAttachment(std::int16_t index) {
  ContentChanged();
  return attachments_.Remove(index);
}

bool CKorvexCtrl::RemoveAllAttachments() {
  ContentChanged();
  attachments_.RemoveAll();
  return true;
}

std::int16_t CKorvexCtrl::HCount() const { return static_cast<std::int16_t>(header_lines_.size()); }

std::string CKorvexCtrl::HeaderData(std::int16_t index) const { return platform::AnsiToHost(header_lines_.Get(index)); }

void CKorvexCtrl::SetHeaderData(std::int16_t index, std::string_view text) {
  header_lines_.Put(index, text);
  SetModifiedFlag(true);
}

bool CKorvexCtrl::RemoveHeaderData(std::int16_t index) {
  ContentChanged();
  return header_lines_.Remove(index);
}

bool CKorvexCtrl::RemoveAllHeaderData() {
  ContentChanged();
  header_lines_.RemoveAll();
  return true;
}

}  // namespace korvex
