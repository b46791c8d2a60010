// SendMail against servers that misbehave at every step of the dialogue and
// in the middle of the data phase. Every row checks the result, ErrorNo, the
// events, that no descriptor stays open, that no staged file is lost or left
// over, and that the same control then sends a message as usual.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "harness/hostile_peer.h"
#include "harness/send_fixture.h"
#include <korvex/platform/windows_socket_errors.h>
#include "support/event_recorder.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::HostilePeer;
using testing::PeerMove;
using testing::PeerScript;

// The steps of a send with one To and one Cc recipient. `exchange` is the
// peer's number for the answer (0 the greeting); the content step has none:
// the peer acts after part of the content has arrived, and the client reads
// what it did as the answer to the end-of-data mark.
enum class Step { kGreeting, kHelo, kMailFrom, kRcptTo, kRcptToCc, kData, kContent, kEndOfData, kQuit };

struct StepInfo {
  const char* name;
  std::size_t exchange;
  const char* code;         // the one code the client accepts there
  std::vector<int> before;  // Status codes fired before the step's reply is read
  std::vector<int> after;   // and after it was accepted
};

const StepInfo& Info(Step step) {
  static const StepInfo kSteps[] = {
      {"Greeting", 0, "220", {}, {1}},
      {"Helo", 1, "250", {}, {2}},
      {"MailFrom", 2, "250", {5}, {6}},
      {"RcptTo", 3, "250", {7}, {}},
      {"RcptToCc", 4, "250", {8, 9}, {10, 11, 12}},
      {"Data", 5, "354", {13}, {14}},
      {"Content", 6, "250", {}, {15, 16, 15, 16}},
      {"EndOfData", 6, "250", {5}, {6}},
      {"Quit", 7, "221", {3}, {4}},
  };
  return kSteps[static_cast<int>(step)];
}

constexpr Step kAllSteps[] = {Step::kGreeting, Step::kHelo,    Step::kMailFrom,  Step::kRcptTo, Step::kRcptToCc,
                              Step::kData,     Step::kContent, Step::kEndOfData, Step::kQuit};

enum class Behaviour { kRefuse, kClose, kReset, kStall, kPieces, kLong600, kZeroByte, kMultiLine, kNeverAnswer };

const char* BehaviourName(Behaviour behaviour) {
  static const char* kNames[] = {"Refuse",  "Close",    "Reset",     "Stall",      "Pieces",
                                 "Long600", "ZeroByte", "MultiLine", "NeverAnswer"};
  return kNames[static_cast<int>(behaviour)];
}

constexpr Behaviour kAllBehaviours[] = {Behaviour::kRefuse,   Behaviour::kClose,     Behaviour::kReset,
                                        Behaviour::kStall,    Behaviour::kPieces,    Behaviour::kLong600,
                                        Behaviour::kZeroByte, Behaviour::kMultiLine, Behaviour::kNeverAnswer};

constexpr std::size_t kContentTrigger = 2000;  // content bytes before the peer acts in the data phase
constexpr auto kFailingWait = 300ms;           // the wait limit of the step that stalls
constexpr auto kNormalWait = 10s;

PeerMove MoveFor(Behaviour behaviour, const std::string& code) {
  switch (behaviour) {
    case Behaviour::kRefuse: return PeerMove::Answer("554 5.7.1 refused here\r\n");
    case Behaviour::kClose: return PeerMove::Close();
    case Behaviour::kReset: return PeerMove::Reset();
    case Behaviour::kStall: return PeerMove::Stall();
    case Behaviour::kPieces:
      // Split inside the code: the client judges the first piece alone.
      return PeerMove::Pieces({code.substr(0, 2), code.substr(2) + " in pieces\r\n"});
    case Behaviour::kLong600: return PeerMove::Answer(code + " " + std::string(600 - code.size() - 3, 'x') + "\r\n");
    case Behaviour::kZeroByte: return PeerMove::Answer(code + " ok" + std::string(1, '\0') + "999 hidden\r\n");
    case Behaviour::kMultiLine:
      return PeerMove::Answer(code + "-first\r\n" + code + "-second\r\n" + code + " last\r\n");
    case Behaviour::kNeverAnswer: return PeerMove::Deaf();
  }
  return PeerMove::Close();
}

struct Expected {
  int result = 0;
  std::set<int> error_no;
  std::optional<Step> fails_at;  // nothing: the send succeeds
  bool exact_events = true;      // false where the point of failure inside the content varies
};

