#include <korvex/platform/signing.h>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

namespace korvex::platform {

struct Sha256::State {
  EVP_MD_CTX* context = EVP_MD_CTX_new();
  ~State() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::Update(const void* bytes, std::size_t count) { EVP_DigestUpdate(state_->context, bytes, count); }

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  unsigned int length = 0;
  EVP_DigestFinal_ex(state_->context, digest.data(), &length);
  return digest;
}

namespace {

class OpenSslKey final : public SigningKey {
 public:
  OpenSslKey(EVP_PKEY* key, SigningAlgorithm algorithm) : key_(key), algorithm_(algorithm) {}
  ~OpenSslKey() override { EVP_PKEY_free(key_); }

  SigningAlgorithm algorithm() const override { return algorithm_; }

  std::optional<std::string> Sign(std::string_view data) override {
    EVP_MD_CTX* context = EVP_MD_CTX_new();
    if (context == nullptr) return std::nullopt;
    std::optional<std::string> signature;
    std::string input(data);
    const EVP_MD* digest = EVP_sha256();
    if (algorithm_ == SigningAlgorithm::kEd25519Sha256) {
      // RFC 8463: pure Ed25519 over the SHA-256 digest of the data.
      Sha256 hash;
      hash.Update(data);
      const Sha256Digest digest_of_data = hash.Finish();
      input.assign(reinterpret_cast<const char*>(digest_of_data.data()), digest_of_data.size());
      digest = nullptr;
    }
    std::size_t length = 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(input.data());
    if (EVP_DigestSignInit(context, nullptr, digest, nullptr, key_) == 1 &&
        EVP_DigestSign(context, nullptr, &length, bytes, input.size()) == 1) {
      std::string out(length, '\0');
      if (EVP_DigestSign(context, reinterpret_cast<unsigned char*>(out.data()), &length, bytes, input.size()) == 1) {
        out.resize(length);
        signature = std::move(out);
      }
    }
    EVP_MD_CTX_free(context);
    return signature;
  }

 private:
  EVP_PKEY* key_;
  SigningAlgorithm algorithm_;
};

}  // namespace

std::unique_ptr<SigningKey> LoadSigningKey(std::string_view pem, std::string& reason) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    reason = "it cannot be read";
    return nullptr;
  }
  // No passphrase callback: an encrypted key is refused, never prompted for.
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio, nullptr, [](char*, int, int, void*) { return 0; }, nullptr);
  BIO_free(bio);
  if (key == nullptr) {
    reason = "it holds no private key in PEM form (or one protected by a passphrase)";
    return nullptr;
  }
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA: {
      const int bits = EVP_PKEY_get_bits(key);
      if (bits < 1024) {
        EVP_PKEY_free(key);
        reason = "the RSA key has " + std::to_string(bits) + " bits; at least 1024 are needed";
        return nullptr;
      }
      return std::make_unique<OpenSslKey>(key, SigningAlgorithm::kRsaSha256);
    }
    case EVP_PKEY_ED25519: return std::make_unique<OpenSslKey>(key, SigningAlgorithm::kEd25519Sha256);
    default:
      EVP_PKEY_free(key);
      reason = "it holds a key of a kind DKIM does not sign with (RSA or Ed25519 are needed)";
      return nullptr;
  }
}

}  // namespace korvex::platform
