#pragma once
// The Message-ID of a message: "<", 128 random bits as 32 hexadecimal digits,
// "@", a domain, ">". Mailbox providers refuse messages without one, and
// readers thread replies by it.

#include <optional>
#include <string_view>

#include <korvex/platform/text.h>

namespace korvex::message {

// "<3f0c...@example.org>" with fresh bits from the system's generator;
// nothing when the generator fails. `domain` must be usable
// (IsMessageIdDomain).
std::optional<platform::Text> MakeMessageId(std::string_view domain);

// Whether `domain` can stand right of the "@" of a Message-ID as it is: a
// dot-atom of US-ASCII or an address literal in brackets.
bool IsMessageIdDomain(std::string_view domain);

// The domain a Message-ID names: that of the sender's address (the text
// after its last "@", as its A-label when it goes beyond US-ASCII), else
// `fallback` (the control's Domain), else "localhost"; each only when it can
// stand there.
platform::Text MessageIdDomain(std::string_view source_address, std::string_view fallback);

// The value of an extra header line named Message-ID (any case), without
// the white space around it; nothing for a line of another name.
std::optional<platform::Text> MessageIdOfHeaderLine(std::string_view line);

}  // namespace korvex::message
