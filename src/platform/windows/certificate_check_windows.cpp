// The relay's certificate, checked with the system's chain building
// (CertGetCertificateChain) and its SSL policy, plus what that policy does
// not do here: it passes a chain that ends without any root (an issuer that
// is simply unknown), and it matches no address against the iPAddress names
// of a certificate. So every error bit of the chain counts, and an address is
// matched here, against the certificate's iPAddress names only.
//
// With a CA file, every certificate in it is a trust anchor, self-signed or
// not (an intermediate, or the relay's own certificate). The exclusive root
// of a chain engine anchors only self-signed roots unless the engine is told
// otherwise in a field that not every implementation takes, so the chain is
// anchored here: at its first certificate that the file holds.

#include <korvex/platform/windows/certificate_check_windows.h>

#include <cstddef>
#include <cstdio>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <korvex/platform/windows/wide_text.h>

namespace korvex::platform::windows {
namespace {

// A PEM file of trust anchors is small; anything larger is no such file.
constexpr LONGLONG kMaxCaFileBytes = 16 * 1024 * 1024;

struct StoreCloser {
  void operator()(void* store) const { ::CertCloseStore(store, 0); }
};
using Store = std::unique_ptr<void, StoreCloser>;

struct EngineFreer {
  void operator()(void* engine) const { ::CertFreeCertificateChainEngine(static_cast<HCERTCHAINENGINE>(engine)); }
};
using Engine = std::unique_ptr<void, EngineFreer>;

struct ChainFreer {
  void operator()(const CERT_CHAIN_CONTEXT* chain) const { ::CertFreeCertificateChain(chain); }
};
using Chain = std::unique_ptr<const CERT_CHAIN_CONTEXT, ChainFreer>;

struct LocalFreer {
  void operator()(void* memory) const { ::LocalFree(memory); }
};

std::string Hex(DWORD value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

std::optional<std::string> ReadWholeFile(const std::string& path) {
  // Shared reading: a CA file is read by any number of controls at once.
  const HANDLE file = ::CreateFileW(WideFromUtf8(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return std::nullopt;
  std::optional<std::string> content;
  LARGE_INTEGER size{};
  if (::GetFileType(file) == FILE_TYPE_DISK && ::GetFileSizeEx(file, &size) && size.QuadPart <= kMaxCaFileBytes) {
    std::string bytes(static_cast<std::size_t>(size.QuadPart), '\0');
    DWORD read = 0;
    if (bytes.empty() ||
        (::ReadFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &read, nullptr) && read == bytes.size())) {
      content = std::move(bytes);
    }
  }
  ::CloseHandle(file);
  return content;
}

// Adds every "CERTIFICATE" block of a PEM text to `store`; the count added.
int AddPemCertificates(const std::string& pem, HCERTSTORE store) {
  static constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
  static constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
  int added = 0;
  std::size_t at = 0;
  while ((at = pem.find(kBegin, at)) != std::string::npos) {
    const std::size_t end = pem.find(kEnd, at + kBegin.size());
    if (end == std::string::npos) break;
    const std::string block = pem.substr(at, end + kEnd.size() - at);
    at = end + kEnd.size();
    DWORD size = 0;
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, nullptr,
                                &size, nullptr, nullptr)) {
      continue;
    }
    std::vector<BYTE> der(size);
    if (!::CryptStringToBinaryA(block.data(), static_cast<DWORD>(block.size()), CRYPT_STRING_BASE64HEADER, der.data(),
                                &size, nullptr, nullptr)) {
      continue;
    }
    if (::CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), size, CERT_STORE_ADD_USE_EXISTING,
                                           nullptr)) {
      ++added;
    }
  }
  return added;
}

std::string SubjectName(PCCERT_CONTEXT certificate, DWORD flags = 0) {
  wchar_t name[512];
  const DWORD length =
      ::CertGetNameStringW(certificate, CERT_NAME_SIMPLE_DISPLAY_TYPE, flags, nullptr, name, ARRAYSIZE(name));
  if (length <= 1) return "(no name)";
  return Utf8FromWide(std::wstring_view(name, length - 1));
}

std::string DateOf(const FILETIME& time) {
  SYSTEMTIME utc{};
  ::FileTimeToSystemTime(&time, &utc);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u UTC", utc.wYear, utc.wMonth, utc.wDay, utc.wHour,
                utc.wMinute);
  return text;
}

struct AlternativeNames {
  std::vector<std::string> dns;
  std::vector<std::vector<BYTE>> addresses;
};

