#pragma once
// The addresses of a send with Smtputf8 set, in the forms they go out in.
// An address whose local part is beyond US-ASCII needs SMTPUTF8 (RFC 6531):
// then every address goes in UTF-8, in the envelope and in the header lines
// (RFC 6532). Otherwise a domain beyond US-ASCII goes as its A-label and
// the message needs no extension. The HELO argument is a domain and always
// goes as its A-label.

#include <optional>
#include <string>
#include <string_view>

#include <korvex/platform/text.h>

namespace korvex {

// The host's texts (UTF-8) of the properties that hold addresses.
struct AddressTexts {
  platform::Text domain;
  platform::Text source_address;
  platform::Text destination_address;
  platform::Text cc_destination_address;
  platform::Text bcc_destination_address;
  platform::Text reply_to;
};

struct InternationalAddresses {
  AddressTexts wire;                // the forms on the wire
  platform::Text needs_smtputf8;    // the first address that needs SMTPUTF8; empty: none does
};

// Why a send cannot go: the property and address, and the reason.
struct AddressRefusal {
  std::string_view property;
  platform::Text address;
  std::string reason;
};

// The wire forms of `texts`, or the refusal of an address whose domain has
// no A-label where one is needed. The lists split at every comma, as the
// recipient lists do; nothing is trimmed.
std::optional<InternationalAddresses> InternationalForms(const AddressTexts& texts, AddressRefusal& refusal);

}  // namespace korvex
