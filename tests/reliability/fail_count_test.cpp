// A whole send with two attachments, driven through every point of failure:
// the scripted socket library fails its Nth call, for N = 1, 2, ... until the
// send succeeds. Every N must give exactly one clean failure: result 0, the
// injected error in ErrorNo, nothing sent or read after the failed call, the
// library released, the events and bytes a prefix of a good send's, the
// attachment list consistent, and the control ready for the next send.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <ctime>
#include <string>
#include <vector>

#include "harness/send_fixture.h"
#include <korvex/message/stamps.h>
#include <korvex/platform/clock.h>
#include <korvex/platform/windows_socket_errors.h>
#include <korvex/smtp/connection.h>
#include "support/event_recorder.h"
#include "support/fake_socket_library.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"

namespace korvex {
namespace {

constexpr int kInjected = platform::wsa::kENETDOWN;
constexpr int kRecipients = 2;

// 14:05:12 on Wednesday, 7 January 1998: every send of the sweep is dated
// by this clock and begins at the same boundary counter, so that its bytes
// are the good send's byte for byte.
constexpr std::time_t kSweepMoment = 884178312;

bool IsCleanupCall(const std::string& name) { return name == "CloseSocket" || name == "Cleanup" || name == "Shutdown"; }

class FailCountSweep : public ::testing::Test {
 protected:
  FailCountSweep() : tmpdir_(staging_.path()) {
    first_ = sources_.WriteFile("report.bin", testing::MixedBytes(5000, 7));
    second_ = sources_.WriteFile("notes.txt", testing::TextLines(40, 8));
  }

  // A control with the two attachments, sending through `library`.
  void Prepare(CKorvexCtrl& control, testing::FakeSocketLibrary& library, testing::EventRecorder& events) {
    control.Advise(&events);
    control.SetSMTPServer("relay.test");  // looked up by name: a call that can fail
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetSourceName("Anna Berg");
    control.SetDestinationAddress("bert@b.test");
    control.SetCCDestinationAddress("carl@c.test");
    control.SetSubject("Caf\xc3\xa9 report");
    control.SetMailData("Hello,\r\n.hidden dot\r\nbye");
    control.SetHeaderData(-1, "Organization: Sales");
    ASSERT_TRUE(control.AddAttachment(first_, 0));
    ASSERT_TRUE(control.AddAttachment(second_, 2));
    events.clear();
    library.QueueAcceptingSession(kRecipients);
    control.SetTransportForTesting({&library, 25, {}});
    message::SetBoundaryCounterForTesting(0);
  }

  testing::FixedClock clock_{kSweepMoment};
  platform::ClockOverride use_clock_{clock_};

