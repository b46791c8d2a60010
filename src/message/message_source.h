#pragma once
// What the message writer reads from the control, at the moment it reaches
// each item. Everything comes back by value and every index is checked, so a
// host that changes the control from an event handler during a send can make
// the message odd but never make the writer read outside a list.

#include <cstddef>
#include <cstdint>
#include <optional>

#include <korvex/platform/file.h>
#include <korvex/platform/host_text.h>
#include <korvex/platform/text.h>

namespace korvex::message {

struct AttachmentEntry {
  platform::Text staged_path;  // full path of the staged base64 file, the system's form
  platform::Text name;         // the name the message shows
  std::uint16_t type = 0;      // the type code, 1 to 65535 (message/attachment_type.h)
  // The staged file as it was written; the writer refuses a file found under
  // the path that is another. Nothing: not checked.
  std::optional<platform::FileIdentity> identity = std::nullopt;
  platform::Charset name_charset = platform::Charset::kLatin1;
  // The media type the host named for the part ("application/pdf"); empty:
  // the one the name gives. Only the modern style writes it.
  platform::Text media_type = {};
};

class MessageSource {
 public:
  virtual ~MessageSource() = default;

  virtual platform::Text SourceAddress() const = 0;
  virtual platform::Text SourceName() const = 0;
  virtual platform::Text DestinationAddress() const = 0;
  virtual platform::Text Subject() const = 0;
  virtual platform::Text CCDestinationAddress() const = 0;
  virtual platform::Text BCCDestinationAddress() const = 0;
  virtual platform::Text ReplyTo() const = 0;
  virtual platform::Text SourceMailer() const = 0;
  virtual platform::Text MailData() const = 0;
  virtual bool DontRemove() const = 0;

  // The three texts that the writer encodes, with the character set that
  // their bytes are in: ISO-8859-1 unless the text holds a character beyond it.
  virtual platform::WireText SourceNameText() const { return {SourceName(), platform::Charset::kLatin1}; }
  virtual platform::WireText SubjectText() const { return {Subject(), platform::Charset::kLatin1}; }
  virtual platform::WireText MailDataText() const { return {MailData(), platform::Charset::kLatin1}; }
  // The body's MIME type in place of TEXT/PLAIN ("text/html"), or empty.
  virtual platform::Text BodyType() const { return {}; }
  // Whether the message asks its readers for a disposition notification.
  virtual bool ReturnReceipt() const { return false; }
  // Whether the writer adds a Message-ID when no extra header line gives one.
  virtual bool GenerateMessageId() const { return false; }
  // The control's Domain: the Message-ID's domain when the sender has none.
  virtual platform::Text Domain() const { return {}; }
  // The control's MessageStyle: 0 the message as it has always been written,
  // 1 as a strict reader of today expects it (MessageStyle::kModern).
  virtual std::int16_t MessageStyle() const { return 0; }

  virtual std::size_t HeaderLineCount() const = 0;
  virtual std::optional<platform::Text> HeaderLine(std::size_t index) const = 0;

  virtual std::size_t AttachmentCount() const = 0;
  virtual std::optional<AttachmentEntry> Attachment(std::size_t index) const = 0;

  // MakeDateStamp stores the Date text here (the control's MailTime).
  virtual void SetMailTime(platform::Text date_text) = 0;
  // The Message-ID that the message carries, generated or given ("" when it
  // carries none); set as the writer begins and when the line has gone out.
  virtual void SetLastMessageId(platform::Text /*message_id*/) {}
  // Removes every attachment, last to first, deleting the staged files.
  virtual void RemoveAllAttachments() = 0;
};

}  // namespace korvex::message
