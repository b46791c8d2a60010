#pragma once
// The addresses of an address-list header field (To, Cc, Bcc, From) of a
// message prepared elsewhere: what a sender takes for the envelope when it
// reads the recipients from the message itself.

#include <string_view>
#include <vector>

#include <korvex/platform/text.h>

namespace korvex::message {

// The addr-specs of an RFC 5322 address list, in order: "Anna <a@b.test>",
// "a@b.test (Anna)", "\"Doe, J.\" <j@d.test>", groups ("Team: a@t, b@t;")
// and their members, the empty group ("undisclosed-recipients:;") with none.
// Comments and display names are dropped, a route before the address
// ("<@relay:a@b>") too; quoted local parts keep their quotes. Unfolding is
// the caller's: the value may hold CR LF and white space where it was folded.
std::vector<platform::Text> AddressesOfList(std::string_view value);

}  // namespace korvex::message
