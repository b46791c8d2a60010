/*
 * Sends one form by HTTPS POST through WinHTTP and gathers the answer, with a single deadline
 * shared by all the waits. The URL is split first, then session, connection and request are
 * opened, and the headers go out alone. The server's certificate is checked at that point, and
 * only then do the form, the status and the body follow. A failing step returns early with a
 * reason in words, while the small owner types release the handles, the certificate and the read
 * buffer on the way out.
 */
#include <korvex/platform/https_post.h>

#include <windows.h>
#include <winhttp.h>

#include <chrono>
#include <string>
#include <vector>

#include <korvex/platform/windows/certificate_check_windows.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::platform {
namespace {

// Owns one WinHTTP handle, null included. Copying is deleted because two copies would close the
// same handle twice. Locals are destroyed in reverse order, so the request closes before its
// connection and the connection before the session.
struct Handle {
  HINTERNET value = nullptr;
  explicit Handle(HINTERNET h) : value(h) {}
  ~Handle() {
    if (value != nullptr) ::WinHttpCloseHandle(value);
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  explicit operator bool() const { return value != nullptr; }
};

// WinHTTP hands out a certificate context that the caller must free; a value still null is left
// alone.
struct Certificate {
  PCCERT_CONTEXT value = nullptr;
  ~Certificate() {
    if (value != nullptr) ::CertFreeCertificateContext(value);
  }
};

std::string Failed(const char* step) {
  // Read before any string is built, since an allocation may change the thread's last error. For
  // the same reason callers use this function straight after the failing call.
  const DWORD error = ::GetLastError();
  std::string text = std::string("the token endpoint could not be reached: ") + step;
  switch (error) {
    case ERROR_WINHTTP_TIMEOUT: return text + " timed out";
    case ERROR_WINHTTP_NAME_NOT_RESOLVED: return text + " failed: the name is unknown";
    case ERROR_WINHTTP_CANNOT_CONNECT: return text + " failed: no connection";
    case ERROR_WINHTTP_SECURE_FAILURE: return text + " failed: the TLS handshake failed";
    case ERROR_WINHTTP_CONNECTION_ERROR: return text + " failed: the connection broke";
    default: return text + " failed (WinHTTP error " + std::to_string(error) + ")";
  }
}

// The answer holds the access token: its buffer is wiped on every way out.
struct WipedChunk {
  // The vector keeps this size for its whole life, so the wipe in the destructor covers every byte
  // that a read could have filled.
  std::vector<char> bytes = std::vector<char>(8192);
  ~WipedChunk() { SecureZeroMemory(bytes.data(), bytes.size()); }
};

// What is left of the whole exchange's limit, in milliseconds, at least 1.
class Deadline {
 public:
  explicit Deadline(WaitLimit limit) : end_(std::chrono::steady_clock::now() + limit) {}
  int Left() const {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end_ - std::chrono::steady_clock::now());
    // The floor of 1 matters because WinHTTP takes a timeout of 0 as no limit. With a limit of
    // 30000 ms and 12000 ms spent this gives 18000; once the time is up it gives 1.
    return left.count() < 1 ? 1 : static_cast<int>(left.count());
  }
  // Compares the clock itself, as Left() does not fall to zero.
  bool Passed() const { return std::chrono::steady_clock::now() >= end_; }
  // Every wait of the next step bounded by what is left.
  void Bound(HINTERNET request) const {
    // Taken once, so that the resolve, connect, send and receive timeouts get the same value.
    const int left = Left();
    ::WinHttpSetTimeouts(request, left, left, left, left);
  }

 private:
  std::chrono::steady_clock::time_point end_;
};

}  // namespace

