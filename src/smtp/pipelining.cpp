// The envelope of one transaction as a pipelined flight (RFC 2920): the
// commands go out in one write, and their replies are read and judged in
// order, firing the events that a lock-step send fires, at the same points.

#include <array>

#include <korvex/smtp/dialogue.h>
#include <korvex/smtp/envelope_flight.h>

namespace korvex::smtp {

using platform::Text;

namespace {

struct ListSteps {
  RecipientList which;
  StatusCode begin;
  StatusCode end;
};

constexpr std::array<ListSteps, 3> kListSteps = {{
    {RecipientList::kTo, StatusCode::kToBegin, StatusCode::kToEnd},
    {RecipientList::kCc, StatusCode::kCcBegin, StatusCode::kCcEnd},
    {RecipientList::kBcc, StatusCode::kBccBegin, StatusCode::kBccEnd},
}};

}  // namespace

EnvelopeFlight::EnvelopeFlight(const Envelope& envelope, const Text& size_parameter, bool delivery_receipt)
    : lists{SplitRecipientList(envelope.destination_address), SplitRecipientList(envelope.cc_destination_address),
            SplitRecipientList(envelope.bcc_destination_address)} {
  const Text mail_parameters = size_parameter + (delivery_receipt ? " RET=HDRS" : "");
  const Text rcpt_parameters = delivery_receipt ? " NOTIFY=SUCCESS,FAILURE" : "";
  commands = "MAIL FROM:<" + envelope.source_address + ">" + mail_parameters + "\r\n";
  for (const std::vector<Text>& list : lists) {
    recipients += list.size();
    for (const Text& element : list) commands += "RCPT TO:<" + element + ">" + rcpt_parameters + "\r\n";
  }
}

bool SmtpDialogue::RepliedOutOfTurn() {
  if (!connection_.HasUnreadBytes()) return false;
  Text reply;
  connection_.DrainReply(reply, connection_.limits().mail_from);
  ReplyFailure(std::move(reply));
  outcome_.session_lost = true;
  return true;
}

std::int16_t SmtpDialogue::SendPipelinedEnvelope(const Envelope& envelope, const Text& size_parameter) {
  EnvelopeFlight flight(envelope, size_parameter, DeliveryReceiptRequested());
  // A refused recipient fails the whole message. DATA may join the flight
  // only when that refusal leaves the relay nobody to deliver to: with two
  // recipients, one refused, a relay answers DATA 354 for the other, and the
  // message would reach them although SendMail reports failure.
  const bool data_in_flight = flight.recipients <= 1;
  if (data_in_flight) flight.commands += "DATA\r\n";
  std::size_t unread = 1 + flight.recipients + (data_in_flight ? 1 : 0);

  EnterPhase(Phase::kMailFrom);
  events_.FireStatus(StatusCode::kSending, 0);
  if (RepliedOutOfTurn()) return 0;
  if (!connection_.SendCommand(flight.commands)) return SocketFailure();
  if (!ReadEnvelopeReplies(flight.lists, unread, data_in_flight)) return 0;

  if (data_in_flight) {
    --unread;
    Text reply;
    if (!connection_.ReadReply(reply, connection_.limits().data_initiation)) return SocketFailure();
    if (ReplyCode(reply) != 354) return ReplyFailure(std::move(reply));
  } else if (!Exchange("DATA\r\n", 354, connection_.limits().data_initiation)) {
    return 0;
  }
  // A relay that answers more than it was asked is out of step: what it
  // sent beyond the flight's replies would be read as the next one.
  if (connection_.HasUnreadBytes()) {
    Text reply;
    connection_.DrainReply(reply, connection_.limits().data_initiation);
    ReplyFailure(std::move(reply));
    outcome_.session_lost = true;
    return 0;
  }
  events_.FireStatus(StatusCode::kDataAccepted, 0);
  return 1;
}

std::int16_t SmtpDialogue::ReadEnvelopeReplies(const std::array<std::vector<Text>, 3>& lists, std::size_t& unread,
                                               bool data_last) {
  const auto judge = [&](WaitLimits::Limit limit) -> std::int16_t {
    --unread;
    Text reply;
    if (!connection_.ReadReply(reply, limit)) return SocketFailure();
    if (ReplyCode(reply) == 250) return 1;
    ReplyFailure(std::move(reply));
    DrainFlight(unread, data_last);
    return 0;
  };

  EnterPhase(Phase::kMailFrom);
  if (!judge(connection_.limits().mail_from)) return 0;
  events_.FireStatus(StatusCode::kAccepted, 0);

  EnterPhase(Phase::kRcptTo);
  for (std::size_t i = 0; i < kListSteps.size(); ++i) {
    events_.FireStatus(kListSteps[i].begin, 0);
    outcome_.list = kListSteps[i].which;
    outcome_.recipients = lists[i].size();
    for (std::size_t element = 0; element < lists[i].size(); ++element) {
      outcome_.recipient = element;
      outcome_.recipient_text = lists[i][element];
      if (!judge(connection_.limits().rcpt_to)) return 0;
    }
    events_.FireStatus(kListSteps[i].end, 0);
  }
  EnterPhase(Phase::kData);
  events_.FireStatus(StatusCode::kDataRequest, 0);
  return 1;
}

void SmtpDialogue::DrainFlight(std::size_t unread, bool data_last) {
  for (; unread > 0; --unread) {
    Text reply;
    if (!connection_.DrainReply(reply, connection_.limits().rcpt_to) || reply.empty()) {
      outcome_.session_lost = true;
      return;
    }
    // The data command accepted after a refusal: DATA's 354 wants content,
    // which only the end of the connection abandons; a 250 to BDAT means
    // the relay took the message for someone after all.
    const int code = ReplyCode(reply);
    if (unread == 1 && data_last && (code == 354 || code == 250)) outcome_.session_lost = true;
  }
}

}  // namespace korvex::smtp