// The step whose answer is read after `step`'s: the content reads none.
Step Next(Step step) {
  const Step next = static_cast<Step>(static_cast<int>(step) + 1);
  return next == Step::kContent ? Step::kEndOfData : next;
}

Expected ExpectedFor(Step step, Behaviour behaviour) {
  using platform::wsa::kECONNRESET;
  using platform::wsa::kETIMEDOUT;
  // What the peer does inside the content is read as the answer to the mark.
  const Step reads_at = step == Step::kContent ? Step::kEndOfData : step;
  const int code = std::atoi(Info(step).code);
  switch (behaviour) {
    case Behaviour::kRefuse: return {0, {554}, reads_at};
    case Behaviour::kClose:
      if (step == Step::kContent) return {0, {0, kECONNRESET}, Step::kContent, false};
      return {0, {0}, step};
    case Behaviour::kReset:
      if (step == Step::kContent) return {0, {kECONNRESET}, Step::kContent, false};
      return {0, {kECONNRESET}, step};
    case Behaviour::kStall: return {0, {kETIMEDOUT}, reads_at};
    case Behaviour::kPieces: return {0, {code / 10}, reads_at};
    case Behaviour::kLong600:
      // The first 499 bytes are the answer; the rest is read as the next one.
      if (reads_at == Step::kQuit) return {1, {0}, std::nullopt};
      return {0, {0}, Next(reads_at)};
    case Behaviour::kZeroByte:
    case Behaviour::kMultiLine: return {1, {0}, std::nullopt};
    case Behaviour::kNeverAnswer:
      if (step == Step::kContent) return {0, {kETIMEDOUT}, Step::kContent, false};
      return {0, {kETIMEDOUT}, step};
  }
  return {};
}

// The Status codes (Progress left out) of a send that fails at `step`.
std::vector<int> StepCodesUpTo(std::optional<Step> fails_at) {
  std::vector<int> codes;
  for (const Step step : kAllSteps) {
    if (step == Step::kEndOfData && fails_at == Step::kContent) break;
    const StepInfo& info = Info(step);
    codes.insert(codes.end(), info.before.begin(), info.before.end());
    if (fails_at == step) break;
    codes.insert(codes.end(), info.after.begin(), info.after.end());
  }
  return codes;
}

// Whether the closing boundary went out, and with it the removal of the
// attachments (fDontRemove is FALSE).
bool RemovesAttachments(const Expected& expected) {
  return !expected.fails_at || *expected.fails_at >= Step::kEndOfData;
}

struct Row {
  Step step;
  Behaviour behaviour;
};

std::string RowName(const ::testing::TestParamInfo<Row>& info) {
  return std::string(Info(info.param.step).name) + "_" + BehaviourName(info.param.behaviour);
}

class HostileServerTest : public ::testing::TestWithParam<Row> {
 protected:
  HostileServerTest() : tmpdir_(staging_.path()) {}

  testing::TempDir sources_;
  testing::TempDir staging_;
  testing::ScopedTmpdir tmpdir_;
};

