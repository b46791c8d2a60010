/*
 * Sends mail through the control from property values to the relay's side of the wire, then
 * compares the result, ErrorNo, ErrorText, the events fired and the commands and content received.
 * Sends that should reach a relay go over loopback to a scripted server, which plays its replies
 * in order; most refusals that must come before connecting run on a fake socket library that
 * counts calls. The transport has to be set before SendMail, and again for each new server,
 * because the port belongs to the server. Properties, attachments and recorded events outlast a
 * send on the same control, so tests that send repeatedly clear or reuse them deliberately.
 */
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <korvex/framework/runtime_class.h>
#include <korvex/message/quoted_printable.h>
#include <korvex/platform/windows_socket_errors.h>
#include "support/event_recorder.h"
#include "support/fake_socket_library.h"
#include "support/loopback.h"
#include "support/uniform_limits.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/text_samples.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::Reaction;
using testing::ScriptedSmtpServer;

// Two seconds for each wait is ample on loopback and bounds how long a stuck dialogue can hold up
// the run. A test that needs a shorter wait copies these limits and changes one field.
smtp::WaitLimits ShortLimits() { return testing::UniformLimits(2s); }

// Starts each test from a complete message with one recipient that a willing relay accepts, so a
// test sets only the property it is about and a failure points to that property. The SMTPUTF8
// fixture below derives from it and relies on the same starting values.
class SendMailTest : public ::testing::Test {
 protected:
  SendMailTest() {
    control.Advise(&events);
    control.SetSMTPServer("");
    // The relay is given by address, so these sends need no name lookup. Tests of the lookup set
    // SMTPServer, which wins when both are set.
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    control.SetSubject("Hi");
    control.SetMailData("Hello");
  }

  // The null library pointer leaves the control on real sockets; tests that must see or forbid
  // socket calls pass a FakeSocketLibrary in its place. A later call replaces the port and limits
  // of an earlier one.
  void UsePort(std::uint16_t port, smtp::WaitLimits limits = ShortLimits()) {
    control.SetTransportForTesting({nullptr, port, limits});
  }

  CKorvexCtrl control;
  EventRecorder events;
};

TEST_F(SendMailTest, ASendThatSucceedsReportsEveryStep) {
  ScriptedSmtpServer server;
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 1);
  EXPECT_EQ(control.ErrorNo(), 0);

  const std::vector<int> steps = events.StepCodes();
  const std::vector<int> before_content = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  const std::vector<int> after_content = {5, 6, 3, 4};
  // The two slices below need at least 12 + 4 = 16 codes. With fewer, the iterators would run
  // outside the vector, so the test has to stop here. Codes between the two slices are left
  // unchecked.
  ASSERT_GE(steps.size(), before_content.size() + after_content.size());
  EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 12), before_content);
  EXPECT_EQ(std::vector<int>(steps.end() - 4, steps.end()), after_content);
  EXPECT_EQ(events.Responses().front(), "220 scripted.test ESMTP\r\n");
  EXPECT_EQ(events.Responses().size(), 7u);  // greeting, HELO, MAIL, RCPT, DATA, end of data, QUIT

  const testing::Session session = server.session();
  EXPECT_EQ(session.commands, (std::vector<std::string>{"HELO client.test", "MAIL FROM:<anna@a.test>",
                                                        "RCPT TO:<bert@b.test>", "DATA", "QUIT"}));
  ASSERT_EQ(session.contents.size(), 1u);
  // The line holding the single dot that ends DATA must begin at a line start, so the content has
  // to close with CR LF even though MailData, "Hello", has none.
  EXPECT_TRUE(session.contents[0].ends_with("\r\n"));
}

TEST_F(SendMailTest, AResponseIsFiredBeforeTheReplyIsJudged) {
  ScriptedSmtpServer server({Reaction::Reply("220 hi\r\n"), Reaction::Reply("250 hello\r\n"),
                             Reaction::Reply("550 5.1.0 sender rejected\r\n")});
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 550);
  EXPECT_EQ(events.Responses().back(), "550 5.1.0 sender rejected\r\n");
  // The codes stop at 5, where a send that succeeds goes on to 6: the refusal of MAIL FROM falls
  // between the two. The reply itself was still fired as a Response.
  EXPECT_EQ(events.StepCodes(), (std::vector<int>{1, 2, 5}));
}

