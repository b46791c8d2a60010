#pragma once
// The control's events as lines for people to read (send -v and demo):
//   Status 1 Connected 0
//   Response 250 relay.example.org Hello
// A reply of several lines gives one Response line for each.

#include <string>
#include <vector>

#include "transport/status_code.h"

namespace korvex::cli {

std::string StatusLine(transport::StatusCode code, int progress);
std::vector<std::string> ResponseLines(const std::string& reply);

// The reply's lines joined by " / ", without its line ends: for the one line
// that reports a failure.
std::string ReplyInOneLine(const std::string& reply);

}  // namespace korvex::cli
