#pragma once
// One HTTPS POST of a form, for the OAuth token endpoint: the HTTP client is
// the system's well-kept one (libcurl on POSIX, WinHTTP on Windows). The
// server's certificate is checked as the relay's is: the system's trust
// store or the given PEM file, the name and the dates. Plain HTTP, and
// every redirect, are refused.

#include <cstddef>
#include <string>

#include <korvex/platform/secret_text.h>
#include <korvex/platform/socket_library.h>

namespace korvex::platform {

struct HttpsRequest {
  std::string url;            // must begin with "https://"
  const SecretText* form = nullptr;  // application/x-www-form-urlencoded
  std::string ca_file;        // empty: the system's store
  WaitLimit limit{30000};     // for the whole exchange
  std::size_t largest_answer = 64 * 1024;
};

struct HttpsResponse {
  enum class Failure {
    kNone,         // `status` and `body` hold the answer
    kNotHttps,     // the URL is no https URL
    kUnreachable,  // no connection, a refused certificate, a timeout, a broken answer
    kTooLarge,     // the answer is longer than largest_answer
  };
  Failure failure = Failure::kNone;
  long status = 0;
  SecretText body;
  std::string reason;  // for a failure, one line in words (never the form)
};

HttpsResponse HttpsPost(const HttpsRequest& request);

}  // namespace korvex::platform
