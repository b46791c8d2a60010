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

struct Property {
  std::string_view name;
  Text AddressTexts::*field;
  bool is_list;
};

constexpr Property kProperties[] = {
    {"SourceAddress", &AddressTexts::source_address, false},
    {"DestinationAddress", &AddressTexts::destination_address, true},
    {"CCDestinationAddress", &AddressTexts::cc_destination_address, true},
    {"BCCDestinationAddress", &AddressTexts::bcc_destination_address, true},
    {"ReplyTo", &AddressTexts::reply_to, true},
};

std::vector<Text> Elements(const Text& text, bool is_list) {
  return is_list ? smtp::SplitRecipientList(text) : std::vector<Text>{text};
}

}  // namespace

std::optional<InternationalAddresses> InternationalForms(const AddressTexts& texts, AddressRefusal& refusal) {
  InternationalAddresses forms;
  for (const Property& property : kProperties) {
    for (const Text& element : Elements(texts.*property.field, property.is_list)) {
      if (!platform::IsAsciiText(SplitAddress(element).first)) {
        forms.needs_smtputf8 = element;
        break;
      }
    }
    if (!forms.needs_smtputf8.empty()) break;
  }

  std::string reason;
  const std::optional<std::string> domain = platform::HostNameToAscii(texts.domain, &reason);
  if (!domain) {
    refusal = {"Domain", texts.domain, reason};
    return std::nullopt;
  }
  forms.wire.domain = *domain;
  for (const Property& property : kProperties) {
    const Text& text = texts.*property.field;
    Text& wire = forms.wire.*property.field;
    // With SMTPUTF8 every address goes as the host wrote it, in UTF-8.
    if (!forms.needs_smtputf8.empty()) {
      wire = text;
      continue;
    }
    const std::vector<Text> elements = Elements(text, property.is_list);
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
      wire += Text(local) + "@" + *a_label;
    }
  }
  return forms;
}

}  // namespace korvex
