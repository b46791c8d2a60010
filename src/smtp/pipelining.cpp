// The envelope of one transaction as a pipelined flight (RFC 2920): the
// commands go out in one write, and their replies are read and judged in
// order, firing the events that a lock-step send fires, at the same points.

#include <array>

#include <korvex/smtp/dialogue.h>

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

std::int16_t SmtpDialogue::SendPipelinedEnvelope(const Envelope& envelope, const Text& size_parameter) {
  const std::array<std::vector<Text>, 3> lists = {SplitRecipientList(envelope.destination_address),
                                                  SplitRecipientList(envelope.cc_destination_address),
                                                  SplitRecipientList(envelope.bcc_destination_address)};
  std::size_t recipients = 0;
  for (const std::vector<Text>& list : lists) recipients += list.size();
  // A refused recipient fails the whole message. DATA may join the flight
  // only when that refusal leaves the relay nobody to deliver to: with two
  // recipients, one refused, a relay answers DATA 354 for the other, and the
  // message would reach them although SendMail reports failure.
  const bool data_in_flight = recipients <= 1;

  const Text mail_parameters = size_parameter + (DeliveryReceiptRequested() ? " RET=HDRS" : "");
  const Text rcpt_parameters = DeliveryReceiptRequested() ? " NOTIFY=SUCCESS,FAILURE" : "";
  Text flight = "MAIL FROM:<" + envelope.source_address + ">" + mail_parameters + "\r\n";
  for (const std::vector<Text>& list : lists) {
    for (const Text& element : list) flight += "RCPT TO:<" + element + ">" + rcpt_parameters + "\r\n";
  }
  if (data_in_flight) flight += "DATA\r\n";
  std::size_t unread = 1 + recipients + (data_in_flight ? 1 : 0);

  EnterPhase(Phase::kMailFrom);
  events_.FireStatus(StatusCode::kSending, 0);
  // Bytes that came before the flight answer no command of it.
  if (connection_.HasUnreadBytes()) {
    Text reply;
    connection_.DrainReply(reply, connection_.limits().mail_from);
    ReplyFailure(std::move(reply));
    outcome_.session_lost = true;
    return 0;
  }
  if (!connection_.SendCommand(flight)) return SocketFailure();

  const auto judge = [&](int expected_code, WaitLimits::Limit limit) -> std::int16_t {
    --unread;
    Text reply;
    if (!connection_.ReadReply(reply, limit)) return SocketFailure();
    if (ReplyCode(reply) == expected_code) return 1;
    ReplyFailure(std::move(reply));
    DrainFlight(unread, data_in_flight);
    return 0;
  };

  if (!judge(250, connection_.limits().mail_from)) return 0;
  events_.FireStatus(StatusCode::kAccepted, 0);

  EnterPhase(Phase::kRcptTo);
  for (std::size_t i = 0; i < kListSteps.size(); ++i) {
    events_.FireStatus(kListSteps[i].begin, 0);
    outcome_.list = kListSteps[i].which;
    outcome_.recipients = lists[i].size();
    for (std::size_t element = 0; element < lists[i].size(); ++element) {
      outcome_.recipient = element;
      outcome_.recipient_text = lists[i][element];
      if (!judge(250, connection_.limits().rcpt_to)) return 0;
    }
    events_.FireStatus(kListSteps[i].end, 0);
  }

  EnterPhase(Phase::kData);
  events_.FireStatus(StatusCode::kDataRequest, 0);
  if (data_in_flight) {
    if (!judge(354, connection_.limits().data_initiation)) return 0;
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

void SmtpDialogue::DrainFlight(std::size_t unread, bool data_last) {
  for (; unread > 0; --unread) {
    Text reply;
    if (!connection_.DrainReply(reply, connection_.limits().rcpt_to) || reply.empty()) {
      outcome_.session_lost = true;
      return;
    }
    // DATA accepted after a refusal: no content may follow, and only the
    // end of the connection abandons the data phase without one.
    if (unread == 1 && data_last && ReplyCode(reply) == 354) outcome_.session_lost = true;
  }
}

}  // namespace korvex::smtp
