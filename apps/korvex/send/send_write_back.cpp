#include "korvex/send/send_write_back.h"

#include <fstream>
#include <ostream>

#include "korvex/console/secret_file.h"
#include "korvex/send/send_failure.h"
#include <korvex/platform/secret_text.h>

namespace korvex::cli {

// After every send that reached the endpoint: a refresh token that it
// rotated replaces the file's, since the one in the file may be spent.
// False when it could not be written, with the line already printed.
bool StoreRotatedRefreshToken(ControlHost& host, const SendOptions& options, std::ostream& err) {
  if (!options.oauth_refresh_token_file) return true;
  std::string rotated = host.TakeRefreshToken();
  if (rotated.empty()) return true;
  const std::string& path = *options.oauth_refresh_token_file;
  std::string reason;
  const bool written = ReplaceSecretFile(path, rotated, reason);
  platform::WipeText(rotated);
  if (!written) {
    err << "korvex: the token endpoint rotated the refresh token, but it could not be written to " << path << ": "
        << reason << "; the token in the file may no longer work\n";
    return false;
  }
  if (options.verbose) err << "korvex: the token endpoint rotated the refresh token: written to " << path << '\n';
  return true;
}

void SaveProfile(ControlHost& host, const std::string& path) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (out) host.SaveProperties(out);
  out.close();
  if (!out) throw Failure{ExitStatus::kIoError, "cannot write the profile " + path};
}


}  // namespace korvex::cli
