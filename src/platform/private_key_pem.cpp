/*
 * Walks a PEM text block by block until it meets a label that settles the outcome, either a key
 * form it reads or one it refuses. The body of a readable block is decoded from base64 into a
 * SecretText, and Der then steps through those bytes with views that copy nothing. Only the
 * numbers or the seed that are wanted get copied, into SecretText fields of the result. The reason
 * is written ahead of the checks and may hold text even on success, so callers must judge by the
 * optional.
 */
#include <korvex/platform/private_key_pem.h>

#include <cstdint>

namespace korvex::platform {
namespace {

constexpr const char* kNoKey = "it holds no private key in PEM form (or one protected by a passphrase)";
constexpr const char* kOtherKind = "it holds a key of a kind DKIM does not sign with (RSA or Ed25519 are needed)";
constexpr const char* kDamaged = "it holds no private key that can be read: its PEM text is damaged";

// The DER of the two algorithm identifiers' object identifiers.
constexpr std::string_view kRsaEncryption = "\x2A\x86\x48\x86\xF7\x0D\x01\x01\x01";  // 1.2.840.113549.1.1.1
// The first byte packs two arcs as 40 * 1 + 3 = 43 = 0x2B; 101 and 112 follow as 0x65 and 0x70.
constexpr std::string_view kEd25519 = "\x2B\x65\x70";                                // 1.3.101.112

constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectIdentifier = 0x06;
// SEQUENCE is tag number 16 with the constructed bit 0x20 set, hence 0x30.
constexpr unsigned char kSequence = 0x30;

int Base64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// The base64 text of a PEM block, white space between its characters.
bool DecodeBase64(std::string_view text, SecretText& bytes) {
  std::uint32_t group = 0;
  int count = 0;
  int padding = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') continue;
    if (c == '=') {
      ++padding;
      continue;
    }
    const int value = Base64Value(c);
    // Once a '=' has been seen, only more padding or white space may follow, so two padded texts
    // run together are refused.
    if (value < 0 || padding > 0) return false;
    group = (group << 6) | static_cast<std::uint32_t>(value);
    // Four characters carry 24 bits, which make three bytes: "TWFu" is 19, 22, 5, 46 and gives
    // "Man".
    if (++count == 4) {
      char out[3] = {static_cast<char>(group >> 16), static_cast<char>(group >> 8), static_cast<char>(group)};
      bytes.Append(std::string_view(out, 3));
      // The stack copy holds key bytes and, unlike a SecretText, does not wipe itself.
      WipeMemory(out, sizeof out);
      group = 0;
      count = 0;
    }
  }
  // A single leftover character has only 6 bits, too few for a byte. Missing padding is accepted,
  // but padding that overfills a group or follows a complete one is not.
  if (count == 1 || count + padding > 4 || (count == 0 && padding > 0)) return false;
  // Two characters hold 12 bits, of which the low 4 are dropped: "TQ" is 19 and 16, so 1232 >> 4 =
  // 77, "M".
  if (count == 2) {
    const char out = static_cast<char>(group >> 4);
    bytes.Append(std::string_view(&out, 1));
  } else if (count == 3) {
    char out[2] = {static_cast<char>(group >> 10), static_cast<char>(group >> 2)};
    bytes.Append(std::string_view(out, 2));
    WipeMemory(out, sizeof out);
  }
  group = 0;
  return true;
}

// A reader of DER: one element at a time, every length checked.
class Der {
 public:
  // Holds a view only, so the decoded bytes must outlive the reader and every view it hands out.
  explicit Der(std::string_view data) : data_(data) {}
  bool empty() const { return data_.empty(); }

  // The contents of the next element when it has the tag `tag`.
  bool Read(unsigned char tag, std::string_view& contents) {
    if (data_.size() < 2 || static_cast<unsigned char>(data_[0]) != tag) return false;
    std::size_t length = static_cast<unsigned char>(data_[1]);
    std::size_t header = 2;
    // The high bit marks the long form, whose low seven bits count the length octets: 82 01 0A
    // means two octets and 266 bytes. Zero octets, the indefinite form, is refused, and three at
    // most keep the length below 16 MiB.
    if (length & 0x80) {
      const std::size_t octets = length & 0x7F;
      if (octets == 0 || octets > 3 || data_.size() < 2 + octets) return false;
      length = 0;
      for (std::size_t i = 0; i < octets; ++i) length = (length << 8) | static_cast<unsigned char>(data_[2 + i]);
      header += octets;
    }
    // The header is known to fit by now, so the subtraction cannot wrap around; adding header and
    // length instead would need its own check.
    if (data_.size() - header < length) return false;
    contents = data_.substr(header, length);
    data_.remove_prefix(header + length);
    return true;
  }

  // A non-negative INTEGER, without its leading zero bytes.
  bool ReadUnsigned(SecretText& value) {
    std::string_view contents;
    // A set top bit means a negative number in DER, which is why a positive one such as 0x80
    // arrives as 00 80.
    if (!Read(kInteger, contents) || contents.empty() || (static_cast<unsigned char>(contents[0]) & 0x80)) {
      return false;
    }
    while (contents.size() > 1 && contents[0] == '\0') contents.remove_prefix(1);
    // Zero keeps one zero byte, so the value is never empty after a success.
    value.Assign(contents);
    return true;
  }

  bool ReadSmallInteger(int& value) {
    std::string_view contents;
    if (!Read(kInteger, contents) || contents.size() != 1) return false;
    value = static_cast<unsigned char>(contents[0]);
    return true;
  }