TEST_F(SendMailTest, ALineBreakInAnAddressOrAHeaderPropertyRefusesTheSendBeforeConnecting) {
  const std::vector<std::string> properties = {
      "Domain",  "SourceAddress", "DestinationAddress", "CCDestinationAddress", "BCCDestinationAddress",
      "ReplyTo", "SourceMailer"};
  for (const std::string& name : properties) {
    // A lone CR and a lone LF must refuse the send just as the pair does. The zero byte needs the
    // explicit length 3, since a string built from the bare literal would end at the zero and hold
    // only "a".
    for (const std::string& hostile :
         {std::string("a\rb"), std::string("a\nb"), std::string("x\r\nRCPT TO:<evil>"), std::string("a\0b", 3)}) {
      // A new control and recorder for each value keep a refusal from being caused by a value left
      // over from the round before.
      CKorvexCtrl refused;
      EventRecorder heard;
      refused.Advise(&heard);
      testing::FakeSocketLibrary library;
      refused.SetTransportForTesting({&library, 25, {}});
      refused.Put(name, framework::Variant::String(hostile));
      EXPECT_EQ(refused.SendMail(), 0) << name;
      EXPECT_EQ(refused.ErrorNo(), 0);
      EXPECT_TRUE(heard.events().empty());
      EXPECT_EQ(library.call_count(), 0u) << name;
    }
  }
}

// Credentials never travel unencrypted: a user name in the plain session
// refuses the send before any socket call.
TEST_F(SendMailTest, AUserNameInThePlainSessionRefusesTheSendBeforeConnecting) {
  CKorvexCtrl refused;
  EventRecorder heard;
  refused.Advise(&heard);
  testing::FakeSocketLibrary library;
  refused.SetTransportForTesting({&library, 25, {}});
  // Relay, sender and recipient are all filled in, which leaves the user name as the one reason to
  // refuse.
  refused.SetSMTPServer("relay.test");
  refused.SetSourceAddress("a@b.test");
  refused.SetDestinationAddress("c@d.test");
  refused.SetUserName("me");
  refused.SetPassword("pw");
  EXPECT_EQ(refused.SendMail(), 0);
  // This refusal has a number of its own, unlike the refusals for a character in a property, which
  // leave ErrorNo at 0.
  EXPECT_EQ(refused.ErrorNo(), 12902);
  EXPECT_NE(refused.ErrorText().find("not encrypted"), std::string::npos) << refused.ErrorText();
  EXPECT_TRUE(heard.events().empty());
  EXPECT_EQ(library.call_count(), 0u);
}

// Without SMTPUTF8 a relay takes no address beyond ISO-8859-1, and the HELO
// argument and Reply-To go out unencoded: the send is refused before it
// connects, and says which property held it.
TEST_F(SendMailTest, AnAddressDomainOrReplyToBeyondLatin1RefusesTheSendBeforeConnecting) {
  // SourceMailer, which the line break test does cover, is not in this list: the rule here
  // concerns only the addresses, the HELO argument and Reply-To.
  const std::vector<std::string> properties = {
      "Domain", "SourceAddress", "DestinationAddress", "CCDestinationAddress", "BCCDestinationAddress", "ReplyTo"};
  for (const std::string& name : properties) {
    for (const testing::TextSample& sample : testing::TextSamples()) {
      SCOPED_TRACE(name + " holding " + sample.name);
      // Hides the fixture's control inside the loops, so the fixture's own is still untouched when
      // it is used after them.
      CKorvexCtrl control;
      EventRecorder heard;
      control.Advise(&heard);
      testing::FakeSocketLibrary library;
      control.SetTransportForTesting({&library, 25, {}});
      control.Put(name, framework::Variant::String(sample.text));
      const std::int16_t result = control.SendMail();
      // No session is queued at the fake library, so the result of such a send says nothing. That
      // a socket call was made at all shows that the text got past the check.
      if (sample.fits_latin1) {
        EXPECT_NE(library.call_count(), 0u);
        continue;
      }
      EXPECT_EQ(result, 0);
      EXPECT_EQ(control.ErrorNo(), 0);
      EXPECT_TRUE(heard.events().empty());
      EXPECT_EQ(library.call_count(), 0u);
      EXPECT_EQ(control.LastSendOutcome().refused_property, name);
    }
  }
  control.SetDestinationAddress("b\xC3\xA9rt@b.test, \xE6\x97\xA5\xE6\x9C\xAC@b.test");
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorText(),
            "refused before connecting: U+65E5, beyond ISO-8859-1, at character 14 of DestinationAddress, which "
            "only SMTPUTF8 could carry (ErrorNo 0)");
}

