#pragma once
// `korvex send`: fills a control from the options, stages the attachments,
// sends, and reports a failure in one line with a telling exit status.

#include <iosfwd>
#include <span>
#include <string>

namespace korvex::cli {

int RunSendCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

}  // namespace korvex::cli
