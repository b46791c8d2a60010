// The TLS seam on POSIX: OpenSSL 3, its raw bytes moved by a BIO of our own
// through the socket library's Send and Recv, so that the wait limits (and a
// scripted socket library in tests) apply to the encrypted session as they
// apply to the plain one.

#include <arpa/inet.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <korvex/platform/tls.h>
#include <korvex/platform/windows_socket_errors.h>

namespace korvex::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct SslCtxFree {
  void operator()(SSL_CTX* ctx) const { SSL_CTX_free(ctx); }
};
struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

bool IsAddress(const std::string& name) {
  unsigned char bytes[16];
  return inet_pton(AF_INET, name.c_str(), bytes) == 1 || inet_pton(AF_INET6, name.c_str(), bytes) == 1;
}

// The OpenSSL reason of the oldest queued error, in its own words.
std::string QueuedReason() {
  const unsigned long error = ERR_peek_error();
  if (error == 0) return {};
  const char* text = ERR_reason_error_string(error);
  return text != nullptr ? text : "unknown error";
}

std::string TimeText(const ASN1_TIME* time) {
  BIO* out = BIO_new(BIO_s_mem());
  if (out == nullptr) return {};
  ASN1_TIME_print(out, time);
  char* data = nullptr;
  const long size = BIO_get_mem_data(out, &data);
  std::string text(data, static_cast<std::size_t>(std::max(size, 0L)));
  BIO_free(out);
  return text;
}

// The names a certificate is for: its DNS and address entries, or its
// common name when it has none.
std::string CertificateNames(X509* certificate) {
  std::vector<std::string> names;
  auto* entries = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; entries != nullptr && i < sk_GENERAL_NAME_num(entries); ++i) {
    const GENERAL_NAME* entry = sk_GENERAL_NAME_value(entries, i);
    if (entry->type == GEN_DNS) {
      const ASN1_IA5STRING* dns = entry->d.dNSName;
      names.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                         static_cast<std::size_t>(ASN1_STRING_length(dns)));
    } else if (entry->type == GEN_IPADD && ASN1_STRING_length(entry->d.iPAddress) == 4) {
      const unsigned char* ip = ASN1_STRING_get0_data(entry->d.iPAddress);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, ip, text, sizeof text);
      names.emplace_back(text);
    }
  }
  GENERAL_NAMES_free(entries);
  if (names.empty()) {
    char common_name[256] = {};
    if (X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, common_name, sizeof common_name) >
        0) {
      names.emplace_back(common_name);
    }
  }
  if (names.empty()) return "no name";
  std::string joined;
  for (const std::string& name : names) joined += (joined.empty() ? "" : ", ") + name;
  return joined;
}

std::string IssuerName(X509* certificate) {
  char common_name[256] = {};
  if (X509_NAME_get_text_by_NID(X509_get_issuer_name(certificate), NID_commonName, common_name, sizeof common_name) >
      0) {
    return common_name;
  }
  return "an unnamed issuer";
}

enum class CertificateFault { kNone, kName, kDate, kUntrusted };

CertificateFault FaultOf(int verify_error) {
  switch (verify_error) {
    case X509_V_OK: return CertificateFault::kNone;
    case X509_V_ERR_HOSTNAME_MISMATCH:
    case X509_V_ERR_IP_ADDRESS_MISMATCH: return CertificateFault::kName;
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return CertificateFault::kDate;
    default: return CertificateFault::kUntrusted;
  }
}

class OpenSslSession final : public TlsSession {
 public:
  OpenSslSession(SocketLibrary& sockets, SocketHandle socket, TlsClientSettings settings)
      : sockets_(sockets), socket_(socket), settings_(std::move(settings)) {}

  int Handshake(WaitLimit limit, std::string& reason) override {
    ERR_clear_error();
    socket_error_ = 0;
    if (const int setup = SetUp(reason); setup != 0) return setup;

    // The whole handshake is bounded, however the relay spaces its records.
    deadline_ = limit.count() > 0 ? std::optional(Clock::now() + limit) : std::nullopt;
    const int connected = SSL_connect(ssl_.get());
    deadline_.reset();
    if (connected != 1) return HandshakeFailure(connected, reason);
    if (fault_ != CertificateFault::kNone) return CertificateFailure(reason);
    // Belt and braces: OpenSSL's own verdict must agree that all is well.
    if (SSL_get0_peer_certificate(ssl_.get()) == nullptr || SSL_get_verify_result(ssl_.get()) != X509_V_OK) {
      reason = "the relay's certificate could not be verified";
      return kTlsCertificateUntrusted;
    }
    return 0;
  }

