#pragma once
// The commands of a transaction's envelope, as one pipelined flight: MAIL
// FROM and every RCPT TO, with the recipient lists they came from.

#include <array>
#include <cstddef>
#include <vector>

#include <korvex/platform/text.h>
#include <korvex/smtp/dialogue.h>

namespace korvex::smtp {

struct EnvelopeFlight {
  // `size_parameter`: " SIZE=n" when the relay lists SIZE, else empty.
  EnvelopeFlight(const Envelope& envelope, const platform::Text& size_parameter, bool delivery_receipt);

  std::array<std::vector<platform::Text>, 3> lists;  // To, Cc, Bcc
  std::size_t recipients = 0;
  platform::Text commands;
};

}  // namespace korvex::smtp