// ErrorText names the property and the byte that refused the send, and
// which of the property's characters it was.
TEST_F(SendMailTest, ErrorTextNamesThePropertyAndTheByteThatRefusedTheSend) {
  // Positions count from 1 and the first offending character is the one named: "client" fills 1 to
  // 6, so the CR at 7 is reported and the LF at 8 is not. The value is a std::string because the
  // last row ends in a zero byte that a plain C string could not carry.
  const struct {
    const char* property;
    std::string value;
    const char* text;
  } cases[] = {
      {"Domain", "client\r\n.test",
       "refused before connecting: a CR (carriage return) at character 7 of Domain (ErrorNo 0)"},
      {"BCCDestinationAddress", "x@b.test,\ny@b.test",
       "refused before connecting: an LF (line feed) at character 10 of BCCDestinationAddress (ErrorNo 0)"},
      {"SourceMailer", std::string("mailer\0", 7),
       "refused before connecting: a zero byte at character 7 of SourceMailer (ErrorNo 0)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.property);
    control.Put(c.property, framework::Variant::String(c.value));
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_EQ(control.ErrorText(), c.text);
    EXPECT_TRUE(control.LastSendOutcome().refused_before_connecting);
    EXPECT_EQ(control.LastSendOutcome().refused_property, c.property);
    // The same control serves all rows, so the bad value has to go, or it could refuse the next
    // row's send in place of the property under test.
    control.Put(c.property, framework::Variant::String(""));
  }
}

// One line per failure: the step with what it sent, then the relay's reply
// or the system's reason, then ErrorNo; after a success the text is empty.
TEST_F(SendMailTest, ErrorTextTellsTheStepTheReplyOrReasonAndErrorNo) {
  // Replies are used up in the order of the dialogue: greeting, HELO, MAIL FROM, one for each RCPT
  // TO, DATA. The lines of a longer reply are joined with " / ". In the last row 250 is a positive
  // code, yet DATA counts as accepted only with 354, so ErrorNo becomes 250.
  const struct {
    const char* name;
    std::vector<Reaction> script;
    const char* text;
  } cases[] = {
      {"refused recipient",
       {Reaction::Reply("220 hi\r\n"), Reaction::Reply("250 hello\r\n"), Reaction::Reply("250 ok\r\n"),
        Reaction::Reply("250 ok\r\n"), Reaction::Reply("550 5.1.1 No such user\r\n")},
       "RCPT TO <bob@example.org> refused: 550 5.1.1 No such user (ErrorNo 550)"},
      {"greeting of several lines",
       {Reaction::Reply("554-busy\r\n554 try later\r\n")},
       "greeting of 127.0.0.1 refused: 554-busy / 554 try later (ErrorNo 554)"},
      {"closed in place of the HELO reply",
       {Reaction::Reply("220 hi\r\n"), Reaction::Close()},
       "HELO client.test failed: the relay closed the connection without a reply (ErrorNo 0)"},
      {"a reply without a code",
       {Reaction::Reply("220 hi\r\n"), Reaction::Reply("hello\r\n")},
       "HELO client.test refused: hello, which begins with no reply code (ErrorNo 0)"},
      {"DATA answered 250",
       {Reaction::Reply("220 hi\r\n"), Reaction::Reply("250 hello\r\n"), Reaction::Reply("250 ok\r\n"),
        Reaction::Reply("250 ok\r\n"), Reaction::Reply("250 ok\r\n"), Reaction::Reply("250 not 354\r\n")},
       "DATA refused: 250 not 354 (ErrorNo 250)"},
  };
  // Two recipients let the first row accept one and refuse the other: the fourth reply answers
  // bert, the fifth bob, and the text must name bob.
  control.SetDestinationAddress("bert@b.test,bob@example.org");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedSmtpServer server(c.script);
    UsePort(server.port());
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_EQ(control.ErrorText(), c.text);
    EXPECT_EQ(control.Get("ErrorText"), framework::Variant::String(c.text));
  }

  // This success comes after five failures on the same control, so an empty text here shows that
  // the last failure's line was cleared.
  ScriptedSmtpServer accepting;
  UsePort(accepting.port());
  EXPECT_EQ(control.SendMail(), 1);
  EXPECT_EQ(control.ErrorText(), "");
}

TEST_F(SendMailTest, ErrorTextOfASocketErrorNamesItAndItsMeaning) {
  UsePort(testing::ClosedPort());
  EXPECT_EQ(control.SendMail(), 0);
  // 10061 is the Windows Sockets number of WSAECONNREFUSED, the same value the next test reads
  // through platform::wsa, so the host sees a Winsock code here and not an errno.
  EXPECT_EQ(control.ErrorText(), "connect to 127.0.0.1 failed: WSAECONNREFUSED, Connection refused (ErrorNo 10061)");
  EXPECT_EQ(control.LastSendOutcome().dialogue.phase, smtp::Phase::kConnect);
  EXPECT_EQ(control.LastSendOutcome().dialogue.cause, smtp::DialogueOutcome::Cause::kSystem);
}

