// A thousand sends in a row from one control, every second one failing at a
// different step, all with attachments. Descriptors, resident memory and the
// temporary directory must end where they started.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "harness/hostile_peer.h"
#include "harness/send_fixture.h"
#include <korvex/platform/windows_socket_errors.h>
#include "support/event_recorder.h"
#include "support/temp_dir.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::HostilePeer;
using testing::PeerMove;
using testing::PeerScript;

// Even and odd sends alternate, so this gives 500 good sends and 500 failures, 50 for each of the
// ten entries in Failures().
constexpr int kSends = 1000;
// By the fiftieth send each failure has happened at least twice, so memory allocated once on a
// first error is already in the baseline. It must not exceed kSends, or the baseline stays 0.
constexpr int kWarmUp = 50;
// Spread over the 950 sends after the warm-up this is about 2.2 kB a send: losing one 3000-byte
// attachment each time would come to some 2780 kB and fail.
constexpr long kResidentGrowthLimitKb = 2048;

// The failures, taken in turn by the odd-numbered sends. Exchanges: 0 the
// greeting, 1 HELO, 2 MAIL FROM, 3 and 4 the RCPT TO commands, 5 DATA, 6 the
// end-of-data mark, 7 QUIT.
struct Failure {
  const char* name;
  PeerScript script;
  // The reply code where the peer refuses, a Winsock number for the reset, and 0 for the plain
  // close, where only SendMail's result tells of the failure.
  int error_no;
  bool removes_attachments;  // the failure comes after the closing boundary
};

std::vector<Failure> Failures() {
  // One exchange departs from the default script, which is also what the good sends get.
  const auto at = [](std::size_t exchange, PeerMove move) {
    PeerScript script;
    script.moves[exchange] = std::move(move);
    return script;
  };
  const auto in_content = [](PeerMove move) {
    PeerScript script;
    script.during_content = {{1500, std::move(move)}};
    return script;
  };
  return {
      {"greeting refused", at(0, PeerMove::Answer("554 no service\r\n")), 554, false},
      {"HELO refused", at(1, PeerMove::Answer("501 bad domain\r\n")), 501, false},
      {"closed at MAIL FROM", at(2, PeerMove::Close()), 0, false},
      {"sender refused", at(2, PeerMove::Answer("550 no such sender\r\n")), 550, false},
      {"reset at RCPT TO", at(3, PeerMove::Reset()), platform::wsa::kECONNRESET, false},
      {"Cc recipient refused", at(4, PeerMove::Answer("551 not here\r\n")), 551, false},
      {"DATA refused", at(5, PeerMove::Answer("554 no data\r\n")), 554, false},
      {"refused during the content", in_content(PeerMove::Answer("554 content refused\r\n")), 554, true},
      {"end of data refused", at(6, PeerMove::Answer("552 too big\r\n")), 552, true},
      {"QUIT refused", at(7, PeerMove::Answer("500 what\r\n")), 500, true},
  };
}

TEST(Soak, AThousandSendsHalfFailingEndWhereTheyStarted) {
  testing::TempDir sources;
  testing::TempDir staging;
  testing::ScopedTmpdir tmpdir(staging.path());
  const std::string binary = sources.WriteFile("data.bin", testing::MixedBytes(3000, 11));
  const std::string text = sources.WriteFile("notes.txt", testing::TextLines(20, 12));
  const std::vector<Failure> failures = Failures();

  // Counted before the peer and the control exist, and compared only after the inner block has
  // destroyed both, so their own sockets do not show up as a difference.
  const int descriptors_before = testing::CountOpenDescriptors();
  long resident_after_warm_up = 0;
  int mismatches = 0;
  std::string first_mismatch;
  {
    HostilePeer::Options options;
    options.sessions = kSends;
    options.keep_contents = false;  // what the peer keeps must not count as the control's memory
    HostilePeer peer(
        [&failures](int session) {
          // Must pick the same entry as the loop below: session 7 and send 7 both give 7 / 2 = 3,
          // "sender refused". That holds only while each send opens exactly one connection.
          return session % 2 == 0 ? PeerScript{} : failures[(session / 2) % failures.size()].script;
        },
        options);
    ASSERT_TRUE(peer.listening());
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    testing::ConfigureForLoopback(control, peer.port(), testing::UniformLimits(10s));
    for (int i = 0; i < kSends; ++i) {
      // Adds both files after a send that emptied the list, and nothing after one that failed
      // early and kept its two: those same attachments go out with the next send.
      while (control.ACount() < 2) {
        ASSERT_TRUE(control.AddAttachment(control.ACount() == 0 ? binary : text, 0));
      }
      events.clear();
      const bool succeeds = i % 2 == 0;
      const Failure* failure = succeeds ? nullptr : &failures[(i / 2) % failures.size()];
      const std::int16_t result = control.SendMail();
      const int expected_error = succeeds ? 0 : failure->error_no;
      const int expected_count = succeeds || failure->removes_attachments ? 0 : 2;
      // Step 4 must come last in a good send and must not end a failed one. Clearing the recorder
      // before each send keeps an earlier step 4 from counting.
      const bool ends_right = succeeds ? !events.StepCodes().empty() && events.StepCodes().back() == 4
                                       : events.StepCodes().empty() || events.StepCodes().back() != 4;
      if (result != (succeeds ? 1 : 0) || control.ErrorNo() != expected_error || control.ACount() != expected_count ||
          !ends_right) {
        // Only the first mismatch is described, since one slip can upset many later sends.
        if (mismatches++ == 0) {
          first_mismatch = "send " + std::to_string(i) + " (" + (succeeds ? "good" : failure->name) + "): result " +
                           std::to_string(result) + ", ErrorNo " + std::to_string(control.ErrorNo()) + ", ACount " +
                           std::to_string(control.ACount());
        }
      }
      if (i + 1 == kWarmUp) resident_after_warm_up = testing::ResidentKilobytes();
    }
    EXPECT_EQ(mismatches, 0) << first_mismatch;
    // The last send, 999, takes entry 9, "QUIT refused", which removes the attachments, so this
    // call must succeed on an empty list.
    EXPECT_TRUE(control.RemoveAllAttachments());
    peer.Wait();
    EXPECT_EQ(static_cast<int>(peer.sessions().size()), kSends);
    EXPECT_EQ(testing::StagedFileCount(staging.path()), 0u);
    // Both tools hold back freed memory and keep records of their own, so resident size says
    // little about the control there.
    if (!testing::kBuiltWithAddressSanitizer && !testing::RunningUnderValgrind()) {
      const long resident_at_end = testing::ResidentKilobytes();
      RecordProperty("resident_growth_kb", static_cast<int>(resident_at_end - resident_after_warm_up));
      EXPECT_LE(resident_at_end - resident_after_warm_up, kResidentGrowthLimitKb)
          << "resident memory grew from " << resident_after_warm_up << " kB to " << resident_at_end << " kB";
    }
  }
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors_before);
}

}  // namespace
}  // namespace korvex
