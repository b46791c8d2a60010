// The control's limits under Wine, on the Windows sockets and Schannel: a
// limit bounds a whole reply, not each of its receives. A relay of
// tests/windows/tls_peers.py that trickles a byte each quarter second, well
// within any receive's limit, is cut off with WSAETIMEDOUT (10060) within
// the limit and a margin: at the greeting of a STARTTLS session, and at the
// reply to AUTH inside TLS.
//
// Arguments: "port.<peer>=<port>" for smtp-trickle-greeting and
// smtp-trickle-auth, "ca-file=<the test CA, as a Windows path>".

#include <korvex/control/korvex_ctrl.h>

#include <windows.h>

#include <chrono>
#include <cstdio>
#include <string>

#include "../host/harness.h"
#include "support/uniform_limits.h"

namespace korvex::host {
namespace {

using namespace std::chrono_literals;

HOST_TEST("limits", ATrickledReplyIsCutOffWithinItsLimit) {
  const struct {
    const char* peer;
    std::chrono::milliseconds whole;  // what the trickled reply takes
  } cases[] = {
      {"smtp-trickle-greeting", 16000ms},
      {"smtp-trickle-auth", 10000ms},
  };
  for (const auto& c : cases) {
    CKorvexCtrl control;
    control.SetSMTPServer("localhost");
    control.SetDomain("limits.korvex.test");
    control.SetSourceAddress("limits@korvex.test");
    control.SetDestinationAddress("anna@korvex.test");
    control.SetSubject("trickled");
    control.SetMailData("never sent");
    control.SetSecurity(1);
    control.SetTlsCaFile(Narrow(Argument("ca-file")));
    control.SetUserName("korvex");
    control.SetPassword("Pa55-w0rd:tls");
    CKorvexCtrl::TransportSettings settings;
    settings.port = static_cast<std::uint16_t>(std::stoi(Narrow(Argument(std::string("port.") + c.peer))));
    settings.limits = testing::UniformLimits(1000ms);
    control.SetTransportForTesting(settings);
    const auto start = std::chrono::steady_clock::now();
    CHECK_EQ(control.SendMail(), 0);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    CheckEqual(control.ErrorNo(), 10060, c.peer, __FILE__, __LINE__);
    // Well before the whole reply would have come; the other waits of the
    // session (connect, EHLO, the handshake) were quick.
    CheckTrue(took < 4000ms, (std::string(c.peer) + ": took " + std::to_string(took.count()) + " ms").c_str(),
              __FILE__, __LINE__);
    CheckTrue(took >= 900ms, (std::string(c.peer) + ": took " + std::to_string(took.count()) + " ms").c_str(),
              __FILE__, __LINE__);
    std::printf("  %s: ErrorNo %d after %lld ms (%s)\n", c.peer, static_cast<int>(control.ErrorNo()),
                static_cast<long long>(took.count()), control.ErrorText().c_str());
  }
}

}  // namespace
}  // namespace korvex::host