TEST_P(HostileServerTest, FailsCleanlyAndTheControlSendsAgain) {
  const Row row = GetParam();
  const Expected expected = ExpectedFor(row.step, row.behaviour);
  const bool deaf_in_content = row.step == Step::kContent && row.behaviour == Behaviour::kNeverAnswer;
  const int descriptors_before = testing::CountOpenDescriptors();

  PeerScript script;
  const PeerMove move = MoveFor(row.behaviour, Info(row.step).code);
  if (row.step == Step::kContent) {
    script.during_content = {{kContentTrigger, move}};
  } else {
    script.moves[Info(row.step).exchange] = move;
  }
  HostilePeer::Options options;
  // A peer that stops reading must stop the client's sends: the content has
  // to outgrow what both sides' buffers hold.
  if (deaf_in_content) options.receive_buffer = 4096;

  smtp::WaitLimits limits = testing::UniformLimits(kNormalWait);
  const Step waits_at = row.step == Step::kContent ? Step::kEndOfData : row.step;
  smtp::WaitLimits::Limit* const failing_limit = std::array{
      &limits.greeting,        &limits.helo,       &limits.mail_from,   &limits.rcpt_to, &limits.rcpt_to,
      &limits.data_initiation, &limits.send_stall, &limits.end_of_data, &limits.quit}[static_cast<int>(waits_at)];
  if (row.behaviour == Behaviour::kStall || row.behaviour == Behaviour::kNeverAnswer) {
    *failing_limit = kFailingWait;
    if (deaf_in_content) limits.send_stall = kFailingWait;
  }

  CKorvexCtrl control;
  testing::EventRecorder events;
  control.Advise(&events);
  const std::string first = deaf_in_content ? testing::MixedBytes(8 << 20, 1) : testing::MixedBytes(10000, 1);
  const std::string second = testing::TextLines(60, 2);
  ASSERT_TRUE(control.AddAttachment(sources_.WriteFile("first.bin", first), 0));
  ASSERT_TRUE(control.AddAttachment(sources_.WriteFile("second.txt", second), 0));
  const std::vector<std::string> staged_paths = {control.AttachmentPath(0), control.AttachmentPath(1)};
  const std::vector<std::string> staged_bytes = {testing::ReadWholeFile(staged_paths[0]),
                                                 testing::ReadWholeFile(staged_paths[1])};
  events.clear();

  {
    HostilePeer peer([&script](int) { return script; }, options);
    ASSERT_TRUE(peer.listening());
    testing::ConfigureForLoopback(control, peer.port(), limits);
    EXPECT_EQ(control.SendMail(), expected.result);
    EXPECT_TRUE(expected.error_no.count(control.ErrorNo())) << "ErrorNo " << control.ErrorNo();
    peer.Wait();
  }

  // Events.
  const std::vector<int> steps = events.StepCodes();
  const std::vector<int> full = testing::SuccessfulStepCodes(2);
  if (expected.exact_events) {
    EXPECT_EQ(steps, StepCodesUpTo(expected.fails_at)) << testing::ToString(events.events());
  } else {
    EXPECT_TRUE(testing::IsPrefix(steps, StepCodesUpTo(Step::kEndOfData))) << testing::ToString(events.events());
  }
  const std::vector<std::string> responses = events.Responses();
  switch (row.behaviour) {
    case Behaviour::kRefuse:
      ASSERT_FALSE(responses.empty());
      EXPECT_EQ(responses.back(), "554 5.7.1 refused here\r\n");
      break;
    case Behaviour::kClose:
      if (expected.exact_events) {
        ASSERT_FALSE(responses.empty());
        EXPECT_EQ(responses.back(), "");
      }
      break;
    case Behaviour::kPieces:
      ASSERT_FALSE(responses.empty());
      EXPECT_EQ(responses.back(), std::string(Info(row.step).code).substr(0, 2));
      break;
    case Behaviour::kLong600: {
      // One receive is one answer: 499 bytes, then the other 101 (with
      // whatever else the peer has sent by then).
      const std::string rest = std::string(99, 'x') + "\r\n";
      // After QUIT nothing more is read.
      bool split = !expected.fails_at && responses.back().size() == 499;
      for (std::size_t i = 0; i + 1 < responses.size(); ++i) {
        split |= responses[i].size() == 499 && responses[i + 1].starts_with(rest);
      }
      EXPECT_TRUE(split);
      break;
    }
    case Behaviour::kZeroByte:
      EXPECT_NE(std::find(responses.begin(), responses.end(), std::string(Info(row.step).code) + " ok"),
                responses.end());
      break;
    default: break;
  }

  // Descriptors: the connection is gone, whatever way the send ended.
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors_before);

  // Staged files: kept and unchanged before the closing boundary, gone after it.
  EXPECT_EQ(testing::AttachmentListMismatch(control, staging_.path()), "");
  if (expected.exact_events) {
    if (RemovesAttachments(expected)) {
      EXPECT_EQ(control.ACount(), 0);
    } else {
      ASSERT_EQ(control.ACount(), 2);
    }
  }
  for (std::int16_t i = 0; i < control.ACount(); ++i) {
    EXPECT_EQ(control.AttachmentPath(i), staged_paths[i]);
    EXPECT_EQ(testing::ReadWholeFile(staged_paths[i]), staged_bytes[i]);
  }

  // The same control sends the next message as usual, with the attachments
  // that are still listed.
  const bool carries_attachments = control.ACount() == 2;
  events.clear();
  {
    testing::ScriptedSmtpServer next;
    testing::ConfigureForLoopback(control, next.port(), testing::UniformLimits(kNormalWait));
    EXPECT_EQ(control.SendMail(), 1);
    EXPECT_EQ(control.ErrorNo(), 0);
    EXPECT_EQ(events.StepCodes(), testing::SuccessfulStepCodes(carries_attachments ? 2 : 0));
    const testing::Session session = next.session();
    ASSERT_EQ(session.contents.size(), 1u);
    if (carries_attachments) {
      EXPECT_NE(session.contents[0].find(staged_bytes[1]), std::string::npos);
    }
  }
  EXPECT_EQ(control.ACount(), 0);
  EXPECT_EQ(testing::StagedFileCount(staging_.path()), 0u);
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors_before);
}

