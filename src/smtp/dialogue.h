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

// "connect", "greeting", "HELO", ... as a failure names its step.
std::string_view PhaseName(Phase phase);

enum class RecipientList { kTo, kCc, kBcc };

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

// What one dialogue came to, and where and why it stopped when it failed.
struct DialogueOutcome {
  enum class Cause {
    kNone,    // the message and the QUIT were accepted
    kReply,   // a reply did not begin with the code expected: `reply` holds it (empty
              // when the relay closed the connection in place of a reply)
    kSystem,  // a socket call failed: `error_no` is its Windows Sockets number
    kContent, // the content writer failed without a socket error of its own
  };

  std::int16_t result = 0;  // 1 when the message and the QUIT were accepted, else 0
  Phase phase = Phase::kConnect;  // the phase that failed; kDone after a success
  std::int16_t error_no = 0;      // as ErrorNo holds it afterwards
  Cause cause = Cause::kNone;
  platform::Text reply;
  // For a failed RCPT TO: the list, the element's 0-based index and the
  // number of elements in that list.
  RecipientList list = RecipientList::kTo;
  std::size_t recipient = 0;
  std::size_t recipients = 0;
};

class SmtpDialogue {
 public:
  // The connection reports its socket errors through the error number it was
  // made with; the dialogue reads them there.
  SmtpDialogue(SmtpConnection& connection, TransportEvents& events);

  // OpenSession, SendEnvelope, BeginData, the content, FinishSession.
  DialogueOutcome Run(const Envelope& envelope, ContentWriter& writer);

 private:
  std::int16_t OpenSession(const Envelope& envelope);
  std::int16_t SendEnvelope(const Envelope& envelope);
  std::int16_t BeginData();
  std::int16_t FinishSession();

  std::int16_t SendRecipients(const platform::Text& list, RecipientList which, StatusCode begin,
                              StatusCode end);
  // Sends `command` (empty: none) and reads one reply; 1 when it begins with
  // `expected_code`, else 0 with the socket error or the reply in the outcome.
  std::int16_t Exchange(const platform::Text& command, int expected_code,
                        WaitLimits::Limit limit);
  // Takes the connection's socket error into the outcome.
  std::int16_t SocketFailure();

  SmtpConnection& connection_;
  TransportEvents& events_;
  DialogueOutcome outcome_;
};

}  // namespace korvex::smtp
