// ErrorText against the dialogue's transcript table: every case that the
// dialogue is checked against is worded here, from the outcome that the
// dialogue itself gives, so a change in either shows in one row.

#include <korvex/control/error_text.h>

#include <gtest/gtest.h>

#include "support/dialogue_transcripts.h"
#include "support/fake_socket_library.h"
#include "support/transport_recorder.h"

namespace korvex {
namespace {

class OneLineContent : public smtp::ContentWriter {
 public:
  std::int16_t WriteContent(transport::LineSender& sender) override { return sender.SendLine("body"); }
};

TEST(ErrorTextTranscriptTest, EveryTranscriptHasItsErrorText) {
  for (const testing::Transcript& transcript : testing::Transcripts()) {
    SCOPED_TRACE(transcript.name);
    testing::FakeSocketLibrary library;
    for (const std::string& reply : transcript.server) {
      if (reply == "<close>") {
        library.QueueClose();
      } else {
        library.QueueReply(reply);
      }
    }
    testing::TransportRecorder events;
    OneLineContent content;
    smtp::DialogueOutcome outcome;
    {
      smtp::SmtpConnection connection(library, events, smtp::WaitLimits{});
      smtp::SmtpDialogue dialogue(connection, events);
      outcome = dialogue.Run(transcript.envelope, content);
    }
    ASSERT_EQ(outcome.phase, transcript.phase);
    EXPECT_EQ(DialogueErrorText(outcome, transcript.envelope), transcript.error_text);
  }
}

}  // namespace
}  // namespace korvex
