/*
 * Sends one form by HTTPS POST through libcurl and returns the answer or a classified failure. The
 * URL's scheme is checked before libcurl is touched; then the transfer runs to its end on the
 * calling thread, while libcurl hands each piece of the body to a callback that appends it up to
 * the caller's limit. An HTTP error status is no failure here: it comes back in the response with
 * its body.
 */
#include <korvex/platform/https_post.h>

#include <curl/curl.h>

#include <mutex>

namespace korvex::platform {
namespace {

struct Sink {
  HttpsResponse* response;
  std::size_t limit;
  bool too_large = false;
};

std::size_t Write(char* bytes, std::size_t size, std::size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  const std::size_t length = size * count;
  // An answer of exactly the limit still fits: with a limit of 10 and 8 bytes held, 2 more are
  // taken, 3 more end the transfer.
  if (sink->response->body.size() + length > sink->limit) {
    sink->too_large = true;
    return 0;  // ends the transfer
  }
  sink->response->body.Append(std::string_view(bytes, length));
  return length;
}

bool StartsWithHttps(const std::string& url) {
  static constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i];
    if (c != kScheme[i]) return false;
  }
  return true;
}

}  // namespace

HttpsResponse HttpsPost(const HttpsRequest& request) {
  HttpsResponse response;
  if (!StartsWithHttps(request.url)) {
    response.failure = HttpsResponse::Failure::kNotHttps;
    response.reason = "the token URL is not an https URL";
    return response;
  }
  static std::once_flag initialised;
  std::call_once(initialised, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  CURL* curl = curl_easy_init();
  if (curl == nullptr) {
    response.failure = HttpsResponse::Failure::kUnreachable;
    response.reason = "libcurl could not start";
    return response;
  }
  Sink sink{&response, request.largest_answer};
  char error[CURL_ERROR_SIZE] = {};
  // The form is read where it stands: a copy would leave the secrets in it
  // in the ordinary heap, unwiped.
  const std::string_view form = request.form != nullptr ? request.form->value() : std::string_view();
  curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "https");
  // A redirect is returned as the answer, so the form goes to no other URL.
  curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
  curl_easy_setopt(curl, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!request.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, request.ca_file.c_str());
  curl_easy_setopt(curl, CURLOPT_POST, 1L);
  // libcurl keeps only this pointer, so the form must stay unchanged until the transfer ends.
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, form.data());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(form.size()));
  // Bounds the whole transfer, name lookup and connecting included; libcurl takes zero as no
  // limit.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(request.limit.count()));
  // Keeps libcurl from using signals for its time-outs, which would disturb other threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Write);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error);
  curl_easy_setopt(curl, CURLOPT_USERAGENT, "Korvex");
  struct curl_slist* headers = curl_slist_append(nullptr, "Accept: application/json");
  curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
  const CURLcode code = curl_easy_perform(curl);
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
  curl_slist_free_all(headers);
  curl_easy_cleanup(curl);
  // Tested before the code: a transfer ended by the callback also yields a libcurl error and would
  // otherwise be reported as unreachable.
  if (sink.too_large) {
    response.body.Clear();
    response.failure = HttpsResponse::Failure::kTooLarge;
    response.reason = "the token endpoint's answer is longer than " + std::to_string(request.largest_answer) + " bytes";
  } else if (code != CURLE_OK) {
    response.body.Clear();
    response.failure = HttpsResponse::Failure::kUnreachable;
    response.reason = std::string("the token endpoint could not be reached: ") +
                      (error[0] != '\0' ? error : curl_easy_strerror(code));
  }
  return response;
}

}  // namespace korvex::platform
