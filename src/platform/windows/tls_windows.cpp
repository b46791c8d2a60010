// The TLS seam on Windows: Schannel through SSPI, its raw bytes moving
// through the socket library (so that its wait limits hold for the handshake
// and every record), the relay's certificate checked afterwards by
// certificate_check_windows.
//
// The credentials ask for TLS 1.2 by name. An empty protocol list lets older
// systems (and Wine) offer SSL 3.0 to TLS 1.1 too, and the newer credentials
// record that can also ask for TLS 1.3 has its exclusion of old protocols
// ignored by Wine; so TLS 1.3 stays off, and the protocol that the handshake
// agreed is checked once more before the session is used.

#include <korvex/platform/tls.h>

#include <korvex/platform/windows_socket_errors.h>

#define SECURITY_WIN32
#include <winsock2.h>
#include <windows.h>
#include <wincrypt.h>
#include <security.h>
#include <schannel.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <optional>
#include <vector>

#include <korvex/platform/windows/certificate_check_windows.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::platform {
namespace {

using Clock = std::chrono::steady_clock;

// The bytes a handshake may gather before it must have made progress; the
// largest certificate chains fit many times over.
constexpr std::size_t kMaxHandshakeBytes = 256 * 1024;
// How many times a handshake may ask again for client credentials.
constexpr int kMaxCredentialRetries = 2;

// How many of the relay's first bytes are kept to tell why a handshake failed.
constexpr std::size_t kFirstBytesKept = 24;

constexpr unsigned char kRecordAlert = 0x15;
constexpr unsigned char kRecordHandshake = 0x16;

constexpr DWORD kContextRequest = ISC_REQ_SEQUENCE_DETECT | ISC_REQ_REPLAY_DETECT | ISC_REQ_CONFIDENTIALITY |
                                  ISC_REQ_EXTENDED_ERROR | ISC_REQ_ALLOCATE_MEMORY | ISC_REQ_STREAM |
                                  ISC_REQ_MANUAL_CRED_VALIDATION;

std::string Hex(long value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(value));
  return text;
}

// A limit for a whole operation of several receives; zero is no limit.
class Deadline {
 public:
  explicit Deadline(WaitLimit limit) : limited_(limit.count() > 0), end_(Clock::now() + limit) {}
  // The wait left for the next call (zero: no limit), or nothing when the
  // time is up.
  std::optional<WaitLimit> Remaining() const {
    if (!limited_) return WaitLimit::zero();
    const auto left = std::chrono::duration_cast<WaitLimit>(end_ - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    return left;
  }

 private:
  bool limited_;
  Clock::time_point end_;
};

// Tokens that the system allocated for the output of a call; freed at the end.
class OutputTokens {
 public:
  OutputTokens() {
    buffers_[0] = {0, SECBUFFER_TOKEN, nullptr};
    buffers_[1] = {0, SECBUFFER_ALERT, nullptr};
    description_ = {SECBUFFER_VERSION, 2, buffers_};
  }
  ~OutputTokens() {
    for (SecBuffer& buffer : buffers_) {
      if (buffer.pvBuffer != nullptr) ::FreeContextBuffer(buffer.pvBuffer);
    }
  }
  OutputTokens(const OutputTokens&) = delete;
  OutputTokens& operator=(const OutputTokens&) = delete;
  SecBufferDesc* description() { return &description_; }
  const SecBuffer& token() const { return buffers_[0]; }

 private:
  SecBuffer buffers_[2];
  SecBufferDesc description_;
};

// The relay's first bytes as a reason shows them: printable ASCII as it is,
// anything else as \xNN.
std::string ShowBytes(const std::vector<char>& bytes) {
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x20 && byte < 0x7F && byte != '"' && byte != '\\') {
      text += static_cast<char>(byte);
    } else {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
      text += escaped;
    }
  }
  return text;
}

// The names of the alerts that a relay answers a client's hello with.
std::string AlertName(unsigned char description) {
  switch (description) {
    case 40: return "handshake failure";
    case 47: return "illegal parameter";
    case 50: return "decode error";
    case 70: return "protocol version";
    case 71: return "insufficient security";
    case 80: return "internal error";
    case 112: return "unrecognized name";
    default: return "alert " + std::to_string(description);
  }
}