AlternativeNames AlternativeNamesOf(PCCERT_CONTEXT certificate) {
  AlternativeNames names;
  const CERT_INFO* info = certificate->pCertInfo;
  const CERT_EXTENSION* extension = ::CertFindExtension(szOID_SUBJECT_ALT_NAME2, info->cExtension, info->rgExtension);
  if (extension == nullptr) return names;
  CERT_ALT_NAME_INFO* decoded = nullptr;
  DWORD size = 0;
  if (!::CryptDecodeObjectEx(X509_ASN_ENCODING, X509_ALTERNATE_NAME, extension->Value.pbData, extension->Value.cbData,
                             CRYPT_DECODE_ALLOC_FLAG, nullptr, &decoded, &size)) {
    return names;
  }
  const std::unique_ptr<void, LocalFreer> owned(decoded);
  for (DWORD i = 0; i < decoded->cAltEntry; ++i) {
    const CERT_ALT_NAME_ENTRY& entry = decoded->rgAltEntry[i];
    if (entry.dwAltNameChoice == CERT_ALT_NAME_DNS_NAME && entry.pwszDNSName != nullptr) {
      names.dns.push_back(Utf8FromWide(entry.pwszDNSName));
    } else if (entry.dwAltNameChoice == CERT_ALT_NAME_IP_ADDRESS) {
      names.addresses.emplace_back(entry.IPAddress.pbData, entry.IPAddress.pbData + entry.IPAddress.cbData);
    }
  }
  return names;
}

std::string ShowAddress(const std::vector<BYTE>& address) {
  if (address.size() != 4) return "(an IPv6 address)";
  char text[16];
  std::snprintf(text, sizeof text, "%u.%u.%u.%u", address[0], address[1], address[2], address[3]);
  return text;
}

// "mail.example.net" or "a.example, b.example and 192.0.2.1": the names the
// certificate is for, as a reason shows them.
std::string NamesOf(PCCERT_CONTEXT certificate, const AlternativeNames& names) {
  std::vector<std::string> all = names.dns;
  for (const auto& address : names.addresses) all.push_back(ShowAddress(address));
  if (all.empty()) return SubjectName(certificate);
  std::string text;
  constexpr std::size_t kShown = 4;
  const std::size_t shown = all.size() < kShown ? all.size() : kShown;
  for (std::size_t i = 0; i < shown; ++i) {
    if (i > 0) text += i + 1 == shown && shown == all.size() ? " and " : ", ";
    text += all[i];
  }
  if (all.size() > shown) text += " and " + std::to_string(all.size() - shown) + " more";
  return text;
}

// Four decimal parts of 0 to 255, nothing else.
std::optional<std::vector<BYTE>> ParseDottedAddress(const std::string& text) {
  std::vector<BYTE> bytes;
  std::size_t at = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (at >= text.size() || text[at] != '.') return std::nullopt;
      ++at;
    }
    const std::size_t start = at;
    unsigned value = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9' && at - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[at] - '0');
      ++at;
    }
    if (at == start || value > 255) return std::nullopt;
    bytes.push_back(static_cast<BYTE>(value));
  }
  if (at != text.size()) return std::nullopt;
  return bytes;
}

std::string TrustAnchorsOf(const TlsClientSettings& settings) {
  return settings.ca_file.empty() ? "the system's certificate store" : settings.ca_file;
}

// The reason an untrusted chain is not trusted, from its error bits.
std::string UntrustedReason(const CERT_CHAIN_CONTEXT& chain, DWORD status, const TlsClientSettings& settings) {
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  const PCCERT_CONTEXT leaf = simple.rgpElement[0]->pCertContext;
  const PCCERT_CONTEXT last = simple.rgpElement[simple.cElement - 1]->pCertContext;
  if (status & CERT_TRUST_IS_REVOKED) return "the relay's certificate has been revoked";
  if (status & CERT_TRUST_IS_NOT_SIGNATURE_VALID) return "a signature in the relay's certificate chain is not valid";
  if (status & CERT_TRUST_IS_NOT_VALID_FOR_USAGE) return "the relay's certificate is not for server authentication";
  if (status & CERT_TRUST_IS_PARTIAL_CHAIN) {
    return "the relay's certificate (issued by " + SubjectName(last, CERT_NAME_ISSUER_FLAG) +
           ") does not chain to a certificate of " + TrustAnchorsOf(settings);
  }
  if (status & CERT_TRUST_IS_UNTRUSTED_ROOT) {
    return "the relay's certificate " +
           std::string(leaf == last ? "is self-signed" : "chains to " + SubjectName(last)) +
           ", which is no certificate of " + TrustAnchorsOf(settings);
  }
  return "the relay's certificate chain is not trusted (chain status " + Hex(status) + ")";
}

