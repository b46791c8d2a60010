#pragma once
// The values of the Status event's `mtype` argument: every step of a send or
// a staging that the control reports.

#include <cstdint>
#include <string_view>

namespace korvex::transport {

enum class StatusCode : std::int16_t {
  kProgress = 0,      // percentage of a content line, transfer or staging
  kConnected = 1,     // greeting 220 received, HELO not yet sent
  kHeloAccepted = 2,  // HELO answered 250
  kQuitting = 3,      // end-of-data mark accepted, QUIT about to be sent
  kDisconnected = 4,  // QUIT answered 221
  kSending = 5,       // MAIL FROM, and later the end-of-data mark, about to be sent
  kAccepted = 6,      // MAIL FROM, and later the end-of-data mark, answered 250
  kToBegin = 7,
  kToEnd = 8,
  kCcBegin = 9,
  kCcEnd = 10,
  kBccBegin = 11,
  kBccEnd = 12,
  kDataRequest = 13,      // DATA about to be sent
  kDataAccepted = 14,     // DATA answered 354
  kAttachmentBegin = 15,  // progress: 1-based number of the attachment
  kAttachmentEnd = 16,
  kEncodeBegin = 17,  // staging of a file begins
  kEncodeEnd = 18,    // staging has ended
  // Only in sessions with TLS or authentication:
  kTlsEstablished = 19,  // the TLS handshake and the certificate check have passed
  kAuthenticated = 20,   // AUTH answered 235
  kTokenFetched = 21,    // an OAuth access token came from the token endpoint
};

inline constexpr int kStatusCodeCount = 22;

// "Progress", "Connected", ... as hosts read them.
std::string_view StatusCodeName(StatusCode code);

}  // namespace korvex::transport
