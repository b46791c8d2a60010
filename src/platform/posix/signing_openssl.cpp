#include <korvex/platform/signing.h>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <korvex/platform/private_key_pem.h>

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

namespace {

// The key made from its parameters: OpenSSL's key management takes them
// directly, without the search through every decoder that reading the PEM
// text would start (a few milliseconds of every signed send).
EVP_PKEY* RsaKey(const RsaKeyParameters& rsa) {
  const SecretText* parts[] = {&rsa.modulus, &rsa.public_exponent, &rsa.private_exponent, &rsa.prime1,
                               &rsa.prime2,  &rsa.exponent1,       &rsa.exponent2,        &rsa.coefficient};
  const char* names[] = {OSSL_PKEY_PARAM_RSA_N,         OSSL_PKEY_PARAM_RSA_E,           OSSL_PKEY_PARAM_RSA_D,
                         OSSL_PKEY_PARAM_RSA_FACTOR1,   OSSL_PKEY_PARAM_RSA_FACTOR2,     OSSL_PKEY_PARAM_RSA_EXPONENT1,
                         OSSL_PKEY_PARAM_RSA_EXPONENT2, OSSL_PKEY_PARAM_RSA_COEFFICIENT1};
  BIGNUM* numbers[8] = {};
  OSSL_PARAM_BLD* build = OSSL_PARAM_BLD_new();
  bool built = build != nullptr;
  for (int i = 0; built && i < 8; ++i) {
    numbers[i] = BN_secure_new();
    built = numbers[i] != nullptr &&
            BN_bin2bn(reinterpret_cast<const unsigned char*>(parts[i]->data()), static_cast<int>(parts[i]->size()),
                      numbers[i]) != nullptr &&
            OSSL_PARAM_BLD_push_BN(build, names[i], numbers[i]) == 1;
  }
  OSSL_PARAM* params = built ? OSSL_PARAM_BLD_to_param(build) : nullptr;
  EVP_PKEY* key = nullptr;
  EVP_PKEY_CTX* context = params != nullptr ? EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr) : nullptr;
  if (context != nullptr && EVP_PKEY_fromdata_init(context) == 1) {
    EVP_PKEY_fromdata(context, &key, EVP_PKEY_KEYPAIR, params);
  }
  EVP_PKEY_CTX_free(context);
  OSSL_PARAM_free(params);  // secure numbers stand in the secure heap, cleared when freed
  OSSL_PARAM_BLD_free(build);
  for (BIGNUM* number : numbers) BN_clear_free(number);
  return key;
}

}  // namespace

std::unique_ptr<SigningKey> LoadSigningKey(std::string_view pem, std::string& reason) {
  const std::optional<PemPrivateKey> read = ReadPemPrivateKey(pem, reason);
  if (!read) return nullptr;
  if (read->kind == PemPrivateKey::Kind::kEd25519) {
    EVP_PKEY* key = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                                 reinterpret_cast<const unsigned char*>(read->ed25519_seed.data()),
                                                 read->ed25519_seed.size());
    if (key == nullptr) {
      reason = "its Ed25519 key cannot be used";
      return nullptr;
    }
    return std::make_unique<OpenSslKey>(key, SigningAlgorithm::kEd25519Sha256);
  }
  if (read->rsa.bits < 1024) {
    reason = "the RSA key has " + std::to_string(read->rsa.bits) + " bits; at least 1024 are needed";
    return nullptr;
  }
  EVP_PKEY* key = RsaKey(read->rsa);
  if (key == nullptr) {
    reason = "its RSA key cannot be used";
    return nullptr;
  }
  return std::make_unique<OpenSslKey>(key, SigningAlgorithm::kRsaSha256);
}

}  // namespace korvex::platform
