#pragma once
// `korvex send`'s credentials: the password or the OAuth secrets, read from
// where the options say and handed to the control through dispatch. Every
// copy of a secret is wiped once the control has it.

#include <iosfwd>

#include "korvex/host/control_host.h"
#include "korvex/send/send_options.h"

namespace korvex::cli {

// The password goes to the control only when it will authenticate, and
// only through a file, a variable, a command or the terminal; with
// --oauth-refresh-token-file, the refresh token (and the client secret)
// instead. A secret file that others can read gets a warning on `err`.
// Raises Failure.
void GiveCredentials(ControlHost& host, const SendOptions& options, std::ostream& err);

}  // namespace korvex::cli