HttpsResponse HttpsPost(const HttpsRequest& request) {
  HttpsResponse response;
  // Set in advance: the early returns below that fill in only a reason report this failure, and
  // kNone is set only after the whole body has been read.
  response.failure = HttpsResponse::Failure::kUnreachable;
  const std::wstring url = windows::WideFromUtf8(request.url);
  URL_COMPONENTS parts{};
  parts.dwStructSize = sizeof parts;
  // A length of -1 with a null pointer asks for a pointer into the URL instead of a copy. The
  // parts therefore point into `url` and are not zero-terminated, which is why they are copied out
  // by length below.
  parts.dwSchemeLength = static_cast<DWORD>(-1);
  parts.dwHostNameLength = static_cast<DWORD>(-1);
  parts.dwUrlPathLength = static_cast<DWORD>(-1);
  parts.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (request.url.find_first_of("\r\n") != std::string::npos ||
      !::WinHttpCrackUrl(url.c_str(), static_cast<DWORD>(url.size()), 0, &parts) ||
      parts.nScheme != INTERNET_SCHEME_HTTPS || parts.dwHostNameLength == 0) {
    response.failure = HttpsResponse::Failure::kNotHttps;
    response.reason = "the token URL is not an https URL";
    return response;
  }
  const std::wstring host(parts.lpszHostName, parts.dwHostNameLength);
  std::wstring path(parts.lpszUrlPath, parts.dwUrlPathLength);
  // WinHTTP splits the query from the path: "/token" and "?x=1" are joined again to "/token?x=1".
  if (parts.lpszExtraInfo != nullptr) path.append(parts.lpszExtraInfo, parts.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The clock starts here, so time used by one step is taken from those after it.
  const Deadline deadline(request.limit);
  const Handle session(::WinHttpOpen(L"Korvex", WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME,
                                     WINHTTP_NO_PROXY_BYPASS, 0));
  if (!session) {
    response.reason = Failed("starting WinHTTP");
    return response;
  }
  const Handle connection(::WinHttpConnect(session.value, host.c_str(), parts.nPort, 0));
  if (!connection) {
    response.reason = Failed("connecting");
    return response;
  }
  const Handle post(::WinHttpOpenRequest(connection.value, L"POST", path.c_str(), nullptr, WINHTTP_NO_REFERER,
                                         WINHTTP_DEFAULT_ACCEPT_TYPES, WINHTTP_FLAG_SECURE));
  if (!post) {
    response.reason = Failed("opening the request");
    return response;
  }
  // With this policy a redirect comes back as an ordinary answer with its 3xx status, and the form
  // is not sent on to another address.
  DWORD never = WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  ::WinHttpSetOption(post.value, WINHTTP_OPTION_REDIRECT_POLICY, &never, sizeof never);
  DWORD tls12 = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
  ::WinHttpSetOption(post.value, WINHTTP_OPTION_SECURE_PROTOCOLS, &tls12, sizeof tls12);
  // The certificate is checked below by the relay's own check, so that a
  // TlsCaFile counts here too and both checks agree; the system's check is
  // set aside for it. Nothing secret goes out before that check: the
  // request's headers go first, and the form only once it has passed.
  DWORD ignore = SECURITY_FLAG_IGNORE_UNKNOWN_CA | SECURITY_FLAG_IGNORE_CERT_DATE_INVALID |
                 SECURITY_FLAG_IGNORE_CERT_CN_INVALID | SECURITY_FLAG_IGNORE_CERT_WRONG_USAGE;
  ::WinHttpSetOption(post.value, WINHTTP_OPTION_SECURITY_FLAGS, &ignore, sizeof ignore);

  // A null form counts as an empty one: a length of zero is announced and the write below is
  // skipped.
  const std::string_view form = request.form != nullptr ? std::string_view(request.form->value()) : std::string_view();
  static const wchar_t kHeaders[] = L"Content-Type: application/x-www-form-urlencoded\r\nAccept: application/json\r\n";
  deadline.Bound(post.value);
  // The total length announces the form although no data goes along yet; WinHttpWriteData must
  // later supply exactly that many bytes. The header length of -1 lets WinHTTP count up to the
  // terminating zero.
  if (!::WinHttpSendRequest(post.value, kHeaders, static_cast<DWORD>(-1), WINHTTP_NO_REQUEST_DATA, 0,
                            static_cast<DWORD>(form.size()), 0)) {
    response.reason = Failed("sending the request");
    return response;
  }
  Certificate leaf;
  DWORD size = sizeof leaf.value;
  if (!::WinHttpQueryOption(post.value, WINHTTP_OPTION_SERVER_CERT_CONTEXT, &leaf.value, &size) ||
      leaf.value == nullptr) {
    response.reason = "the token endpoint could not be reached: it showed no certificate";
    return response;
  }
  TlsClientSettings check;
  // The name to match is the host from the URL, the same one that was connected to.
  check.server_name = windows::Utf8FromWide(host);
  check.ca_file = request.ca_file;
  std::string refused;
  // Zero means accepted; any other result ends the exchange before the form is written.
  if (windows::CheckRelayCertificate(leaf.value, check, refused) != 0) {
    response.reason = "the token endpoint could not be reached: its certificate was refused: " + refused;
    return response;
  }

  DWORD written = 0;
  deadline.Bound(post.value);
  if (!form.empty() &&
      (!::WinHttpWriteData(post.value, form.data(), static_cast<DWORD>(form.size()), &written) ||
       written != form.size())) {
    response.reason = Failed("sending the form");
    return response;
  }
  deadline.Bound(post.value);
  if (!::WinHttpReceiveResponse(post.value, nullptr)) {
    response.reason = Failed("waiting for the answer");
    return response;
  }
  DWORD status = 0;
  // `size` still holds the size of the certificate pointer and must match the DWORD that the
  // number flag asks for.
  size = sizeof status;
  if (!::WinHttpQueryHeaders(post.value, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER,
                             WINHTTP_HEADER_NAME_BY_INDEX, &status, &size, WINHTTP_NO_HEADER_INDEX)) {
    response.reason = Failed("reading the answer");
    return response;
  }
  // An error status such as 400 is no failure here: it is returned with its body for the caller to
  // judge.
  response.status = static_cast<long>(status);
  WipedChunk chunk;
  for (;;) {
    // The timeouts bound single waits only, so an answer that trickles in could outlast the limit
    // without this check.
    if (deadline.Passed()) {
      // A partial answer is not handed out: each failure in this loop clears the body first.
      response.body.Clear();
      response.reason = "the token endpoint could not be reached: reading the answer timed out";
      return response;
    }
    deadline.Bound(post.value);
    DWORD got = 0;
    if (!::WinHttpReadData(post.value, chunk.bytes.data(), static_cast<DWORD>(chunk.bytes.size()), &got)) {
      response.body.Clear();
      response.reason = Failed("reading the answer");
      return response;
    }
    if (got == 0) break;
    // Checked before appending, so the body stays within the limit. With a limit of 10000 and 8192
    // bytes held, 1808 more are taken and 1809 are refused.
    if (response.body.size() + got > request.largest_answer) {
      response.body.Clear();
      response.failure = HttpsResponse::Failure::kTooLarge;
      response.reason =
          "the token endpoint's answer is longer than " + std::to_string(request.largest_answer) + " bytes";
      return response;
    }
    response.body.Append(std::string_view(chunk.bytes.data(), got));
  }
  response.failure = HttpsResponse::Failure::kNone;
  return response;
}

}  // namespace korvex::platform