// Why a handshake failed, from what the relay sent first: an alert, a hello
// of an older protocol, or whatever the system said.
std::string HandshakeFailure(const std::vector<char>& first, SECURITY_STATUS status) {
  const auto byte = [&first](std::size_t i) { return static_cast<unsigned char>(first[i]); };
  if (first.size() >= 7 && byte(0) == kRecordAlert) {
    return "the relay refused the TLS handshake (" + AlertName(byte(6)) + ")";
  }
  // A ServerHello: record header (5), message type (1) and length (3), then
  // the version that the relay chose.
  if (first.size() >= 11 && byte(0) == kRecordHandshake && byte(5) == 2 && byte(9) == 3 && byte(10) < 3) {
    static const char* const kOlder[] = {"SSL 3.0", "TLS 1.0", "TLS 1.1"};
    return std::string("the relay offers ") + kOlder[byte(10)] + ", not TLS 1.2 or later";
  }
  return "the TLS handshake with the relay failed (" + Hex(status) + ")";
}

class SchannelSession final : public TlsSession {
 public:
  SchannelSession(SocketLibrary& sockets, SocketHandle socket, TlsClientSettings settings)
      : sockets_(sockets), socket_(socket), settings_(std::move(settings)) {}

  ~SchannelSession() override {
    if (has_context_) ::DeleteSecurityContext(&context_);
    if (has_credentials_) ::FreeCredentialsHandle(&credentials_);
    // What passed through in the clear does not stay behind in memory.
    if (!plaintext_.empty()) ::SecureZeroMemory(plaintext_.data(), plaintext_.size());
    if (!record_.empty()) ::SecureZeroMemory(record_.data(), record_.size());
  }

  SchannelSession(const SchannelSession&) = delete;
  SchannelSession& operator=(const SchannelSession&) = delete;

  int Handshake(WaitLimit limit, std::string& reason) override {
    if (state_ != State::kNew) return Failed(kTlsHandshakeFailed, "the TLS handshake has already run", reason);
    state_ = State::kFailed;
    const Deadline deadline(limit);

    SCHANNEL_CRED wanted{};
    wanted.dwVersion = SCHANNEL_CRED_VERSION;
    wanted.grbitEnabledProtocols = SP_PROT_TLS1_2_CLIENT;
    wanted.dwFlags = SCH_CRED_MANUAL_CRED_VALIDATION | SCH_CRED_NO_DEFAULT_CREDS | SCH_USE_STRONG_CRYPTO;
    SECURITY_STATUS status =
        ::AcquireCredentialsHandleW(nullptr, const_cast<wchar_t*>(UNISP_NAME_W), SECPKG_CRED_OUTBOUND, nullptr, &wanted,
                                    nullptr, nullptr, &credentials_, nullptr);
    if (status != SEC_E_OK) {
      return Failed(kTlsHandshakeFailed, "the system's TLS 1.2 is not available (" + Hex(status) + ")", reason);
    }
    has_credentials_ = true;

    // The server name goes out in the handshake for a name, never for an
    // address.
    std::wstring target = windows::WideFromUtf8(settings_.server_name);
    wchar_t* target_name = windows::IsAddressLiteral(settings_.server_name) || target.empty() ? nullptr : target.data();

    int credential_retries = 0;
    for (;;) {
      SecBuffer input[2] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_TOKEN, incoming_.data()},
                            {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc input_description = {SECBUFFER_VERSION, 2, input};
      OutputTokens output;
      unsigned long granted = 0;
      const bool first_call = !has_context_;
      status = ::InitializeSecurityContextW(&credentials_, first_call ? nullptr : &context_, target_name,
                                            kContextRequest, 0, 0, first_call ? nullptr : &input_description, 0,
                                            first_call ? &context_ : nullptr, output.description(), &granted, nullptr);
      if (first_call && (status == SEC_E_OK || status == SEC_I_CONTINUE_NEEDED)) has_context_ = true;

      // A token to send: the next flight, or the alert of a failure.
      const SecBuffer& token = output.token();
      if (token.cbBuffer > 0 && token.pvBuffer != nullptr) {
        const auto remaining = deadline.Remaining();
        if (!remaining) return TimedOut(reason);
        const int length = static_cast<int>(token.cbBuffer);
        if (sockets_.Send(socket_, static_cast<const char*>(token.pvBuffer), length, *remaining) != length &&
            !FAILED(status)) {
          const int error = sockets_.LastError();
          return Failed(error, "the connection failed during the TLS handshake (error " + std::to_string(error) + ")",
                        reason);
        }
      }

      if (status == SEC_E_INCOMPLETE_MESSAGE) {
        if (const int failure = ReceiveHandshakeBytes(deadline, reason); failure != 0) return failure;
        continue;
      }
      if (status == SEC_I_INCOMPLETE_CREDENTIALS && ++credential_retries <= kMaxCredentialRetries) {
        // The relay asks for a client certificate; the control has none and
        // goes on without one.
        continue;
      }
      if (status != SEC_E_OK && status != SEC_I_CONTINUE_NEEDED) {
        return Failed(kTlsHandshakeFailed, HandshakeFailure(first_bytes_, status), reason);
      }
      // Bytes beyond this step stay for the next one (or for the first
      // record of the session).
      KeepExtra(input[1]);
      if (status == SEC_E_OK) break;
      if (incoming_.empty()) {
        if (const int failure = ReceiveHandshakeBytes(deadline, reason); failure != 0) return failure;
      }
    }

    SecPkgContext_ConnectionInfo connection{};
    status = ::QueryContextAttributesW(&context_, SECPKG_ATTR_CONNECTION_INFO, &connection);
    if (status != SEC_E_OK || (connection.dwProtocol & (SP_PROT_TLS1_2_CLIENT | SP_PROT_TLS1_3_CLIENT)) == 0) {
      return Failed(kTlsHandshakeFailed,
                    "the relay agreed on a protocol older than TLS 1.2 (" + Hex(connection.dwProtocol) + ")", reason);
    }
    status = ::QueryContextAttributesW(&context_, SECPKG_ATTR_STREAM_SIZES, &sizes_);
    if (status != SEC_E_OK) {
      return Failed(kTlsHandshakeFailed, "the TLS session has no record sizes (" + Hex(status) + ")", reason);
    }
    PCCERT_CONTEXT leaf = nullptr;
    status = ::QueryContextAttributesW(&context_, SECPKG_ATTR_REMOTE_CERT_CONTEXT, &leaf);
    if (status != SEC_E_OK || leaf == nullptr) {
      return Failed(kTlsCertificateUntrusted, "the relay sent no certificate", reason);
    }
    const int verdict = windows::CheckRelayCertificate(leaf, settings_, reason);
    ::CertFreeCertificateContext(leaf);
    if (verdict != 0) return Failed(verdict, reason, reason);

    record_.assign(sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer, '\0');
    state_ = State::kEstablished;
    reason.clear();
    return 0;
  }

