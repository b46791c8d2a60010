#pragma once
// The exit statuses of korvex, after the sysexits convention, so that scripts
// can tell a mistake of theirs from a refusal by the relay, a network failure
// worth retrying and a file problem.

namespace korvex::cli {

enum class ExitStatus : int {
  kOk = 0,
  kScriptSyntax = 2,   // run: the script does not parse
  kUsage = 64,         // unknown option, missing value, missing sender, recipient or relay
  kDataError = 65,     // input the control refuses: a header line, a line break in an address, a bad profile
  kNoInput = 66,       // an input file does not exist or cannot be read
  kUnavailable = 69,   // the relay refused (a reply code other than 4xx), or its name is unknown
  kInternal = 70,      // the control could not be created, or something unexpected
  kIoError = 74,       // staging or streaming an attachment, writing a profile or the registry
  kTempFail = 75,      // a 4xx reply, a timeout, a refused, reset or closed connection
  kProtocol = 76,      // TLS: no STARTTLS offered, the handshake or the relay's certificate refused
  kNoPermission = 77,  // authentication refused (5xx to AUTH), or no mechanism in common
  kConfig = 78,        // the configuration file cannot be used, or names no such account
};

inline int ToInt(ExitStatus status) { return static_cast<int>(status); }

// The table printed by `korvex --help`.
const char* ExitStatusHelp();

}  // namespace korvex::cli
