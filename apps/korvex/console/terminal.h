#pragma once
// Whether a standard stream of the process is a terminal, for hosts that
// draw on a terminal only (a progress bar) and write plain lines elsewhere.

namespace korvex::cli {

enum class StandardStream { kInput, kOutput, kError };

bool IsTerminal(StandardStream stream);

}  // namespace korvex::cli
