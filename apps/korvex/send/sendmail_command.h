#pragma once
// `korvex sendmail`: reads a message prepared by a mail reader, git or a
// script from standard input and sends it as it stands, through the control
// and with the exit statuses of `korvex send`.

#include <iosfwd>
#include <optional>
#include <span>
#include <string>

#include "korvex/send/send_options.h"
#include "korvex/send/sendmail_options.h"

namespace korvex::cli {

int RunSendmailCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

// The settings that one send of `korvex sendmail` runs with: the relay's
// options given on the command line over those of the account (-a NAME;
// without it, the account whose from matches the sender, else the default
// account), and the envelope sender: -f, else the account's from, else
// `header_from`, the address of the message's From line (nothing when it
// has none), which also picks the account when neither -a nor -f is given.
// The one place where accounts reach a send of sendmail mode. Raises
// UsageError, and ConfigError for a configuration file that cannot be used.
SendOptions ResolveSendmailSettings(const SendmailOptions& options,
                                    const std::optional<std::string>& header_from = std::nullopt);

// Whether `program` (argv[0]) names korvex as "sendmail": a symbolic link
// /usr/sbin/sendmail or ~/bin/sendmail to korvex.
bool IsSendmailName(std::string_view program);

}  // namespace korvex::cli
