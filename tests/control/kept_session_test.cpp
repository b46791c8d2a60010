#include <korvex/control/kept_session.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/smtp/connection.h>
#include "support/event_recorder.h"
#include "support/random_bytes.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::Reaction;
using testing::ScriptedSmtpServer;
using Commands = std::vector<std::string>;

const Reaction kGreeting = Reaction::Reply("220 scripted.test ESMTP\r\n");
const Reaction kHelo = Reaction::Reply("250 scripted.test\r\n");
const Reaction kEhloPipelining = Reaction::Reply("250-scripted.test\r\n250-PIPELINING\r\n250 8BITMIME\r\n");
const Reaction kOk = Reaction::Reply("250 OK\r\n");
const Reaction kGoAhead = Reaction::Reply("354 go ahead\r\n");

ScriptedSmtpServer::Options Sessions(int count) {
  ScriptedSmtpServer::Options options;
  options.sessions = count;
  options.idle_limit = 5s;
  return options;
}

Reaction Then(Reaction reaction, Reaction::After after) {
  reaction.after = after;
  return reaction;
}

class KeptSessionTest : public ::testing::Test {
 protected:
  KeptSessionTest() {
    control.Advise(&events);
    control.SetSMTPServer("");
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    control.SetSubject("Hi");
    control.SetMailData("Hello");
    control.SetKeepConnection(true);
  }

  void UsePort(std::uint16_t port) { control.SetTransportForTesting({nullptr, port, testing::UniformLimits(2s)}); }

  // The step codes of the last send, from its first event on.
  std::vector<int> StepsSince(std::size_t first) const {
    const std::vector<int> steps = events.StepCodes();
    return {steps.begin() + static_cast<std::ptrdiff_t>(first), steps.end()};
  }

  CKorvexCtrl control;
  EventRecorder events;
};

// The dialogue of one message on a session that is already open.
Commands Transaction(const std::string& to = "bert@b.test") {
  return {"MAIL FROM:<anna@a.test>", "RCPT TO:<" + to + ">", "DATA"};
}

Commands Join(std::initializer_list<Commands> parts) {
  Commands all;
  for (const Commands& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

TEST_F(KeptSessionTest, SendsShareOneSessionUntilDisconnect) {
  ScriptedSmtpServer server;
  UsePort(server.port());
  for (int i = 0; i < 3; ++i) ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
  EXPECT_EQ(control.ErrorNo(), 0);
  control.Disconnect();
  control.Disconnect();  // nothing more to close

  const testing::Session session = server.session();
  EXPECT_EQ(session.commands,
            Join({{"HELO client.test"}, Transaction(), Transaction(), Transaction(), {"QUIT"}}));
  EXPECT_EQ(session.contents.size(), 3u);
  // The last send began at MAIL FROM and ended with the end of data
  // accepted; Disconnect fired the QUIT's steps.
  const std::vector<int> steps = events.StepCodes();
  EXPECT_EQ(std::vector<int>(steps.end() - 4, steps.end()), (std::vector<int>{5, 6, 3, 4}));
}

TEST_F(KeptSessionTest, ASendWithoutKeepConnectionQuitsAsAlways) {
  ScriptedSmtpServer server({}, Sessions(2));
  UsePort(server.port());
  ASSERT_EQ(control.SendMail(), 1);
  control.SetKeepConnection(false);  // closes the kept session with QUIT
  ASSERT_EQ(control.SendMail(), 1);
  server.Wait();
  const std::vector<testing::Session> sessions = server.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].commands, Join({{"HELO client.test"}, Transaction(), {"QUIT"}}));
  EXPECT_EQ(sessions[1].commands, Join({{"HELO client.test"}, Transaction(), {"QUIT"}}));
}

TEST_F(KeptSessionTest, ARefusedRecipientFailsThatMessageAndTheNextBeginsWithRset) {
  ScriptedSmtpServer server({kGreeting, kHelo, kOk, Reaction::Reply("550 5.1.1 no such user\r\n")});
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 550);
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  EXPECT_EQ(server.session().commands,
            Join({{"HELO client.test", "MAIL FROM:<anna@a.test>", "RCPT TO:<bert@b.test>", "RSET"}, Transaction(),
                  {"QUIT"}}));
}