 private:
  std::string_view data_;
};

// Counts from the highest set bit, so the first byte must not be a padding zero: 01 00 01 gives 2
// * 8 + 1 = 17. ReadUnsigned strips those zeros beforehand.
std::size_t BitLength(std::string_view number) {
  if (number.empty()) return 0;
  std::size_t bits = (number.size() - 1) * 8;
  for (auto top = static_cast<unsigned char>(number[0]); top != 0; top >>= 1) ++bits;
  return bits;
}

// RSAPrivateKey: version 0 (two primes), then the eight integers.
bool ReadRsaPrivateKey(std::string_view der, RsaKeyParameters& key) {
  Der outer(der);
  std::string_view sequence;
  if (!outer.Read(kSequence, sequence)) return false;
  Der fields(sequence);
  int version = -1;
  if (!fields.ReadSmallInteger(version) || version != 0) return false;
  // The order is that of the fields in the sequence, since the reader only moves forward. A
  // failure midway leaves the earlier fields filled; both callers then drop the whole key.
  for (SecretText* field : {&key.modulus, &key.public_exponent, &key.private_exponent, &key.prime1, &key.prime2,
                            &key.exponent1, &key.exponent2, &key.coefficient}) {
    if (!fields.ReadUnsigned(*field)) return false;
  }
  key.bits = BitLength(key.modulus.value());
  return true;
}

// PrivateKeyInfo (and OneAsymmetricKey): version, algorithm, the key.
std::optional<PemPrivateKey> ReadPrivateKeyInfo(std::string_view der, std::string& reason) {
  // Set first so that each early return below reports damage; only an unknown algorithm changes
  // it.
  reason = kDamaged;
  Der outer(der);
  std::string_view sequence;
  if (!outer.Read(kSequence, sequence)) return std::nullopt;
  Der fields(sequence);
  int version = -1;
  std::string_view algorithm;
  std::string_view oid;
  std::string_view private_key;
  // Versions 0 and 1 both pass, and whatever follows the key's OCTET STRING, such as attributes,
  // is left unread.
  if (!fields.ReadSmallInteger(version) || version > 1 || !fields.Read(kSequence, algorithm) ||
      !Der(algorithm).Read(kObjectIdentifier, oid) || !fields.Read(kOctetString, private_key)) {
    return std::nullopt;
  }
  PemPrivateKey key;
  if (oid == kRsaEncryption) {
    key.kind = PemPrivateKey::Kind::kRsa;
    if (!ReadRsaPrivateKey(private_key, key.rsa)) return std::nullopt;
    return key;
  }
  if (oid == kEd25519) {
    // CurvePrivateKey: an OCTET STRING of the 32-byte seed.
    std::string_view seed;
    // The seed is wrapped twice: the outer OCTET STRING contains another, 04 20 and then the 32
    // bytes.
    if (!Der(private_key).Read(kOctetString, seed) || seed.size() != 32) return std::nullopt;
    key.kind = PemPrivateKey::Kind::kEd25519;
    key.ed25519_seed.Assign(seed);
    return key;
  }
  reason = kOtherKind;
  return std::nullopt;
}

}  // namespace

std::optional<PemPrivateKey> ReadPemPrivateKey(std::string_view pem, std::string& reason) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  constexpr std::string_view kDashes = "-----";
  reason = kNoKey;
  // A skipped block resumes the search just past its own start, so the next BEGIN is found without
  // needing that block's END line.
  for (std::size_t at = pem.find(kBegin); at != std::string_view::npos; at = pem.find(kBegin, at + 1)) {
    const std::size_t label_start = at + kBegin.size();
    const std::size_t label_end = pem.find(kDashes, label_start);
    if (label_end == std::string_view::npos) break;
    const std::string_view label = pem.substr(label_start, label_end - label_start);
    const bool pkcs8 = label == "PRIVATE KEY";
    const bool rsa = label == "RSA PRIVATE KEY";
    // The reason stays kNoKey, whose wording covers a passphrase. The search stops here, so a
    // readable key later in the text is not tried.
    if (label == "ENCRYPTED PRIVATE KEY") return std::nullopt;
    if (label == "EC PRIVATE KEY" || label == "DSA PRIVATE KEY") {
      reason = kOtherKind;
      return std::nullopt;
    }
    if (!pkcs8 && !rsa) continue;
    const std::size_t body_start = label_end + kDashes.size();
    // The END label must match the BEGIN label, so another block's end cannot close this one.
    const std::string end_line = "-----END " + std::string(label) + "-----";
    const std::size_t body_end = pem.find(end_line, body_start);
    if (body_end == std::string_view::npos) {
      reason = kDamaged;
      return std::nullopt;
    }
    const std::string_view body = pem.substr(body_start, body_end - body_start);
    // The traditional form's encryption shows in header lines of its own.
    if (body.find("Proc-Type:") != std::string_view::npos || body.find("DEK-Info:") != std::string_view::npos) {
      return std::nullopt;
    }
    SecretText der;
    if (!DecodeBase64(body, der)) {
      reason = kDamaged;
      return std::nullopt;
    }
    // The views taken inside point into `der`, which lives until the return; the key that comes
    // back has its own copies.
    if (pkcs8) return ReadPrivateKeyInfo(der.value(), reason);
    // Its kind is already kRsa by default, so only the parameters need filling.
    PemPrivateKey key;
    if (!ReadRsaPrivateKey(der.value(), key.rsa)) {
      reason = kDamaged;
      return std::nullopt;
    }
    return key;
  }
  return std::nullopt;
}

}  // namespace korvex::platform
