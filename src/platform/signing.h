#pragma once
// The cryptography of DKIM signatures: SHA-256, and the private keys that
// sign (RSA of 1024 bits or more, Ed25519). OpenSSL on POSIX systems.

#include <array>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <korvex/platform/text.h>

namespace korvex::platform {

using Sha256Digest = std::array<unsigned char, 32>;

// An incremental SHA-256.
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Update(const void* bytes, std::size_t count);
  void Update(std::string_view text) { Update(text.data(), text.size()); }
  // The digest of everything given; the object is spent afterwards.
  Sha256Digest Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

enum class SigningAlgorithm {
  kRsaSha256,      // "rsa-sha256": RSASSA-PKCS1-v1_5 with SHA-256
  kEd25519Sha256,  // "ed25519-sha256": Ed25519 over the SHA-256 digest of the data
};

class SigningKey {
 public:
  virtual ~SigningKey() = default;
  virtual SigningAlgorithm algorithm() const = 0;
  // The signature of `data` as the algorithm gives it; nothing on failure.
  virtual std::optional<std::string> Sign(std::string_view data) = 0;
};

// The private key of a PEM text (PKCS#8 or the traditional RSA form).
// nullptr with `reason` in words ("it holds no private key", "the RSA key
// has 512 bits; at least 1024 are needed", ...). The caller wipes `pem`.
std::unique_ptr<SigningKey> LoadSigningKey(std::string_view pem, std::string& reason);

// For a program whose process ends soon after its sends (the command line):
// the cryptographic library then leaves its clean-up at the process's exit
// out, which frees nothing that the end of the process does not free too
// (about half a millisecond after a signature or a TLS session). Called
// before any other use of the library; a host that loads the control never
// calls it. Does nothing where the system's cryptography is the library.
void LeaveCryptographyToProcessExit();

}  // namespace korvex::platform
