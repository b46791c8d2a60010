/*
 * Checks how the outcome of a send becomes an exit status, a line of text and a warning flag.
 * JudgeSend draws on two sources: a SendAccount, which says what failed and where, and a
 * SendTracker, which was fed the Status events and remembers the last one that matters. The tests
 * build both by hand, so no connection is made.
 */
#include "korvex/send/send_report.h"

#include <gtest/gtest.h>

namespace korvex::cli {
namespace {

using transport::StatusCode;

// A failed send as the control tells it: the kind, the step and what ErrorNo
// holds (the control's words, tested with the control).
SendAccount AccountOf(FailureKind kind, std::string step, std::string detail) {
  // Sets only the three fields that a failure during the session uses. A refusal before connecting
  // is told through property and error_text instead, so its test fills the account itself.
  SendAccount account;
  account.kind = kind;
  account.step = std::move(step);
  account.detail = std::move(detail);
  return account;
}

SendTracker TrackerAt(StatusCode code) {
  // Feeds a single event, which is enough because the tracker keeps only the last status.
  SendTracker tracker;
  tracker.OnStatus(code);
  return tracker;
}

TEST(SendReportTest, EachKindHasItsExitStatusAndItsLine) {
  // Each row goes through the same step, detail and tracker, so the kind alone decides what
  // differs: the exit status, and whether "(last Status: ToBegin)" appears in the line.
  const struct {
    const char* name;
    FailureKind kind;
    ExitStatus status;
    const char* message;
  } cases[] = {
      {"refused connection", FailureKind::kTemporary, ExitStatus::kTempFail,
       "send failed at connecting to relay.test port 25 (last Status: ToBegin): ErrorNo 10061 WSAECONNREFUSED "
       "(Connection refused)"},
      {"refused recipient", FailureKind::kPermanent, ExitStatus::kUnavailable,
       "send failed at connecting to relay.test port 25 (last Status: ToBegin): ErrorNo 10061 WSAECONNREFUSED "
       "(Connection refused)"},
      // TLS and sign-in: their own statuses, without the last Status.
      {"credentials in the clear", FailureKind::kPlainCredentials, ExitStatus::kUsage,
       "send failed at connecting to relay.test port 25: ErrorNo 10061 WSAECONNREFUSED (Connection refused)"},
      {"TLS for now", FailureKind::kSessionTemporary, ExitStatus::kTempFail,
       "send failed at connecting to relay.test port 25: ErrorNo 10061 WSAECONNREFUSED (Connection refused)"},
      {"sign-in refused", FailureKind::kSignInRefused, ExitStatus::kNoPermission,
       "send failed at connecting to relay.test port 25: ErrorNo 10061 WSAECONNREFUSED (Connection refused)"},
      {"relay not trusted", FailureKind::kSessionRefused, ExitStatus::kProtocol,
       "send failed at connecting to relay.test port 25: ErrorNo 10061 WSAECONNREFUSED (Connection refused)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SendReport report = JudgeSend(
        AccountOf(c.kind, "connecting to relay.test port 25", "ErrorNo 10061 WSAECONNREFUSED (Connection refused)"),
        TrackerAt(StatusCode::kToBegin));
    EXPECT_EQ(report.status, c.status);
    EXPECT_EQ(report.message, c.message);
    EXPECT_FALSE(report.warning);
  }
  // Before any Status event.
  EXPECT_EQ(
      JudgeSend(AccountOf(FailureKind::kTemporary, "the greeting of relay.test", "ErrorNo 0"), SendTracker{}).message,
      "send failed at the greeting of relay.test (last Status: none): ErrorNo 0");
}

TEST(SendReportTest, ASendRefusedBeforeConnectingPrintsTheControlsAccount) {
  SendAccount account;
  account.kind = FailureKind::kRefusedProperty;
  account.property = "SourceMailer";
  account.error_text = "refused before connecting: a CR (carriage return) at character 2 of SourceMailer (ErrorNo 0)";
  // With this kind the line is "send " followed by error_text as it stands, so error_text has to
  // read on from that word.
  SendReport report = JudgeSend(account, SendTracker{});
  EXPECT_EQ(report.status, ExitStatus::kDataError);
  EXPECT_EQ(report.message,
            "send refused before connecting: a CR (carriage return) at character 2 of SourceMailer (ErrorNo 0)");

  // The account is reused, and property still holds "SourceMailer" from above; the new line does
  // not mention it.
  account.kind = FailureKind::kUnreadableKey;
  account.error_text = "DKIM key k.pem refused: it does not exist (nothing was sent; ErrorNo 0)";
  report = JudgeSend(account, SendTracker{});
  EXPECT_EQ(report.status, ExitStatus::kNoInput);
  EXPECT_EQ(report.message, "send DKIM key k.pem refused: it does not exist (nothing was sent; ErrorNo 0)");
}

TEST(SendReportTest, AcceptedMessageWithAFailedQuitIsAWarning) {
  // The message is already with the relay, so a failed QUIT leaves the status at kOk. A failing
  // status could lead a calling script to send the same message twice. The warning flag and the
  // text still tell of the trouble.
  const SendReport report = JudgeSend(
      AccountOf(FailureKind::kAfterAcceptance, "QUIT", "ErrorNo 0, the relay closed the connection without a reply"),
      TrackerAt(StatusCode::kQuitting));
  EXPECT_EQ(report.status, ExitStatus::kOk);
  EXPECT_TRUE(report.warning);
  EXPECT_EQ(
      report.message,
      "the relay accepted the message, but QUIT failed: ErrorNo 0, the relay closed the connection without a reply");

  // A default account stands for no failure: an empty line and kOk, even though the last status is
  // the same kQuitting as above.
  EXPECT_EQ(JudgeSend(SendAccount{}, TrackerAt(StatusCode::kQuitting)).message, "");
  EXPECT_EQ(JudgeSend(SendAccount{}, TrackerAt(StatusCode::kQuitting)).status, ExitStatus::kOk);
}

// The relay chose its reply and its certificate's names: their control
// characters are shown escaped.
TEST(SendReportTest, ControlCharactersOfTheAccountAreShownEscaped) {
  // Written raw to a terminal, the escape byte followed by "[2J" would clear the screen. The
  // expected line holds the four visible characters \x1b in its place, while the quotes pass
  // through unchanged.
  const SendReport report = JudgeSend(
      AccountOf(FailureKind::kPermanent, "DATA", "ErrorNo 554, the relay replied \"554 \x1b[2Jgone\""), SendTracker{});
  EXPECT_EQ(report.message,
            "send failed at DATA (last Status: none): ErrorNo 554, the relay replied \"554 \\x1b[2Jgone\"");
}

TEST(SendReportTest, TheTrackerKeepsTheLastStatusOtherThanProgress) {
  SendTracker tracker;
  // Unset before the first event, which the failure line prints as "none".
  EXPECT_FALSE(tracker.last_status());
  // Progress comes last and must not stick, or a failure line would name it instead of the step
  // reached, here DataAccepted.
  for (const StatusCode code : {StatusCode::kConnected, StatusCode::kDataAccepted, StatusCode::kProgress}) {
    tracker.OnStatus(code);
  }
  EXPECT_EQ(tracker.last_status(), StatusCode::kDataAccepted);
}

}  // namespace
}  // namespace korvex::cli
