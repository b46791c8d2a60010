#pragma once
// The check of the relay's certificate after a Schannel handshake. The
// system's TLS validates nothing during the handshake here (the session asks
// for manual validation, and Wine's validates nothing even when asked), so
// this is the whole check: a chain for server authentication that ends in a
// trust anchor (the system's store, or only the certificates of a PEM file),
// every certificate of it valid today, and the relay's name or address in
// the certificate.

#include <windows.h>
#include <wincrypt.h>

#include <string>

#include <korvex/platform/tls.h>

namespace korvex::platform::windows {

// 0 when the certificate passes; otherwise kTlsCertificateUntrusted,
// kTlsCertificateDateInvalid or kTlsCertificateNameMismatch, in that order of
// precedence (nothing an untrusted certificate claims is worth reporting),
// with one line in words in `reason`. `leaf` is the relay's certificate; its
// store holds the certificates that the relay sent with it.
int CheckRelayCertificate(PCCERT_CONTEXT leaf, const TlsClientSettings& settings, std::string& reason);

// True for a dotted IPv4 address ("127.0.0.1") or any text with a colon (an
// IPv6 address): names that are matched as addresses and never go out as
// the server name of the handshake.
bool IsAddressLiteral(const std::string& name);

}  // namespace korvex::platform::windows
