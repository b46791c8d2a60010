#pragma once
// A real TLS peer on loopback for the sessions with STARTTLS, implicit TLS
// and AUTH: tls_smtp_peer.py (Python's ssl over this machine's OpenSSL) in a
// process of its own that serves one session, well-behaved, broken or
// hostile as its scenario says, and ends by itself. The certificates it
// presents are made once per run by make_certificates.sh with the openssl
// command.

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace korvex::testing {

// The credentials that the peer accepts.
inline constexpr const char* kPeerUser = "alice";
inline constexpr const char* kPeerPassword = "s3cret-Pa55";

// ca.pem (the test CA), good, wrong-name, untrusted, expired and self-signed
// (each .pem and .key): made on the first call.
const std::filesystem::path& TestCertificateDir();

// Python 3 and the openssl command are there, and the certificates made.
bool TlsPeerAvailable();

struct PeerReport {
  std::string plain;                      // what the peer received before TLS
  std::string tls;                        // what it received inside TLS
  std::vector<std::string> credentials;   // "user|password" as it decoded them
  std::vector<std::string> server_names;  // the server name of each handshake, "" for none
  bool ended = false;
};

class TlsPeer {
 public:
  // Scenarios: starttls, starttls-dsn (which lists DSN), implicit, implicit-self-signed, no-starttls,
  // starttls-454, inject-same-segment, inject-later-segment, garbage,
  // plain-greeting, silent, expired, wrong-name, untrusted, tls10, no-auth,
  // no-xoauth2, auth-535, endless-334 (tls_smtp_peer.py says what each does).
  explicit TlsPeer(const std::string& scenario, int idle_seconds = 20);
  ~TlsPeer();
  TlsPeer(const TlsPeer&) = delete;
  TlsPeer& operator=(const TlsPeer&) = delete;

  std::uint16_t port() const { return port_; }
  // Waits for the session to end and reads what the peer saw.
  PeerReport Finish();

 private:
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
};

// The password as it stands, and every base64 form in which a mechanism
// could carry it: for checks that it appears nowhere it must not.
std::vector<std::string> PasswordForms();

}  // namespace korvex::testing

// Without the peer's tools a plain run skips; the stages that bring every
// tool set KORVEX_REQUIRE_REAL_SERVERS, and there the test fails instead.
#define KORVEX_REQUIRE_TLS_PEER()                                                         \
  do {                                                                                    \
    if (!::korvex::testing::TlsPeerAvailable()) {                                         \
      if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "no TLS peer"; \
      GTEST_SKIP() << "needs /usr/bin/python3 and the openssl command";                   \
    }                                                                                     \
  } while (0)
