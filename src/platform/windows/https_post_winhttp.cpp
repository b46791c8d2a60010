#include <korvex/platform/https_post.h>

namespace korvex::platform {

// The WinHTTP client is not written yet: a refresh on Windows fails as an
// unreachable endpoint, saying so, and a host hands the access token itself.
HttpsResponse HttpsPost(const HttpsRequest& request) {
  HttpsResponse response;
  response.failure = request.url.rfind("https://", 0) == 0 ? HttpsResponse::Failure::kUnreachable
                                                            : HttpsResponse::Failure::kNotHttps;
  response.reason = "token refresh is not available in this build for Windows";
  return response;
}

}  // namespace korvex::platform
