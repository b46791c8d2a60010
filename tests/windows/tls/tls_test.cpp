// The TLS seam on Windows (Schannel), run under Wine against the TLS peers
// of tests/windows/tls_peers.py on the Linux loopback: the certificate
// checks with each kind of certificate, the handshake failures with each
// kind of broken peer, and a session's data, server name and closing.
//
// Arguments: "address=127.0.0.111", "certificates=<the peers' directory, as
// a Windows path>" and "port.<peer>=<port>" for each peer.

// The platform's headers come first: some of their constants bear names
// that <windows.h> defines as macros.
#include <korvex/platform/socket_library.h>
#include <korvex/platform/tls.h>
#include <korvex/platform/windows_socket_errors.h>

#include <windows.h>
#include <wincrypt.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>

#include "../host/harness.h"

namespace korvex::host {
namespace {

using namespace std::chrono_literals;
using platform::TlsClientSettings;
using platform::TlsSession;

constexpr char kRelayName[] = "relay.korvex.test";
constexpr auto kHandshakeLimit = 10000ms;

std::string Certificate(const std::string& file) { return Narrow(Argument("certificates")) + "\\" + file; }

// A connection to one peer and a TLS session over it; both end with it.
class Connection {
 public:
  Connection(const std::string& peer, TlsClientSettings settings) : sockets_(platform::SystemSocketLibrary()) {
    sockets_.Startup(platform::kWinsockVersion11);
    socket_ = sockets_.Socket();
    const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(Narrow(Argument("port." + peer))));
    connected_ = sockets_.Connect(socket_, sockets_.InetAddr(Narrow(Argument("address"))), port, 5000ms) == 0;
    session_ = platform::SystemTlsLibrary().NewClientSession(sockets_, socket_, settings);
  }
  ~Connection() {
    session_.reset();
    sockets_.CloseSocket(socket_);
    sockets_.Cleanup();
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool connected() const { return connected_; }
  TlsSession& session() { return *session_; }

  bool SendLine(const std::string& line) {
    const std::string bytes = line + "\n";
    return session_->Send(bytes.data(), static_cast<int>(bytes.size()), 5000ms) == static_cast<int>(bytes.size());
  }

  // One line of the peer's, without its line feed; what came before the end
  // when the stream ends or fails first.
  std::string ReadLine(int piece = 4096) {
    std::string line;
    while (true) {
      const std::size_t end = buffer_.find('\n');
      if (end != std::string::npos) {
        line = buffer_.substr(0, end);
        buffer_.erase(0, end + 1);
        return line;
      }
      std::string chunk(static_cast<std::size_t>(piece), '\0');
      const int count = session_->Recv(chunk.data(), piece, 5000ms);
      if (count <= 0) return buffer_;
      buffer_.append(chunk.data(), static_cast<std::size_t>(count));
    }
  }

 private:
  platform::SocketLibrary& sockets_;
  platform::SocketHandle socket_ = platform::kInvalidSocket;
  bool connected_ = false;
  std::unique_ptr<TlsSession> session_;
  std::string buffer_;
};

struct HandshakeCase {
  const char* peer;
  const char* server_name;
  const char* ca_file;  // in the peers' directory; "" for the system's store
  int expected;
  const char* reason;  // a part of the reason, for failures
};

void CheckHandshakes(const HandshakeCase* cases, std::size_t count, std::chrono::milliseconds limit) {
  for (std::size_t i = 0; i < count; ++i) {
    const HandshakeCase& c = cases[i];
    const std::string ca_file = *c.ca_file == '\0' ? "" : Certificate(c.ca_file);
    Connection connection(c.peer, {c.server_name, ca_file});
    const std::string what =
        std::string(c.peer) + " as " + c.server_name + " with " + (*c.ca_file ? c.ca_file : "the system's store");
    if (!CHECK(connection.connected())) continue;
    std::string reason;
    const int result = connection.session().Handshake(limit, reason);
    CheckEqual(result, c.expected, what.c_str(), __FILE__, __LINE__);
    if (c.expected != 0) {
      CheckEqual(connection.session().LastError(), c.expected, what.c_str(), __FILE__, __LINE__);
      CheckTrue(reason.find(c.reason) != std::string::npos, (what + ": reason \"" + reason + "\"").c_str(), __FILE__,
                __LINE__);
      // A failed session carries nothing.
      CheckEqual(connection.session().Send("x", 1, 1000ms), platform::kSocketError, what.c_str(), __FILE__, __LINE__);
    } else {
      CheckTrue(reason.empty(), (what + ": reason \"" + reason + "\"").c_str(), __FILE__, __LINE__);
      CHECK(connection.SendLine("hello"));
      CheckEqual(connection.ReadLine(), std::string("hello"), what.c_str(), __FILE__, __LINE__);
    }
    std::printf("  %s: %d %s\n", what.c_str(), result, reason.c_str());
  }
}

HOST_TEST("tls", CertificatesAreChecked) {
  static const HandshakeCase kCases[] = {
      {"good", kRelayName, "ca.pem", 0, ""},
      {"good", "RELAY.Korvex.Test", "ca.pem", 0, ""},
      {"good", "127.0.0.111", "ca.pem", 0, ""},
      {"chain", kRelayName, "ca.pem", 0, ""},
      // A self-signed certificate given as the CA file is trusted as it is.
      {"selfsigned", kRelayName, "selfsigned.pem", 0, ""},
      // Every certificate of the file is an anchor, also one not self-signed.
      {"chain", kRelayName, "intermediate.pem", 0, ""},
      {"good", kRelayName, "good.pem", 0, ""},
      {"good", "127.0.0.112", "ca.pem", platform::kTlsCertificateNameMismatch,
       "the relay's certificate is for relay.korvex.test and 127.0.0.111, not 127.0.0.112"},
      {"good", "mail.korvex.test", "ca.pem", platform::kTlsCertificateNameMismatch,
       "the relay's certificate is for relay.korvex.test and 127.0.0.111, not mail.korvex.test"},
      {"wrongname", kRelayName, "ca.pem", platform::kTlsCertificateNameMismatch,
       "the relay's certificate is for other.korvex.test, not relay.korvex.test"},
      // A wildcard only as the whole left-most label (RFC 9525), as the
      // OpenSSL face judges it too.
      {"partialwildcard", kRelayName, "ca.pem", platform::kTlsCertificateNameMismatch, "not relay.korvex.test"},
      // An address matches no name: only an iPAddress name of the certificate.
      {"wrongname", "127.0.0.111", "ca.pem", platform::kTlsCertificateNameMismatch, "not 127.0.0.111"},
      {"expired", kRelayName, "ca.pem", platform::kTlsCertificateDateInvalid,
       "the relay's certificate expired on 2020-02-01 00:00 UTC"},
      {"notyet", kRelayName, "ca.pem", platform::kTlsCertificateDateInvalid,
       "the relay's certificate is not valid before 2040-01-01 00:00 UTC"},
      {"untrusted", kRelayName, "ca.pem", platform::kTlsCertificateUntrusted,
       "(issued by Korvex Other CA) does not chain to a certificate of"},
      {"untrustedroot", kRelayName, "ca.pem", platform::kTlsCertificateUntrusted,
       "chains to Korvex Other CA, which is no certificate of"},
      // The CA file's certificates are the only anchors...
      {"good", kRelayName, "otherca.pem", platform::kTlsCertificateUntrusted, "does not chain"},
      {"selfsigned", kRelayName, "ca.pem", platform::kTlsCertificateUntrusted, "is self-signed, which is no"},
      // ...and the system's store does not know the test CA.
      {"good", kRelayName, "", platform::kTlsCertificateUntrusted, "the system's certificate store"},
      {"good", kRelayName, "no-such-file.pem", platform::kTlsCertificateUntrusted, "cannot be read"},
      {"good", kRelayName, "ca.key", platform::kTlsCertificateUntrusted, "holds no certificate"},
  };
  CheckHandshakes(kCases, std::size(kCases), kHandshakeLimit);
}

HOST_TEST("tls", BrokenPeersFailTheHandshake) {
  static const HandshakeCase kCases[] = {
      {"tls10", kRelayName, "ca.pem", platform::kTlsHandshakeFailed, "the relay offers TLS 1.0, not TLS 1.2 or later"},
      {"junk", kRelayName, "ca.pem", platform::kTlsHandshakeFailed, "the TLS handshake with the relay failed"},
      {"plaintext", kRelayName, "ca.pem", platform::kTlsHandshakeFailed,
       "the relay did not answer with TLS (it sent \"220 relay.korvex.test ES\")"},
      {"alert", kRelayName, "ca.pem", platform::kTlsHandshakeFailed,
       "the relay refused the TLS handshake (handshake failure)"},
      // TLS 1.3 is not asked for: the system's TLS here has none.
      {"tls13", kRelayName, "ca.pem", platform::kTlsHandshakeFailed,
       "the relay refused the TLS handshake (protocol version)"},
      {"closing", kRelayName, "ca.pem", platform::kTlsHandshakeFailed,
       "the relay closed the connection during the TLS handshake"},
  };
  CheckHandshakes(kCases, std::size(kCases), kHandshakeLimit);
  // A peer that says nothing: the handshake's limit ends it.
  static const HandshakeCase kSilent[] = {
      {"silent", kRelayName, "ca.pem", platform::wsa::kETIMEDOUT, "did not complete the TLS handshake in time"},
  };
  CheckHandshakes(kSilent, std::size(kSilent), 1500ms);
}

HOST_TEST("tls", SessionCarriesDataAndCloses) {
  Connection connection("good", {kRelayName, Certificate("ca.pem")});
  if (!CHECK(connection.connected())) return;
  std::string reason;
  if (!CHECK_EQ(connection.session().Handshake(kHandshakeLimit, reason), 0)) return;
  CHECK(connection.SendLine("SNI"));
  CHECK_EQ(connection.ReadLine(), std::string("sni=relay.korvex.test"));
  // Lines longer than one record go out in several and come back whole,
  // also when read a few bytes at a time.
  std::string long_line;
  for (int i = 0; long_line.size() < 70000; ++i) long_line += "line " + std::to_string(i) + " of the long text; ";
  CHECK(connection.SendLine(long_line));
  CHECK(connection.ReadLine() == long_line);
  CHECK(connection.SendLine(long_line));
  CHECK(connection.ReadLine(7) == long_line);
  for (int i = 0; i < 50; ++i) CHECK(connection.SendLine("short " + std::to_string(i)));
  int echoed = 0;
  for (int i = 0; i < 50; ++i) echoed += connection.ReadLine() == "short " + std::to_string(i) ? 1 : 0;
  CHECK_EQ(echoed, 50);
  // Nothing comes: a bounded receive ends with the socket library's number.
  char byte = 0;
  CHECK_EQ(connection.session().Recv(&byte, 1, 300ms), platform::kSocketError);
  CHECK_EQ(connection.session().LastError(), platform::wsa::kETIMEDOUT);
  // The peer's closing alert ends the stream; ours answers it (the peer
  // logs "clean close" when it arrives).
  CHECK(connection.SendLine("BYE"));
  CHECK_EQ(connection.ReadLine(), std::string("bye"));
  CHECK_EQ(connection.session().Recv(&byte, 1, 5000ms), 0);
  CHECK_EQ(connection.session().Recv(&byte, 1, 5000ms), 0);
  connection.session().Close(5000ms);
}

HOST_TEST("tls", AnAddressSendsNoServerName) {
  Connection connection("good", {"127.0.0.111", Certificate("ca.pem")});
  if (!CHECK(connection.connected())) return;
  std::string reason;
  if (!CHECK_EQ(connection.session().Handshake(kHandshakeLimit, reason), 0)) return;
  CHECK(connection.SendLine("SNI"));
  CHECK_EQ(connection.ReadLine(), std::string("sni=none"));
  connection.session().Close(5000ms);
}

// The test CA in the current user's root store of the Wine prefix (which
// the stage throws away). The system's chain engine reads that store once
// in a process, so the CA is added and removed by runs of their own.
std::string CaInDer() {
  std::ifstream in(Certificate("ca.pem"), std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  DWORD size = 0;
  if (pem.empty() || !::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                                             nullptr, &size, nullptr, nullptr)) {
    return {};
  }
  std::string der(size, '\0');
  ::CryptStringToBinaryA(pem.data(), static_cast<DWORD>(pem.size()), CRYPT_STRING_BASE64HEADER,
                         reinterpret_cast<BYTE*>(der.data()), &size, nullptr, nullptr);
  return der;
}

HCERTSTORE UserRootStore() {
  return ::CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, L"ROOT");
}

HOST_TEST("tls-root-add", TheTestCaBecomesARoot) {
  const std::string der = CaInDer();
  const HCERTSTORE store = UserRootStore();
  if (!CHECK(!der.empty() && store != nullptr)) return;
  CHECK(::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                           static_cast<DWORD>(der.size()), CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  ::CertCloseStore(store, 0);
}

HOST_TEST("tls-root-remove", TheTestCaIsNoRootAgain) {
  const std::string der = CaInDer();
  const HCERTSTORE store = UserRootStore();
  if (!CHECK(!der.empty() && store != nullptr)) return;
  const PCCERT_CONTEXT wanted = ::CertCreateCertificateContext(
      X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  const PCCERT_CONTEXT held =
      wanted != nullptr ? ::CertFindCertificateInStore(store, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, wanted, nullptr)
                        : nullptr;
  if (CHECK(held != nullptr)) {
    CHECK(::CertDeleteCertificateFromStore(held));  // frees the context too
    CHECK(::CertControlStore(store, 0, CERT_STORE_CTRL_COMMIT, nullptr));
  }
  if (wanted != nullptr) ::CertFreeCertificateContext(wanted);
  ::CertCloseStore(store, 0);
}

// With no CA file the system's store decides: the test CA once it is a
// root there (tls-root-add), and still no expired or misnamed certificate.
HOST_TEST("tls-root", TheSystemStoreTrustsItsRoots) {
  static const HandshakeCase kCases[] = {
      {"good", kRelayName, "", 0, ""},
      {"chain", kRelayName, "", 0, ""},
      {"wrongname", kRelayName, "", platform::kTlsCertificateNameMismatch, "is for other.korvex.test"},
      {"expired", kRelayName, "", platform::kTlsCertificateDateInvalid, "expired on"},
      {"untrusted", kRelayName, "", platform::kTlsCertificateUntrusted, "the system's certificate store"},
      // A CA file still excludes the system's roots.
      {"good", kRelayName, "otherca.pem", platform::kTlsCertificateUntrusted, "does not chain"},
  };
  CheckHandshakes(kCases, std::size(kCases), kHandshakeLimit);
}

}  // namespace
}  // namespace korvex::host