TEST_F(SendMailTest, ARefusedConnectionLeavesWSAECONNREFUSED) {
  UsePort(testing::ClosedPort());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), platform::wsa::kECONNREFUSED);
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SendMailTest, AHostNameThatDoesNotResolveLeavesTheLookupError) {
  testing::FakeSocketLibrary library;
  library.FailLookup(platform::wsa::kHOST_NOT_FOUND);
  control.SetTransportForTesting({&library, 25, {}});
  control.SetSMTPServer("no-such-relay.invalid");
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), platform::wsa::kHOST_NOT_FOUND);
  // A failed lookup must end the send there, with no attempt to connect.
  for (const auto& call : library.calls()) EXPECT_NE(call.name, "Connect");
  // Each startup of the socket library needs its cleanup, on this early way out as well; a count
  // above 0 would mean the failed send left one open.
  EXPECT_EQ(library.outstanding_startups(), 0);
}

TEST_F(SendMailTest, SMTPServerWinsOverSmtpServerIPWhenBothAreSet) {
  testing::FakeSocketLibrary library;
  library.QueueAcceptingSession(1);
  control.SetTransportForTesting({&library, 25, {}});
  control.SetSMTPServer("relay.test");
  control.SetSmtpServerIP("10.0.0.1");
  ASSERT_EQ(control.SendMail(), 1);
  // The lookup is expected as the third socket call, so a new call placed before it shifts this
  // index. The ASSERT on the send stops the test before the list is indexed after a failure.
  EXPECT_EQ(library.calls()[2].name, "GetHostByName");
  EXPECT_EQ(library.calls()[2].bytes, "relay.test");
  EXPECT_EQ(library.connected_port(), 25);
}

// A host name on the wire is US-ASCII: a relay's name beyond it reaches the
// resolver as its A-label (RFC 5890); an ASCII name as it stands; a name
// with no A-label is refused before any socket call, and ErrorText says so.
TEST_F(SendMailTest, ARelayNameBeyondAsciiReachesTheResolverAsItsALabel) {
  // Conversion folds case, so the first two rows give the same A-label, while a name already in
  // ASCII skips conversion and keeps its capitals. The last name is a snowman, U+2603, a symbol
  // that IDNA 2008 does not allow in a label.
  const struct {
    const char* name;
    const char* looked_up;  // nullptr: refused
  } cases[] = {
      {"r\xC3\xA9lay.example.org", "xn--rlay-bpa.example.org"},
      {"R\xC3\x89LAY.example.org", "xn--rlay-bpa.example.org"},
      {"\xE4\xBE\x8B\xE3\x81\x88.jp", "xn--r8jz45g.jp"},
      {"Relay.Example.ORG", "Relay.Example.ORG"},
      {"\xE2\x98\x83.example.net", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CKorvexCtrl control;
    EventRecorder heard;
    control.Advise(&heard);
    testing::FakeSocketLibrary library;
    library.QueueAcceptingSession(1);
    control.SetTransportForTesting({&library, 25, {}});
    control.SetSMTPServer(c.name);
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    if (c.looked_up == nullptr) {
      EXPECT_EQ(control.SendMail(), 0);
      EXPECT_EQ(control.ErrorNo(), 0);
      EXPECT_EQ(library.call_count(), 0u);
      EXPECT_TRUE(heard.events().empty());
      EXPECT_EQ(control.LastSendOutcome().refused_property, "SMTPServer");
      EXPECT_NE(control.ErrorText().find("SMTPServer has no valid A-label"), std::string::npos) << control.ErrorText();
      continue;
    }
    EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
    // Collects all the lookups, not just the first, so that a further lookup under another form of
    // the name would fail the comparison.
    std::vector<std::string> looked_up;
    for (const auto& call : library.calls()) {
      if (call.name == "GetHostByName") looked_up.push_back(call.bytes);
    }
    EXPECT_EQ(looked_up, std::vector<std::string>{c.looked_up});
  }
}

TEST_F(SendMailTest, AServerThatNeverAnswersRunsIntoTheWaitLimit) {
  ScriptedSmtpServer server({Reaction::Stall()});
  smtp::WaitLimits limits = ShortLimits();
  // Only the wait for the greeting is shortened. A send that used another limit would still time
  // out, but after two seconds.
  limits.greeting = 300ms;
  UsePort(server.port(), limits);
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), platform::wsa::kETIMEDOUT);
  // The connection was made here, yet nothing was fired: events begin only once a greeting has
  // arrived.
  EXPECT_TRUE(events.events().empty());
}

TEST_F(SendMailTest, AServerThatClosesInPlaceOfAReplyFailsWithErrorNo0) {
  ScriptedSmtpServer server({Reaction::Reply("220 hi\r\n"), Reaction::Close()});
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 0);
  // The missing reply still fires a Response, with empty text. ErrorNo stays 0 in this failure, so
  // a host has to go by the result of SendMail and not by ErrorNo.
  EXPECT_EQ(events.Responses(), (std::vector<std::string>{"220 hi\r\n", ""}));
}

