/*
 * Replays the events of a send into a SendTracker, then has JudgeSend turn the send's result, its
 * error number, the tracker and the settings into an exit status and one line of text. The tracker
 * has to work out the step from the order of statuses and replies, because the same status occurs
 * at more than one step. The settings supply the names and addresses that the text quotes. A
 * failure after the relay has accepted the message is a warning with status kOk, not an error.
 */
#include "korvex/send_report.h"

#include <gtest/gtest.h>

namespace korvex::cli {
namespace {

using smtp::StatusCode;

// An event of a send as the control fires it: a Status code, or a reply.
struct Event {
  // Zero can't mark a reply, since it is itself a status that the rows fire.
  int status = -1;  // -1: a Response
  const char* reply = "";
};
Event S(int code) { return {code, ""}; }
Event R(const char* reply) { return {-1, reply}; }

// In order: relay, domain, sender, then the To, Cc and Bcc lists. The Bcc list starts with a comma
// on purpose: its empty first element counts, so it is reported as "RCPT TO:<>", recipient 1 of 2.
const SendSettings kSettings{"relay.test", "client.test", "me@a.test", "x@b.test,y@b.test", "c@b.test", ",h@b.test"};

TEST(SendReportTest, NamesTheStepErrorNoAndExitStatus) {
  const struct {
    const char* name;
    std::vector<Event> events;
    int error_no;
    ExitStatus status;
    const char* message;
  } cases[] = {
      {"refused connection", {}, 10061, ExitStatus::kTempFail,
       "send failed at connecting to relay.test port 25 (last Status: none): ErrorNo 10061 WSAECONNREFUSED "
       "(Connection refused)"},
      {"unknown host", {}, 11001, ExitStatus::kUnavailable,
       "send failed at connecting to relay.test port 25 (last Status: none): ErrorNo 11001 WSAHOST_NOT_FOUND "
       "(Host not found)"},
      {"timeout before any reply", {}, 10060, ExitStatus::kTempFail,
       "send failed at connecting to relay.test port 25 or reading its greeting (last Status: none): ErrorNo 10060 "
       "WSAETIMEDOUT (Connection timed out)"},
      {"greeting 554", {R("554 go away\r\n")}, 554, ExitStatus::kUnavailable,
       "send failed at the greeting of relay.test (last Status: none): ErrorNo 554, the relay replied \"554 go away\""},
      {"HELO 421", {R("220 hi\r\n"), S(1), R("421 shutting down\r\n")}, 421, ExitStatus::kTempFail,
       "send failed at HELO client.test (last Status: Connected): ErrorNo 421, the relay replied \"421 shutting down\""},
      {"multi-line refusal", {R("220 hi\r\n"), S(1), R("250 ok\r\n"), S(2), S(5), R("550-no\r\n550 really\r\n")}, 550,
       ExitStatus::kUnavailable,
       "send failed at MAIL FROM:<me@a.test> (last Status: Sending): ErrorNo 550, the relay replied \"550-no / 550 "
       "really\""},
      {"second To refused",
       {S(1), S(2), S(5), R("250\r\n"), S(6), S(7), R("250\r\n"), R("551 moved\r\n")}, 551, ExitStatus::kUnavailable,
       "send failed at RCPT TO:<y@b.test> (To recipient 2 of 2) (last Status: ToBegin): ErrorNo 551, the relay "
       "replied \"551 moved\""},
      {"reset on the first Cc",
       {S(1), S(2), S(5), S(6), S(7), R("250\r\n"), R("250\r\n"), S(8), S(9)}, 10054, ExitStatus::kTempFail,
       "send failed at RCPT TO:<c@b.test> (Cc recipient 1 of 1) (last Status: CcBegin): ErrorNo 10054 WSAECONNRESET "
       "(Connection reset by peer)"},
      {"empty Bcc element closed", {S(7), S(8), S(9), S(10), S(11), R("")}, 0, ExitStatus::kTempFail,
       "send failed at RCPT TO:<> (Bcc recipient 1 of 2) (last Status: BccBegin): ErrorNo 0, the relay closed the "
       "connection without a reply"},
      {"DATA 354 expected", {S(12), S(13), R("250 what\r\n")}, 250, ExitStatus::kUnavailable,
       "send failed at DATA (last Status: DataRequest): ErrorNo 250, the relay replied \"250 what\""},
      {"content send failed", {S(13), S(14), S(15), S(0)}, 10053, ExitStatus::kTempFail,
       "send failed at sending the message (last Status: AttachmentBegin): ErrorNo 10053 WSAECONNABORTED (Software "
       "caused connection abort)"},
      {"end of data 452", {S(5), S(6), S(13), S(14), S(5), R("452 full\r\n")}, 452, ExitStatus::kTempFail,
       "send failed at the end of the message (last Status: Sending): ErrorNo 452, the relay replied \"452 full\""},
      {"no reply code", {R("hello\r\n")}, 0, ExitStatus::kUnavailable,
       "send failed at the greeting of relay.test (last Status: none): ErrorNo 0, the relay replied \"hello\", which "
       "begins with no reply code"},
      {"refused before connecting", {}, 0, ExitStatus::kDataError,
       "send refused before connecting: a line break in the domain, the sender or a recipient list"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new tracker for each row, as it gathers state from every event it is given.
    SendTracker tracker;
    for (const Event& event : c.events) {
      if (event.status >= 0) {
        tracker.OnStatus(static_cast<StatusCode>(event.status));
      } else {
        tracker.OnResponse(event.reply);
      }
    }
    const SendOutcome outcome = JudgeSend(0, c.error_no, tracker, kSettings);
    EXPECT_EQ(outcome.status, c.status);
    EXPECT_EQ(outcome.message, c.message);
    EXPECT_FALSE(outcome.warning);
  }
}

TEST(SendReportTest, AcceptedMessageWithAFailedQuitIsAWarning) {
  SendTracker tracker;
  // The second 5 comes after the content (14), the 6 after it marks the message as accepted, and 3
  // leads on to QUIT. The empty reply that follows therefore fails QUIT and not the message.
  for (const int code : {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 5, 6, 3}) tracker.OnStatus(static_cast<StatusCode>(code));
  tracker.OnResponse("");
  EXPECT_EQ(tracker.step(), SendStep::kQuit);
  const SendOutcome outcome = JudgeSend(0, 0, tracker, kSettings);
  EXPECT_EQ(outcome.status, ExitStatus::kOk);
  EXPECT_TRUE(outcome.warning);
  EXPECT_EQ(outcome.message,
            "the relay accepted the message, but QUIT failed: ErrorNo 0, the relay closed the connection without a reply");

  // With a result of 1 the same tracker yields no text: the failed QUIT is reported only when the
  // send itself answered 0.
  EXPECT_EQ(JudgeSend(1, 0, tracker, kSettings).message, "");
}

}  // namespace
}  // namespace korvex::cli
