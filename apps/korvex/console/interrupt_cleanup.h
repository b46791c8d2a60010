#pragma once
// What korvex does when SIGINT, SIGTERM or SIGHUP ends it: the staged files
// of its control are base64 copies of the user's files, as large as they
// are, and nothing else would ever remove them. So korvex removes the ones
// it listed and has not been asked to keep, and the partial file of a
// staging in progress, and exits with 128 plus the signal's number.
//
// The signals are blocked in every thread and taken by a thread of their
// own, which touches nothing of the control: it removes the paths recorded
// here and the files that a staging of this process has open for writing.

#include <string>
#include <vector>

namespace korvex::cli::interrupts {

// Blocks the three signals in the calling thread (and so in every thread it
// starts later) and starts the thread that waits for them; SIGPIPE is
// ignored, so that output to a reader that went away fails as a write. Called once, by
// main, before anything is staged; without it the calls below record
// nothing.
void Install();

// The staged files that the control lists now; `kept` when fDontRemove asks
// to keep them. Replaces what was recorded before.
void RecordListed(std::vector<std::string> paths, bool kept);

// Called from the EncodeEnd event, while the staging still holds its staged
// file open: records that file, so that it is removed even if the signal
// comes after the staging closed it and before it was listed.
void RecordStagingInProgress();

// A temporary file of korvex's own beside the staged ones (the body of a
// message read from a pipe, kept for the second reading of its signature):
// removed whatever the listing says.
void RecordTemporaryFile(std::string path);

}  // namespace korvex::cli::interrupts
