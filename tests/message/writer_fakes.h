/*
 * Stands in for both sides of the message code. RecordingSender plays the transport: lines, raw
 * blocks and status events go into one vector, so a test can check their order relative to each
 * other as well as their contents. FakeSource plays the message: its getters hand out public
 * fields that a test sets beforehand, and its setters write to fields that the test reads
 * afterwards. Callbacks on both let a test act in the middle of a run.
 */
#pragma once
// Fakes for the message suite: a line sender that records what the writer and
// the encoder hand it (and can fail its Nth send), the events they fire in
// the same log, and a message source whose lists a test fills directly.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <korvex/message/message_source.h>
#include <korvex/platform/file.h>
#include <korvex/platform/text.h>
#include <korvex/transport/line_sender.h>
#include <korvex/transport/transport_events.h>

namespace korvex::testing {

// One recorded call. Which fields carry meaning depends on kind; the factories below set the
// others to empty or zero.
struct LogEntry {
  enum class Kind { kLine, kRaw, kStatus };
  Kind kind;
  std::string bytes;  // kLine: the text handed to SendLine; kRaw: the block
  int code = 0;       // kStatus
  int progress = 0;   // kStatus

  static LogEntry Line(std::string text) { return {Kind::kLine, std::move(text), 0, 0}; }
  static LogEntry Raw(std::string bytes) { return {Kind::kRaw, std::move(bytes), 0, 0}; }
  static LogEntry Status(transport::StatusCode code, int progress) {
    return {Kind::kStatus, {}, static_cast<int>(code), progress};
  }
  // Compares all four fields, whatever the kind. That works because the factories fill the unused
  // ones alike, so entries of one kind differ only in what was really passed.
  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// Lets a failed comparison of logs print readable entries. A block shows only its size, so two
// blocks of equal length but different bytes print the same.
inline std::ostream& operator<<(std::ostream& out, const LogEntry& entry) {
  switch (entry.kind) {
    case LogEntry::Kind::kLine: return out << "Line(\"" << entry.bytes << "\")";
    case LogEntry::Kind::kRaw: return out << "Raw(" << entry.bytes.size() << " bytes)";
    case LogEntry::Kind::kStatus: return out << "Status(" << entry.code << ", " << entry.progress << ")";
  }
  return out;
}

class RecordingSender final : public transport::LineSender, public transport::TransportEvents {
 public:
  std::int16_t SendLine(platform::Text text) override {
    // Comes first so that each attempt is counted. A failing send returns 0, leaves no log entry
    // and does not run on_line.
    if (Fails()) return 0;
    log.push_back(LogEntry::Line(text));
    // The line is already in the log, so events fired from the handler are recorded after it.
    if (on_line) on_line(text);
    return 1;
  }
  std::int16_t SendRaw(const char* bytes, std::int16_t count) override {
    if (Fails()) return 0;
    // Copies the bytes, so the caller may reuse its buffer at once. The count must not be
    // negative, as the cast would turn it into a huge size.
    log.push_back(LogEntry::Raw(std::string(bytes, static_cast<std::size_t>(count))));
    return 1;
  }
  // Events do not pass through Fails(), so they never shift the number of the send that fails.
  void FireStatus(transport::StatusCode code, std::int16_t progress) override {
    log.push_back(LogEntry::Status(code, progress));
    if (on_status) on_status(code, progress);
  }
  void FireResponse(const platform::Text&) override {}

  std::vector<std::string> Lines() const {
    std::vector<std::string> lines;
    for (const auto& entry : log) {
      if (entry.kind == LogEntry::Kind::kLine) lines.push_back(entry.bytes);
    }
    return lines;
  }
  std::vector<std::size_t> RawSizes() const {
    std::vector<std::size_t> sizes;
    for (const auto& entry : log) {
      if (entry.kind == LogEntry::Kind::kRaw) sizes.push_back(entry.bytes.size());
    }
    return sizes;
  }
  std::vector<int> ProgressValues() const {
    std::vector<int> values;
    for (const auto& entry : log) {
      // Progress is taken from events with code 0 only; status events with another code are
      // skipped.
      if (entry.kind == LogEntry::Kind::kStatus && entry.code == 0) values.push_back(entry.progress);
    }
    return values;
  }
  // The bytes as the wire would carry them (before the line sender's
  // doubling of leading dots): every line with CR LF, every block as it is.
  std::string Wire() const {
    std::string wire;
    for (const auto& entry : log) {
      if (entry.kind == LogEntry::Kind::kLine) wire += entry.bytes + "\r\n";
      if (entry.kind == LogEntry::Kind::kRaw) wire += entry.bytes;
    }
    return wire;
  }

