/*
 * Reads the key file on each call of Key, but makes a new signing key only when the SHA-256 digest
 * of the text differs from the kept one. ReadKeyText delivers the text or a reason. A failed read
 * or load leaves no key kept, so the next good call loads afresh.
 */
#include <korvex/control/dkim_keys.h>

#include <korvex/platform/file.h>
#include <korvex/platform/secret_text.h>
#include <korvex/platform/text.h>

namespace korvex {
namespace {

// A key file is a few kilobytes; more is no key.
constexpr std::size_t kLargestKeyFile = 64 * 1024;

// The whole text of the key file, or nothing with the reason in words.
bool ReadKeyText(const std::string& path, platform::Text& pem, std::string& reason) {
  platform::File file;
  if (!file.Open(path, platform::File::Mode::kRead)) {
    reason = file.last_open_error() == platform::FileErrorKind::kNotFound ? "it does not exist"
                                                                          : "it cannot be opened for reading";
    return false;
  }
  try {
    char block[4096];
    for (std::size_t count; (count = file.Read(block, sizeof block)) > 0;) {
      pem.append(block, count);
      platform::WipeMemory(block, sizeof block);
      // Stops at the first block past the limit, so no more than 68 KB is gathered, however large
      // the file.
      if (pem.size() > kLargestKeyFile) break;
    }
  } catch (const platform::FileError&) {
    reason = "it cannot be read";
    return false;
  }
  if (pem.size() > kLargestKeyFile) {
    reason = "it is larger than any private key";
    return false;
  }
  return true;
}

}  // namespace

// The pointer stays owned here, and ends with Forget or with a call that fails or finds other
// text.
platform::SigningKey* DkimKeys::Key(const std::string& path, std::string& reason) {
  platform::Text pem;
  if (!ReadKeyText(path, pem, reason)) {
    platform::WipeText(pem);
    Forget();
    return nullptr;
  }
  platform::Sha256 hash;
  hash.Update(pem);
  const platform::Sha256Digest digest = hash.Finish();
  // The digest alone proves nothing: it is all zeros while no key is kept.
  if (key_ && digest == text_digest_) {
    platform::WipeText(pem);
    return key_.get();
  }
  Forget();
  std::unique_ptr<platform::SigningKey> key = platform::LoadSigningKey(pem, reason);
  platform::WipeText(pem);
  if (!key) return nullptr;
  key_ = std::move(key);
  text_digest_ = digest;
  return key_.get();
}

void DkimKeys::Forget() {
  key_.reset();
  platform::WipeMemory(text_digest_.data(), text_digest_.size());
}

}  // namespace korvex
