#pragma once
// The private key of a PEM text, read without a cryptographic library: the
// parameters of an RSA key in its PKCS #1 form (RFC 8017 A.1.2) or inside
// PKCS #8 (RFC 5208), and the seed of an Ed25519 key in PKCS #8 (RFC 8410).
// For a system whose cryptography takes the parameters but not the text.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <korvex/platform/secret_text.h>

namespace korvex::platform {

// Unsigned big-endian integers without leading zero bytes.
struct RsaKeyParameters {
  SecretText modulus;
  SecretText public_exponent;
  SecretText private_exponent;
  SecretText prime1;
  SecretText prime2;
  SecretText exponent1;
  SecretText exponent2;
  SecretText coefficient;
  std::size_t bits = 0;  // the modulus's length in bits
};

struct PemPrivateKey {
  enum class Kind { kRsa, kEd25519 };
  Kind kind = Kind::kRsa;
  RsaKeyParameters rsa;     // kRsa
  SecretText ed25519_seed;  // kEd25519: its 32 bytes
};

// The first private key of `pem` (blocks of other kinds, such as
// certificates or EC parameters, are passed over). Nothing, with `reason`
// in words, for a text without one, a key protected by a passphrase, a key
// of another kind, or a damaged one. The decoded bytes are wiped.
std::optional<PemPrivateKey> ReadPemPrivateKey(std::string_view pem, std::string& reason);

}  // namespace korvex::platform
