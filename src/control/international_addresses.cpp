/*
 * Works out what each address property sends on the wire, in three passes over the same table. The
 * first only decides whether any local part is beyond US-ASCII, since one such address changes the
 * form of all the others. The second converts the domain properties and the third the addresses,
 * following that decision. A failed conversion fills the refusal and gives up all the forms.
 */
#include <korvex/control/international_addresses.h>

#include <utility>
#include <vector>

#include <korvex/platform/host_name.h>
#include <korvex/smtp/dialogue.h>

namespace korvex {

using platform::Text;

namespace {

// The local part and the domain of an address: split at its last "@"
// (a quoted local part may hold one); no "@": all local part.
std::pair<std::string_view, std::string_view> SplitAddress(std::string_view address) {
  const std::size_t at = address.rfind('@');
  if (at == std::string_view::npos) return {address, {}};
  return {address.substr(0, at), address.substr(at + 1)};
}

bool IsAddress(const CommandProperty& property) {
  return property.form == AddressForm::kAddress || property.form == AddressForm::kAddressList;
}

// A single address stays one element, even with a comma in it.
std::vector<Text> Elements(const CommandProperty& property) {
  return property.form == AddressForm::kAddressList ? smtp::SplitRecipientList(*property.text)
                                                    : std::vector<Text>{*property.text};
}

}  // namespace

std::optional<InternationalAddresses> InternationalForms(std::span<const CommandProperty> properties,
                                                         AddressRefusal& refusal) {
  InternationalAddresses forms;
  for (const CommandProperty& property : properties) {
    if (!IsAddress(property)) continue;
    for (const Text& element : Elements(property)) {
      if (!platform::IsAsciiText(SplitAddress(element).first)) {
        forms.needs_smtputf8 = element;
        break;
      }
    }
    // The inner break leaves only one property's list; this one ends the search, so the first
    // address found is kept.
    if (!forms.needs_smtputf8.empty()) break;
  }

  std::string reason;
  for (const CommandProperty& property : properties) {
    if (property.form != AddressForm::kDomain) continue;
    const std::optional<std::string> domain = platform::HostNameToAscii(*property.text, &reason);
    if (!domain) {
      refusal = {property.name, *property.text, reason};
      return std::nullopt;
    }
    // A row with an address form must have a non-null member pointer: it picks the field written
    // here and in the last pass.
    forms.wire.*property.wire = *domain;
  }
  for (const CommandProperty& property : properties) {
    if (!IsAddress(property)) continue;
    const Text& text = *property.text;
    Text& wire = forms.wire.*property.wire;
    // With SMTPUTF8 every address goes as the host wrote it, in UTF-8.
    if (!forms.needs_smtputf8.empty()) {
      wire = text;
      continue;
    }
    const std::vector<Text> elements = Elements(property);
    for (std::size_t i = 0; i < elements.size(); ++i) {
      const auto [local, address_domain] = SplitAddress(elements[i]);
      if (i > 0) wire += ',';
      if (platform::IsAsciiText(address_domain)) {
        wire += elements[i];
        continue;
      }
      const std::optional<std::string> a_label = platform::HostNameToAscii(address_domain, &reason);
      if (!a_label) {
        refusal = {property.name, elements[i], reason};
        return std::nullopt;
      }
      // The local part is US-ASCII here, as the first pass found none beyond it, so only the
      // domain changes: bücher.example becomes xn--bcher-kva.example.
      wire += Text(local) + "@" + *a_label;
    }
  }
  return forms;
}

}  // namespace korvex
