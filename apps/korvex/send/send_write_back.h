#pragma once
// What `korvex send` writes back to files of the user's: the profile
// (--save-profile) and a refresh token that the token endpoint rotated.

#include <iosfwd>
#include <string>

#include "korvex/host/control_host.h"
#include "korvex/send/send_options.h"

namespace korvex::cli {

// The control's stored form to `path`; raises Failure when it cannot be
// written.
void SaveProfile(ControlHost& host, const std::string& path);

// After every send that reached the endpoint: a refresh token that it
// rotated replaces the file's. False when it could not be written, with the
// line already printed on `err`.
bool StoreRotatedRefreshToken(ControlHost& host, const SendOptions& options, std::ostream& err);

}  // namespace korvex::cli
