#pragma once
// `korvex run SCRIPT`: the script host. It creates one control, prints its
// events as they fire and runs the script's statements in order.
//
// Output, one line each, on standard output in order of occurrence:
//   = <value>                 Print
//   Status <mtype> <progress> the Status event (left out with --quiet)
//   Response <text>           the Response event (left out with --quiet)
//   Error 0x<code> <text>     an automation error; the script goes on
// Values and texts are JSON literals.

#include <iosfwd>
#include <span>
#include <string>

namespace korvex::cli {

int RunScriptCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

const char* RunHelp();

}  // namespace korvex::cli
