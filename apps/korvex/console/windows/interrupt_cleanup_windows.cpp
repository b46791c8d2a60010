// Windows has no SIGHUP, and its console interrupts end a process by other
// means; korvex's commands are built and run on POSIX systems, so here the
// interrupt cleanup records nothing.

#include "korvex/console/interrupt_cleanup.h"

namespace korvex::cli::interrupts {

void Install() {}
void RecordListed(std::vector<std::string>, bool) {}
void RecordStagingInProgress() {}
void RecordTemporaryFile(std::string) {}

}  // namespace korvex::cli::interrupts
