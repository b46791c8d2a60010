// SendMessageFile and SendPreparedMessage: a message prepared elsewhere,
// sent as it stands through the dialogue of SendMail, checked byte for byte
// at a scripted relay on loopback.

#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <vector>

#include "support/event_recorder.h"
#include "support/fake_socket_library.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::EventRecorder;
using testing::Reaction;
using testing::ScriptedSmtpServer;

class PreparedSendTest : public ::testing::Test {
 protected:
  PreparedSendTest() {
    control.Advise(&events);
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
  }
  void UsePort(std::uint16_t port) { control.SetTransportForTesting({nullptr, port, testing::UniformLimits(2s)}); }
  std::string Write(const std::string& content) { return dir.WriteFile("message.eml", content); }

  testing::TempDir dir;
  CKorvexCtrl control;
  EventRecorder events;
};

const std::string kMutt =
    "Date: Fri, 25 Dec 2026 10:00:00 +0100\n"
    "From: Anna Alm <anna@a.test>\n"
    "To: Bert <bert@b.test>, \"Doe, C.\" <cora@c.test>\n"
    "Cc: dora@d.test\n"
    "Bcc: eve@e.test,\n"
    " fred@f.test\n"
    "Subject: dots\n"
    "Message-ID: <given@a.test>\n"
    "\n"
    ".\n"
    "..two\n"
    ".x\n"
    "last";

TEST_F(PreparedSendTest, TheMessageGoesAsItStandsWithItsEnvelopeFromItsHeader) {
  ScriptedSmtpServer server;
  UsePort(server.port());
  ASSERT_EQ(control.SendMessageFile(Write(kMutt)), 1) << control.ErrorText();
  EXPECT_EQ(control.ErrorNo(), 0);
  EXPECT_EQ(control.LastMessageId(), "<given@a.test>");
  EXPECT_EQ(control.MailTime(), "Fri, 25 Dec 2026 10:00:00 +0100");

  const testing::Session session = server.session();
  EXPECT_EQ(session.commands,
            (std::vector<std::string>{"HELO client.test", "MAIL FROM:<anna@a.test>", "RCPT TO:<bert@b.test>",
                                      "RCPT TO:<cora@c.test>", "RCPT TO:<dora@d.test>", "RCPT TO:<eve@e.test>",
                                      "RCPT TO:<fred@f.test>", "DATA", "QUIT"}));
  ASSERT_EQ(session.contents.size(), 1u);
  // CR LF line ends, the leading dots doubled, no Bcc, nothing added.
  EXPECT_EQ(session.contents[0],
            "Date: Fri, 25 Dec 2026 10:00:00 +0100\r\n"
            "From: Anna Alm <anna@a.test>\r\n"
            "To: Bert <bert@b.test>, \"Doe, C.\" <cora@c.test>\r\n"
            "Cc: dora@d.test\r\n"
            "Subject: dots\r\n"
            "Message-ID: <given@a.test>\r\n"
            "\r\n"
            "..\r\n"
            "...two\r\n"
            "..x\r\n"
            "last\r\n");
}

TEST_F(PreparedSendTest, ADateAndAMessageIdAreAddedOnlyWhereTheMessageHasNone) {
  ScriptedSmtpServer server;
  UsePort(server.port());
  control.SetSourceAddress("envelope@a.test");
  control.SetDestinationAddress("bert@b.test");
  ASSERT_EQ(control.SendMessageFile(Write("From: anna@a.test\nTo: x@x.test\nBcc: hidden@h.test\n\nhi\n")), 1)
      << control.ErrorText();
  const testing::Session session = server.session();
  // The host's envelope wins over the header's.
  EXPECT_EQ(session.commands[1], "MAIL FROM:<envelope@a.test>");
  EXPECT_EQ(session.commands[2], "RCPT TO:<bert@b.test>");
  EXPECT_EQ(session.commands[3], "DATA");
  const std::regex expected(
      "From: anna@a.test\r\nTo: x@x.test\r\n"
      "Date: [A-Z][a-z]{2}, [0-9]{2} [A-Z][a-z]{2} [0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} [+-][0-9]{4}( \\([A-Za-z]+\\))?\r\n"
      "Message-ID: <[0-9a-f]{32}@a\\.test>\r\n\r\nhi\r\n");
  ASSERT_EQ(session.contents.size(), 1u);
  EXPECT_TRUE(std::regex_match(session.contents[0], expected)) << session.contents[0];
  EXPECT_NE(session.contents[0].find(control.LastMessageId()), std::string::npos);
  EXPECT_NE(session.contents[0].find("Date: " + control.MailTime() + "\r\n"), std::string::npos);
}