// The first certificate of the chain that is not valid today, said in words.
std::string DateReason(const CERT_CHAIN_CONTEXT& chain, DWORD length) {
  FILETIME now{};
  ::GetSystemTimeAsFileTime(&now);
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  for (DWORD i = 0; i < length; ++i) {
    const CERT_CHAIN_ELEMENT& element = *simple.rgpElement[i];
    const CERT_INFO& info = *element.pCertContext->pCertInfo;
    const std::string whose = i == 0 ? std::string("the relay's certificate")
                                     : "the certificate " + SubjectName(element.pCertContext) + " in the relay's chain";
    if (::CompareFileTime(&now, &info.NotAfter) > 0) return whose + " expired on " + DateOf(info.NotAfter);
    if (::CompareFileTime(&now, &info.NotBefore) < 0) return whose + " is not valid before " + DateOf(info.NotBefore);
  }
  return "a certificate in the relay's chain is expired or not yet valid";
}

// The SSL policy's flag that leaves the name to the caller (the internet
// library's headers name it; this layer needs nothing else of them).
constexpr DWORD kIgnoreNameOfCertificate = 0x00001000;

constexpr DWORD kTimeBits =
    CERT_TRUST_IS_NOT_TIME_VALID | CERT_TRUST_IS_NOT_TIME_NESTED | CERT_TRUST_CTL_IS_NOT_TIME_VALID;
// The bits of a chain that only say that it reaches no anchor of the engine's.
constexpr DWORD kUnanchoredBits = CERT_TRUST_IS_UNTRUSTED_ROOT | CERT_TRUST_IS_PARTIAL_CHAIN;

// How far the chain is trusted: the error bits of its certificates up to
// its anchor, and how many certificates that is.
struct Trust {
  DWORD status;
  DWORD length;
  bool anchored_here;  // anchored by this check, not by the engine
};

// The chain as the engine built it; or, when the engine found no anchor of
// the CA file's, up to its first certificate that the file holds.
Trust TrustOf(const CERT_CHAIN_CONTEXT& chain, HCERTSTORE anchors) {
  const CERT_SIMPLE_CHAIN& simple = *chain.rgpChain[0];
  const Trust built{chain.TrustStatus.dwErrorStatus, simple.cElement, false};
  if (anchors == nullptr || (built.status & kUnanchoredBits) == 0) return built;
  DWORD status = 0;
  for (DWORD i = 0; i < simple.cElement; ++i) {
    const CERT_CHAIN_ELEMENT& element = *simple.rgpElement[i];
    status |= element.TrustStatus.dwErrorStatus & ~kUnanchoredBits;
    const PCCERT_CONTEXT held =
        ::CertFindCertificateInStore(anchors, X509_ASN_ENCODING, 0, CERT_FIND_EXISTING, element.pCertContext, nullptr);
    if (held != nullptr) {
      ::CertFreeCertificateContext(held);
      return {status, i + 1, true};
    }
  }
  return built;
}

}  // namespace

bool IsAddressLiteral(const std::string& name) {
  return name.find(':') != std::string::npos || ParseDottedAddress(name).has_value();
}