std::vector<Row> AllRows() {
  std::vector<Row> rows;
  for (const Step step : kAllSteps) {
    for (const Behaviour behaviour : kAllBehaviours) rows.push_back({step, behaviour});
  }
  return rows;
}

INSTANTIATE_TEST_SUITE_P(EveryStep, HostileServerTest, ::testing::ValuesIn(AllRows()), RowName);

// Before any dialogue: nothing listens, or the address is no address at all.
TEST(HostileServerConnect, ARefusedConnectionLeavesNothingOpenAndTheControlSendsAgain) {
  testing::TempDir staging;
  testing::ScopedTmpdir tmpdir(staging.path());
  testing::TempDir sources;
  const int descriptors_before = testing::CountOpenDescriptors();
  CKorvexCtrl control;
  testing::EventRecorder events;
  control.Advise(&events);
  ASSERT_TRUE(control.AddAttachment(sources.WriteFile("a.bin", testing::MixedBytes(3000, 3)), 0));
  events.clear();

  testing::ConfigureForLoopback(control, testing::ClosedPort(), testing::UniformLimits(kNormalWait));
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), platform::wsa::kECONNREFUSED);
  EXPECT_TRUE(events.events().empty());
  EXPECT_EQ(control.ACount(), 1);
  EXPECT_EQ(testing::AttachmentListMismatch(control, staging.path()), "");
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors_before);

  {
    testing::ScriptedSmtpServer next;
    testing::ConfigureForLoopback(control, next.port(), testing::UniformLimits(kNormalWait));
    EXPECT_EQ(control.SendMail(), 1);
  }
  EXPECT_EQ(control.ACount(), 0);
  EXPECT_EQ(testing::StagedFileCount(staging.path()), 0u);
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors_before);
}

// "Stalled" means that no byte moved for the limit. A relay that reads 16 KB
// every 10 ms takes the whole message in a few seconds, yet the socket's
// writable mark, which comes only when a third of the send buffer is free,
// stays away far longer than the shortened limit: it is not cut off. One
// that stops reading is, with 10060, once the limit has passed with nothing
// moving.
TEST(SlowRelayTest, ASteadyReaderIsNotCutOffAStoppedOneIs) {
  using namespace std::chrono_literals;
  testing::TempDir staging;
  testing::ScopedTmpdir tmpdir(staging.path());
  testing::TempDir sources;
  const std::string content = testing::MixedBytes(6 << 20, 4);
  const std::string source = sources.WriteFile("large.bin", content);
  const struct {
    const char* name;
    bool stops;
  } cases[] = {{"steady", false}, {"stops", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CKorvexCtrl control;
    ASSERT_TRUE(control.AddAttachment(source, 0));
    PeerScript script;
    if (c.stops) script.during_content = {{1 << 20, PeerMove::Deaf()}};
    HostilePeer::Options options;
    options.content_read_size = 16 * 1024;
    options.content_read_pause = 10ms;
    options.keep_contents = false;
    HostilePeer peer([&script](int) { return script; }, options);
    ASSERT_TRUE(peer.listening());
    smtp::WaitLimits limits = testing::UniformLimits(kNormalWait);
    limits.send_stall = 400ms;
    testing::ConfigureForLoopback(control, peer.port(), limits);

    const std::int16_t result = control.SendMail();

    if (c.stops) {
      EXPECT_EQ(result, 0);
      EXPECT_EQ(control.ErrorNo(), platform::wsa::kETIMEDOUT);
    } else {
      EXPECT_EQ(result, 1) << "ErrorNo " << control.ErrorNo();
      EXPECT_EQ(control.ErrorNo(), 0);
    }
    peer.Wait();
    const std::vector<testing::PeerSession> sessions = peer.sessions();
    ASSERT_EQ(sessions.size(), 1u);
    EXPECT_EQ(sessions[0].contents.size(), c.stops ? 0u : 1u);
    control.RemoveAllAttachments();
  }
}

}  // namespace
}  // namespace korvex
