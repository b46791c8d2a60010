#include <korvex/platform/signing.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/params.h>

#include <korvex/platform/private_key_pem.h>

namespace korvex::platform {

// A long input is digested on a thread of the hash's own while the caller
// makes the next bytes: SHA-256 is the slowest step of a large signed
// message (about 1.2 GB/s even with the processor's SHA instructions), and
// the caller's reading and encoding of the same bytes take about half as
// long. The caller's bytes are copied into blocks that queue for the
// thread; a few blocks in turn keep it digesting without a pause (a thread
// woken for every block would wait on the scheduler each time) while memory
// stays at a few megabytes. An input shorter than a block starts no thread.
struct Sha256::State {
  static constexpr std::size_t kBlock = 1024 * 1024;
  static constexpr std::size_t kBlocks = 4;
  using Block = std::vector<unsigned char>;

  EVP_MD_CTX* context = EVP_MD_CTX_new();
  Block filling;  // the caller's
  std::thread digester;
  std::mutex mutex;
  std::condition_variable changed;
  // Under `mutex`:
  std::deque<Block> queued;  // full blocks for the thread, oldest first
  std::vector<Block> spare;  // digested blocks, to be filled again
  std::size_t blocks = 1;    // blocks made, the one being filled included
  bool digesting = false;
  bool stop = false;

  ~State() {
    StopDigester();
    EVP_MD_CTX_free(context);
  }

  void Add(const unsigned char* bytes, std::size_t count) {
    while (count > 0) {
      if (filling.capacity() < kBlock) filling.reserve(kBlock);
      const std::size_t step = std::min(count, kBlock - filling.size());
      filling.insert(filling.end(), bytes, bytes + step);
      bytes += step;
      count -= step;
      if (filling.size() == kBlock) HandOver();
    }
  }

  // The full block joins the queue, and the caller fills a spare one.
  void HandOver() {
    if (!digester.joinable()) {
      try {
        digester = std::thread([this] { Digest(); });
      } catch (const std::exception&) {
        // No thread to be had: the bytes are digested here.
        EVP_DigestUpdate(context, filling.data(), filling.size());
        filling.clear();
        return;
      }
    }
    std::unique_lock<std::mutex> lock(mutex);
    queued.push_back(std::move(filling));
    changed.notify_all();
    if (spare.empty() && blocks < kBlocks) {
      ++blocks;
      filling = Block();
      return;
    }
    changed.wait(lock, [this] { return !spare.empty(); });
    filling = std::move(spare.back());
    spare.pop_back();
    filling.clear();
  }

  void Digest() {
    std::unique_lock<std::mutex> lock(mutex);
    for (;;) {
      changed.wait(lock, [this] { return !queued.empty() || stop; });
      if (queued.empty()) return;
      Block block = std::move(queued.front());
      queued.pop_front();
      digesting = true;
      lock.unlock();
      EVP_DigestUpdate(context, block.data(), block.size());
      lock.lock();
      digesting = false;
      spare.push_back(std::move(block));
      changed.notify_all();
    }
  }

  // Waits for the queued blocks and ends the thread; the context is the
  // caller's again.
  void StopDigester() {
    if (!digester.joinable()) return;
    {
      std::unique_lock<std::mutex> lock(mutex);
      changed.wait(lock, [this] { return queued.empty() && !digesting; });
      stop = true;
    }
    changed.notify_all();
    digester.join();
  }
};

Sha256::Sha256() : state_(std::make_unique<State>()) { EVP_DigestInit_ex(state_->context, EVP_sha256(), nullptr); }
Sha256::~Sha256() = default;

void Sha256::Update(const void* bytes, std::size_t count) {
  state_->Add(static_cast<const unsigned char*>(bytes), count);
}

Sha256Digest Sha256::Finish() {
  state_->StopDigester();
  EVP_DigestUpdate(state_->context, state_->filling.data(), state_->filling.size());
  state_->filling.clear();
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

void LeaveCryptographyToProcessExit() { OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr); }

}  // namespace korvex::platform