TEST_F(SendMailTest, TwoSendsInARowMakeTwoConnections) {
  ScriptedSmtpServer server({}, {.sessions = 2});
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 1);
  EXPECT_EQ(control.SendMail(), 1);
  server.Wait();
  EXPECT_EQ(server.sessions().size(), 2u);
}

TEST_F(SendMailTest, ErrorNoStartsAt0OnEverySend) {
  UsePort(testing::ClosedPort());
  EXPECT_EQ(control.SendMail(), 0);
  // The check below proves something only if a number other than 0 was left behind first.
  ASSERT_NE(control.ErrorNo(), 0);
  ScriptedSmtpServer server;
  UsePort(server.port());
  EXPECT_EQ(control.SendMail(), 1);
  EXPECT_EQ(control.ErrorNo(), 0);
}

TEST_F(SendMailTest, ASendMailFromAnEventHandlerAnswers0AndDisturbsNothing) {
  ScriptedSmtpServer server;
  UsePort(server.port());
  std::vector<int> nested_results;
  events.on_event = [&](const testing::RecordedEvent& event) {
    // Code 6 comes twice in this send, before the content and after it, so the handler calls
    // SendMail at two points of a running dialogue. Both calls must answer 0 at once, while the
    // outer send keeps its connection, its result and its ErrorNo.
    if (event.kind == testing::RecordedEvent::Kind::kStatus && event.mtype == 6) {
      nested_results.push_back(control.SendMail());
    }
  };
  EXPECT_EQ(control.SendMail(), 1);
  EXPECT_EQ(control.ErrorNo(), 0);
  EXPECT_EQ(nested_results, (std::vector<int>{0, 0}));
}

TEST_F(SendMailTest, AThousandFailedSendsLeaveNoDescriptorOpen) {
  const int before = testing::CountOpenDescriptors();
  UsePort(testing::ClosedPort());
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(control.SendMail(), 0);

  // Failures after the connection was made, too.
  {
    // The inner block destroys the server before the final count, because its sockets would
    // otherwise be counted as open too. The greeting of 554 makes each send fail with a live
    // connection to close, and sessions matches the 20 sends of the loop.
    ScriptedSmtpServer server({Reaction::Reply("554 no\r\n")}, {.sessions = 20});
    UsePort(server.port());
    for (int i = 0; i < 20; ++i) ASSERT_EQ(control.SendMail(), 0);
  }
  EXPECT_EQ(testing::CountOpenDescriptors(), before);
}

// The content as the relay's SIZE counts it: without the doubled dots.
std::string WithoutTransparency(const std::string& content) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // A line starts at the first byte or right after CR LF; a lone LF does not count. Testing i >=
    // 2 first keeps the look back from going below index 0.
    const bool line_start = i == 0 || (i >= 2 && content[i - 2] == '\r' && content[i - 1] == '\n');
    // Steps over the first of two dots and lets the second be copied, so exactly one goes:
    // "...two" becomes "..two", because the dots that follow are no longer at a line start. At the
    // end of the content compare looks at what is left and reads no further.
    if (line_start && content.compare(i, 2, "..") == 0) ++i;
    out.push_back(content[i]);
  }
  return out;
}