TEST_F(KeptSessionTest, AnotherRelayOrPortEndsTheKeptSessionWithQuit) {
  ScriptedSmtpServer first;
  ScriptedSmtpServer second;
  UsePort(first.port());
  ASSERT_EQ(control.SendMail(), 1);
  UsePort(second.port());
  ASSERT_EQ(control.SendMail(), 1);
  EXPECT_EQ(first.session().commands, Join({{"HELO client.test"}, Transaction(), {"QUIT"}}));
  control.Disconnect();
  EXPECT_EQ(second.session().commands, Join({{"HELO client.test"}, Transaction(), {"QUIT"}}));
}

// A relay that ends a kept session while it stands idle: nothing of the next
// message has gone, so a new session carries it without a failure.
struct IdleEnd {
  const char* name;
  Reaction end_of_data;  // the reply to the first message's end of data, and what follows it
};

TEST_F(KeptSessionTest, ASessionTheRelayEndedWhileIdleIsReplacedOnce) {
  const IdleEnd cases[] = {
      {"closed", Then(kOk, Reaction::After::kClose)},
      {"421", Then(Reaction::Pieces({"250 OK\r\n", "421 4.4.2 idle too long\r\n"}), Reaction::After::kClose)},
      {"reset", Then(kOk, Reaction::After::kReset)},
  };
  for (const IdleEnd& idle : cases) {
    SCOPED_TRACE(idle.name);
    ScriptedSmtpServer server({kGreeting, kHelo, kOk, kOk, kGoAhead, idle.end_of_data}, Sessions(2));
    UsePort(server.port());
    ASSERT_EQ(control.SendMail(), 1);
    std::this_thread::sleep_for(100ms);  // the relay ends the session meanwhile
    EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
    EXPECT_EQ(control.ErrorNo(), 0);
    control.Disconnect();
    server.Wait();
    const std::vector<testing::Session> sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    // Each session gets the script: the second ends after its message too.
    EXPECT_EQ(sessions[0].commands, Join({{"HELO client.test"}, Transaction()}));
    EXPECT_EQ(sessions[1].commands, Join({{"HELO client.test"}, Transaction()}));
  }
}

TEST_F(KeptSessionTest, ASessionIdleForASecondIsAskedBeforeTheNextMessage) {
  ScriptedSmtpServer server(
      {kGreeting, kHelo, kOk, kOk, kGoAhead,
       Then(Reaction::Pieces({"250 OK\r\n", "421 4.4.2 idle too long\r\n"}), Reaction::After::kClose)},
      Sessions(2));
  UsePort(server.port());
  ASSERT_EQ(control.SendMail(), 1);
  std::this_thread::sleep_for(kKeptSessionProbeAfter + 200ms);
  const std::size_t responses = events.Responses().size();
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  // The 421 was found before MAIL FROM, without a word to the host: the
  // send's first reply is the new session's greeting.
  ASSERT_GT(events.Responses().size(), responses);
  EXPECT_EQ(events.Responses()[responses], "220 scripted.test ESMTP\r\n");
  server.Wait();
  EXPECT_EQ(server.sessions().size(), 2u);
}

TEST_F(KeptSessionTest, A421InPlaceOfTheReplyToMailFromIsRetriedOnANewSession) {
  ScriptedSmtpServer server(
      {kGreeting, kHelo, kOk, kOk, kGoAhead, kOk, Then(Reaction::Reply("421 4.3.2 going down\r\n"), Reaction::After::kClose)},
      Sessions(2));
  UsePort(server.port());
  ASSERT_EQ(control.SendMail(), 1);
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  server.Wait();
  const std::vector<testing::Session> sessions = server.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[1].commands, Join({{"HELO client.test"}, Transaction(), {"QUIT"}}));
}