  int Send(const char* bytes, int length, WaitLimit stall_limit) override {
    if (state_ != State::kEstablished) return Fail(wsa::kENOTCONN);
    if (length < 0) return Fail(wsa::kEINVAL);
    int sent = 0;
    while (sent < length) {
      const unsigned long chunk =
          std::min<unsigned long>(static_cast<unsigned long>(length - sent), sizes_.cbMaximumMessage);
      char* header = record_.data();
      char* data = header + sizes_.cbHeader;
      std::memcpy(data, bytes + sent, chunk);
      SecBuffer buffers[4] = {{sizes_.cbHeader, SECBUFFER_STREAM_HEADER, header},
                              {chunk, SECBUFFER_DATA, data},
                              {sizes_.cbTrailer, SECBUFFER_STREAM_TRAILER, data + chunk},
                              {0, SECBUFFER_EMPTY, nullptr}};
      SecBufferDesc description = {SECBUFFER_VERSION, 4, buffers};
      const SECURITY_STATUS status = ::EncryptMessage(&context_, 0, &description, 0);
      if (status != SEC_E_OK) {
        // The plaintext was not encrypted in place: it does not stay.
        ::SecureZeroMemory(data, chunk);
        return Broken(kTlsHandshakeFailed);
      }
      const int total = static_cast<int>(buffers[0].cbBuffer + buffers[1].cbBuffer + buffers[2].cbBuffer);
      const bool whole = sockets_.Send(socket_, header, total, stall_limit) == total;
      // Whether or not the system encrypted in place, no plaintext (AUTH's
      // answers among it) waits in the buffer for the next record.
      ::SecureZeroMemory(header, static_cast<std::size_t>(total));
      if (!whole) return Broken(sockets_.LastError());
      sent += static_cast<int>(chunk);
    }
    return sent;
  }

