#pragma once
// The command line of `korvex sendmail` (and of korvex started under the
// name "sendmail"): the options that mail readers, git and cron pass to a
// sendmail program, and the relay's options of `korvex send`.

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "korvex/host/usage_error.h"
#include "korvex/send/send_options.h"

namespace korvex::cli {

struct SendmailOptions {
  // The relay, the session and the credentials: --server, --port,
  // --starttls, --user, --password-file ... as `korvex send` takes them.
  SendOptions relay;
  // Those options as they were given, in order: an account's settings go
  // before them, so that each replaces the account's setting of its kind.
  std::vector<std::string> relay_arguments;
  bool recipients_from_header = false;  // -t: To, Cc and Bcc of the message
  std::optional<std::string> from;      // -f: the envelope sender
  std::optional<std::string> name;      // -F: the sender's name, for a message without From
  std::optional<std::string> account;   // -a: the account whose settings the send takes
  std::vector<std::string> recipients;  // the arguments, each split at its commas
  bool help = false;
};

// Parses the arguments after "sendmail" (or after the program's name).
// Options may come before and after the recipients; "--" ends them. The
// options that mailers pass and that mean nothing here are taken and
// ignored: -i, -oi and every other -o..., -e..., -bm, -U, -G, -m, -n, and,
// with their values, -h, -N, -R, -V, -B, -L, -X. Another mode (-bs, -bp,
// -q ...) is refused. Raises UsageError.
SendmailOptions ParseSendmailOptions(std::span<const std::string> arguments);

const char* SendmailHelp();

}  // namespace korvex::cli
