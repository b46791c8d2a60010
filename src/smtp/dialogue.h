#pragma once
// The SMTP dialogue of one send, in lock-step: each command is sent whole and
// its one reply judged against the one code accepted for it before anything
// else goes out. The first failure ends the send.

#include <cstdint>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "smtp/connection.h"

namespace korvex::smtp {

enum class Phase {
  kConnect,
  kGreeting,
  kHelo,
  kMailFrom,
  kRcptTo,
  kData,
  kContent,
  kEndOfData,
  kQuit,
  kDone,
};

std::string_view PhaseName(Phase phase);

// The properties that the dialogue reads, as they stood when SendMail began.
struct Envelope {
  platform::Text smtp_server;
  platform::Text smtp_server_ip;
  platform::Text domain;
  platform::Text source_address;
  platform::Text destination_address;
  platform::Text cc_destination_address;
  platform::Text bcc_destination_address;
};

// The data phase: writes the content between DATA and the end-of-data mark
// through the connection's SendLine and SendRaw; 1 written, 0 failed.
class ContentWriter {
 public:
  virtual ~ContentWriter() = default;
  virtual std::int16_t WriteContent(LineSender& sender) = 0;
};

// The elements of a recipient list: every comma separates two, so n commas
// make n + 1 elements, the empty ones included, and the empty list has none.
// Nothing is trimmed.
std::vector<platform::Text> SplitRecipientList(const platform::Text& list);

// The number with which a reply begins, read as the C library's atoi reads
// it: 0 when no digit comes.
int ReplyCode(std::string_view reply);

class SmtpDialogue {
 public:
  SmtpDialogue(SmtpConnection& connection, TransportEvents& events, std::int16_t& error_no);

  // OpenSession, SendEnvelope, BeginData, the content, FinishSession.
  // 1 when the message and the QUIT were accepted, 0 otherwise.
  std::int16_t Run(const Envelope& envelope, ContentWriter& writer);

  // Where the dialogue stopped (kDone after a success).
  Phase phase() const { return phase_; }

 private:
  std::int16_t OpenSession(const Envelope& envelope);
  std::int16_t SendEnvelope(const Envelope& envelope);
  std::int16_t BeginData();
  std::int16_t FinishSession();

  std::int16_t SendRecipients(const platform::Text& list, StatusCode begin, StatusCode end);
  // Sends `command` (empty: none) and reads one reply; 1 when it begins with
  // `expected_code`, else 0 with the socket error or the reply's code in ErrorNo.
  std::int16_t Exchange(const platform::Text& command, int expected_code,
                        WaitLimits::Limit limit);

  SmtpConnection& connection_;
  TransportEvents& events_;
  std::int16_t& error_no_;
  Phase phase_ = Phase::kConnect;
};

}  // namespace korvex::smtp
