#pragma once
// `korvex demo`: the main job on an embedded default. It sends a sample
// message with an attachment and an extra header line through the control
// to a capture relay that it runs itself on loopback, prints the events and
// the message as the relay received it, and cleans up. It needs no relay,
// no network and no root.
//
// The demo's relay listens on 127.0.0.1 port 25 when it may; where it may
// not (port 25 needs root on most systems, or another server holds it), the
// relay takes a free port and the demo sets the control's Port to it. What
// the demo prints about that (and its help) still calls it the control's
// test seam, word for word as it always has.

#include <iosfwd>
#include <span>
#include <string>

namespace korvex::cli {

int RunDemoCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err);

const char* DemoHelp();

}  // namespace korvex::cli