TEST_F(KeptSessionTest, AFailureInANewSessionIsNotRetried) {
  ScriptedSmtpServer server({kGreeting, kHelo, Then(Reaction::Reply("421 4.3.2 going down\r\n"), Reaction::After::kClose)});
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 421);
  server.Wait();
  EXPECT_EQ(server.sessions().size(), 1u);
}

TEST_F(KeptSessionTest, ASessionIdleBeyondTheLimitIsClosedWithQuitBeforeTheNextSend) {
  ScriptedSmtpServer server({}, Sessions(2));
  UsePort(server.port());
  control.SetKeptIdleLimitForTesting(50ms);
  ASSERT_EQ(control.SendMail(), 1);
  std::this_thread::sleep_for(120ms);
  ASSERT_EQ(control.SendMail(), 1);
  control.Disconnect();
  server.Wait();
  const std::vector<testing::Session> sessions = server.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0].commands, Join({{"HELO client.test"}, Transaction(), {"QUIT"}}));
}

TEST(KeptSessionLifetimeTest, TheControlQuitsAKeptSessionWhenItGoes) {
  ScriptedSmtpServer server;
  {
    CKorvexCtrl control;
    control.SetSmtpServerIP("127.0.0.1");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    control.SetTransportForTesting({nullptr, server.port(), testing::UniformLimits(2s)});
    control.SetKeepConnection(true);
    ASSERT_EQ(control.SendMail(), 1);
  }
  EXPECT_EQ(server.session().commands.back(), "QUIT");
}

// --- Pipelining ---

class PipeliningTest : public KeptSessionTest {
 protected:
  PipeliningTest() { control.SetPipelining(true); }
};

TEST_F(PipeliningTest, TheEventsAreThoseOfALockStepSend) {
  std::vector<int> lock_step;
  {
    ScriptedSmtpServer server({kGreeting, kEhloPipelining});
    UsePort(server.port());
    control.SetPipelining(false);
    control.SetKeepConnection(false);
    ASSERT_EQ(control.SendMail(), 1);
    lock_step = events.StepCodes();
  }
  const std::size_t responses = events.Responses().size();
  ScriptedSmtpServer server({kGreeting, kEhloPipelining});
  UsePort(server.port());
  control.SetPipelining(true);
  control.SetDestinationAddress("bert@b.test");
  control.SetCCDestinationAddress("carl@c.test");
  control.SetDestinationAddress("bert@b.test,dora@d.test");
  control.SetCCDestinationAddress("");
  const std::size_t first = events.StepCodes().size();
  ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  std::vector<int> expected = lock_step;
  expected.erase(expected.end() - 2, expected.end());  // QUIT's steps come with Disconnect
  expected.insert(expected.end(), {3, 4});
  EXPECT_EQ(StepsSince(first), expected);
  // EHLO, MAIL, two RCPT, DATA, end of data, QUIT: one more RCPT than the lock-step send.
  EXPECT_EQ(events.Responses().size() - responses, 8u);
  EXPECT_EQ(server.session().commands,
            (Commands{"EHLO client.test", "MAIL FROM:<anna@a.test>", "RCPT TO:<bert@b.test>",
                      "RCPT TO:<dora@d.test>", "DATA", "QUIT"}));
}

TEST_F(PipeliningTest, ARelayWithoutPipeliningGetsTheLockStepDialogue) {
  ScriptedSmtpServer server({kGreeting, Reaction::Reply("250 scripted.test\r\n"), kOk,
                             Reaction::Reply("550 5.1.1 no such user\r\n")});
  UsePort(server.port());
  control.SetDestinationAddress("bert@b.test,dora@d.test");
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 550);
  control.Disconnect();
  // Lock-step: the refusal stops the send before the second recipient.
  EXPECT_EQ(server.session().commands,
            (Commands{"EHLO client.test", "MAIL FROM:<anna@a.test>", "RCPT TO:<bert@b.test>", "QUIT"}));
}

