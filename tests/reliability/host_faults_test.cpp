// A host's event handler that raises: at every event of a send and of a
// staging in turn. The exception reaches the host, and the control is left
// as after any failure: the connection released, no descriptor open, the
// attachment list and the staged files agreeing, and the next call works.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "harness/send_fixture.h"
#include "support/event_recorder.h"
#include "support/fake_socket_library.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

// A type of its own, so that EXPECT_THROW cannot mistake an error raised by the control for the
// handler's.
struct HostRaised : std::runtime_error {
  HostRaised() : std::runtime_error("the host's handler raised") {}
};

class HostFaultTest : public ::testing::Test {
 protected:
  HostFaultTest() : tmpdir_(staging_.path()) {
    first_ = sources_.WriteFile("one.bin", testing::MixedBytes(3000, 51));
    second_ = sources_.WriteFile("two.txt", testing::TextLines(30, 52));
  }

  void Configure(CKorvexCtrl& control, testing::FakeSocketLibrary& library) {
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    control.SetSubject("Report");
    control.SetMailData("Hello Bert,\r\nsee the files.");
    // Each call queues a session on the library, and the control is handed a pointer to it: call
    // this before every send, with a library that lives through that send.
    library.QueueAcceptingSession(1);
    control.SetTransportForTesting({&library, 25, {}});
  }

  testing::TempDir sources_;
  // Declared before tmpdir_, which is built from its path and is destroyed first.
  testing::TempDir staging_;
  testing::ScopedTmpdir tmpdir_;
  std::string first_;
  std::string second_;
};

// A first undisturbed send gives the number of events N. The loop then makes N sends on fresh
// controls, raising at event 1, 2 and so on up to N, and follows each with a send that has to
// succeed.
TEST_F(HostFaultTest, AHandlerThatRaisesAtAnyEventOfASendLeavesTheControlUsable) {
  // How many events a good send fires.
  std::size_t events_of_a_send = 0;
  {
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    ASSERT_TRUE(control.AddAttachment(first_, 0));
    ASSERT_TRUE(control.AddAttachment(second_, 0));
    testing::FakeSocketLibrary library;
    Configure(control, library);
    // Staging fired events too; dropping them makes the count cover the send alone.
    events.clear();
    ASSERT_EQ(control.SendMail(), 1);
    events_of_a_send = events.events().size();
  }
  // A small count would let the loop below pass after trying almost nothing.
  ASSERT_GT(events_of_a_send, 20u);
  RecordProperty("events_of_a_send", static_cast<int>(events_of_a_send));

  for (std::size_t raise_at = 1; raise_at <= events_of_a_send; ++raise_at) {
    SCOPED_TRACE("raising at event " + std::to_string(raise_at));
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    ASSERT_TRUE(control.AddAttachment(first_, 0));
    ASSERT_TRUE(control.AddAttachment(second_, 0));
    events.clear();
    testing::FakeSocketLibrary library;
    Configure(control, library);
    events.on_event = [&events, raise_at](const testing::RecordedEvent&) {
      // The size counts from 1 and includes the current event: with raise_at 3, the first two
      // events pass and the third raises.
      if (events.events().size() == raise_at) throw HostRaised();
    };
    EXPECT_THROW(control.SendMail(), HostRaised);
    events.on_event = nullptr;
    EXPECT_EQ(library.outstanding_startups(), 0);
    EXPECT_EQ(library.open_sockets(), 0);
    // Asks for agreement, not for a count, so a kept list and an emptied one both pass here.
    EXPECT_EQ(testing::AttachmentListMismatch(control, staging_.path()), "");

    // A new library brings fresh counters and no half-used session from the failed send.
    testing::FakeSocketLibrary next;
    Configure(control, next);
    EXPECT_EQ(control.SendMail(), 1);
    EXPECT_EQ(control.ErrorNo(), 0);
    EXPECT_EQ(control.ACount(), 0);
    if (HasFailure()) break;
  }
  EXPECT_EQ(testing::StagedFileCount(staging_.path()), 0u);
}

TEST_F(HostFaultTest, AHandlerThatRaisesAtAnyEventOfAStagingLeavesNothingStaged) {
  const std::string source = sources_.WriteFile("three.bin", testing::MixedBytes(500, 53));
  std::size_t events_of_a_staging = 0;
  {
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    ASSERT_TRUE(control.AddAttachment(source, 0));
    events_of_a_staging = events.events().size();
    // The controls of this test share staging_, and AttachmentListMismatch counts every staged
    // file in it, so this one must be gone before the loop starts.
    EXPECT_TRUE(control.RemoveAllAttachments());
  }
  RecordProperty("events_of_a_staging", static_cast<int>(events_of_a_staging));
  for (std::size_t raise_at = 1; raise_at <= events_of_a_staging; ++raise_at) {
    SCOPED_TRACE("raising at event " + std::to_string(raise_at));
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    ASSERT_TRUE(control.AddAttachment(first_, 0));
    events.clear();
    const int descriptors = testing::CountOpenDescriptors();
    events.on_event = [&events, raise_at](const testing::RecordedEvent&) {
      if (events.events().size() == raise_at) throw HostRaised();
    };
    EXPECT_THROW(control.AddAttachment(source, 0), HostRaised);
    events.on_event = nullptr;
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
    // The count is 1 even when the last event raised: a staging cut short by the handler adds
    // nothing, and first_ stays listed.
    EXPECT_EQ(control.ACount(), 1);
    EXPECT_EQ(testing::AttachmentListMismatch(control, staging_.path()), "");
    // The source was released: it can be staged again at once.
    EXPECT_TRUE(control.AddAttachment(source, 0));
    EXPECT_TRUE(control.RemoveAllAttachments());
    if (HasFailure()) break;
  }
  EXPECT_EQ(testing::StagedFileCount(staging_.path()), 0u);
}

}  // namespace
}  // namespace korvex
