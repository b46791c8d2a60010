#pragma once
// The addresses of a send with Smtputf8 set, in the forms they go out in.
// An address whose local part is beyond US-ASCII needs SMTPUTF8 (RFC 6531):
// then every address goes in UTF-8, in the envelope and in the header lines
// (RFC 6532). Otherwise a domain beyond US-ASCII goes as its A-label and
// the message needs no extension. The HELO argument is a domain and always
// goes as its A-label.

#include <optional>
#include <span>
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

// The refusal rules: the properties that go into commands and header lines
// as they stand, each with the checks that apply to it, in the order they
// are checked (CKorvexCtrl::CommandProperties holds the one table). Every
// one is refused with a line break or a zero byte; those marked
// `latin1_only` also beyond ISO-8859-1 without Smtputf8. With Smtputf8 the
// ones with an address form go out in the forms below, into `wire`.
enum class AddressForm {
  kNone,         // no address: goes as it stands
  kDomain,       // the HELO argument: always its A-label
  kAddress,      // one address
  kAddressList,  // a list split at every comma, as the recipient lists are
};

struct CommandProperty {
  std::string_view name;
  const platform::Text* text;
  bool latin1_only;
  AddressForm form = AddressForm::kNone;
  platform::Text AddressTexts::*wire = nullptr;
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

// The wire forms of the properties of the refusal rules that have an
// address form (their host texts), or the refusal of an address whose
// domain has no A-label where one is needed. Nothing is trimmed.
std::optional<InternationalAddresses> InternationalForms(std::span<const CommandProperty> properties,
                                                         AddressRefusal& refusal);

}  // namespace korvex
