#pragma once
// The private key of the control's DKIM signatures. The key file is read
// for every send, so that a key replaced in it signs the very next message;
// the key made of its text is kept while the text stays the same, since
// making it costs more than the signature itself (with OpenSSL about a
// millisecond against 0.4 for a 2048-bit RSA signature), and a host that
// sends many messages would pay it for each. The PEM text is wiped once
// read; what is kept is the key object and the digest of the text.

#include <memory>
#include <string>

#include <korvex/platform/signing.h>

namespace korvex {

class DkimKeys {
 public:
  // The key of the file at `path` as it reads now; nullptr with the reason
  // in words ("it does not exist", "it holds no private key ...").
  platform::SigningKey* Key(const std::string& path, std::string& reason);
  // Lets the kept key go (the host named another file, or none).
  void Forget();

 private:
  platform::Sha256Digest text_digest_{};
  std::unique_ptr<platform::SigningKey> key_;
};

}  // namespace korvex
