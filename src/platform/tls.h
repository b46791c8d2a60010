#pragma once
// The TLS seam: a client session of TLS 1.2 or later over a socket that the
// socket library has already connected. One real implementation per platform
// (OpenSSL on POSIX, Schannel on Windows); the SMTP layer above sees a byte
// stream with the same contracts as the socket library's Send and Recv, and
// knows no TLS library.

#include <memory>
#include <string>

#include <korvex/platform/socket_library.h>

namespace korvex::platform {

// The failures of a handshake, numbered as Windows hosts know them from the
// system's internet errors.
inline constexpr int kTlsHandshakeFailed = 12157;          // protocol failure, or no TLS 1.2 or later
inline constexpr int kTlsCertificateUntrusted = 12045;     // the chain reaches no trust anchor
inline constexpr int kTlsCertificateNameMismatch = 12038;  // the certificate is for another name
inline constexpr int kTlsCertificateDateInvalid = 12037;   // expired or not yet valid

struct TlsClientSettings {
  // The relay's name, or its dotted address when it was reached by address.
  // The certificate must match it; a name (never an address) goes out as the
  // server name of the handshake.
  std::string server_name;
  // Empty: the system's trust store. Otherwise a PEM file whose certificates
  // are the only trust anchors.
  std::string ca_file;
};

class TlsSession {
 public:
  virtual ~TlsSession() = default;

  // Runs the handshake and checks the relay's certificate. 0 on success;
  // otherwise one of the kTls numbers above, or a socket error number
  // (WSAETIMEDOUT when `limit` runs out), with one line in words in `reason`
  // (for example "the relay's certificate is for mail.example.net, not
  // relay.example.org").
  virtual int Handshake(WaitLimit limit, std::string& reason) = 0;

  // The socket library's contracts, on the plaintext: Send writes all
  // `length` bytes or fails; Recv returns what one record (or the records
  // already received) holds, at most `length`, 0 when the peer has closed,
  // kSocketError on failure. LastError gives the failure's number.
  virtual int Send(const char* bytes, int length, WaitLimit stall_limit) = 0;
  virtual int Recv(char* buffer, int length, WaitLimit limit) = 0;
  virtual int LastError() = 0;

  // Sends the closing alert, best effort and bounded by `limit`. The socket
  // itself stays open: its owner closes it.
  virtual void Close(WaitLimit limit) = 0;
};

class TlsLibrary {
 public:
  virtual ~TlsLibrary() = default;

  // A client session whose raw bytes move through `sockets` on `socket`. The
  // session does not own the socket; it must end before the socket is closed.
  virtual std::unique_ptr<TlsSession> NewClientSession(SocketLibrary& sockets, SocketHandle socket,
                                                       const TlsClientSettings& settings) = 0;
};

// The platform's TLS library (one per process).
TlsLibrary& SystemTlsLibrary();

}  // namespace korvex::platform
