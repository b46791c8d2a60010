#pragma once
// The control's events as lines for people to read (send -v and demo):
//   Status 1 Connected 0
//   Response 250 relay.example.org Hello
// A reply of several lines gives one Response line for each; the reply's
// control characters are made visible.

#include <string>
#include <string_view>
#include <vector>

#include <korvex/transport/status_code.h>

namespace korvex::cli {

// The relay's text goes to a terminal: every control character in it (C0,
// DEL and the C1 controls, which a terminal would obey: ESC sequences set
// titles and clear screens, BEL rings) is shown as \xNN; everything else,
// the backslash included, stays as received.
std::string VisibleText(std::string_view text);

std::string StatusLine(transport::StatusCode code, int progress);
std::vector<std::string> ResponseLines(const std::string& reply);

// The two sides of the dialogue, as other mailers show them:
//   -> EHLO client.example.org     a line the control sent (its Command event)
//   <- 250-relay.example.org       a line of a reply
std::string SentLine(const std::string& command);
std::vector<std::string> ReceivedLines(const std::string& reply);

// The reply's lines joined by " / ", without its line ends and with its
// control characters made visible: for the one line that reports a failure.
std::string ReplyInOneLine(const std::string& reply);

}  // namespace korvex::cli
