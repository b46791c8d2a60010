/*
 * Turns a status code into its name by using its number as a table index.
 */
#include <korvex/transport/status_code.h>

#include <array>

namespace korvex::transport {

std::string_view StatusCodeName(StatusCode code) {
  // The order must follow the enumerators' values, since nothing here ties a name to its code.
  static constexpr std::array<std::string_view, kStatusCodeCount> kNames = {
      "Progress",  "Connected",      "HeloAccepted", "Quitting",        "Disconnected",  "Sending",
      "Accepted",  "ToBegin",        "ToEnd",        "CcBegin",         "CcEnd",         "BccBegin",
      "BccEnd",    "DataRequest",    "DataAccepted", "AttachmentBegin", "AttachmentEnd", "EncodeBegin",
      "EncodeEnd", "TlsEstablished", "Authenticated", "TokenFetched"};
  // A negative code becomes a huge index and so ends as "Unknown".
  const auto index = static_cast<std::size_t>(code);
  return index < kNames.size() ? kNames[index] : std::string_view("Unknown");
}

}  // namespace korvex::transport
