/*
 * Holds the table of exit statuses that the help prints, as one string literal joined at compile
 * time from its lines. The text is written by hand and nothing ties it to the ExitStatus
 * enumeration, so a status that is added there or changes its meaning has to be changed here as
 * well.
 */
#include "korvex/host/exit_status.h"

namespace korvex::cli {

// The result points to static storage: it stays valid until the process ends and is never freed.
const char* ExitStatusHelp() {
  // The last row is a rule and has no enumerator: 128 plus the signal number, so SIGINT (2) gives
  // 130 and SIGTERM (15) gives 143.
  return "Exit statuses:\n"
         "  0   done; for send: the relay accepted the message (a refused QUIT after\n"
         "      that only warns)\n"
         "  2   run: the script has a syntax error (nothing of it ran)\n"
         "  64  usage: unknown option, missing value, no sender, recipient or relay\n"
         "  65  data: a header line the control refuses, a line break in an address\n"
         "      or in the domain, a profile file that holds no profile\n"
         "  66  an input file (body, attachment, profile, script) does not exist or\n"
         "      cannot be read\n"
         "  69  the relay refused: a reply code other than the expected one that is\n"
         "      not 4xx, or the relay's host name is unknown\n"
         "  70  internal error: the control cannot be created, or a failure that\n"
         "      should not happen\n"
         "  74  I/O error: an attachment cannot be staged or streamed, a profile or\n"
         "      the registry cannot be written\n"
         "  75  temporary failure: a 4xx reply, a timeout, a connection refused,\n"
         "      reset or closed by the relay, the network unreachable\n"
         "  76  TLS failed: the relay offers no STARTTLS, the handshake failed (no\n"
         "      TLS 1.2 or later, not TLS at all), or its certificate is untrusted,\n"
         "      expired or for another name\n"
         "  77  authentication failed: the relay refused the credentials (a 5xx\n"
         "      reply to AUTH) or offers no mechanism korvex speaks\n"
         "  78  configuration: the configuration file cannot be read, has a wrong\n"
         "      line, can be written (or, naming a password file or variable, read)\n"
         "      by others, or holds no account of the name given\n"
         "  128+N  send, run: stopped by signal N (SIGHUP 129, SIGINT 130, SIGTERM\n"
         "      143); the staged files were removed first\n";
}

}  // namespace korvex::cli