TEST_F(PreparedSendTest, AMessageWithoutFromGetsOneFromTheSender) {
  ScriptedSmtpServer server;
  UsePort(server.port());
  control.SetSourceAddress("anna@a.test");
  control.SetSourceName("Anna \"A\" Alm");  // a phrase with quotes goes as an encoded word
  ASSERT_EQ(control.SendMessageFile(Write("To: b@b.test\nDate: x\nMessage-ID: <m@a.test>\n\nhi\n")), 1);
  EXPECT_EQ(server.session().contents.at(0),
            "To: b@b.test\r\nDate: x\r\nMessage-ID: <m@a.test>\r\nFrom: =?iso-8859-1?Q?Anna_=22A=22_Alm?= <anna@a.test>\r\n\r\nhi\r\n");
}

TEST_F(PreparedSendTest, EveryEventFiresAsForAComposedMessage) {
  ScriptedSmtpServer server;
  UsePort(server.port());
  ASSERT_EQ(control.SendMessageFile(Write(kMutt)), 1);
  std::vector<int> steps = events.StepCodes();
  // To, Cc and Bcc lists, as SendMail reports them; then the end of data and QUIT.
  const std::vector<int> expected = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 5, 6, 3, 4};
  EXPECT_EQ(steps, expected);
  EXPECT_EQ(events.Responses().size(), 11u);  // greeting, HELO, MAIL FROM, 5 RCPT TO, DATA, end of data, QUIT
}

TEST_F(PreparedSendTest, TheSizeDeclaredIsTheSizeOfTheMessageSent) {
  ScriptedSmtpServer server({Reaction::Reply("220 hi\r\n"), Reaction::Reply("250-relay\r\n250 SIZE 100000\r\n")});
  UsePort(server.port());
  control.SetDeliveryReceipt(true);  // an EHLO session in the plain
  ASSERT_EQ(control.SendMessageFile(Write(kMutt)), 1) << control.ErrorText();
  const testing::Session session = server.session();
  // The content as received holds three doubled dots, which SIZE does not count.
  const std::size_t size = session.contents.at(0).size() - 3;
  EXPECT_EQ(session.commands.at(1).substr(0, session.commands[1].find(" RET=")),
            "MAIL FROM:<anna@a.test> SIZE=" + std::to_string(size));
}

