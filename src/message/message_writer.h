#pragma once
// The message writer: composes the content of the data phase line by line and
// sends each line the moment it is composed. No message is ever assembled
// into one text; only the run that counts a small message for SIZE keeps its
// lines (RecordedMessage), for the send to put on the wire one by one.

#include <cstdint>
#include <optional>
#include <vector>

#include <korvex/message/message_source.h>
#include <korvex/transport/line_sender.h>
#include <korvex/transport/transport_events.h>

namespace korvex::message {

// The texts of a message that come from the clock and the boundary counter.
// A writer given these takes each text that is set and sets each that it
// makes, so that a second run writes the same bytes as the first: the run
// that measures the message for the relay's SIZE, then the one that sends it.
struct MessageStamps {
  std::optional<platform::Text> date;
  std::optional<platform::Text> boundary;
  bool message_id_made = false;
  std::optional<platform::Text> message_id;  // nothing: made, but none could be
  // The first writing of a signed message, which a recorder hashes: the
  // attachments stay listed for the send. It notes the staged files'
  // lengths, and the send refuses a file whose length changed since.
  bool rehearsal = false;
  std::vector<std::uint64_t> staged_lengths;
};

// 1 when the whole content was sent, 0 when a send failed (ErrorNo holds the
// socket error). A staged file that cannot be opened or read raises
// platform::FileError, which ends the send without a result; so does one
// whose length differs from the one its rehearsal noted.
std::int16_t MessageWriter(MessageSource& source, transport::LineSender& sender, transport::TransportEvents& events,
                           MessageStamps* stamps = nullptr);

// What a measuring run of a message without attachments wrote, kept so that
// the send can put the same lines on the wire without composing them again:
// the lines, and where the source learns the message's date and id (what a
// sending run tells it, between the lines it tells it at).
struct RecordedMessage {
  struct Notice {
    enum class Kind { kMailTime, kMessageId };
    std::size_t before_line;  // told before this line goes (the count of lines before it)
    Kind kind;
    platform::Text value;
  };
  std::vector<platform::Text> lines;
  std::vector<Notice> notices;
  std::uint64_t bytes = 0;  // the lines' bytes, each with its CR LF
  bool whole = false;       // the run ended, the message was recorded in full
};

// A line sender that sends nothing and counts the bytes of the message as
// the relay's SIZE counts them: every line with its CR LF, without the
// doubled leading dots of the transparency. A writer that writes into one
// changes nothing of its source (no MailTime, no message id, no removal)
// and counts staged files by their length, unread. Given a record, it also
// keeps the lines of a message without attachments, up to `record_limit`
// bytes; a message with attachments or a larger one leaves it empty.
class MessageSizeCounter final : public transport::LineSender {
 public:
  MessageSizeCounter() = default;
  MessageSizeCounter(RecordedMessage* record, std::uint64_t record_limit)
      : record_(record), record_limit_(record_limit) {
    if (record_ != nullptr) *record_ = {};
  }
  std::int16_t SendLine(platform::Text text) override {
    bytes_ += text.size() + 2;
    if (record_ != nullptr) {
      if (bytes_ > record_limit_) {
        DropRecord();
      } else {
        record_->lines.push_back(std::move(text));
      }
    }
    return 1;
  }
  std::int16_t SendRaw(const char*, std::int16_t count) override {
    if (count > 0) bytes_ += static_cast<std::uint64_t>(count);
    DropRecord();  // raw bytes come only from attachments
    return 1;
  }
  // A staged file's bytes, counted without being read.
  void CountBytes(std::uint64_t count) {
    bytes_ += count;
    DropRecord();
  }
  std::uint64_t bytes() const { return bytes_; }

  // What a sending run would tell the source before the next line goes.
  void Notice(RecordedMessage::Notice::Kind kind, const platform::Text& value) {
    if (record_ != nullptr) record_->notices.push_back({record_->lines.size(), kind, value});
  }
  // A message with attachments is not recorded.
  void DropRecord() {
    if (record_ == nullptr) return;
    *record_ = {};
    record_ = nullptr;
  }
  // The writer's run ended with the whole message.
  void Finish() {
    if (record_ == nullptr) return;
    record_->bytes = bytes_;
    record_->whole = true;
  }

 private:
  std::uint64_t bytes_ = 0;
  RecordedMessage* record_ = nullptr;
  std::uint64_t record_limit_ = 0;
};

// The Subject line, encoded when the subject needs it; the result of its
// SendLine.
std::int16_t SendSubject(MessageSource& source, transport::LineSender& sender);

}  // namespace korvex::message
