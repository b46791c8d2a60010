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

// The texts of one message that come from the clock and the generator,
// fixed by a first writing so that a second one gives the same bytes (a
// signed message is written once to be hashed, once to be sent).
struct MessageStamps {
  bool rehearsal = false;  // the first writing: attachments stay listed
  std::optional<platform::Text> date_text;
  std::optional<platform::Text> boundary;
  std::optional<platform::Text> message_id;
  std::vector<std::uint64_t> staged_lengths;  // per attachment, as the first writing read them
};

// 1 when the whole content was sent, 0 when a send failed (ErrorNo holds the
// socket error). A staged file that cannot be opened or read raises
// platform::FileError, which ends the send without a result; so does one
// whose length differs from the first writing's.
std::int16_t MessageWriter(MessageSource& source, transport::LineSender& sender, transport::TransportEvents& events,
                           MessageStamps* stamps = nullptr);

// The Subject line, encoded when the subject needs it; the result of its
// SendLine.
std::int16_t SendSubject(MessageSource& source, transport::LineSender& sender);

}  // namespace korvex::message
