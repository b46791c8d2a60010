#pragma once
// What a connection moves its bytes through: the socket itself, or a TLS
// session over it. Both keep the socket library's contracts (Send writes all
// or fails, Recv is one receive, 0 when the peer has closed), so the line
// transport above is the same for a plain and an encrypted session.

#include <memory>

#include <korvex/platform/socket_library.h>
#include <korvex/platform/tls.h>

namespace korvex::transport {

class ByteStream {
 public:
  virtual ~ByteStream() = default;
  virtual int Send(const char* bytes, int length, platform::WaitLimit stall_limit) = 0;
  virtual int Recv(char* buffer, int length, platform::WaitLimit limit) = 0;
  // The number of the last failure, for ErrorNo.
  virtual int LastError() = 0;
};

// The plain session: every call goes straight to the socket library.
class SocketStream final : public ByteStream {
 public:
  SocketStream(platform::SocketLibrary& library, platform::SocketHandle socket) : library_(library), socket_(socket) {}
  int Send(const char* bytes, int length, platform::WaitLimit stall_limit) override {
    return library_.Send(socket_, bytes, length, stall_limit);
  }
  int Recv(char* buffer, int length, platform::WaitLimit limit) override {
    return library_.Recv(socket_, buffer, length, limit);
  }
  int LastError() override { return library_.LastError(); }

 private:
  platform::SocketLibrary& library_;
  platform::SocketHandle socket_;
};

// The encrypted session: the plaintext goes through the TLS seam.
class TlsStream final : public ByteStream {
 public:
  explicit TlsStream(platform::TlsSession& session) : session_(session) {}
  int Send(const char* bytes, int length, platform::WaitLimit stall_limit) override {
    return session_.Send(bytes, length, stall_limit);
  }
  int Recv(char* buffer, int length, platform::WaitLimit limit) override {
    return session_.Recv(buffer, length, limit);
  }
  int LastError() override { return session_.LastError(); }

 private:
  platform::TlsSession& session_;
};

}  // namespace korvex::transport
