// SendMail over IPv6 and by the race of the families, in the private
// network: the relay reached by an IPv6 literal, by a name of ::1 alone and
// by a name of both families, AddressFamily honoured, and the ErrorText of
// a connect whose every address failed.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/platform/windows_socket_errors.h>
#include "reach/private_network.h"
#include "support/event_recorder.h"
#include "support/scripted_smtp_server.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using testing::ScriptedSmtpServer;

class ReachSendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!testing::PrivateNetworkError().empty()) GTEST_SKIP() << testing::PrivateNetworkError();
    control.Advise(&events);
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    control.SetSubject("Hi");
    control.SetMailData("Hello");
    control.SetTransportForTesting({nullptr, std::nullopt, testing::UniformLimits(3s)});
  }

  // An accepting relay on port 25 of `address`, for one session.
  std::unique_ptr<ScriptedSmtpServer> RelayOn(const std::string& address) {
    ScriptedSmtpServer::Options options;
    options.address = address;
    options.port = 25;
    options.idle_limit = 3s;
    auto server = std::make_unique<ScriptedSmtpServer>(std::vector<testing::Reaction>{}, options);
    EXPECT_TRUE(server->listening()) << address;
    return server;
  }

  CKorvexCtrl control;
  testing::EventRecorder events;
};

TEST_F(ReachSendTest, TheRelayIsReachedWhereTheTargetAndTheFamilyPointIt) {
  struct Case {
    const char* server;     // SMTPServer; empty: SmtpServerIP
    const char* server_ip;  // SmtpServerIP
    std::int16_t family;
    const char* reached;  // the relay that takes the message
  };
  const Case cases[] = {
      {"", "::1", 0, "::1"},
      {"", testing::kDualV6, 6, testing::kDualV6},
      {testing::kV6OnlyName, "", 0, "::1"},
      {testing::kDualName, "", 0, testing::kDualV6},
      {testing::kDualName, "", 4, testing::kDualV4},
      {testing::kDualName, "", 6, testing::kDualV6},
      {testing::kBlackHoleName, "", 0, testing::kBlackHoleV4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.server) + c.server_ip + " AddressFamily " + std::to_string(c.family));
    const std::unique_ptr<ScriptedSmtpServer> reached = RelayOn(c.reached);
    control.SetSMTPServer(c.server);
    if (*c.server == '\0') control.SetSmtpServerIP(c.server_ip);
    control.SetAddressFamily(c.family);
    events.clear();
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    EXPECT_EQ(control.ErrorNo(), 0);
    reached->Wait();
    const testing::Session session = reached->session();
    ASSERT_GE(session.commands.size(), 2u);
    EXPECT_EQ(session.commands[0], "HELO client.test");
    EXPECT_EQ(session.commands[1], "MAIL FROM:<anna@a.test>");
    // The same events as over IPv4: the greeting is the first.
    ASSERT_FALSE(events.StepCodes().empty());
    EXPECT_EQ(events.StepCodes().front(), 1);
  }
}

// A kept session is of the family that opened it: a send pinned to another
// family closes it and opens one of its own.
TEST_F(ReachSendTest, AKeptSessionHonoursTheFamilyAndAChangeOfFamilyOpensANewOne) {
  const std::unique_ptr<ScriptedSmtpServer> over_v4 = RelayOn(testing::kDualV4);
  const std::unique_ptr<ScriptedSmtpServer> over_v6 = RelayOn(testing::kDualV6);
  control.SetSMTPServer(testing::kDualName);
  control.SetKeepConnection(true);
  control.SetAddressFamily(4);
  ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.SetAddressFamily(6);
  ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
  control.Disconnect();
  for (ScriptedSmtpServer* relay : {over_v4.get(), over_v6.get()}) {
    relay->Wait();
    const testing::Session session = relay->session();
    ASSERT_GE(session.commands.size(), 2u);
    EXPECT_EQ(session.commands[1], "MAIL FROM:<anna@a.test>");
    EXPECT_EQ(session.commands.back(), "QUIT");
  }
}

TEST_F(ReachSendTest, EveryAddressFailingGivesTheLastErrorAndNamesTheAddresses) {
  control.SetSMTPServer(testing::kFailingName);
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), platform::wsa::kEHOSTUNREACH);
  EXPECT_EQ(control.ErrorText(),
            "connect to failing.test failed: WSAEHOSTUNREACH, " +
                std::string(platform::wsa::Describe(platform::wsa::kEHOSTUNREACH).text) +
                "; tried 2001:db8::65 (WSAECONNREFUSED), 127.0.0.65 (WSAEHOSTUNREACH) (ErrorNo 10065)");
  EXPECT_TRUE(events.StepCodes().empty()) << "no event before a connection";

  // Pinned to IPv6, the one address: its error, no list.
  control.SetAddressFamily(6);
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), platform::wsa::kECONNREFUSED);
  EXPECT_EQ(control.ErrorText().find("tried"), std::string::npos) << control.ErrorText();

  // An IPv4 text while IPv6 alone is allowed.
  control.SetSMTPServer("");
  control.SetSmtpServerIP("127.0.0.1");
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), platform::wsa::kEAFNOSUPPORT);
}

}  // namespace
}  // namespace korvex
