/*
 * Checks the demo's relay, first the removal of doubled dots on plain strings, then whole sessions
 * over the loopback address. Start is given port 0, so the system picks a free port, which port()
 * tells the client. Finish ends the relay and hands over what it captured.
 */
#include "korvex/demo/capture_relay.h"

#include <gtest/gtest.h>

#include "korvex/host/control_host.h"
#include <korvex/framework/automation/variant.h>

namespace korvex::cli {
namespace {

using framework::Variant;

TEST(CaptureRelayTest, RemovesTheDotsThatTheClientDoubled) {
  // One dot goes from each line that starts with one: "...b" becomes "..b". Only CR LF starts a
  // new line, so ".d" after a bare LF keeps its dot.
  const struct {
    const char* wire;
    const char* message;
  } cases[] = {
      {"", ""},
      {"..a\r\n", ".a\r\n"},
      {"a\r\n..\r\n...b\r\n", "a\r\n.\r\n..b\r\n"},
      {"a.b\r\nc\n.d\r\n", "a.b\r\nc\n.d\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RemoveDotStuffing(c.wire), c.message) << c.wire;
  }
}

// The relay as the demo uses it, with a control sending to it on a free port.
TEST(CaptureRelayTest, CapturesASessionOfTheControl) {
  cli::TcpListener::OpenError error;
  const std::unique_ptr<CaptureRelay> relay = CaptureRelay::Start("127.0.0.1", 0, &error);
  ASSERT_NE(relay, nullptr);
  ControlHost host;
  framework::Dispatch& control = host.dispatch();
  control.Put("Port", Variant::Long(relay->port()));
  control.Put("SmtpServerIP", Variant::String("127.0.0.1"));
  control.Put("SourceAddress", Variant::String("me@a.test"));
  control.Put("DestinationAddress", Variant::String("x@b.test,y@b.test"));
  // The last line is a lone dot, which would end DATA if sent as it is. It comes back whole only
  // if the control doubles it and the relay removes the extra one.
  control.Put("MailData", Variant::String("first\r\n.second\r\n."));

  EXPECT_EQ(control.Call("SendMail").AsShort(), 1);
  const CaptureRelay::Capture capture = relay->Finish();

  ASSERT_FALSE(capture.commands.empty());
  // No Domain: HELO carries the machine's name or the local address, never nothing.
  const std::string& helo = capture.commands.front();
  EXPECT_TRUE(helo == "HELO [127.0.0.1]" || (helo.starts_with("HELO ") && helo.find('.') != std::string::npos)) << helo;
  // HELO is skipped because its name depends on the machine.
  EXPECT_EQ(std::vector<std::string>(capture.commands.begin() + 1, capture.commands.end()),
            (std::vector<std::string>{"MAIL FROM:<me@a.test>", "RCPT TO:<x@b.test>", "RCPT TO:<y@b.test>", "DATA",
                                      "QUIT"}));
  EXPECT_TRUE(capture.message_complete);
  EXPECT_TRUE(capture.quit);
  EXPECT_TRUE(capture.message.ends_with("\r\n\r\nfirst\r\n.second\r\n.\r\n")) << capture.message;
}

TEST(CaptureRelayTest, FinishStopsARelayThatNobodyCalled) {
  cli::TcpListener::OpenError error;
  const std::unique_ptr<CaptureRelay> relay = CaptureRelay::Start("127.0.0.1", 0, &error);
  ASSERT_NE(relay, nullptr);
  // Must return although no client ever connected.
  const CaptureRelay::Capture capture = relay->Finish();
  EXPECT_TRUE(capture.commands.empty());
  EXPECT_FALSE(capture.message_complete);
}

}  // namespace
}  // namespace korvex::cli