// In an EHLO session (here the one a delivery receipt opens) MAIL FROM
// declares the exact size of what the writer then sends, attachments and
// dotted lines included; a relay whose SIZE is smaller than the message
// gets no MAIL FROM at all, only QUIT.
TEST_F(SendMailTest, AnEhloSessionDeclaresTheMessagesSizeAndARelayTooSmallGetsNoMail) {
  testing::TempDir files;
  // Declared after files and therefore destroyed before it, while the directory it was given still
  // exists.
  testing::ScopedTmpdir staging(files.path());
  control.SetDeliveryReceipt(true);
  control.SetMailData("first line\r\n.a dotted line\r\n..two dots");
  ASSERT_TRUE(control.AddAttachment(files.WriteFile("data.bin", std::string(5000, '\x80')), 0));
  // Keeps the attachment on the list after a successful send. The four sends of the loop and the
  // two after it all have to carry it.
  control.SetfDontRemove(true);

  const std::string ehlo_head = "250-relay.test\r\n250-DSN\r\n";
  // None of these states a limit the message exceeds: no number, 0, which in SMTP means no fixed
  // maximum, a limit far above the message, and a value that is not a number. All four must let
  // the mail through.
  const char* size_lines[] = {"250 SIZE\r\n", "250 SIZE 0\r\n", "250 SIZE 52428800\r\n", "250 SIZE many\r\n"};
  for (std::size_t i = 0; i < std::size(size_lines); ++i) {
    const char* size_line = size_lines[i];
    SCOPED_TRACE(size_line);
    // The generated Message-ID and the modern style come out the same in
    // the measuring run and the send.
    control.SetGenerateMessageId(i % 2 == 1);
    // The rounds cover a plain message, one with a generated Message-ID, a plain one again, and
    // one with both the Message-ID and style 1.
    control.SetMessageStyle(i == 3 ? 1 : 0);
    ScriptedSmtpServer server({Reaction::Reply("220 relay.test ESMTP\r\n"), Reaction::Reply(ehlo_head + size_line)});
    UsePort(server.port());
    EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
    const testing::Session session = server.session();
    ASSERT_GE(session.commands.size(), 2u);
    ASSERT_EQ(session.contents.size(), 1u);
    const std::string content = WithoutTransparency(session.contents[0]);
    EXPECT_NE(content.size(), session.contents[0].size());  // the body's dotted lines were doubled
    EXPECT_EQ(session.commands[1], "MAIL FROM:<anna@a.test> SIZE=" + std::to_string(content.size()) + " RET=HDRS");
  }

  // One byte less than the message: refused before MAIL FROM, with both sizes.
  ScriptedSmtpServer measure({Reaction::Reply("220 relay.test ESMTP\r\n"), Reaction::Reply(ehlo_head + "250 SIZE\r\n")});
  UsePort(measure.port());
  ASSERT_EQ(control.SendMail(), 1);
  // Nothing about the message is changed between this send and the next, so the size measured here
  // also holds there: a message of 9000 bytes, say, would meet a relay that lists 8999. The size
  // has to leave out the doubled dots, as the control's own count does.
  const std::size_t size = WithoutTransparency(measure.session().contents[0]).size();
  const std::string limit = std::to_string(size - 1);
  ScriptedSmtpServer small({Reaction::Reply("220 relay.test ESMTP\r\n"),
                            Reaction::Reply(ehlo_head + "250 SIZE " + limit + "\r\n")});
  UsePort(small.port());
  // The recorder still holds the events of the five sends before; without this the step codes
  // checked below would include them.
  events.clear();
  EXPECT_EQ(control.SendMail(), 0);
  // The relay's script holds no 552. The control sets the number itself, after comparing its own
  // count with the limit in the EHLO reply.
  EXPECT_EQ(control.ErrorNo(), 552);
  EXPECT_EQ(control.ErrorText(), "MAIL FROM <anna@a.test> not sent: the message is " + std::to_string(size) +
                                     " bytes, and the relay takes at most " + limit + " (SIZE) (ErrorNo 552)");
  EXPECT_EQ(control.LastSendOutcome().dialogue.phase, smtp::Phase::kMailFrom);
  EXPECT_EQ(small.session().commands, (std::vector<std::string>{"EHLO client.test", "QUIT"}));
  EXPECT_EQ(events.StepCodes(), (std::vector<int>{1, 2}));
  EXPECT_EQ(control.ACount(), 1);
}

// The control registers the message layer's encoder as a run-time class.
TEST(CQuotedPTest, IsCreatedByItsClassName) {
  framework::AnyObject object = framework::CreateObject("CQuotedP");
  // As gives a plain pointer, null if the object is of another class, so it is checked before use.
  // The test does not delete it and uses it only while object is alive.
  message::CQuotedP* rule = object.As<message::CQuotedP>();
  ASSERT_NE(rule, nullptr);
  // The equals sign opens an escape in quoted-printable, so it must be escaped itself; its ASCII
  // code is hexadecimal 3D.
  EXPECT_EQ(rule->EncodeChar('='), "=3D");
}

}  // namespace
}  // namespace korvex

namespace korvex {
namespace {

// International addresses: Smtputf8 set, against scripted relays whose EHLO
// lists SMTPUTF8 and 8BITMIME, SMTPUTF8 alone, or neither.
class Smtputf8SendTest : public SendMailTest {
 protected:
  Smtputf8SendTest() { control.SetSmtputf8(true); }