TEST_F(PipeliningTest, ARefusedRecipientInTheMiddleOfAGroupFailsTheMessageAndTheSessionGoesOn) {
  ScriptedSmtpServer server({kGreeting, kEhloPipelining, kOk, kOk, Reaction::Reply("550 5.1.1 no such user\r\n"),
                             kOk});
  UsePort(server.port());
  control.SetDestinationAddress("bert@b.test,carl@c.test,dora@d.test");
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 550);
  EXPECT_EQ(control.LastSendOutcome().dialogue.recipient, 1u);
  // ToBegin, and no ToEnd: the steps of a lock-step send refused there.
  const std::vector<int> steps = events.StepCodes();
  EXPECT_EQ(std::vector<int>(steps.end() - 3, steps.end()), (std::vector<int>{5, 6, 7}));
  EXPECT_NE(control.ErrorText().find("carl@c.test"), std::string::npos) << control.ErrorText();

  control.SetDestinationAddress("bert@b.test");
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  const testing::Session session = server.session();
  // With three recipients DATA waits for their replies; nothing of the
  // failed message was sent.
  EXPECT_EQ(session.commands,
            Join({{"EHLO client.test", "MAIL FROM:<anna@a.test>", "RCPT TO:<bert@b.test>", "RCPT TO:<carl@c.test>",
                   "RCPT TO:<dora@d.test>", "RSET"},
                  Transaction(),
                  {"QUIT"}}));
  EXPECT_EQ(session.contents.size(), 1u);
}

TEST_F(PipeliningTest, ASingleRefusedRecipientLeavesDataRefusedAndNothingSent) {
  ScriptedSmtpServer server({kGreeting, kEhloPipelining, kOk, Reaction::Reply("550 5.1.1 no such user\r\n"),
                             Reaction::Reply("554 5.5.1 no valid recipients\r\n")});
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 550);
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  const testing::Session session = server.session();
  EXPECT_EQ(session.commands,
            Join({{"EHLO client.test"}, Transaction(), {"RSET"}, Transaction(), {"QUIT"}}));
  EXPECT_EQ(session.contents.size(), 1u);
}

TEST_F(PipeliningTest, AResetInTheMiddleOfAFlightFailsTheMessage) {
  const Reaction script_ends[] = {Reaction::Reset(), Then(kOk, Reaction::After::kReset)};
  for (const Reaction& end : script_ends) {
    SCOPED_TRACE(end.pieces.empty() ? "reset at MAIL FROM" : "reset after MAIL FROM's reply");
    ScriptedSmtpServer server({kGreeting, kEhloPipelining, end}, Sessions(2));
    UsePort(server.port());
    const std::size_t first = events.StepCodes().size();
    EXPECT_EQ(control.SendMail(), 0);
    // Nothing after the MAIL FROM reply was taken for accepted.
    const std::vector<int> steps = StepsSince(first);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 14), 0);  // no DataAccepted
    // The session is gone: the next send opens a new one (which the script
    // resets again).
    EXPECT_EQ(control.SendMail(), 0);
    server.Wait();
    const std::vector<testing::Session> sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].contents.empty());
    EXPECT_EQ(sessions[1].commands.front(), "EHLO client.test");
  }
}

TEST_F(PipeliningTest, ARelayThatAnswersOutOfTurnGetsNoContent) {
  struct Case {
    const char* name;
    std::vector<Reaction> script;
  };
  const Case cases[] = {
      // 354 where MAIL FROM's reply belongs.
      {"out of order", {kGreeting, kEhloPipelining, kGoAhead, kOk, kOk}},
      // One reply too many: the one of RCPT TO is read as DATA's.
      {"one too many", {kGreeting, kEhloPipelining, Reaction::Pieces({"250 OK\r\n", "250 OK\r\n"}), kOk, kGoAhead}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.script, Sessions(2));
    UsePort(server.port());
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_NE(control.ErrorNo(), 0);
    // The session is out of step: the next send takes a new one (which
    // the script answers out of turn again).
    EXPECT_EQ(control.SendMail(), 0);
    server.Wait();
    const std::vector<testing::Session> sessions = server.sessions();
    ASSERT_EQ(sessions.size(), 2u);
    EXPECT_TRUE(sessions[0].contents.empty());
    EXPECT_TRUE(sessions[1].contents.empty());
  }
}