  int Send(const char* bytes, int length, WaitLimit stall_limit) override {
    if (length <= 0) return sockets_.Send(socket_, bytes, length, stall_limit);
    limit_ = stall_limit;
    socket_error_ = 0;
    ERR_clear_error();
    const int written = SSL_write(ssl_.get(), bytes, length);
    if (written == length) return written;
    return Failed(written);
  }

  int Recv(char* buffer, int length, WaitLimit limit) override {
    limit_ = limit;
    socket_error_ = 0;
    ERR_clear_error();
    const int count = SSL_read(ssl_.get(), buffer, std::max(length, 0));
    if (count > 0) return count;
    const int error = SSL_get_error(ssl_.get(), count);
    // A close_notify, or a peer that just closes: the end of the stream,
    // as a plain socket reports it.
    if (error == SSL_ERROR_ZERO_RETURN || (error == SSL_ERROR_SYSCALL && socket_error_ == 0)) return 0;
    return Failed(count);
  }

  int LastError() override { return last_error_; }

  void Close(WaitLimit limit) override {
    if (!ssl_) return;
    limit_ = limit;
    ERR_clear_error();
    SSL_shutdown(ssl_.get());
    ERR_clear_error();
  }

 private:
  int SetUp(std::string& reason) {
    ctx_.reset(SSL_CTX_new(TLS_client_method()));
    if (!ctx_ || SSL_CTX_set_min_proto_version(ctx_.get(), TLS1_2_VERSION) != 1) {
      reason = "TLS could not be set up: " + QueuedReason();
      return kTlsHandshakeFailed;
    }
    if (settings_.ca_file.empty()) {
      SSL_CTX_set_default_verify_paths(ctx_.get());
    } else {
      if (SSL_CTX_load_verify_locations(ctx_.get(), settings_.ca_file.c_str(), nullptr) != 1) {
        reason = "the trust anchors in " + settings_.ca_file + " could not be read: " + QueuedReason();
        return kTlsCertificateUntrusted;
      }
      // Every certificate of the file is an anchor of its own: a relay's
      // self-signed certificate, or an intermediate, given there is trusted.
      X509_VERIFY_PARAM_set_flags(SSL_CTX_get0_param(ctx_.get()), X509_V_FLAG_PARTIAL_CHAIN);
    }
    SSL_CTX_set_verify(ctx_.get(), SSL_VERIFY_PEER, &OpenSslSession::OnVerify);

    ssl_.reset(SSL_new(ctx_.get()));
    if (!ssl_) {
      reason = "TLS could not be set up: " + QueuedReason();
      return kTlsHandshakeFailed;
    }
    SSL_set_ex_data(ssl_.get(), SessionIndex(), this);
    if (IsAddress(settings_.server_name)) {
      X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), settings_.server_name.c_str());
    } else {
      // The server name goes out only for a name: an address is no name.
      SSL_set_tlsext_host_name(ssl_.get(), settings_.server_name.c_str());
      // RFC 9525 §6.3: a wildcard only as the whole left-most label, as
      // Schannel, curl and Python's ssl have it; "re*.example.org" is no
      // certificate for relay.example.org.
      SSL_set_hostflags(ssl_.get(), X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
      SSL_set1_host(ssl_.get(), settings_.server_name.c_str());
    }
    BIO* bio = BIO_new(SocketMethod());
    if (bio == nullptr) {
      reason = "TLS could not be set up: " + QueuedReason();
      return kTlsHandshakeFailed;
    }
    BIO_set_data(bio, this);
    BIO_set_init(bio, 1);
    SSL_set_bio(ssl_.get(), bio, bio);
    return 0;
  }

  // Every fault of the chain is noted and the check goes on, so that the
  // handshake reports the weightiest one, as Windows hosts see it: an
  // untrusted chain before a date, a date before a name.
  static int OnVerify(int ok, X509_STORE_CTX* store) {
    if (ok == 1) return 1;
    auto* ssl = static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = static_cast<OpenSslSession*>(SSL_get_ex_data(ssl, SessionIndex()));
    const int error = X509_STORE_CTX_get_error(store);
    const CertificateFault fault = FaultOf(error);
    if (self != nullptr && fault > self->fault_) {
      self->fault_ = fault;
      self->fault_text_ = X509_verify_cert_error_string(error);
      X509* certificate = X509_STORE_CTX_get_current_cert(store);
      if (fault == CertificateFault::kDate && certificate != nullptr) {
        self->fault_text_ = error == X509_V_ERR_CERT_HAS_EXPIRED
                                ? "expired on " + TimeText(X509_get0_notAfter(certificate))
                                : "is not valid before " + TimeText(X509_get0_notBefore(certificate));
      } else if (fault == CertificateFault::kUntrusted && certificate != nullptr) {
        self->fault_text_ += " (issued by " + IssuerName(certificate) + ")";
      }
    }
    return 1;
  }

  int CertificateFailure(std::string& reason) {
    switch (fault_) {
      case CertificateFault::kName: {
        X509* leaf = SSL_get0_peer_certificate(ssl_.get());
        reason = "the relay's certificate is for " + (leaf != nullptr ? CertificateNames(leaf) : "no name") + ", not " +
                 settings_.server_name;
        return kTlsCertificateNameMismatch;
      }
      case CertificateFault::kDate:
        reason = "the relay's certificate " + fault_text_;
        return kTlsCertificateDateInvalid;
      default: reason = "the relay's certificate is not trusted: " + fault_text_; return kTlsCertificateUntrusted;
    }
  }

  int HandshakeFailure(int result, std::string& reason) {
    const int error = SSL_get_error(ssl_.get(), result);
    if (error == SSL_ERROR_SYSCALL && socket_error_ != 0) {
      reason = socket_error_ == wsa::kETIMEDOUT ? "the relay did not complete the TLS handshake in time"
                                                : "the connection failed during the TLS handshake";
      return socket_error_;
    }
    if (error == SSL_ERROR_SYSCALL || error == SSL_ERROR_ZERO_RETURN) {
      reason = "the relay closed the connection during the TLS handshake";
      return kTlsHandshakeFailed;
    }
    const std::string detail = QueuedReason();
    reason = "the TLS handshake failed" + (detail.empty() ? std::string() : ": " + detail);
    return kTlsHandshakeFailed;
  }

  int Failed(int result) {
    const int error = SSL_get_error(ssl_.get(), result);
    last_error_ = (error == SSL_ERROR_SYSCALL && socket_error_ != 0) ? socket_error_ : kTlsHandshakeFailed;
    return kSocketError;
  }

  // --- The BIO that carries the raw bytes over the socket library ---

  static int SessionIndex() {
    static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
    return index;
  }

  WaitLimit CurrentLimit() const {
    if (!deadline_) return limit_;
    const auto left = std::chrono::duration_cast<WaitLimit>(*deadline_ - Clock::now());
    // Zero would mean no limit at all: a deadline that has passed leaves the
    // shortest wait instead.
    return std::max(left, WaitLimit(1));
  }

  static int BioWrite(BIO* bio, const char* bytes, int length) {
    auto* self = static_cast<OpenSslSession*>(BIO_get_data(bio));
    const int sent = self->sockets_.Send(self->socket_, bytes, length, self->CurrentLimit());
    if (sent < 0) {
      self->socket_error_ = self->sockets_.LastError();
      return -1;
    }
    return sent;
  }

  static int BioRead(BIO* bio, char* buffer, int length) {
    auto* self = static_cast<OpenSslSession*>(BIO_get_data(bio));
    const int received = self->sockets_.Recv(self->socket_, buffer, length, self->CurrentLimit());
    if (received < 0) {
      self->socket_error_ = self->sockets_.LastError();
      return -1;
    }
    return received;
  }

  static long BioControl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

  static BIO_METHOD* SocketMethod() {
    static BIO_METHOD* const method = [] {
      BIO_METHOD* made = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "korvex socket library");
      BIO_meth_set_write(made, &OpenSslSession::BioWrite);
      BIO_meth_set_read(made, &OpenSslSession::BioRead);
      BIO_meth_set_ctrl(made, &OpenSslSession::BioControl);
      return made;
    }();
    return method;
  }

  SocketLibrary& sockets_;
  SocketHandle socket_;
  TlsClientSettings settings_;
  std::unique_ptr<SSL_CTX, SslCtxFree> ctx_;
  std::unique_ptr<SSL, SslFree> ssl_;
  WaitLimit limit_{0};
  std::optional<Clock::time_point> deadline_;
  int socket_error_ = 0;
  int last_error_ = 0;
  CertificateFault fault_ = CertificateFault::kNone;
  std::string fault_text_;
};

class OpenSslLibrary final : public TlsLibrary {
 public:
  std::unique_ptr<TlsSession> NewClientSession(SocketLibrary& sockets, SocketHandle socket,
                                               const TlsClientSettings& settings) override {
    return std::make_unique<OpenSslSession>(sockets, socket, settings);
  }
};

}  // namespace

TlsLibrary& SystemTlsLibrary() {
  static OpenSslLibrary library;
  return library;
}

}  // namespace korvex::platform