int CheckRelayCertificate(PCCERT_CONTEXT leaf, const TlsClientSettings& settings, std::string& reason) {
  // The trust anchors: the PEM file's certificates alone, or the system's.
  Store anchors;
  Engine engine;
  if (!settings.ca_file.empty()) {
    const std::optional<std::string> pem = ReadWholeFile(settings.ca_file);
    if (!pem) {
      reason = "the CA file " + settings.ca_file + " cannot be read";
      return kTlsCertificateUntrusted;
    }
    anchors.reset(::CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_STORE_CREATE_NEW_FLAG, nullptr));
    if (!anchors || AddPemCertificates(*pem, anchors.get()) == 0) {
      reason = "the CA file " + settings.ca_file + " holds no certificate";
      return kTlsCertificateUntrusted;
    }
    CERT_CHAIN_ENGINE_CONFIG config{};
    // The size of the record as Windows 7 defined it, which ends after the
    // exclusive stores: the larger record of newer headers is refused by
    // some implementations, and a smaller one has no exclusive root.
    config.cbSize = offsetof(CERT_CHAIN_ENGINE_CONFIG, hExclusiveTrustedPeople) + sizeof(HCERTSTORE);
    config.hExclusiveRoot = anchors.get();
    // Nothing is fetched from the network for this chain (a missing
    // intermediate from its issuer's address, say): the file's anchors and
    // what the relay sent decide, and the check waits on nothing.
    config.dwFlags = CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL;
    HCERTCHAINENGINE made = nullptr;
    if (!::CertCreateCertificateChainEngine(&config, &made)) {
      reason = "the trust anchors of " + settings.ca_file + " cannot be used (error " + Hex(::GetLastError()) + ")";
      return kTlsCertificateUntrusted;
    }
    engine.reset(made);
  }

  LPSTR usages[] = {const_cast<LPSTR>(szOID_PKIX_KP_SERVER_AUTH)};
  CERT_CHAIN_PARA parameters{};
  parameters.cbSize = sizeof parameters;
  parameters.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  parameters.RequestedUsage.Usage.cUsageIdentifier = 1;
  parameters.RequestedUsage.Usage.rgpszUsageIdentifier = usages;
  const CERT_CHAIN_CONTEXT* built = nullptr;
  if (!::CertGetCertificateChain(static_cast<HCERTCHAINENGINE>(engine.get()), leaf, nullptr, leaf->hCertStore,
                                 &parameters, 0, nullptr, &built) ||
      built == nullptr) {
    reason = "the relay's certificate chain cannot be built (error " + Hex(::GetLastError()) + ")";
    return kTlsCertificateUntrusted;
  }
  const Chain chain(built);
  if (chain->cChain == 0 || chain->rgpChain[0]->cElement == 0) {
    reason = "the relay's certificate chain is empty";
    return kTlsCertificateUntrusted;
  }

  // Every error bit counts: the policy below passes a chain that ends
  // without a root at all.
  const Trust trust = TrustOf(*chain, anchors.get());
  if (trust.status & ~kTimeBits) {
    reason = UntrustedReason(*chain, trust.status & ~kTimeBits, settings);
    return kTlsCertificateUntrusted;
  }
  if (trust.status & kTimeBits) {
    reason = DateReason(*chain, trust.length);
    return kTlsCertificateDateInvalid;
  }

  // The policy for a TLS server: its name check for a name; an address is
  // matched below, since the policy matches none.
  const bool by_address = IsAddressLiteral(settings.server_name);
  std::wstring server_name = WideFromUtf8(settings.server_name);
  SSL_EXTRA_CERT_CHAIN_POLICY_PARA ssl{};
  ssl.cbSize = sizeof ssl;
  ssl.dwAuthType = AUTHTYPE_SERVER;
  ssl.fdwChecks = by_address ? kIgnoreNameOfCertificate : 0;
  ssl.pwszServerName = by_address ? nullptr : server_name.data();
  CERT_CHAIN_POLICY_PARA policy{};
  policy.cbSize = sizeof policy;
  // A chain anchored above is trusted and valid today up to its anchor;
  // what the engine found beyond that does not count.
  if (trust.anchored_here) {
    policy.dwFlags = CERT_CHAIN_POLICY_ALLOW_UNKNOWN_CA_FLAG | CERT_CHAIN_POLICY_IGNORE_ALL_NOT_TIME_VALID_FLAGS;
  }
  policy.pvExtraPolicyPara = &ssl;
  CERT_CHAIN_POLICY_STATUS verdict{};
  verdict.cbSize = sizeof verdict;
  if (!::CertVerifyCertificateChainPolicy(CERT_CHAIN_POLICY_SSL, chain.get(), &policy, &verdict)) {
    reason = "the relay's certificate cannot be checked (error " + Hex(::GetLastError()) + ")";
    return kTlsCertificateUntrusted;
  }
  const AlternativeNames names = AlternativeNamesOf(leaf);
  const std::string mismatch =
      "the relay's certificate is for " + NamesOf(leaf, names) + ", not " + settings.server_name;
  switch (static_cast<HRESULT>(verdict.dwError)) {
    case S_OK: break;
    case CERT_E_CN_NO_MATCH: reason = mismatch; return kTlsCertificateNameMismatch;
    case CERT_E_EXPIRED: reason = DateReason(*chain, trust.length); return kTlsCertificateDateInvalid;
    default:
      reason = "the relay's certificate is not accepted for a TLS server (policy error " + Hex(verdict.dwError) + ")";
      return kTlsCertificateUntrusted;
  }

  if (by_address) {
    const std::optional<std::vector<BYTE>> address = ParseDottedAddress(settings.server_name);
    bool matched = false;
    for (const auto& listed : names.addresses) matched = matched || (address && listed == *address);
    if (!matched) {
      reason = mismatch;
      return kTlsCertificateNameMismatch;
    }
  }
  reason.clear();
  return 0;
}

}  // namespace korvex::platform::windows