  int Recv(char* buffer, int length, WaitLimit limit) override {
    if (state_ != State::kEstablished) return Fail(wsa::kENOTCONN);
    if (length < 0) return Fail(wsa::kEINVAL);
    const Deadline deadline(limit);
    for (;;) {
      if (plaintext_offset_ < plaintext_.size()) {
        const std::size_t count = std::min(plaintext_.size() - plaintext_offset_, static_cast<std::size_t>(length));
        std::memcpy(buffer, plaintext_.data() + plaintext_offset_, count);
        plaintext_offset_ += count;
        return static_cast<int>(count);
      }
      if (peer_closed_) return 0;
      if (!incoming_.empty()) {
        const int decrypted = DecryptRecord();
        if (decrypted < 0) return kSocketError;
        if (decrypted > 0) continue;  // a whole record was taken: look again
      }
      const auto remaining = deadline.Remaining();
      if (!remaining) return Fail(wsa::kETIMEDOUT);
      const int received = ReceiveRaw(*remaining);
      if (received < 0) {
        // A receive that ran out of time leaves the stream as it was.
        const int error = sockets_.LastError();
        return error == wsa::kETIMEDOUT ? Fail(error) : Broken(error);
      }
      if (received == 0) {
        // Closed without a closing alert: the end of the stream all the same.
        peer_closed_ = true;
      }
    }
  }

  int LastError() override { return last_error_; }

  void Close(WaitLimit limit) override {
    if (state_ != State::kEstablished) return;
    state_ = State::kClosed;
    DWORD shutdown = SCHANNEL_SHUTDOWN;
    SecBuffer control = {sizeof shutdown, SECBUFFER_TOKEN, &shutdown};
    SecBufferDesc control_description = {SECBUFFER_VERSION, 1, &control};
    if (::ApplyControlToken(&context_, &control_description) != SEC_E_OK) return;
    OutputTokens output;
    unsigned long granted = 0;
    const SECURITY_STATUS status =
        ::InitializeSecurityContextW(&credentials_, &context_, nullptr, kContextRequest, 0, 0, nullptr, 0, nullptr,
                                     output.description(), &granted, nullptr);
    const SecBuffer& token = output.token();
    if (FAILED(status) || token.cbBuffer == 0 || token.pvBuffer == nullptr) return;
    sockets_.Send(socket_, static_cast<const char*>(token.pvBuffer), static_cast<int>(token.cbBuffer), limit);
  }

 private:
  enum class State { kNew, kEstablished, kClosed, kFailed };

  int Failed(int number, const std::string& text, std::string& reason) {
    state_ = State::kFailed;
    last_error_ = number;
    reason = text;
    return number;
  }

  int TimedOut(std::string& reason) {
    return Failed(wsa::kETIMEDOUT, "the relay did not complete the TLS handshake in time", reason);
  }

  int Fail(int number) {
    last_error_ = number;
    return kSocketError;
  }

  // A failure that ends the session: nothing more goes in or out.
  int Broken(int number) {
    state_ = State::kFailed;
    return Fail(number);
  }

  // One receive onto the end of `incoming_`: its count, 0 when the relay has
  // closed, kSocketError on failure.
  int ReceiveRaw(WaitLimit limit) {
    const std::size_t chunk =
        state_ == State::kEstablished ? sizes_.cbHeader + sizes_.cbMaximumMessage + sizes_.cbTrailer : 16 * 1024;
    const std::size_t held = incoming_.size();
    incoming_.resize(held + chunk);
    const int received = sockets_.Recv(socket_, incoming_.data() + held, static_cast<int>(chunk), limit);
    incoming_.resize(held + (received > 0 ? static_cast<std::size_t>(received) : 0));
    return received;
  }

  // More of the relay's handshake; 0, or the failure's number with its reason.
  int ReceiveHandshakeBytes(const Deadline& deadline, std::string& reason) {
    if (incoming_.size() >= kMaxHandshakeBytes) {
      return Failed(kTlsHandshakeFailed, "the relay's TLS handshake does not end", reason);
    }
    const auto remaining = deadline.Remaining();
    if (!remaining) return TimedOut(reason);
    const std::size_t held = incoming_.size();
    const int received = ReceiveRaw(*remaining);
    if (received == 0)
      return Failed(kTlsHandshakeFailed, "the relay closed the connection during the TLS handshake", reason);
    if (received < 0) {
      const int error = sockets_.LastError();
      if (error == wsa::kETIMEDOUT) return TimedOut(reason);
      return Failed(error, "the connection failed during the TLS handshake (error " + std::to_string(error) + ")",
                    reason);
    }
    // The relay's first bytes: a TLS record begins with the type of a
    // handshake or an alert and the major version 3. Anything else is no
    // TLS (a relay that greets in plain text, say), which the system would
    // wait on until its record was complete.
    for (std::size_t i = held; i < incoming_.size() && first_bytes_.size() < kFirstBytesKept; ++i) {
      first_bytes_.push_back(incoming_[i]);
    }
    const auto byte = [this](std::size_t i) { return static_cast<unsigned char>(first_bytes_[i]); };
    if ((byte(0) != kRecordHandshake && byte(0) != kRecordAlert) || (first_bytes_.size() >= 2 && byte(1) != 3)) {
      return Failed(kTlsHandshakeFailed,
                    "the relay did not answer with TLS (it sent \"" + ShowBytes(first_bytes_) + "\")", reason);
    }
    return 0;
  }