// --- Chunking ---

const Reaction kEhloChunking =
    Reaction::Reply("250-scripted.test\r\n250-PIPELINING\r\n250-SIZE 52428800\r\n250 CHUNKING\r\n");

class ChunkingTest : public PipeliningTest {};

// The sizes that the BDAT commands of a session announce.
std::vector<std::size_t> AnnouncedChunks(const testing::Session& session) {
  std::vector<std::size_t> sizes;
  for (const std::string& command : session.commands) {
    if (command.starts_with("BDAT ")) sizes.push_back(std::stoull(command.substr(5)));
  }
  return sizes;
}

std::vector<std::size_t> ChunkSizes(const testing::Session& session) {
  std::vector<std::size_t> sizes;
  for (const std::string& chunk : session.chunks) sizes.push_back(chunk.size());
  return sizes;
}

TEST_F(ChunkingTest, AMessageForOneRecipientGoesInOneFlightAsBdatLast) {
  // Lines that DATA would dot-stuff, the last a lone dot.
  control.SetMailData(".leading dot\r\nnext\r\n.");
  std::vector<int> lock_step;
  {
    ScriptedSmtpServer server({kGreeting, kEhloChunking});
    UsePort(server.port());
    control.SetPipelining(false);
    control.SetKeepConnection(false);
    ASSERT_EQ(control.SendMail(), 1);
    lock_step = events.StepCodes();
    EXPECT_NE(server.session().contents.at(0).find("\r\n..leading dot\r\nnext\r\n..\r\n"), std::string::npos);
  }
  ScriptedSmtpServer server({kGreeting, kEhloChunking});
  UsePort(server.port());
  control.SetPipelining(true);
  control.SetKeepConnection(true);
  const std::size_t first = events.StepCodes().size();
  ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  const testing::Session session = server.session();

  ASSERT_EQ(session.chunks.size(), 1u);
  const std::string& message = session.chunks[0];
  const std::string size = std::to_string(message.size());
  EXPECT_EQ(session.commands, (Commands{"EHLO client.test", "MAIL FROM:<anna@a.test> SIZE=" + size,
                                        "RCPT TO:<bert@b.test>", "BDAT " + size + " LAST", "QUIT"}));
  // The envelope, the command and the message, back to back as one flight;
  // the lines go as they are, and nothing marks an end.
  EXPECT_NE(session.received.find("MAIL FROM:<anna@a.test> SIZE=" + size + "\r\nRCPT TO:<bert@b.test>\r\nBDAT " +
                                  size + " LAST\r\n" + message + "QUIT\r\n"),
            std::string::npos);
  EXPECT_TRUE(message.ends_with("\r\n.leading dot\r\nnext\r\n.\r\n")) << message;
  ASSERT_EQ(session.contents.size(), 1u);
  EXPECT_EQ(session.contents[0], message);

  // The events of a lock-step send; the reply to BDAT stands where the
  // reply to the end of data stands.
  std::vector<int> expected = lock_step;
  expected.erase(expected.end() - 2, expected.end());  // QUIT's steps come with Disconnect
  expected.insert(expected.end(), {3, 4});
  EXPECT_EQ(StepsSince(first), expected);
}

