// SHA-256 and rsa-sha256 signatures through CNG. The PEM text is read by
// the project's own reader (private_key_pem.h), and the key's parameters go
// to CNG as a full private key blob. CNG has no Ed25519: such a key is
// refused before the send connects, with the reason in words.

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <vector>

#include <korvex/platform/private_key_pem.h>
#include <korvex/platform/secret_text.h>
#include <korvex/platform/signing.h>

namespace korvex::platform {

// Owns the hash and its provider; the hash is destroyed first because it was created from that
// provider.
struct Sha256::State {
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_HASH_HANDLE hash = nullptr;
  ~State() {
    if (hash != nullptr) ::BCryptDestroyHash(hash);
    if (algorithm != nullptr) ::BCryptCloseAlgorithmProvider(algorithm, 0);
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) {
  if (BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&state_->algorithm, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) {
    ::BCryptCreateHash(state_->algorithm, &state_->hash, nullptr, 0, nullptr, 0, 0);
  }
}
// Defined here, where State is complete, as the unique_ptr needs to delete it.
Sha256::~Sha256() = default;

void Sha256::Update(const void* bytes, std::size_t count) {
  if (state_->hash == nullptr) return;
  // CNG's parameter is not const, though the bytes are only read.
  auto* in = static_cast<unsigned char*>(const_cast<void*>(bytes));
  while (count > 0) {
    // CNG counts in 32-bit ULONGs, so longer input goes in steps of at most 0x40000000 bytes:
    // 0x90000000 bytes go as two full steps and one of 0x10000000.
    const ULONG step = count > 0x40000000u ? 0x40000000u : static_cast<ULONG>(count);
    ::BCryptHashData(state_->hash, in, step, 0);
    in += step;
    count -= step;
  }
}

// Finishing ends the hash object's use, so one Sha256 serves one message.
Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  if (state_->hash != nullptr) ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

namespace {

// Takes over both handles. The provider stays open as long as the key made from it and is closed
// after it.
class CngRsaKey final : public SigningKey {
 public:
  CngRsaKey(BCRYPT_ALG_HANDLE algorithm, BCRYPT_KEY_HANDLE key) : algorithm_(algorithm), key_(key) {}
  ~CngRsaKey() override {
    ::BCryptDestroyKey(key_);
    ::BCryptCloseAlgorithmProvider(algorithm_, 0);
  }

  SigningAlgorithm algorithm() const override { return SigningAlgorithm::kRsaSha256; }