  // Keeps the bytes that a step of the handshake left unread, or none.
  void KeepExtra(const SecBuffer& extra) {
    if (extra.BufferType == SECBUFFER_EXTRA && extra.cbBuffer > 0 && extra.cbBuffer <= incoming_.size()) {
      incoming_.erase(incoming_.begin(), incoming_.end() - extra.cbBuffer);
    } else {
      incoming_.clear();
    }
  }

  // Decrypts the record at the front of `incoming_`: 1 when one was taken,
  // 0 when it is not complete yet, -1 on failure (the session is then over).
  int DecryptRecord() {
    const auto content_type = static_cast<unsigned char>(incoming_[0]);
    SecBuffer buffers[4] = {{static_cast<unsigned long>(incoming_.size()), SECBUFFER_DATA, incoming_.data()},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr},
                            {0, SECBUFFER_EMPTY, nullptr}};
    SecBufferDesc description = {SECBUFFER_VERSION, 4, buffers};
    const SECURITY_STATUS status = ::DecryptMessage(&context_, &description, 0, nullptr);
    if (status == SEC_E_INCOMPLETE_MESSAGE) return 0;
    if (status != SEC_E_OK && status != SEC_I_CONTEXT_EXPIRED) {
      // SEC_I_RENEGOTIATE among them: a TLS 1.2 session here is never
      // renegotiated.
      Broken(kTlsHandshakeFailed);
      return -1;
    }
    const SecBuffer* data = nullptr;
    const SecBuffer* extra = nullptr;
    for (const SecBuffer& buffer : buffers) {
      if (buffer.BufferType == SECBUFFER_DATA) data = &buffer;
      if (buffer.BufferType == SECBUFFER_EXTRA) extra = &buffer;
    }
    plaintext_offset_ = 0;
    if (data != nullptr && data->cbBuffer > 0) {
      const char* begin = static_cast<const char*>(data->pvBuffer);
      plaintext_.assign(begin, begin + data->cbBuffer);
    } else {
      plaintext_.clear();
    }
    // The relay's closing alert: the system either says so, or (Wine)
    // decrypts it to no data.
    if (status == SEC_I_CONTEXT_EXPIRED || (content_type == kRecordAlert && plaintext_.empty())) peer_closed_ = true;
    if (extra != nullptr && extra->cbBuffer > 0 && extra->cbBuffer <= incoming_.size()) {
      incoming_.erase(incoming_.begin(), incoming_.end() - extra->cbBuffer);
    } else {
      incoming_.clear();
    }
    return 1;
  }

  SocketLibrary& sockets_;
  SocketHandle socket_;
  TlsClientSettings settings_;
  State state_ = State::kNew;
  CredHandle credentials_{};
  bool has_credentials_ = false;
  CtxtHandle context_{};
  bool has_context_ = false;
  SecPkgContext_StreamSizes sizes_{};
  std::vector<char> first_bytes_;  // the relay's first bytes, to tell why a handshake failed
  std::vector<char> incoming_;     // raw bytes from the relay, not yet taken
  std::string plaintext_;          // the last record's plaintext
  std::size_t plaintext_offset_ = 0;
  std::vector<char> record_;  // one record being encrypted
  bool peer_closed_ = false;
  int last_error_ = 0;
};

class SchannelLibrary final : public TlsLibrary {
 public:
  std::unique_ptr<TlsSession> NewClientSession(SocketLibrary& sockets, SocketHandle socket,
                                               const TlsClientSettings& settings) override {
    return std::make_unique<SchannelSession>(sockets, socket, settings);
  }
};

}  // namespace

TlsLibrary& SystemTlsLibrary() {
  static SchannelLibrary library;
  return library;
}

}  // namespace korvex::platform
