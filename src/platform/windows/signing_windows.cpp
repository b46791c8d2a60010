// SHA-256 through CNG. Private keys for DKIM are not read on Windows yet:
// the send is refused before it connects, with the reason in words.

#include <windows.h>
// After windows.h, which it needs.
#include <bcrypt.h>

#include <korvex/platform/signing.h>

namespace korvex::platform {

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
Sha256::~Sha256() = default;

void Sha256::Update(const void* bytes, std::size_t count) {
  if (state_->hash == nullptr) return;
  auto* in = static_cast<unsigned char*>(const_cast<void*>(bytes));
  while (count > 0) {
    const ULONG step = count > 0x40000000u ? 0x40000000u : static_cast<ULONG>(count);
    ::BCryptHashData(state_->hash, in, step, 0);
    in += step;
    count -= step;
  }
}

Sha256Digest Sha256::Finish() {
  Sha256Digest digest{};
  if (state_->hash != nullptr) ::BCryptFinishHash(state_->hash, digest.data(), static_cast<ULONG>(digest.size()), 0);
  return digest;
}

std::unique_ptr<SigningKey> LoadSigningKey(std::string_view, std::string& reason) {
  reason = "DKIM signing is not available in the Windows module yet";
  return nullptr;
}

}  // namespace korvex::platform
