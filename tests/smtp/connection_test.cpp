#include <korvex/smtp/connection.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <korvex/platform/windows_socket_errors.h>
#include "support/fake_socket_library.h"
#include "support/scripted_smtp_server.h"
#include "support/transport_recorder.h"

namespace korvex::smtp {
namespace {

using platform::Text;
using testing::FakeSocketLibrary;

class RecordingEvents : public testing::TransportRecorder {
 public:
  std::vector<int> Progress() const { return ProgressValues(); }
  std::vector<std::string> Responses() const {
    std::vector<std::string> texts;
    for (const auto& event : events) {
      if (event.kind == testing::RecordedEvent::Kind::kResponse) texts.push_back(event.text);
    }
    return texts;
  }
  void ClearStatuses() { events.clear(); }
  bool HasStatus() const {
    for (const auto& event : events) {
      if (event.kind == testing::RecordedEvent::Kind::kStatus) return true;
    }
    return false;
  }
};

class ConnectionTest : public ::testing::Test {
 protected:
  ConnectionTest() : connection(library, events, WaitLimits{}) {}
  void Open() { ASSERT_EQ(connection.OpenConnection("relay.test", ""), 1); }

  FakeSocketLibrary library;
  RecordingEvents events;
  SmtpConnection connection;
};

struct LineCase {
  std::size_t length;
  std::vector<std::size_t> send_sizes;
  std::vector<int> progress;
};

TEST_F(ConnectionTest, SendLineSendsPiecesOf500WithProgress) {
  // The pieces follow each other exactly as the text runs; only the last one
  // carries the line end, and the progress after a piece is its offset.
  const std::vector<LineCase> cases = {
      {0, {2}, {0, 100}},
      {499, {501}, {0, 100}},
      {500, {502}, {0, 0, 100}},
      {1000, {500, 502}, {0, 0, 50, 100}},
      {1200, {500, 500, 202}, {0, 0, 41, 83, 100}},
  };
  Open();
  for (const LineCase& line : cases) {
    SCOPED_TRACE("length " + std::to_string(line.length));
    const std::size_t sends_before = library.Sends().size();
    events.ClearStatuses();
    const Text text(line.length, 'x');
    ASSERT_EQ(connection.SendLine(text), 1);
    const auto sends = library.Sends();
    std::vector<std::size_t> sizes;
    std::string joined;
    for (std::size_t i = sends_before; i < sends.size(); ++i) sizes.push_back(sends[i].size()), joined += sends[i];
    EXPECT_EQ(sizes, line.send_sizes);
    EXPECT_EQ(joined, text + "\r\n");
    EXPECT_EQ(events.Progress(), line.progress);
  }
}

TEST_F(ConnectionTest, SendLineDoublesADotThatBeginsALine) {
  const std::vector<std::pair<Text, Text>> cases = {
      {".", "..\r\n"},
      {".hidden", "..hidden\r\n"},
      {"a\r\n.b", "a\r\n..b\r\n"},
      {"a\r\n.\r\n.", "a\r\n..\r\n..\r\n"},
      {"a.b", "a.b\r\n"},
      {"a\n.b", "a\n.b\r\n"},  // a lone LF is no line break here
      {"a\r.b", "a\r.b\r\n"},  // nor is a lone CR
  };
  Open();
  for (const auto& [text, wire] : cases) {
    const std::size_t before = library.SentBytes().size();
    ASSERT_EQ(connection.SendLine(text), 1);
    EXPECT_EQ(library.SentBytes().substr(before), wire) << text;
  }
}

TEST_F(ConnectionTest, SendLineStopsAtTheFirstFailedPiece) {
  Open();
  // Calls so far: Startup, Socket, GetHostByName, Connect; the 6th is the
  // second piece of the line.
  library.FailCall(6, platform::wsa::kECONNRESET);
  EXPECT_EQ(connection.SendLine(Text(1200, 'y')), 0);
  EXPECT_EQ(connection.error_no(), platform::wsa::kECONNRESET);
  EXPECT_EQ(library.Sends().size(), 2u);
  EXPECT_EQ(events.Progress(), (std::vector<int>{0, 0}));  // no final 100
}

TEST_F(ConnectionTest, ReadReplyTakesOneReceiveOfAtMost499Bytes) {
  Open();
  library.QueueReply(std::string(600, 'r'));
  Text reply;
  ASSERT_EQ(connection.ReadReply(reply, {}), 1);
  EXPECT_EQ(reply.size(), 499u);
  ASSERT_EQ(connection.ReadReply(reply, {}), 1);
  EXPECT_EQ(reply.size(), 101u);
  EXPECT_EQ(events.Responses().size(), 2u);
}

// In the sessions with TLS or authentication a reply is read up to the end
// of its last line, however the relay's bytes are cut into receives, and
// what follows it waits for the next read.
TEST_F(ConnectionTest, WholeRepliesSpanReceivesAndLeaveWhatFollowsForTheNext) {
  Open();
  connection.ReadWholeReplies();
  library.set_max_recv(7);
  library.QueueReply("250-mx greets you\r\n250-STARTTLS\r\n250 8BITMIME\r\n220 next\r\n");
  Text reply;
  ASSERT_EQ(connection.ReadReply(reply, {}), 1);
  EXPECT_EQ(reply, "250-mx greets you\r\n250-STARTTLS\r\n250 8BITMIME\r\n");
  const std::size_t receives = library.CallNames().size();
  ASSERT_EQ(connection.ReadReply(reply, {}), 1);
  EXPECT_EQ(reply, "220 next\r\n");
  EXPECT_EQ(events.Responses(),
            (std::vector<std::string>{"250-mx greets you\r\n250-STARTTLS\r\n250 8BITMIME\r\n", "220 next\r\n"}));
  // The second reply had come with the first: at most the few receives that
  // its last piece took, never a wait for more.
  EXPECT_LE(library.CallNames().size() - receives, 2u);
}

// A limit bounds a whole reply, not each of its receives: a relay that
// trickles a byte before each receive's limit would run out is cut off with
// WSAETIMEDOUT within the limit (and a small margin), not after the limit
// times the reply's bytes. A real loopback relay, as the clock runs.
TEST(WholeReplyLimitTest, ATrickledReplyIsCutOffWithinItsLimit) {
  using namespace std::chrono_literals;
  std::vector<std::string> bytes;
  for (const char c : std::string("220 a relay that trickles its greeting\r\n")) bytes.emplace_back(1, c);
  testing::Reaction greeting = testing::Reaction::Pieces(bytes);
  greeting.piece_delay = 100ms;  // 41 bytes: four seconds
  testing::ScriptedSmtpServer server({greeting});
  ASSERT_TRUE(server.listening());
  RecordingEvents events;
  SmtpConnection connection(platform::SystemSocketLibrary(), events, WaitLimits{}, server.port());
  ASSERT_EQ(connection.OpenConnection("", "127.0.0.1"), 1);
  connection.ReadWholeReplies();
  const auto start = std::chrono::steady_clock::now();
  Text reply;
  EXPECT_EQ(connection.ReadReply(reply, 700ms), 0);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(connection.error_no(), platform::wsa::kETIMEDOUT);
  EXPECT_GE(took, 650ms);
  EXPECT_LT(took, 1500ms);
  connection.CloseConnection();
}

// A secret goes only inside TLS, where it is encrypted from the caller's
// buffer: on a plain connection nothing of it is sent.
TEST_F(ConnectionTest, ASecretCommandOutsideTlsSendsNothing) {
  Open();
  const std::size_t calls = library.calls().size();
  EXPECT_EQ(connection.SendSecretCommand("AUTH PLAIN AGFsaWNlAHMzY3JldA==\r\n"), 0);
  EXPECT_EQ(connection.error_no(), kSecretOutsideTls);
  EXPECT_EQ(library.calls().size(), calls);
  EXPECT_EQ(connection.SendCommand("NOOP\r\n"), 1);
}

TEST_F(ConnectionTest, WholeRepliesEndAtACloseAndRefuseAFlood) {
  Open();
  connection.ReadWholeReplies();
  library.QueueReply("250-half a reply\r\n250-and");
  library.QueueClose();
  Text reply;
  ASSERT_EQ(connection.ReadReply(reply, {}), 1);
  EXPECT_EQ(reply, "250-half a reply\r\n250-and");

  SmtpConnection flooded(library, events, WaitLimits{});
  ASSERT_EQ(flooded.OpenConnection("relay.test", ""), 1);
  flooded.ReadWholeReplies();
  for (int i = 0; i < 3000; ++i) library.QueueReply("250-and more and more and more\r\n");
  EXPECT_EQ(flooded.ReadReply(reply, {}), 0);
  EXPECT_EQ(flooded.error_no(), 10040);
  EXPECT_EQ(connection.error_no(), 0);  // each connection its own
}

// Plain text that came after the 220 to STARTTLS, before the handshake,
// must never be read as a reply inside TLS.
TEST_F(ConnectionTest, StartTlsRefusesBytesThatCameBeforeTheHandshake) {
  Open();
  connection.ReadWholeReplies();
  library.QueueReply("220 go ahead\r\n250 forged\r\n");
  Text reply;
  ASSERT_EQ(connection.ReadReply(reply, {}), 1);
  std::string reason;
  EXPECT_EQ(connection.StartTls({"relay.test", ""}, {}, reason), 0);
  EXPECT_EQ(connection.error_no(), 12157);
  EXPECT_NE(reason.find("12 bytes of plain text"), std::string::npos) << reason;
  EXPECT_FALSE(connection.encrypted());
}

TEST_F(ConnectionTest, ReadReplyEndsTheTextAtAZeroByte) {
  Open();
  library.QueueReply(std::string("250 ok\0hidden\r\n", 15));
  Text reply;
  ASSERT_EQ(connection.ReadReply(reply, {}), 1);
  EXPECT_EQ(reply, "250 ok");
  EXPECT_EQ(events.Responses(), std::vector<std::string>{"250 ok"});
}

TEST_F(ConnectionTest, AClosedConnectionReadsAsAnEmptyReply) {
  Open();
  library.QueueClose();
  Text reply = "old";
  ASSERT_EQ(connection.ReadReply(reply, {}), 1);
  EXPECT_EQ(reply, "");
  EXPECT_EQ(connection.error_no(), 0);  // a close is no socket error
  EXPECT_EQ(events.Responses(), std::vector<std::string>{""});
}

TEST_F(ConnectionTest, AFailedReceiveFiresNoResponse) {
  Open();
  library.QueueRecvError(platform::wsa::kECONNRESET);
  Text reply;
  EXPECT_EQ(connection.ReadReply(reply, {}), 0);
  EXPECT_EQ(connection.error_no(), platform::wsa::kECONNRESET);
  EXPECT_TRUE(events.Responses().empty());
}

// The trace: each command line as sent, and the content as one line with
// its size (dot-stuffing and line ends counted) before the next command.
TEST_F(ConnectionTest, TheTraceShowsCommandsAndSumsTheContent) {
  Open();
  events.trace = true;
  ASSERT_EQ(connection.SendCommand("MAIL FROM:<a@b>\r\nRCPT TO:<c@d>\r\nDATA\r\n"), 1);
  ASSERT_EQ(connection.SendLine("Subject: hi"), 1);     // 13 bytes
  ASSERT_EQ(connection.SendLine(".dot"), 1);            // 7 bytes, stuffed
  ASSERT_EQ(connection.SendLine(Text(1200, 'x')), 1);   // 1202 bytes in three pieces
  ASSERT_EQ(connection.SendRaw("abc", 3), 1);
  ASSERT_EQ(connection.SendCommand(".\r\n"), 1);
  ASSERT_EQ(connection.SendCommand("BDAT 5 LAST\r\n"), 1);
  ASSERT_EQ(connection.SendChunk("hello"), 1);
  ASSERT_EQ(connection.SendCommand("QUIT\r\n"), 1);
  std::vector<std::string> commands;
  for (const auto& event : events.events) {
    if (event.kind == testing::RecordedEvent::Kind::kCommand) commands.push_back(event.text);
  }
  EXPECT_EQ(commands, (std::vector<std::string>{"MAIL FROM:<a@b>", "RCPT TO:<c@d>", "DATA",
                                                "(message content, 1 225 bytes)", ".", "BDAT 5 LAST",
                                                "(message content, 5 bytes)", "QUIT"}));
  EXPECT_EQ(connection.content_bytes_sent(), 1230u);

  // Without a trace nothing is traced, and the content still counts.
  events.events.clear();
  events.trace = false;
  ASSERT_EQ(connection.SendCommand("NOOP\r\n"), 1);
  ASSERT_EQ(connection.SendLine("x"), 1);
  ASSERT_EQ(connection.SendCommand(".\r\n"), 1);
  for (const auto& event : events.events) EXPECT_NE(event.kind, testing::RecordedEvent::Kind::kCommand);
  EXPECT_EQ(connection.content_bytes_sent(), 1233u);
}

TEST(ContentTraceLineTest, TheSizeIsGroupedInThrees) {
  const struct {
    std::uint64_t bytes;
    const char* line;
  } cases[] = {
      {0, "(message content, 0 bytes)"},           {1, "(message content, 1 byte)"},
      {999, "(message content, 999 bytes)"},       {1000, "(message content, 1 000 bytes)"},
      {28417306, "(message content, 28 417 306 bytes)"},
      {1000000000000ULL, "(message content, 1 000 000 000 000 bytes)"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTraceLine(c.bytes), c.line) << c.bytes;
}

TEST_F(ConnectionTest, SendRawSendsTheBlockUnchangedEvenWhenEmpty) {
  Open();
  ASSERT_EQ(connection.SendRaw("ab\r\n.c", 6), 1);
  ASSERT_EQ(connection.SendRaw("", 0), 1);
  EXPECT_EQ(library.Sends(), (std::vector<std::string>{"ab\r\n.c", ""}));
  EXPECT_FALSE(events.HasStatus());
}

TEST_F(ConnectionTest, ConnectsByNameWhenSMTPServerIsSetElseByAddress) {
  ASSERT_EQ(connection.OpenConnection("relay.test", "10.0.0.1"), 1);
  EXPECT_EQ(library.calls()[2].name, "GetHostByName");
  EXPECT_EQ(library.calls()[2].bytes, "relay.test");
  EXPECT_EQ(library.connected_port(), 25);

  FakeSocketLibrary by_address;
  SmtpConnection second(by_address, events, WaitLimits{});
  ASSERT_EQ(second.OpenConnection("", "10.1.2.3"), 1);
  EXPECT_EQ(by_address.CallNames(), (std::vector<std::string>{"Startup", "Socket", "InetAddr", "Connect"}));
  EXPECT_EQ(by_address.connected_address(), 0x0302010Au);
}

TEST_F(ConnectionTest, TheConnectTargetCarriesTheFamilyThePortAndTheConnectLimit) {
  WaitLimits limits;
  limits.connect = std::chrono::milliseconds(7000);
  FakeSocketLibrary pinned;
  SmtpConnection connection_v6(pinned, events, limits, 587);
  connection_v6.SetAddressFamily(platform::AddressFamily::kIpv6);
  ASSERT_EQ(connection_v6.OpenConnection("", "2001:db8::25"), 1);
  ASSERT_TRUE(pinned.last_target().has_value());
  const platform::ConnectTarget& target = *pinned.last_target();
  EXPECT_EQ(target.host, "2001:db8::25");
  EXPECT_FALSE(target.is_name);
  EXPECT_EQ(target.port, 587);
  EXPECT_EQ(target.family, platform::AddressFamily::kIpv6);
  EXPECT_EQ(target.limit, std::chrono::milliseconds(7000));
  EXPECT_EQ(target.stagger, std::chrono::milliseconds(250));
  // The default: any family, and the name when there is one.
  ASSERT_EQ(connection.OpenConnection("relay.test", "10.0.0.1"), 1);
  EXPECT_EQ(library.last_target()->family, platform::AddressFamily::kAny);
  EXPECT_TRUE(library.last_target()->is_name);
  EXPECT_EQ(connection.connect_attempts().size(), 1u);
}

TEST_F(ConnectionTest, OpenFailuresLeaveTheLibraryErrorAndTryNothingFurther) {
  struct Case {
    const char* name;
    std::size_t failing_call;
    int error;
    std::vector<std::string> calls;
  };
  const std::vector<Case> cases = {
      {"startup", 1, platform::wsa::kSYSNOTREADY, {"Startup"}},
      {"socket", 2, platform::wsa::kEMFILE, {"Startup", "Socket", "Cleanup"}},
      {"lookup", 3, platform::wsa::kHOST_NOT_FOUND, {"Startup", "Socket", "GetHostByName", "CloseSocket", "Cleanup"}},
      {"connect",
       4,
       platform::wsa::kECONNREFUSED,
       {"Startup", "Socket", "GetHostByName", "Connect", "CloseSocket", "Cleanup"}},
  };
  for (const Case& test : cases) {
    SCOPED_TRACE(test.name);
    FakeSocketLibrary failing;
    failing.FailCall(test.failing_call, test.error);
    {
      SmtpConnection attempt(failing, events, WaitLimits{});
      EXPECT_EQ(attempt.OpenConnection("relay.test", ""), 0);
      EXPECT_EQ(attempt.error_no(), test.error);
    }
    // After the failure the socket is closed and the start-up balanced.
    EXPECT_EQ(failing.CallNames(), test.calls);
    EXPECT_EQ(failing.outstanding_startups(), 0);
    EXPECT_EQ(failing.open_sockets(), 0);
  }
}

TEST_F(ConnectionTest, CloseConnectionShutsTheReceiveSideAndReleasesTheLibrary) {
  Open();
  connection.CloseConnection();
  const auto names = library.CallNames();
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"Shutdown", "CloseSocket", "Cleanup"}));
  EXPECT_EQ(library.outstanding_startups(), 0);
  EXPECT_EQ(library.open_sockets(), 0);
}

}  // namespace
}  // namespace korvex::smtp
