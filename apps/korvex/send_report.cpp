/*
 * Turns the result of one send into a line for the user and an exit status. While the send runs,
 * SendTracker takes its Status and Response events and keeps the last of each with a few counts;
 * afterwards JudgeSend reads them together with ErrorNo. The failed step is worked out from the
 * last Status, and ErrorNo is read as a socket error, a reply code or zero. The counts are not
 * reset between sends, so each send needs a tracker of its own.
 */
#include "korvex/send_report.h"

#include <vector>

#include "korvex/event_lines.h"
#include "platform/windows_socket_errors.h"
#include "smtp/dialogue.h"

namespace korvex::cli {

using smtp::StatusCode;
namespace wsa = platform::wsa;

namespace {

// A number is a socket error exactly when wsa::Describe has a name for it; DescribeErrorNo makes
// the same test, so the step and the text agree on the kind of failure.
bool IsSocketError(int error_no) { return !wsa::Describe(error_no).name.empty(); }
// Any other number in ErrorNo is the number that began the relay's reply.
bool IsReplyCode(int error_no) { return error_no != 0 && !IsSocketError(error_no); }

// The failures that come before any reply: the relay was never reached.
bool IsConnectError(int error_no) {
  // Only errors that place the failure before the greeting belong here. A timeout is left out, as
  // it can also strike while the greeting is awaited; StepText then names both possibilities.
  switch (error_no) {
    case wsa::kECONNREFUSED:
    case wsa::kENETUNREACH:
    case wsa::kEHOSTUNREACH:
    case wsa::kENETDOWN:
    case wsa::kEHOSTDOWN:
    case wsa::kEADDRNOTAVAIL:
    case wsa::kHOST_NOT_FOUND:
    case wsa::kTRY_AGAIN:
    case wsa::kNO_RECOVERY:
    case wsa::kNO_DATA:
      return true;
    default:
      return false;
  }
}

// Retrying will not help while the relay's name is unknown.
bool IsUnknownHost(int error_no) {
  // kTRY_AGAIN is not among them: that lookup failure may pass, so JudgeSend lets it end as a
  // temporary one.
  return error_no == wsa::kHOST_NOT_FOUND || error_no == wsa::kNO_DATA || error_no == wsa::kNO_RECOVERY;
}

// Names the recipient by its place in the running list. With two To recipients and the second
// refused, two replies were counted, so the index is 2 - 1 = 1; if the socket fails while the
// second is awaited, one reply was counted and the index is 1 as well. Both give "To recipient 2
// of 2".
std::string RecipientStep(const SendTracker& tracker, int error_no, const SendSettings& settings) {
  const RecipientList list = tracker.recipient_list();
  const std::string& text = list == RecipientList::kTo ? settings.to : list == RecipientList::kCc ? settings.cc : settings.bcc;
  const char* name = list == RecipientList::kTo ? "To" : list == RecipientList::kCc ? "Cc" : "Bcc";
  const std::vector<std::string> elements = smtp::SplitRecipientList(text);
  // A refusal or a close fires Response for the command that failed; a
  // socket failure fires none, so it hit the command after the last reply.
  const int index = IsSocketError(error_no) ? tracker.list_responses() : tracker.list_responses() - 1;
  // The count may point outside the list, for example at -1 when no reply was counted, or at the
  // size when each recipient was answered and the socket failed afterwards. Then only the list is
  // named.
  if (index < 0 || static_cast<std::size_t>(index) >= elements.size()) return std::string("RCPT TO (") + name + ")";
  return "RCPT TO:<" + elements[static_cast<std::size_t>(index)] + "> (" + name + " recipient " +
         std::to_string(index + 1) + " of " + std::to_string(elements.size()) + ")";
}

std::string StepText(const SendTracker& tracker, int error_no, const SendSettings& settings) {
  switch (tracker.step()) {
    case SendStep::kConnect:
      // At this step no Status has been kept, so seen events can only be replies: the relay was
      // reached and its greeting is what failed.
      if (tracker.saw_events()) return "the greeting of " + settings.relay;
      if (IsConnectError(error_no)) return "connecting to " + settings.relay + " port 25";
      return "connecting to " + settings.relay + " port 25 or reading its greeting";
    case SendStep::kHelo: return "HELO " + settings.domain;
    case SendStep::kMailFrom: return "MAIL FROM:<" + settings.from + ">";
    case SendStep::kRecipient: return RecipientStep(tracker, error_no, settings);
    case SendStep::kData: return "DATA";
    case SendStep::kContent: return "sending the message";
    case SendStep::kEndOfData: return "the end of the message";
    case SendStep::kQuit: return "QUIT";
    case SendStep::kDone: return "the end of the session";
  }
  // Reached only by a value outside the enumeration. The switch has no default, so a compiler that
  // checks enumerations can point out a step added without a text.
  return "an unknown step";
}

}  // namespace

void SendTracker::OnStatus(StatusCode code) {
  // Progress does not mark a new step; keeping it would hide the Status from which step() finds
  // the place.
  if (code == StatusCode::kProgress) return;
  last_status_ = code;
  switch (code) {
    case StatusCode::kSending: ++senders_; break;
    case StatusCode::kAccepted: ++accepted_; break;
    // The count starts again with each list because RecipientStep uses it as an index into that
    // list alone, while `responses_` runs on for the whole send.
    case StatusCode::kToBegin: list_ = RecipientList::kTo, list_responses_ = 0; break;
    case StatusCode::kCcBegin: list_ = RecipientList::kCc, list_responses_ = 0; break;
    case StatusCode::kBccBegin: list_ = RecipientList::kBcc, list_responses_ = 0; break;
    default: break;
  }
}

void SendTracker::OnResponse(const std::string& reply) {
  // Counted even when the reply is empty, so saw_events() does not depend on the text.
  ++responses_;
  ++list_responses_;
  last_response_ = reply;
}

// Maps each Status to the step that follows it. Sending and Accepted occur for two commands, so
// their counts decide: the first Accepted leads to the recipients, the second, after the
// end-of-data mark, to QUIT.
SendStep SendTracker::step() const {
  if (!last_status_) return SendStep::kConnect;
  switch (*last_status_) {
    case StatusCode::kConnected: return SendStep::kHelo;
    case StatusCode::kHeloAccepted: return SendStep::kMailFrom;
    case StatusCode::kSending: return senders_ >= 2 ? SendStep::kEndOfData : SendStep::kMailFrom;
    case StatusCode::kAccepted: return accepted_ >= 2 ? SendStep::kQuit : SendStep::kRecipient;
    // The end of the To or Cc list still means recipients, as another list follows; only the end
    // of Bcc leads on to DATA.
    case StatusCode::kToBegin:
    case StatusCode::kToEnd:
    case StatusCode::kCcBegin:
    case StatusCode::kCcEnd:
    case StatusCode::kBccBegin:
      return SendStep::kRecipient;
    case StatusCode::kBccEnd:
    case StatusCode::kDataRequest:
      return SendStep::kData;
    case StatusCode::kDataAccepted:
    case StatusCode::kAttachmentBegin:
    case StatusCode::kAttachmentEnd:
    // OnStatus never stores this one; it is listed to keep the switch complete.
    case StatusCode::kProgress:
    case StatusCode::kEncodeBegin:
    case StatusCode::kEncodeEnd:
      return SendStep::kContent;
    case StatusCode::kQuitting: return SendStep::kQuit;
    case StatusCode::kDisconnected: return SendStep::kDone;
    // After the handshake comes the greeting (implicit TLS) or the EHLO that
    // TLS asks for; after AUTH, the envelope.
    case StatusCode::kTlsEstablished: return SendStep::kHelo;
    case StatusCode::kAuthenticated: return SendStep::kMailFrom;
  }
  return SendStep::kContent;
}

// The order of the tests matters: a known socket error wins, any other number except 0 is a reply
// code, and 0 is then told apart by whether a reply was read. `last_response` must be the latest
// reply of the same send.
std::string DescribeErrorNo(int error_no, const std::string& last_response) {
  const wsa::ErrorInfo info = wsa::Describe(error_no);
  if (!info.name.empty()) {
    return "ErrorNo " + std::to_string(error_no) + " " + std::string(info.name) + " (" + std::string(info.text) + ")";
  }
  if (IsReplyCode(error_no)) {
    return "ErrorNo " + std::to_string(error_no) + ", the relay replied \"" + ReplyInOneLine(last_response) + "\"";
  }
  if (last_response.empty()) return "ErrorNo 0, the relay closed the connection without a reply";
  return "ErrorNo 0, the relay replied \"" + ReplyInOneLine(last_response) + "\", which begins with no reply code";
}

SendOutcome JudgeSend(int result, int error_no, const SendTracker& tracker, const SendSettings& settings) {
  SendOutcome outcome;
  // Only 1 is success; the untouched outcome is kOk with an empty message.
  if (result == 1) return outcome;

  if (error_no == 0 && !tracker.saw_events()) {
    // The control refuses before connecting only for a line break in the
    // domain or an address; korvex checks those first, so this is a backstop.
    outcome.status = ExitStatus::kDataError;
    outcome.message = "send refused before connecting: a line break in the domain, the sender or a recipient list";
    return outcome;
  }

  std::string last = tracker.last_status() ? std::string(smtp::StatusCodeName(*tracker.last_status())) : "none";
  outcome.message = "send failed at " + StepText(tracker, error_no, settings) + " (last Status: " + last +
                    "): " + DescribeErrorNo(error_no, tracker.last_response());

  // Must come before the codes are classed: a 421 in answer to QUIT would otherwise end as
  // kTempFail and invite a second delivery.
  if (tracker.message_accepted()) {
    // The relay has taken responsibility for the message; a failure of QUIT
    // must not make a script send it again.
    outcome.status = ExitStatus::kOk;
    outcome.warning = true;
    outcome.message = "the relay accepted the message, but QUIT failed: " + DescribeErrorNo(error_no, tracker.last_response());
    return outcome;
  }

  if (IsReplyCode(error_no)) {
    // 450 gives kTempFail, 550 gives kUnavailable, and so does any reply code outside 400 to 499.
    outcome.status = (error_no >= 400 && error_no < 500) ? ExitStatus::kTempFail : ExitStatus::kUnavailable;
  } else if (IsUnknownHost(error_no)) {
    outcome.status = ExitStatus::kUnavailable;
  } else if (error_no == 0 && !tracker.last_response().empty()) {
    // A reply without a code is treated as a refusal, not as something to retry.
    outcome.status = ExitStatus::kUnavailable;
  } else {
    // What is left may pass with time: the other socket errors, and a connection closed without a
    // reply.
    outcome.status = ExitStatus::kTempFail;
  }
  return outcome;
}

}  // namespace korvex::cli
