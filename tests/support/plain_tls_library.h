#pragma once
// A TLS library that does no TLS: its handshake succeeds at once and its
// session moves the plaintext through the socket library as it stands. With
// the scripted socket library it lets transcript tests see, byte for byte,
// what a session says inside TLS (AUTH above all).

#include <memory>

#include <korvex/platform/tls.h>

namespace korvex::testing {

class PlainTlsLibrary final : public platform::TlsLibrary {
 public:
  std::unique_ptr<platform::TlsSession> NewClientSession(platform::SocketLibrary& sockets,
                                                         platform::SocketHandle socket,
                                                         const platform::TlsClientSettings& settings) override;
  int handshakes = 0;
};

}  // namespace korvex::testing