  testing::TempDir sources_;
  testing::TempDir staging_;
  testing::ScopedTmpdir tmpdir_;
  std::string first_;
  std::string second_;
};

TEST_F(FailCountSweep, EveryFailedCallGivesExactlyOneCleanFailureUntilTheSendSucceeds) {
  // The send that nothing disturbs, for reference.
  std::vector<testing::FakeSocketLibrary::Call> good_calls;
  std::vector<testing::RecordedEvent> good_events;
  {
    CKorvexCtrl control;
    testing::FakeSocketLibrary library;
    testing::EventRecorder events;
    Prepare(control, library, events);
    ASSERT_EQ(control.SendMail(), 1);
    good_calls = library.calls();
    good_events = events.events();
  }
  // The last call whose failure must fail the send: the receive of the
  // answer to QUIT. After it come only the release calls, whose failures
  // change nothing for the host.
  std::size_t last_that_matters = 0;
  std::size_t closing_boundary_call = 0;
  for (std::size_t i = 0; i < good_calls.size(); ++i) {
    if (good_calls[i].name == "Recv") last_that_matters = i + 1;
    if (good_calls[i].name == "Send" && good_calls[i].bytes.ends_with("--\r\n")) closing_boundary_call = i + 1;
  }
  ASSERT_GT(closing_boundary_call, 0u);

  std::size_t n = 1;
  for (;; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    ASSERT_LE(n, good_calls.size() + 1) << "the sweep never reached a send that succeeds";
    CKorvexCtrl control;
    testing::FakeSocketLibrary library;
    testing::EventRecorder events;
    Prepare(control, library, events);
    library.FailCall(n, kInjected);
    const std::int16_t result = control.SendMail();
    if (result == 1) break;

    EXPECT_EQ(control.ErrorNo(), kInjected);
    const auto& calls = library.calls();
    ASSERT_GE(calls.size(), n);
    EXPECT_EQ(calls[n - 1].name, good_calls[n - 1].name);
    // Nothing is sent or read after the failed call; only the release follows.
    for (std::size_t i = n; i < calls.size(); ++i) {
      EXPECT_TRUE(IsCleanupCall(calls[i].name)) << "call " << i + 1 << " after the failure: " << calls[i].name;
    }
    EXPECT_EQ(library.outstanding_startups(), 0);
    EXPECT_EQ(library.open_sockets(), 0);
    // The same calls and bytes as the good send, up to the failure.
    for (std::size_t i = 0; i + 1 < n; ++i) {
      EXPECT_EQ(calls[i].name, good_calls[i].name);
      EXPECT_EQ(calls[i].bytes, good_calls[i].bytes) << "call " << i + 1;
    }
    // Events: a prefix of the good send's, and none after the failed step.
    const auto& heard = events.events();
    ASSERT_LE(heard.size(), good_events.size());
    EXPECT_TRUE(std::equal(heard.begin(), heard.end(), good_events.begin())) << testing::ToString(heard);
    // The attachments go only with the closing boundary.
    EXPECT_EQ(control.ACount(), n <= closing_boundary_call ? 2 : 0);
    EXPECT_EQ(testing::AttachmentListMismatch(control, staging_.path()), "");

    // The same control sends the next message as usual.
    testing::FakeSocketLibrary next;
    next.QueueAcceptingSession(kRecipients);
    control.SetTransportForTesting({&next, 25, {}});
    EXPECT_EQ(control.SendMail(), 1);
    EXPECT_EQ(control.ErrorNo(), 0);
    EXPECT_EQ(control.ACount(), 0);
    EXPECT_EQ(next.outstanding_startups(), 0);
    if (::testing::Test::HasFailure()) break;
  }
  RecordProperty("clean_failures", static_cast<int>(n - 1));
  EXPECT_EQ(n, last_that_matters + 1) << "a failed call before the end left the send succeeding";
  EXPECT_EQ(testing::StagedFileCount(staging_.path()), 0u);
}

// The trace of a send that fails in the middle of its content is the good
// send's up to DATA, then the content line with the bytes that went before
// the failed call, as a whole send shows its content; a failure before the
// content shows no content line, and nothing follows the failure.
TEST_F(FailCountSweep, AFailureInTheContentStillTracesTheContentSent) {
  std::vector<testing::FakeSocketLibrary::Call> good_calls;
  std::vector<std::string> good_commands;
  {
    CKorvexCtrl control;
    testing::FakeSocketLibrary library;
    testing::EventRecorder events;
    Prepare(control, library, events);
    control.SetTraceCommands(true);
    ASSERT_EQ(control.SendMail(), 1);
    good_calls = library.calls();
    good_commands = testing::Commands(events.events());
  }
  std::size_t data_call = 0;
  std::size_t end_call = 0;
  for (std::size_t i = 0; i < good_calls.size(); ++i) {
    if (good_calls[i].name != "Send") continue;
    if (good_calls[i].bytes == "DATA\r\n") data_call = i + 1;
    if (good_calls[i].bytes == ".\r\n") end_call = i + 1;
  }
  ASSERT_GT(data_call, 0u);
  ASSERT_GT(end_call, data_call + 2) << "the content should take several sends";
  const auto data_command = std::find(good_commands.begin(), good_commands.end(), "DATA");
  ASSERT_NE(data_command, good_commands.end());
  const std::vector<std::string> until_data(good_commands.begin(), data_command + 1);

  for (std::size_t n = data_call + 1; n <= end_call; ++n) {
    SCOPED_TRACE("failing call " + std::to_string(n));
    CKorvexCtrl control;
    testing::FakeSocketLibrary library;
    testing::EventRecorder events;
    Prepare(control, library, events);
    control.SetTraceCommands(true);
    library.FailCall(n, kInjected);
    ASSERT_EQ(control.SendMail(), 0);
    std::vector<std::string> expected = until_data;
    std::uint64_t sent = 0;
    for (std::size_t i = data_call; i + 1 < n; ++i) {
      if (good_calls[i].name == "Send") sent += good_calls[i].bytes.size();
    }
    // The reply to DATA is the call after it; a failure there precedes the content.
    if (n > data_call + 1) expected.push_back(smtp::ContentTraceLine(sent));
    // The end-of-data mark is traced as it is handed to the socket.
    if (n == end_call) expected.push_back(".");
    EXPECT_EQ(testing::Commands(events.events()), expected);
    if (::testing::Test::HasFailure()) break;
  }
}

}  // namespace
}  // namespace korvex
