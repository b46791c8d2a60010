#pragma once
// Why a send failed, told in one line: the step of the dialogue that failed
// (found from the last Status event seen), ErrorNo and its meaning (the
// Windows Sockets error's name and text, or the relay's reply), and the
// exit status that tells refusals, network failures and bad input apart.

#include <optional>
#include <string>

#include "korvex/exit_status.h"
#include "smtp/status_code.h"

namespace korvex::cli {

enum class SendStep {
  kConnect,    // connecting, or reading the greeting
  kHelo,
  kMailFrom,
  kRecipient,  // an RCPT TO of one of the three lists
  kData,
  kContent,    // the writer sending the message
  kEndOfData,
  kQuit,
  kDone,       // QUIT answered; nothing failed
};

enum class RecipientList { kTo, kCc, kBcc };

// Follows the events of one SendMail.
class SendTracker {
 public:
  void OnStatus(smtp::StatusCode code);
  void OnResponse(const std::string& reply);

  bool saw_events() const { return last_status_.has_value() || responses_ > 0; }
  std::optional<smtp::StatusCode> last_status() const { return last_status_; }
  const std::string& last_response() const { return last_response_; }
  // The step after the last Status: the one that was running.
  SendStep step() const;
  RecipientList recipient_list() const { return list_; }
  // Replies read since the Begin event of the running recipient list.
  int list_responses() const { return list_responses_; }
  // The end-of-data mark was answered 250: the relay took the message.
  bool message_accepted() const { return senders_ >= 2 && accepted_ >= 2; }

 private:
  std::optional<smtp::StatusCode> last_status_;
  int senders_ = 0;   // Sending events: MAIL FROM, then the end-of-data mark
  int accepted_ = 0;  // Accepted events, likewise
  int responses_ = 0;
  int list_responses_ = 0;
  RecipientList list_ = RecipientList::kTo;
  std::string last_response_;
};

// What the send was given, to name the step that failed.
struct SendSettings {
  std::string relay;  // host name or address
  std::string domain;
  std::string from;
  std::string to;
  std::string cc;
  std::string bcc;
};

struct SendOutcome {
  ExitStatus status = ExitStatus::kOk;
  // One line without a prefix; empty for a clean success.
  std::string message;
  // The relay took the message and only what came after failed.
  bool warning = false;
};

SendOutcome JudgeSend(int result, int error_no, const SendTracker& tracker, const SendSettings& settings);

// "ErrorNo 10061 WSAECONNREFUSED (Connection refused)", or the reply.
std::string DescribeErrorNo(int error_no, const std::string& last_response);

}  // namespace korvex::cli