// A message of more than a mebibyte: with SIZE its exact size is known, and
// it goes as one chunk of that size once the envelope was accepted; without
// SIZE it goes in chunks of a mebibyte, the first with the envelope.
TEST_F(ChunkingTest, ALargeMessageGoesAsOneChunkOfItsSizeOrInChunksOfAMebibyte) {
  const struct {
    const char* name;
    Reaction ehlo;
    bool streamed;
  } cases[] = {
      {"with SIZE", kEhloChunking, true},
      {"without SIZE", Reaction::Reply("250-scripted.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n"), false},
  };
  testing::TempDir directory;
  const std::string file = directory.WriteFile("large.bin", testing::RandomBytes(2'500'000, 26));
  const testing::ScopedTmpdir staging(directory.path());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(control.AddAttachment(file, 3));
    ScriptedSmtpServer server({kGreeting, c.ehlo});
    UsePort(server.port());
    const std::size_t first = events.StepCodes().size();
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    const std::vector<int> steps = StepsSince(first);
    control.Disconnect();
    const testing::Session session = server.session();

    const std::vector<std::size_t> chunks = ChunkSizes(session);
    EXPECT_EQ(AnnouncedChunks(session), chunks);
    ASSERT_FALSE(chunks.empty());
    std::size_t total = 0;
    for (const std::size_t chunk : chunks) total += chunk;
    ASSERT_EQ(session.contents.size(), 1u);
    EXPECT_EQ(session.contents[0].size(), total);
    EXPECT_TRUE(session.commands.at(session.commands.size() - 2).ends_with(" LAST"));
    if (c.streamed) {
      EXPECT_EQ(session.commands.at(1), "MAIL FROM:<anna@a.test> SIZE=" + std::to_string(total));
      EXPECT_EQ(chunks.size(), 1u);
      // The envelope's replies came before any byte of the message.
      EXPECT_NE(session.received.find("RCPT TO:<bert@b.test>\r\nBDAT " + std::to_string(total) + " LAST\r\n"),
                std::string::npos);
    } else {
      ASSERT_GE(chunks.size(), 3u);
      for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
        // A chunk goes once it holds a mebibyte; the content comes in lines
        // and blocks of at most 2048 bytes.
        EXPECT_GE(chunks[i], 1u << 20);
        EXPECT_LT(chunks[i], (1u << 20) + 2048 + 2);
      }
    }
    // The events of a lock-step send: DataAccepted before the attachment's
    // steps, Accepted once the last chunk was.
    const auto at = [&](int code) { return std::find(steps.begin(), steps.end(), code) - steps.begin(); };
    EXPECT_LT(at(14), at(15));
    EXPECT_LT(at(15), at(16));
    EXPECT_EQ(std::vector<int>(steps.end() - 2, steps.end()), (std::vector<int>{5, 6}));
    EXPECT_EQ(directory.CountFiles("_kv"), 0u);
  }
}

TEST_F(ChunkingTest, ALargeMessageForARefusedRecipientSendsNoByteOfIt) {
  testing::TempDir directory;
  const std::string file = directory.WriteFile("large.bin", testing::RandomBytes(1'500'000, 27));
  const testing::ScopedTmpdir staging(directory.path());
  control.SetfDontRemove(true);
  ASSERT_TRUE(control.AddAttachment(file, 3));
  ScriptedSmtpServer server({kGreeting, kEhloChunking, kOk, Reaction::Reply("550 5.1.1 no such user\r\n")});
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 550);
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  const testing::Session session = server.session();
  // EHLO, MAIL, RCPT, RSET, then the second message: MAIL, RCPT, BDAT, and QUIT.
  ASSERT_EQ(session.commands.size(), 8u);
  EXPECT_EQ(session.commands[3], "RSET");
  EXPECT_EQ(session.chunks.size(), 1u);
  control.RemoveAllAttachments();
}

