#include "korvex/send/send_report.h"

#include <gtest/gtest.h>

namespace korvex::cli {
namespace {

using transport::StatusCode;

using smtp::DialogueOutcome;
using smtp::Phase;
using smtp::RecipientList;
using Cause = DialogueOutcome::Cause;

const SendSettings kSettings{"relay.test", "client.test", "me@a.test", "x@b.test,y@b.test", "c@b.test", ",h@b.test"};

// A failed send as the control reports it: the dialogue's outcome and the
// last Status event (-1: none).
struct Failed {
  Phase phase;
  Cause cause;
  int error_no;
  const char* reply = "";
  int last_status = -1;
  RecipientList list = RecipientList::kTo;
  std::size_t recipient = 0;
};

korvex::SendOutcome OutcomeOf(const Failed& failed) {
  korvex::SendOutcome outcome;
  outcome.dialogue.phase = failed.phase;
  outcome.dialogue.cause = failed.cause;
  outcome.dialogue.error_no = static_cast<std::int16_t>(failed.error_no);
  outcome.dialogue.reply = failed.reply;
  outcome.dialogue.list = failed.list;
  outcome.dialogue.recipient = failed.recipient;
  return outcome;
}

SendTracker TrackerOf(const Failed& failed) {
  SendTracker tracker;
  if (failed.last_status >= 0) tracker.OnStatus(static_cast<StatusCode>(failed.last_status));
  return tracker;
}

TEST(SendReportTest, NamesTheStepErrorNoAndExitStatus) {
  const struct {
    const char* name;
    Failed failed;
    ExitStatus status;
    const char* message;
  } cases[] = {
      {"refused connection",
       {Phase::kConnect, Cause::kSystem, 10061},
       ExitStatus::kTempFail,
       "send failed at connecting to relay.test port 25 (last Status: none): ErrorNo 10061 WSAECONNREFUSED "
       "(Connection refused)"},
      {"unknown host",
       {Phase::kConnect, Cause::kSystem, 11001},
       ExitStatus::kUnavailable,
       "send failed at connecting to relay.test port 25 (last Status: none): ErrorNo 11001 WSAHOST_NOT_FOUND "
       "(Host not found)"},
      {"timeout connecting",
       {Phase::kConnect, Cause::kSystem, 10060},
       ExitStatus::kTempFail,
       "send failed at connecting to relay.test port 25 (last Status: none): ErrorNo 10060 WSAETIMEDOUT "
       "(Connection timed out)"},
      {"timeout before the greeting",
       {Phase::kGreeting, Cause::kSystem, 10060},
       ExitStatus::kTempFail,
       "send failed at the greeting of relay.test (last Status: none): ErrorNo 10060 WSAETIMEDOUT (Connection "
       "timed out)"},
      {"greeting 554",
       {Phase::kGreeting, Cause::kReply, 554, "554 go away\r\n"},
       ExitStatus::kUnavailable,
       "send failed at the greeting of relay.test (last Status: none): ErrorNo 554, the relay replied \"554 go away\""},
      {"HELO 421",
       {Phase::kHelo, Cause::kReply, 421, "421 shutting down\r\n", 1},
       ExitStatus::kTempFail,
       "send failed at HELO client.test (last Status: Connected): ErrorNo 421, the relay replied \"421 shutting "
       "down\""},
      {"multi-line refusal",
       {Phase::kMailFrom, Cause::kReply, 550, "550-no\r\n550 really\r\n", 5},
       ExitStatus::kUnavailable,
       "send failed at MAIL FROM:<me@a.test> (last Status: Sending): ErrorNo 550, the relay replied \"550-no / 550 "
       "really\""},
      {"second To refused",
       {Phase::kRcptTo, Cause::kReply, 551, "551 moved\r\n", 7, RecipientList::kTo, 1},
       ExitStatus::kUnavailable,
       "send failed at RCPT TO:<y@b.test> (To recipient 2 of 2) (last Status: ToBegin): ErrorNo 551, the relay "
       "replied \"551 moved\""},
      {"reset on the first Cc",
       {Phase::kRcptTo, Cause::kSystem, 10054, "", 9, RecipientList::kCc, 0},
       ExitStatus::kTempFail,
       "send failed at RCPT TO:<c@b.test> (Cc recipient 1 of 1) (last Status: CcBegin): ErrorNo 10054 WSAECONNRESET "
       "(Connection reset by peer)"},
      {"empty Bcc element closed",
       {Phase::kRcptTo, Cause::kReply, 0, "", 11, RecipientList::kBcc, 0},
       ExitStatus::kTempFail,
       "send failed at RCPT TO:<> (Bcc recipient 1 of 2) (last Status: BccBegin): ErrorNo 0, the relay closed the "
       "connection without a reply"},
      {"DATA 354 expected",
       {Phase::kData, Cause::kReply, 250, "250 what\r\n", 13},
       ExitStatus::kUnavailable,
       "send failed at DATA (last Status: DataRequest): ErrorNo 250, the relay replied \"250 what\""},
      {"content send failed",
       {Phase::kContent, Cause::kSystem, 10053, "", 15},
       ExitStatus::kTempFail,
       "send failed at sending the message (last Status: AttachmentBegin): ErrorNo 10053 WSAECONNABORTED (Software "
       "caused connection abort)"},
      {"end of data 452",
       {Phase::kEndOfData, Cause::kReply, 452, "452 full\r\n", 5},
       ExitStatus::kTempFail,
       "send failed at the end of the message (last Status: Sending): ErrorNo 452, the relay replied \"452 full\""},
      // Replies whose code looks like a socket error number are replies.
      {"reply 10060 at RCPT",
       {Phase::kRcptTo, Cause::kReply, 10060, "10060 custom\r\n", 7, RecipientList::kTo, 0},
       ExitStatus::kUnavailable,
       "send failed at RCPT TO:<x@b.test> (To recipient 1 of 2) (last Status: ToBegin): ErrorNo 10060, the relay "
       "replied \"10060 custom\""},
      {"reply 11001 greeting",
       {Phase::kGreeting, Cause::kReply, 11001, "11001 hello\r\n"},
       ExitStatus::kUnavailable,
       "send failed at the greeting of relay.test (last Status: none): ErrorNo 11001, the relay replied \"11001 "
       "hello\""},
      {"reply 10054 at DATA",
       {Phase::kData, Cause::kReply, 10054, "10054 reset?\r\n", 13},
       ExitStatus::kUnavailable,
       "send failed at DATA (last Status: DataRequest): ErrorNo 10054, the relay replied \"10054 reset?\""},
      {"no reply code",
       {Phase::kGreeting, Cause::kReply, 0, "hello\r\n"},
       ExitStatus::kUnavailable,
       "send failed at the greeting of relay.test (last Status: none): ErrorNo 0, the relay replied \"hello\", which "
       "begins with no reply code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SendReport report = JudgeSend(OutcomeOf(c.failed), TrackerOf(c.failed), kSettings);
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.message, c.message);
    EXPECT_FALSE(report.warning);
  }
}

TEST(SendReportTest, ASendRefusedBeforeConnectingIsBadInput) {
  korvex::SendOutcome outcome;
  outcome.refused_before_connecting = true;
  outcome.refused_property = "SourceMailer";
  outcome.refusal = "refused before connecting: a CR (carriage return) at character 2 of SourceMailer (ErrorNo 0)";
  const SendReport report = JudgeSend(outcome, SendTracker{}, kSettings);
  EXPECT_EQ(report.status, ExitStatus::kDataError);
  EXPECT_EQ(report.message,
            "send refused before connecting: a CR (carriage return) at character 2 of SourceMailer (ErrorNo 0)");
}

TEST(SendReportTest, AcceptedMessageWithAFailedQuitIsAWarning) {
  const Failed quit{Phase::kQuit, Cause::kReply, 0, "", 3};
  const SendReport report = JudgeSend(OutcomeOf(quit), TrackerOf(quit), kSettings);
  EXPECT_EQ(report.status, ExitStatus::kOk);
  EXPECT_TRUE(report.warning);
  EXPECT_EQ(
      report.message,
      "the relay accepted the message, but QUIT failed: ErrorNo 0, the relay closed the connection without a reply");

  korvex::SendOutcome sent;
  sent.dialogue.result = 1;
  sent.dialogue.phase = Phase::kDone;
  EXPECT_EQ(JudgeSend(sent, TrackerOf(quit), kSettings).message, "");
}

TEST(SendReportTest, TheTrackerKeepsTheLastStatusOtherThanProgress) {
  SendTracker tracker;
  EXPECT_FALSE(tracker.last_status());
  for (const StatusCode code : {StatusCode::kConnected, StatusCode::kDataAccepted, StatusCode::kProgress}) {
    tracker.OnStatus(code);
  }
  EXPECT_EQ(tracker.last_status(), StatusCode::kDataAccepted);
}

}  // namespace
}  // namespace korvex::cli
