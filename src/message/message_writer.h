#pragma once
// The message writer: composes the content of the data phase line by line and
// sends each line the moment it is composed. No message is ever assembled.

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

// A line sender that sends nothing and counts the bytes of the message as
// the relay's SIZE counts them: every line with its CR LF, without the
// doubled leading dots of the transparency. A writer that writes into one
// changes nothing of its source (no MailTime, no message id, no removal)
// and counts staged files by their length, unread.
class MessageSizeCounter final : public transport::LineSender {
 public:
  std::int16_t SendLine(platform::Text text) override {
    bytes_ += text.size() + 2;
    return 1;
  }
  std::int16_t SendRaw(const char*, std::int16_t count) override {
    if (count > 0) bytes_ += static_cast<std::uint64_t>(count);
    return 1;
  }
  // A staged file's bytes, counted without being read.
  void CountBytes(std::uint64_t count) { bytes_ += count; }
  std::uint64_t bytes() const { return bytes_; }

 private:
  std::uint64_t bytes_ = 0;
};

// The Subject line, encoded when the subject needs it; the result of its
// SendLine.
std::int16_t SendSubject(MessageSource& source, transport::LineSender& sender);

}  // namespace korvex::message