TEST_F(ChunkingTest, ForSeveralRecipientsOnlyLastCommitsAndARefusalDropsTheChunkWithRset) {
  // Accepted for both: the content in a chunk of its own, then an empty LAST
  // once both recipients were accepted.
  {
    ScriptedSmtpServer server({kGreeting, kEhloChunking});
    UsePort(server.port());
    control.SetDestinationAddress("bert@b.test,dora@d.test");
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    control.Disconnect();
    const testing::Session session = server.session();
    ASSERT_EQ(session.chunks.size(), 2u);
    const std::string size = std::to_string(session.chunks[0].size());
    EXPECT_EQ(session.commands,
              (Commands{"EHLO client.test", "MAIL FROM:<anna@a.test> SIZE=" + size, "RCPT TO:<bert@b.test>",
                        "RCPT TO:<dora@d.test>", "BDAT " + size, "BDAT 0 LAST", "QUIT"}));
    EXPECT_EQ(session.contents, (std::vector<std::string>{session.chunks[0]}));
  }
  // The second refused: the relay holds a chunk that no LAST commits.
  ScriptedSmtpServer server(
      {kGreeting, kEhloChunking, kOk, kOk, Reaction::Reply("550 5.1.1 no such user\r\n"), kOk});
  UsePort(server.port());
  control.SetDestinationAddress("bert@b.test,dora@d.test");
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 550);
  EXPECT_EQ(control.LastSendOutcome().dialogue.recipient, 1u);
  control.SetDestinationAddress("bert@b.test");
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  const testing::Session session = server.session();
  ASSERT_GE(session.commands.size(), 7u);
  EXPECT_TRUE(session.commands[4].starts_with("BDAT ")) << session.commands[4];
  EXPECT_FALSE(session.commands[4].ends_with("LAST"));
  EXPECT_EQ(session.commands[5], "RSET");
  EXPECT_TRUE(session.commands[6].starts_with("MAIL FROM:<anna@a.test>"));
  // Only the second message was committed.
  ASSERT_EQ(session.contents.size(), 1u);
  EXPECT_EQ(session.contents[0], session.chunks.back());
}

TEST_F(ChunkingTest, ARefusedLastFailsThatMessageWithItsCodeAndTheSessionGoesOn) {
  ScriptedSmtpServer server(
      {kGreeting, kEhloChunking, kOk, kOk, Reaction::Reply("554 5.6.0 content refused\r\n")});
  UsePort(server.port());
  const std::size_t first = events.StepCodes().size();
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 554);
  EXPECT_NE(control.ErrorText().find("content refused"), std::string::npos) << control.ErrorText();
  // DataAccepted fired, Accepted after the end of data did not.
  const std::vector<int> steps = StepsSince(first);
  EXPECT_EQ(std::count(steps.begin(), steps.end(), 14), 1);
  EXPECT_EQ(steps.back(), 5);
  EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  const testing::Session session = server.session();
  ASSERT_EQ(session.commands.size(), 9u);
  EXPECT_EQ(session.commands[4], "RSET");
  EXPECT_EQ(session.chunks.size(), 2u);
}

// The trace of chunked sends: each BDAT command, then the line of its
// chunk, before the relay's reply to it, for a message streamed as one chunk
// of its declared size as for one in chunks of a mebibyte.
TEST_F(ChunkingTest, TheTraceShowsEachChunkBeforeItsReply) {
  const struct {
    const char* name;
    Reaction ehlo;
  } cases[] = {
      {"one chunk of the declared size", kEhloChunking},
      {"chunks of a mebibyte", Reaction::Reply("250-scripted.test\r\n250-PIPELINING\r\n250 CHUNKING\r\n")},
  };
  control.SetTraceCommands(true);
  control.SetKeepConnection(false);
  control.SetMailData(std::string(1'500'000, 'x'));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server({kGreeting, c.ehlo});
    UsePort(server.port());
    events.clear();
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    const testing::Session session = server.session();
    const std::vector<testing::RecordedEvent> heard = events.events();
    std::vector<std::size_t> traced;
    for (std::size_t i = 0; i < heard.size(); ++i) {
      if (heard[i].kind != testing::RecordedEvent::Kind::kCommand || !heard[i].text.starts_with("BDAT ")) continue;
      // The next command event is the chunk's line, and no reply comes between.
      std::size_t next = i + 1;
      while (next < heard.size() && heard[next].kind == testing::RecordedEvent::Kind::kStatus) ++next;
      ASSERT_LT(next, heard.size());
      EXPECT_EQ(heard[next].kind, testing::RecordedEvent::Kind::kCommand) << testing::ToString(heard);
      const std::size_t size = std::stoull(heard[i].text.substr(5));
      EXPECT_EQ(heard[next].text, smtp::ContentTraceLine(size));
      traced.push_back(size);
    }
    EXPECT_EQ(traced, AnnouncedChunks(session));
    EXPECT_EQ(traced, ChunkSizes(session));
  }
}

}  // namespace
}  // namespace korvex
