/*
 * Hands out sessions that forward Send, Recv and LastError to the socket library on the socket
 * they were given. A session keeps references to that library and to the handshakes counter of the
 * PlainTlsLibrary that made it, so both must outlive it.
 */
#include "support/plain_tls_library.h"

namespace korvex::testing {
namespace {

class PlainSession final : public platform::TlsSession {
 public:
  PlainSession(platform::SocketLibrary& sockets, platform::SocketHandle socket, int& handshakes)
      : sockets_(sockets), socket_(socket), handshakes_(handshakes) {}
  int Handshake(platform::WaitLimit, std::string&) override {
    ++handshakes_;
    return 0;
  }
  int Send(const char* bytes, int length, platform::WaitLimit limit) override {
    return sockets_.Send(socket_, bytes, length, limit);
  }
  int Recv(char* buffer, int length, platform::WaitLimit limit) override {
    return sockets_.Recv(socket_, buffer, length, limit);
  }
  int LastError() override { return sockets_.LastError(); }
  // Sends nothing and leaves the socket open; closing it is up to the code that owns it.
  void Close(platform::WaitLimit) override {}

 private:
  platform::SocketLibrary& sockets_;
  platform::SocketHandle socket_;
  int& handshakes_;
};

}  // namespace

std::unique_ptr<platform::TlsSession> PlainTlsLibrary::NewClientSession(platform::SocketLibrary& sockets,
                                                                        platform::SocketHandle socket,
                                                                        const platform::TlsClientSettings&) {
  // The settings are ignored, so none of them can make a session fail.
  return std::make_unique<PlainSession>(sockets, socket, handshakes);
}

}  // namespace korvex::testing