  // Builds the greeting and the EHLO reply. In a reply of several lines "250-" announces another
  // line and "250 " ends it, so each extension passed in must start with "250-" and end in CR LF;
  // an empty string leaves a reply that lists only HELP. Commands after EHLO get the server's
  // default answers.
  static std::vector<Reaction> Relay(const std::string& extensions) {
    return {Reaction::Reply("220 scripted.test ESMTP\r\n"),
            Reaction::Reply("250-scripted.test\r\n" + extensions + "250 HELP\r\n")};
  }
};

TEST_F(Smtputf8SendTest, AnAddressBeyondAsciiGoesInUtf8WhenTheRelayListsSmtputf8) {
  const struct {
    const char* extensions;
    const char* mail_from;
  } cases[] = {
      {"250-8BITMIME\r\n250-SMTPUTF8\r\n", "MAIL FROM:<j\xC3\xB6rg@b\xC3\xBC" "cher.example> SMTPUTF8 BODY=8BITMIME"},
      {"250-SMTPUTF8\r\n", "MAIL FROM:<j\xC3\xB6rg@b\xC3\xBC" "cher.example> SMTPUTF8"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.extensions);
    ScriptedSmtpServer server(Relay(c.extensions));
    UsePort(server.port());
    // The literal is split because a hex escape takes in all the hex digits that follow it, and
    // the c of "cher" is one. The e after \x9F in the subject needs the same split.
    control.SetSourceAddress("j\xC3\xB6rg@b\xC3\xBC" "cher.example");
    // One recipient needs SMTPUTF8 and the other is plain ASCII: both go in the same transaction,
    // and the extension is declared once, on MAIL FROM.
    control.SetDestinationAddress("\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A,bert@b.test");
    control.SetSourceName("J\xC3\xB6rg");
    control.SetSubject("Gr\xC3\xBC\xC3\x9F" "e");
    control.SetTraceCommands(true);
    events.clear();
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    server.Wait();
    const testing::Session session = server.session();
    // The trace shows the addresses as the host gave them, not their bytes
    // read once more as 8-bit text.
    const std::vector<std::string> traced = events.Commands();
    EXPECT_NE(std::find(traced.begin(), traced.end(), c.mail_from), traced.end()) << ::testing::PrintToString(traced);
    EXPECT_EQ(session.commands, (std::vector<std::string>{
                                    "EHLO client.test", c.mail_from,
                                    "RCPT TO:<\xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A>",
                                    "RCPT TO:<bert@b.test>", "DATA", "QUIT"}));
    ASSERT_EQ(session.contents.size(), 1u);
    const std::string& content = session.contents[0];
    // The addresses in UTF-8 (RFC 6532); the display name and the subject
    // keep their encoded words.
    EXPECT_NE(content.find("From: j\xC3\xB6rg@b\xC3\xBC" "cher.example (=?"), std::string::npos) << content;
    EXPECT_NE(content.find("To: \xE7\x94\xA8\xE6\x88\xB7@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A,bert@b.test\r\n"),
              std::string::npos);
    EXPECT_NE(content.find("Subject: =?"), std::string::npos);
    // The events of any other send.
    const std::vector<int> steps = events.StepCodes();
    ASSERT_GE(steps.size(), 4u);
    EXPECT_EQ(std::vector<int>(steps.begin(), steps.begin() + 4), (std::vector<int>{1, 2, 5, 6}));
  }
}

// A send in SMTPUTF8 reports as any other: against the same relay, with
// addresses of the same lengths in bytes (jörg and joerg, zoë and zoee) and
// an attachment, every Status event, progress value and Response text is the
// same as that of a send that needs no extension, and so is the body.
TEST_F(Smtputf8SendTest, TheEventsAndTheBodyAreThoseOfAnyOtherSend) {
  testing::TempDir sources;
  testing::TempDir staging;
  testing::ScopedTmpdir tmpdir(staging.path());
  std::string text;
  for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the body\r\n";
  const auto send = [&](const std::string& sender, const std::string& recipient) {
    ScriptedSmtpServer server(Relay("250-8BITMIME\r\n250-SMTPUTF8\r\n"));
    UsePort(server.port());
    control.SetSourceAddress(sender);
    control.SetDestinationAddress(recipient);
    control.SetSubject("Gr\xC3\xBC\xC3\x9F" "e");
    control.SetMailData(text);
    // The attachment is added again for each send, as a successful send takes it off the list.
    // Were the first one still there, the second message would carry two and the bodies would
    // differ.
    EXPECT_TRUE(control.AddAttachment(sources.WriteFile("data.txt", text + text), 0));
    events.clear();
    EXPECT_EQ(control.SendMail(), 1) << control.ErrorText();
    server.Wait();
    const testing::Session session = server.session();
    // A fatal ASSERT returns void and cannot stand in a lambda that returns a value, so the next
    // line has to cope with an empty list itself.
    EXPECT_EQ(session.contents.size(), 1u);
    std::string content = session.contents.empty() ? "" : session.contents[0];
    // The boundary counts the messages of the process: one name for both.
    const std::size_t named = content.find("Boundary = \"");
    if (named != std::string::npos) {
      // The text searched for, up to and including its opening quote, is 12 characters long, so
      // the name starts right behind it and runs to the next quote.
      const std::size_t begin = named + 12;
      const std::string boundary = content.substr(begin, content.find('"', begin) - begin);
      for (std::size_t at = content.find(boundary); at != std::string::npos; at = content.find(boundary, at)) {
        content.replace(at, boundary.size(), "BOUNDARY");
      }
    }
    // The header is cut off at the first empty line, since the addresses in it differ between the
    // two sends.
    return std::make_pair(events.events(), content.substr(content.find("\r\n\r\n")));
  };
  const auto [utf8_events, utf8_body] = send("j\xC3\xB6rg@a.test", "zo\xC3\xAB@b.test");
  const auto [ascii_events, ascii_body] = send("joerg@a.test", "zoee@b.test");
  EXPECT_GT(testing::ProgressValues(utf8_events).size(), 1u);
  EXPECT_EQ(testing::ToString(utf8_events), testing::ToString(ascii_events));
  // Compared as a bool, so that a mismatch prints one short line and not both long bodies.
  EXPECT_TRUE(utf8_body == ascii_body) << "the bodies differ";
  // Shows that a boundary was found and replaced, so that the comparison above did cover a
  // multipart body.
  EXPECT_NE(utf8_body.find("BOUNDARY"), std::string::npos);
}

TEST_F(Smtputf8SendTest, ARelayWithoutSmtputf8GetsNothingAfterEhlo) {
  // The first relay takes 8-bit content but lists no SMTPUTF8, and the second lists neither:
  // 8BITMIME alone is not enough for such an address.
  for (const char* extensions : {"250-8BITMIME\r\n", ""}) {
    ScriptedSmtpServer server(Relay(extensions));
    UsePort(server.port());
    control.SetDestinationAddress("\xE7\x94\xA8\xE6\x88\xB7@example.org");
    events.clear();
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_EQ(control.ErrorNo(), 12903);
    // ErrorText is the system's 8-bit text: the characters beyond it show as "?".
    EXPECT_EQ(control.ErrorText(),
              "EHLO client.test failed: the relay does not list SMTPUTF8, so it cannot take the address "
              "??@example.org (ErrorNo 12903)");
    server.Wait();
    // The dialogue ends without even a QUIT, unlike the refusal over SIZE, which sends one.
    EXPECT_EQ(server.session().commands, (std::vector<std::string>{"EHLO client.test"}));
    EXPECT_EQ(events.StepCodes(), (std::vector<int>{1}));
  }
  // A relay that does not know EHLO knows no SMTPUTF8 either: no HELO after.
  ScriptedSmtpServer old({Reaction::Reply("220 old.test\r\n"), Reaction::Reply("502 unknown\r\n")});
  UsePort(old.port());
  // The recipient set in the loop is still in place, so this send needs the extension too. An
  // ordinary send could fall back to HELO after the 502, but HELO offers no extensions.
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 12903);
  old.Wait();
  EXPECT_EQ(old.session().commands, (std::vector<std::string>{"EHLO client.test"}));
}

TEST_F(Smtputf8SendTest, AnAsciiLocalPartTakesItsDomainAsTheALabelWithoutTheExtension) {
  ScriptedSmtpServer server;  // HELO: no extension is needed
  UsePort(server.port());
  // The domain is converted in all four places where it appears: the HELO argument, the envelope,
  // the address fields of the header and Reply-To. With ASCII local parts nothing beyond US-ASCII
  // is left, so MAIL FROM carries no SMTPUTF8 even though the property is set.
  control.SetDomain("b\xC3\xBC" "cher.example");
  control.SetSourceAddress("anna@b\xC3\xBC" "cher.example");
  control.SetDestinationAddress("info@\xE4\xBE\x8B\xE5\xAD\x90.\xE5\xB9\xBF\xE5\x91\x8A");
  control.SetReplyTo("desk@b\xC3\xBC" "cher.example");
  ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
  server.Wait();
  const testing::Session session = server.session();
  EXPECT_EQ(session.commands,
            (std::vector<std::string>{"HELO xn--bcher-kva.example", "MAIL FROM:<anna@xn--bcher-kva.example>",
                                      "RCPT TO:<info@xn--fsqu00a.xn--4rr70v>", "DATA", "QUIT"}));
  ASSERT_EQ(session.contents.size(), 1u);
  EXPECT_NE(session.contents[0].find("From: anna@xn--bcher-kva.example\r\n"), std::string::npos);
  EXPECT_NE(session.contents[0].find("To: info@xn--fsqu00a.xn--4rr70v\r\n"), std::string::npos);
  EXPECT_NE(session.contents[0].find("Reply-To: desk@xn--bcher-kva.example\r\n"), std::string::npos);
}

TEST_F(Smtputf8SendTest, OffAnAddressBeyondLatin1IsRefusedAsAlways) {
  // Undoes what the fixture's constructor set. The refusal then comes from the control itself with
  // ErrorNo 0, where 12903 stands for a relay that lacks the extension.
  control.SetSmtputf8(false);
  control.SetDestinationAddress("\xE7\x94\xA8\xE6\x88\xB7@example.org");
  testing::FakeSocketLibrary library;
  control.SetTransportForTesting({&library, 25, {}});
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 0);
  EXPECT_EQ(library.call_count(), 0u);
  EXPECT_NE(control.ErrorText().find("beyond ISO-8859-1"), std::string::npos);
}

}  // namespace
}  // namespace korvex