// A prepared message may hold 8-bit text, sent as it stands: a relay that
// lists 8BITMIME is told so; one that does not list it is asked for nothing.
TEST_F(PreparedSendTest, ARelayThatListsEightBitMimeIsToldTheBodyMayBeEightBit) {
  const struct {
    const char* ehlo;
    const char* mail_from;
  } cases[] = {
      {"250-relay\r\n250 8BITMIME\r\n", "MAIL FROM:<anna@a.test> BODY=8BITMIME"},
      {"250 relay\r\n", "MAIL FROM:<anna@a.test>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ehlo);
    ScriptedSmtpServer server({Reaction::Reply("220 hi\r\n"), Reaction::Reply(c.ehlo)});
    UsePort(server.port());
    control.SetDeliveryReceipt(true);  // an EHLO session in the plain
    ASSERT_EQ(control.SendMessageFile(Write("From: anna@a.test\nTo: bert@b.test\n\nGr\xC3\xBC\xC3\x9F" "e\n")), 1)
        << control.ErrorText();
    const testing::Session session = server.session();
    EXPECT_EQ(session.commands.at(1).substr(0, session.commands[1].find(" RET=")), c.mail_from);
    ASSERT_EQ(session.contents.size(), 1u);
    EXPECT_NE(session.contents[0].find("Gr\xC3\xBC\xC3\x9F" "e\r\n"), std::string::npos);
  }
}

TEST_F(PreparedSendTest, AMessageThatCannotBeReadOrAddressedIsRefusedBeforeConnecting) {
  testing::FakeSocketLibrary library;
  control.SetTransportForTesting({&library, 25, {}});
  EXPECT_EQ(control.SendMessageFile((dir.path() / "none.eml").string()), 0);
  EXPECT_EQ(control.ErrorNo(), 0);
  EXPECT_NE(control.ErrorText().find("does not exist"), std::string::npos) << control.ErrorText();

  EXPECT_EQ(control.SendMessageFile(Write("To: \"two words\"@b.test\n\nhi\n")), 0);
  EXPECT_NE(control.ErrorText().find("\"two words\"@b.test"), std::string::npos) << control.ErrorText();
  EXPECT_EQ(library.call_count(), 0u);
  EXPECT_TRUE(events.events().empty());
}

// A message that goes as it stands and whose header holds an address in
// UTF-8 needs SMTPUTF8: with Smtputf8 set it goes so, the envelope from the
// header as the message holds it, where the relay lists SMTPUTF8, and fails
// with 12903 after EHLO where it does not; without Smtputf8 an address of
// the header's envelope beyond US-ASCII is refused before connecting, with
// the way to send it. Only the addresses the envelope takes are judged.
TEST_F(PreparedSendTest, AHeaderWithAddressesInUtf8GoesOverSmtputf8WhenSmtputf8IsSet) {
  const std::string jorg = "j\xC3\xB6rg@b\xC3\xBC" "cher.example";
  const std::string yonghu = "\xE7\x94\xA8\xE6\x88\xB7@example.org";
  const std::string with_smtputf8 = "250-relay\r\n250-8BITMIME\r\n250 SMTPUTF8\r\n";
  struct Case {
    const char* name;
    bool smtputf8;
    const char* source;       // SourceAddress
    const char* destination;  // DestinationAddress
    std::string message;
    std::string ehlo;         // empty: refused before connecting
    int result;
    std::vector<std::string> commands;
    std::string error_text;   // a part of ErrorText (host text: an 8-bit byte reads as ISO-8859-1)
  };
  const Case cases[] = {
      {"the envelope from the header", true, "", "", "From: J <" + jorg + ">\nTo: " + yonghu + "\n\nhi\n",
       with_smtputf8, 1,
       {"EHLO client.test", "MAIL FROM:<" + jorg + "> SMTPUTF8 BODY=8BITMIME", "RCPT TO:<" + yonghu + ">", "DATA",
        "QUIT"},
       ""},
      {"a relay without SMTPUTF8", true, "", "", "From: " + jorg + "\nTo: bert@b.test\n\nhi\n",
       "250-relay\r\n250 8BITMIME\r\n", 0, {"EHLO client.test"},
       "EHLO client.test failed: the relay does not list SMTPUTF8, so it cannot take the address " + jorg +
           " (ErrorNo 12903)"},
      {"a domain beyond US-ASCII goes as the header holds it", true, "", "",
       "From: anna@b\xC3\xBC" "cher.example\nTo: bert@b.test\n\nhi\n", with_smtputf8, 1,
       {"EHLO client.test", "MAIL FROM:<anna@b\xC3\xBC" "cher.example> SMTPUTF8 BODY=8BITMIME",
        "RCPT TO:<bert@b.test>", "DATA", "QUIT"},
       ""},
      {"the host's envelope, the header in UTF-8", true, "anna@a.test", "bert@b.test",
       "From: anna@a.test\nTo: " + yonghu + "\n\nhi\n", with_smtputf8, 1,
       {"EHLO client.test", "MAIL FROM:<anna@a.test> SMTPUTF8 BODY=8BITMIME", "RCPT TO:<bert@b.test>", "DATA", "QUIT"},
       ""},
      {"without Smtputf8", false, "", "", "From: " + jorg + "\nTo: bert@b.test\n\nhi\n", "", 0, {},
       "prepared message refused: the address " + jorg +
           " of its From field is beyond US-ASCII, which only SMTPUTF8 carries: set Smtputf8 to send it so "
           "(nothing was sent; ErrorNo 0)"},
      {"an address that is not UTF-8", true, "", "", "From: j\xF6rg@a.test\nTo: bert@b.test\n\nhi\n", "", 0, {},
       "the address j\xC3\xB6rg@a.test of its From field cannot go into a command as it stands"},
      {"the sender refused behind a recipient the host replaced", false, "", "bert@b.test",
       "From: j\xF6rg@a.test\nTo: \"two words\"@b.test\n\nhi\n", "", 0, {},
       "the address j\xC3\xB6rg@a.test of its From field cannot go"},
      {"the host's sender, the header's not judged", false, "anna@a.test", "bert@b.test",
       "From: j\xF6rg@a.test\nTo: \"two words\"@b.test\n\nhi\n", "250 relay\r\n", 1,
       {"HELO client.test", "MAIL FROM:<anna@a.test>", "RCPT TO:<bert@b.test>", "DATA", "QUIT"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKorvexCtrl control;
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSmtputf8(c.smtputf8);
    control.SetSourceAddress(c.source);
    control.SetDestinationAddress(c.destination);
    const std::string path = Write(c.message);
    if (c.ehlo.empty()) {
      testing::FakeSocketLibrary library;
      control.SetTransportForTesting({&library, 25, {}});
      EXPECT_EQ(control.SendMessageFile(path), 0);
      EXPECT_EQ(library.call_count(), 0u);
      EXPECT_EQ(control.ErrorNo(), 0);
    } else {
      ScriptedSmtpServer server({Reaction::Reply("220 hi\r\n"), Reaction::Reply(c.ehlo)});
      control.SetTransportForTesting({nullptr, server.port(), testing::UniformLimits(2s)});
      EXPECT_EQ(control.SendMessageFile(path), c.result) << control.ErrorText();
      server.Wait();
      const testing::Session session = server.session();
      EXPECT_EQ(session.commands, c.commands);
      if (c.result == 1) {
        ASSERT_EQ(session.contents.size(), 1u);
        // The header as the message holds it.
        EXPECT_EQ(session.contents[0].substr(0, session.contents[0].find("\r\n")),
                  c.message.substr(0, c.message.find('\n')));
      }
    }
    if (!c.error_text.empty()) {
      EXPECT_NE(control.ErrorText().find(c.error_text), std::string::npos) << control.ErrorText();
    } else {
      EXPECT_EQ(control.ErrorText(), "");
    }
  }
}

TEST_F(PreparedSendTest, TheDispatchInterfaceReachesItByNameAndDispid) {
  ScriptedSmtpServer server({}, {.sessions = 2});
  UsePort(server.port());
  const std::string path = Write(kMutt);
  const framework::Variant arguments[] = {framework::Variant::String(path)};
  EXPECT_EQ(control.Call("SendMessageFile", arguments).AsShort(), 1);
  EXPECT_EQ(control.Invoke(dispid::kSendMessageFile, framework::InvokeKind::kMethod, arguments).AsShort(), 1);
  EXPECT_THROW(control.Invoke(dispid::kSendMessageFile, framework::InvokeKind::kMethod, {}), framework::AutomationError);
  server.Wait();
  EXPECT_EQ(server.sessions().size(), 2u);
}

}  // namespace
}  // namespace korvex
