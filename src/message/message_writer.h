#pragma once
// The message writer: composes the content of the data phase line by line and
// sends each line the moment it is composed. No message is ever assembled.

#include <cstdint>

#include <korvex/message/message_source.h>
#include <korvex/transport/line_sender.h>
#include <korvex/transport/transport_events.h>

namespace korvex::message {

// 1 when the whole content was sent, 0 when a send failed (ErrorNo holds the
// socket error). A staged file that cannot be opened or read raises
// platform::FileError, which ends the send without a result.
std::int16_t MessageWriter(MessageSource& source, transport::LineSender& sender, transport::TransportEvents& events);

// The Subject line, encoded when the subject needs it; the result of its
// SendLine.
std::int16_t SendSubject(MessageSource& source, transport::LineSender& sender);

}  // namespace korvex::message
