#pragma once
// `korvex run SCRIPT [-- ARGUMENT...]`: the script host. It runs a script
// written for the Windows script host, which creates its controls itself
// (CreateObject, WScript.CreateObject with event procedures), as that host
// runs it; or a script in the straight-line form, whose bare names are the
// members of the one control that korvex creates for it.
//
// Output, on standard output in order of occurrence:
//   = <value>                 Print (values and texts are JSON literals)
//   what WScript.Echo, the StdOut stream and MsgBox write
// and for a straight-line script also
//   Status <mtype> <progress> the Status event (left out with --quiet)
//   Response <text>           the Response event (left out with --quiet)
//   Error 0x<code> <text>     an automation error; the script goes on
// --events prints every control's events on standard error, named, as
// `send -v` does.

#include <iosfwd>
#include <span>
#include <string>

namespace korvex::cli {

int RunScriptCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

const char* RunHelp();

}  // namespace korvex::cli