  // The Nth send (1-based, SendLine and SendRaw together) fails; 0: none.
  std::size_t fail_at = 0;
  // Attempts so far, failed ones included. It is never reset here, so fail_at counts from the
  // sender's construction.
  std::size_t sends = 0;
  std::vector<LogEntry> log;
  // Run after a line was recorded, or after an event, as a host's handler runs.
  std::function<void(const platform::Text&)> on_line;
  std::function<void(transport::StatusCode, std::int16_t)> on_status;

 private:
  // Increments before comparing. With fail_at 2 the first send gives 1 and passes, the second
  // fails, and the third gives 3 and passes again. As the count is at least 1 here, 0 matches no
  // send.
  bool Fails() { return ++sends == fail_at; }
};

class FakeSource final : public message::MessageSource {
 public:
  platform::Text SourceAddress() const override { return source_address; }
  platform::Text SourceName() const override { return source_name; }
  platform::Text DestinationAddress() const override { return destination_address; }
  platform::Text Subject() const override { return subject; }
  platform::Text CCDestinationAddress() const override { return cc; }
  platform::Text BCCDestinationAddress() const override { return bcc; }
  platform::Text ReplyTo() const override { return reply_to; }
  platform::Text SourceMailer() const override { return mailer; }
  platform::Text MailData() const override { return mail_data; }
  bool DontRemove() const override { return dont_remove; }
  // Pairs the same bytes that SourceName() returns with their charset, so the plain and the tagged
  // form cannot differ.
  platform::WireText SourceNameText() const override { return {source_name, source_name_charset}; }
  platform::WireText SubjectText() const override { return {subject, subject_charset}; }
  platform::WireText MailDataText() const override { return {mail_data, mail_data_charset}; }
  platform::Text BodyType() const override { return body_type; }
  bool ReturnReceipt() const override { return return_receipt; }
  bool GenerateMessageId() const override { return generate_message_id; }
  platform::Text Domain() const override { return domain; }
  std::int16_t MessageStyle() const override { return message_style; }
  void SetLastMessageId(platform::Text message_id) override { last_message_id = std::move(message_id); }

  std::size_t HeaderLineCount() const override { return header_lines.size(); }
  std::optional<platform::Text> HeaderLine(std::size_t index) const override {
    // An index at or past the end gives no line, so a caller may also read until nullopt.
    if (index >= header_lines.size()) return std::nullopt;
    return header_lines[index];
  }
  std::size_t AttachmentCount() const override { return attachments.size(); }
  std::optional<message::AttachmentEntry> Attachment(std::size_t index) const override {
    if (index >= attachments.size()) return std::nullopt;
    return attachments[index];
  }
  void SetMailTime(platform::Text date_text) override { mail_time = std::move(date_text); }
  void RemoveAllAttachments() override {
    ++removals;
    // Runs while the entries and their staged files are still there, so a test can look at them
    // before they go.
    if (on_remove) on_remove();
    while (!attachments.empty()) {
      // Works from the back, deleting each staged file before dropping the entry that holds its
      // path.
      platform::RemoveFile(attachments.back().staged_path);
      attachments.pop_back();
    }
  }

  bool generate_message_id = false;
  std::int16_t message_style = 0;
  platform::Text domain;
  // Starts non-empty so that a test can tell an id that was cleared from one that was never set.
  platform::Text last_message_id = "from an earlier message";
  platform::Text source_address = "anna";
  platform::Text source_name;
  platform::Text destination_address = "bert";
  platform::Text subject;
  platform::Text cc;
  platform::Text bcc;
  platform::Text reply_to;
  platform::Text mailer;
  platform::Text mail_data = "Hello";
  bool dont_remove = false;
  // The texts' bytes above are ISO-8859-1 unless these say UTF-8.
  platform::Charset source_name_charset = platform::Charset::kLatin1;
  platform::Charset subject_charset = platform::Charset::kLatin1;
  platform::Charset mail_data_charset = platform::Charset::kLatin1;
  platform::Text body_type;
  bool return_receipt = false;
  std::vector<platform::Text> header_lines;
  std::vector<message::AttachmentEntry> attachments;
  platform::Text mail_time;
  // Counts calls, including those that find the list empty.
  int removals = 0;
  std::function<void()> on_remove;
};

}  // namespace korvex::testing