  // RSASSA-PKCS1-v1_5 over the SHA-256 digest of the data.
  std::optional<std::string> Sign(std::string_view data) override {
    Sha256 hash;
    hash.Update(data);
    Sha256Digest digest = hash.Finish();
    // Names the hash because PKCS #1 v1.5 puts the digest's algorithm into the signed block; it
    // must match the digest computed above.
    BCRYPT_PKCS1_PADDING_INFO padding{BCRYPT_SHA256_ALGORITHM};
    ULONG length = 0;
    // With no output buffer this call signs nothing and only reports the signature's length, which
    // sizes the string for the second call.
    if (!BCRYPT_SUCCESS(::BCryptSignHash(key_, &padding, digest.data(), static_cast<ULONG>(digest.size()), nullptr, 0,
                                         &length, BCRYPT_PAD_PKCS1))) {
      return std::nullopt;
    }
    std::string signature(length, '\0');
    if (!BCRYPT_SUCCESS(::BCryptSignHash(key_, &padding, digest.data(), static_cast<ULONG>(digest.size()),
                                         reinterpret_cast<PUCHAR>(signature.data()), length, &length,
                                         BCRYPT_PAD_PKCS1))) {
      return std::nullopt;
    }
    // The second call stores the count it wrote in `length`, and the string is cut to that.
    signature.resize(length);
    return signature;
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_;
  BCRYPT_KEY_HANDLE key_;
};

// `number` in `size` bytes, zeros in front; false when it does not fit.
bool AppendPadded(SecretText& blob, std::string_view number, std::size_t size) {
  if (number.size() > size) return false;
  // CNG expects fixed widths, so a number of 127 bytes in a field of 128 gets one zero in front.
  blob.Append(std::string(size - number.size(), '\0'));
  blob.Append(number);
  return true;
}

// BCRYPT_RSAFULLPRIVATE_BLOB: the header, then e, n, p, q, dp, dq, qinv and
// d, big-endian, each in the size that the header gives it.
bool FullPrivateBlob(const RsaKeyParameters& rsa, SecretText& blob) {
  BCRYPT_RSAKEY_BLOB header{};
  header.Magic = BCRYPT_RSAFULLPRIVATE_MAGIC;
  header.BitLength = static_cast<ULONG>(rsa.bits);
  header.cbPublicExp = static_cast<ULONG>(rsa.public_exponent.size());
  // Rounded up to whole bytes: 2048 bits give 256, and 1025 give 129.
  header.cbModulus = static_cast<ULONG>((rsa.bits + 7) / 8);
  header.cbPrime1 = static_cast<ULONG>(rsa.prime1.size());
  header.cbPrime2 = static_cast<ULONG>(rsa.prime2.size());
  blob.Append(std::string_view(reinterpret_cast<const char*>(&header), sizeof header));
  // The order is fixed by the blob's layout. The exponent and the primes set their own widths, so
  // the numbers that can fail to fit are the modulus, the private exponent and the values sized by
  // a prime. The first misfit stops the chain and leaves a partial blob, which the caller must not
  // import.
  return AppendPadded(blob, rsa.public_exponent.value(), header.cbPublicExp) &&
         AppendPadded(blob, rsa.modulus.value(), header.cbModulus) &&
         AppendPadded(blob, rsa.prime1.value(), header.cbPrime1) &&
         AppendPadded(blob, rsa.prime2.value(), header.cbPrime2) &&
         AppendPadded(blob, rsa.exponent1.value(), header.cbPrime1) &&
         AppendPadded(blob, rsa.exponent2.value(), header.cbPrime2) &&
         AppendPadded(blob, rsa.coefficient.value(), header.cbPrime1) &&
         AppendPadded(blob, rsa.private_exponent.value(), header.cbModulus);
}

}  // namespace

// Returns a ready key, or null with the reason set. Kind and size are checked before the blob is
// built, so an unsupported key gets its own message and not a general import failure.
std::unique_ptr<SigningKey> LoadSigningKey(std::string_view pem, std::string& reason) {
  std::optional<PemPrivateKey> key = ReadPemPrivateKey(pem, reason);
  if (!key) return nullptr;
  if (key->kind == PemPrivateKey::Kind::kEd25519) {
    reason =
        "it holds an Ed25519 key, and the system's cryptography (CNG) has no Ed25519: on Windows, sign with "
        "an RSA key";
    return nullptr;
  }
  if (key->rsa.bits < 1024) {
    reason = "the RSA key has " + std::to_string(key->rsa.bits) + " bits; at least 1024 are needed";
    return nullptr;
  }
  // Holds the private key's numbers in the clear, hence a SecretText and not a plain string.
  SecretText blob;
  if (!FullPrivateBlob(key->rsa, blob)) {
    reason = "it holds no private key that can be read: its PEM text is damaged";
    return nullptr;
  }
  BCRYPT_ALG_HANDLE algorithm = nullptr;
  BCRYPT_KEY_HANDLE handle = nullptr;
  if (!BCRYPT_SUCCESS(::BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_RSA_ALGORITHM, nullptr, 0))) {
    reason = "the system's cryptography (CNG) offers no RSA";
    return nullptr;
  }
  const NTSTATUS imported = ::BCryptImportKeyPair(algorithm, nullptr, BCRYPT_RSAFULLPRIVATE_BLOB, &handle,
                                                  reinterpret_cast<PUCHAR>(const_cast<char*>(blob.data())),
                                                  static_cast<ULONG>(blob.size()), 0);
  // No key object owns the provider yet, so this path has to close it itself.
  if (!BCRYPT_SUCCESS(imported)) {
    ::BCryptCloseAlgorithmProvider(algorithm, 0);
    reason = "the system's cryptography (CNG) does not take its RSA key";
    return nullptr;
  }
  // From here the key object owns both handles and releases them in its destructor.
  return std::make_unique<CngRsaKey>(algorithm, handle);
}

void LeaveCryptographyToProcessExit() {}

}  // namespace korvex::platform
