#pragma once
// `korvex send`: fills a control from the options, stages the attachments,
// sends, and reports a failure in one line with a telling exit status.

#include <iosfwd>
#include <span>
#include <string>

#include <korvex/message/prepared_message.h>
#include "korvex/send/send_options.h"

namespace korvex::cli {

int RunSendCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

// Sends `prepared` as it stands with the relay, sender, recipients and
// credentials of `options`, as `korvex send` sends (the same checks,
// password sources, failure lines and exit statuses). Its texts, extra
// header lines and attachments are not used.
int RunPreparedSend(const SendOptions& options, message::PreparedMessage& prepared, std::ostream& out,
                    std::ostream& err);

}  // namespace korvex::cli
