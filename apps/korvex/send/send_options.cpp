/*
 * Turns the arguments of `korvex send` into a SendOptions, or raises UsageError with a line that
 * tells the user what to change. A static table ties each option's name to a function that stores
 * its value; ParseSendOptions walks the arguments through ApplySendOption, which looks up the row
 * and runs that function. Rules that span several options wait for CheckSendOptions after the last
 * argument, because options may come in any order. That check also fills in the OAuth settings
 * that follow from others, so options should be used only after it has run.
 */
#include "korvex/send/send_options.h"

#include <algorithm>
#include <charconv>
#include <functional>
#include <string_view>

#include <korvex/platform/ascii.h>

namespace korvex::cli {
namespace {

using Apply = std::function<void(SendOptions&, const std::string&)>;

// Ties an option's spelling to its effect. A row with takes_value false has its apply called with
// an empty string, which the function ignores.
struct OptionRow {
  std::string_view name;  // without the leading "--"
  char short_name;        // 0: none
  bool takes_value;
  Apply apply;
};

// The field itself records that the option was seen, so no separate flag is needed. An empty value
// counts as well: --subject "" followed by --subject Hi is refused.
void SetOnce(std::optional<std::string>& field, std::string_view option, const std::string& value) {
  if (field) throw UsageError("--" + std::string(option) + " given twice");
  field = value;
}

// Stores 1 for --starttls and 2 for --tls. Repeating the same option is harmless; only a different
// value already in place is a conflict.
void SetSecurity(SendOptions& options, std::int16_t security) {
  if (options.security && *options.security != security) throw UsageError("give --starttls or --tls, not both");
  options.security = security;
}

// Accepts plain decimal digits and nothing around them. The number is parsed as an int so that
// 70000 is still read correctly and then refused by the range test, before the cast to 16 bits
// could turn it into another port.
std::uint16_t ParsePort(const std::string& value) {
  int port = 0;
  const auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), port);
  // from_chars stops at the first character it cannot use, so 25x parses as 25 with `end` at the
  // x; comparing `end` with the end of the text is what refuses it.
  if (value.empty() || error != std::errc() || end != value.data() + value.size() || port < 1 || port > 65535) {
    throw UsageError("--port " + value + ": give a port number from 1 to 65535");
  }
  return static_cast<std::uint16_t>(port);
}

// Takes the method in any case and returns it in capitals: xoauth2 is stored as XOAUTH2.
// CheckOAuthOptions compares against the capital spelling and relies on this.
std::string ParseAuthMethod(const std::string& value) {
  const std::string upper = platform::AsciiUppercase(value);
  if (upper != "PLAIN" && upper != "LOGIN" && upper != "XOAUTH2" && upper != "OAUTHBEARER" &&
      upper != "SCRAM-SHA-256") {
    throw UsageError("--auth " + value + ": give SCRAM-SHA-256, PLAIN, LOGIN, XOAUTH2 or OAUTHBEARER");
  }
  return upper;
}

// Works as SetSecurity does: -4 twice is accepted, -4 with -6 is not.
void SetAddressFamily(SendOptions& options, std::int16_t family) {
  if (options.address_family && *options.address_family != family) throw UsageError("give -4 or -6, not both");
  options.address_family = family;
}

void AddToList(std::optional<std::string>& list, const std::string& value) {
  list = list ? *list + "," + value : value;
}

// Built on the first call and kept until the program ends, so the row pointers that FindLong and
// FindShort return stay valid. The name inside a lambda is only for the message of SetOnce and has
// to be kept equal to the row's name by hand.
const std::vector<OptionRow>& Options() {
  static const std::vector<OptionRow> rows = {
      {"server", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.server, "server", v); }},
      {"server-ip", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.server_ip, "server-ip", v); }},
      {"domain", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.domain, "domain", v); }},
      {"from", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.from, "from", v); }},
      {"from-name", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.from_name, "from-name", v); }},
      {"to", 0, true, [](SendOptions& o, const std::string& v) { AddToList(o.to, v); }},
      {"cc", 0, true, [](SendOptions& o, const std::string& v) { AddToList(o.cc, v); }},
      {"bcc", 0, true, [](SendOptions& o, const std::string& v) { AddToList(o.bcc, v); }},
      {"reply-to", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.reply_to, "reply-to", v); }},
      {"mailer", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.mailer, "mailer", v); }},
      {"subject", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.subject, "subject", v); }},
      {"body", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.body, "body", v); }},
      {"body-file", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.body_file, "body-file", v); }},
      {"header", 0, true, [](SendOptions& o, const std::string& v) { o.headers.push_back(v); }},
      {"attach", 0, true, [](SendOptions& o, const std::string& v) { o.attachments.push_back(ParseAttachOption(v)); }},
      {"keep-attachments", 0, false, [](SendOptions& o, const std::string&) { o.keep_attachments = true; }},
      {"port", 0, true,
       [](SendOptions& o, const std::string& v) {
         // SetOnce works on strings and the port is a number, so the test for a repeat is written
         // out here, before the new value is parsed.
         if (o.port) throw UsageError("--port given twice");
         o.port = ParsePort(v);
       }},
      {"starttls", 0, false, [](SendOptions& o, const std::string&) { SetSecurity(o, 1); }},
      {"tls", 0, false, [](SendOptions& o, const std::string&) { SetSecurity(o, 2); }},
      {"user", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.user, "user", v); }},
      {"password-file", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.password_file, "password-file", v); }},
      {"password-env", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.password_env, "password-env", v); }},
      {"password-command", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.password_command, "password-command", v); }},
      {"auth", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.auth, "auth", ParseAuthMethod(v)); }},
      {"oauth-refresh-token-file", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.oauth_refresh_token_file, "oauth-refresh-token-file", v); }},
      {"oauth-client-id", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.oauth_client_id, "oauth-client-id", v); }},
      {"oauth-client-secret-file", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.oauth_client_secret_file, "oauth-client-secret-file", v); }},
      {"oauth-token-url", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.oauth_token_url, "oauth-token-url", v); }},
      {"oauth-provider", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.oauth_provider, "oauth-provider", v); }},
      {"oauth-tenant", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.oauth_tenant, "oauth-tenant", v); }},
      {"oauth-scope", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.oauth_scope, "oauth-scope", v); }},
      {"ca-file", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.ca_file, "ca-file", v); }},
      {"ipv4", '4', false, [](SendOptions& o, const std::string&) { SetAddressFamily(o, 4); }},
      {"ipv6", '6', false, [](SendOptions& o, const std::string&) { SetAddressFamily(o, 6); }},
      {"smtputf8", 0, false, [](SendOptions& o, const std::string&) { o.smtputf8 = true; }},
      {"html", 0, false, [](SendOptions& o, const std::string&) { o.html = true; }},
      {"return-receipt", 0, false, [](SendOptions& o, const std::string&) { o.return_receipt = true; }},
      {"delivery-receipt", 0, false, [](SendOptions& o, const std::string&) { o.delivery_receipt = true; }},
      {"no-message-id", 0, false, [](SendOptions& o, const std::string&) { o.no_message_id = true; }},
      {"classic", 0, false, [](SendOptions& o, const std::string&) { o.classic = true; }},
      {"dkim-domain", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.dkim_domain, "dkim-domain", v); }},
      {"dkim-selector", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.dkim_selector, "dkim-selector", v); }},
      {"dkim-key", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.dkim_key, "dkim-key", v); }},
      {"profile", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.profile, "profile", v); }},
      {"save-profile", 0, true,
       [](SendOptions& o, const std::string& v) { SetOnce(o.save_profile, "save-profile", v); }},
      {"batch", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.batch, "batch", v); }},
      {"account", 'a', true, [](SendOptions& o, const std::string& v) { SetOnce(o.account, "account", v); }},
      {"config", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.config, "config", v); }},
      {"verbose", 'v', false,
       [](SendOptions& o, const std::string&) {
         // The flag and the count move together, so -v -v ends in the same state as -vv: verbose
         // true and verbosity raised by 2.
         o.verbose = true;
         ++o.verbosity;
       }},
      {"log", 0, true, [](SendOptions& o, const std::string& v) { SetOnce(o.log, "log", v); }},
      {"syslog", 0, false, [](SendOptions& o, const std::string&) { o.syslog = true; }},
      {"help", 'h', false, [](SendOptions& o, const std::string&) { o.help = true; }},
  };
  return rows;
}

// Matches the whole name, without the dashes; abbreviations such as --sub for --subject are not
// found. Returns null for an unknown name, which the callers have to test.
const OptionRow* FindLong(std::string_view name) {
  for (const OptionRow& row : Options()) {
    if (row.name == name) return &row;
  }
  return nullptr;
}

// A short_name of 0 means that the row has no short form; the first test keeps a null character
// from matching such a row.
const OptionRow* FindShort(char name) {
  for (const OptionRow& row : Options()) {
    if (row.short_name != 0 && row.short_name == name) return &row;
  }
  return nullptr;
}

// kLeadingZero is refused just as kNoAddress is; it is a value of its own so that CheckSendOptions
// can give a message that explains the octal reading.
enum class AddressForm { kPlainDecimal, kLeadingZero, kIpv6, kNoAddress };

// The text form of an IPv6 address: eight groups of one to four hex digits,
// "::" once in place of one or more zero groups, the last two groups
// optionally as a dotted IPv4 address, and a zone after "%" (fe80::1%eth0).
bool IsIpv6Literal(std::string_view text) {
  // The zone is cut off first, so that the rest can be checked as a bare address. In fe80::1%eth0
  // the zone is eth0 and fe80::1 goes on; fe80::1% fails because its zone is empty.
  if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
    const std::string_view zone = text.substr(percent + 1);
    if (zone.empty() || zone.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789._-") !=
                            std::string_view::npos) {
      return false;
    }
    text = text.substr(0, percent);
  }
  const std::size_t gap = text.find("::");
  // The second search starts one character after the first match, not two, so that ":::" is also
  // refused: it holds two overlapping gaps.
  if (gap != std::string_view::npos && text.find("::", gap + 1) != std::string_view::npos) return false;
  // Counts the groups of one side of the gap; false when one is malformed.
  const auto groups = [](std::string_view side, bool may_end_in_ipv4, int& count) {
    count = 0;
    // An empty side is valid and has no groups: "::1" has nothing before the gap, and "::" nothing
    // on either side.
    if (side.empty()) return true;
    while (true) {
      const std::size_t colon = side.find(':');
      const std::string_view group = side.substr(0, colon);
      if (colon == std::string_view::npos && may_end_in_ipv4 && group.find('.') != std::string_view::npos) {
        // Exactly three dots mean exactly four pieces, so the loop below neither runs out of text
        // nor leaves a fifth number unread.
        if (std::count(group.begin(), group.end(), '.') != 3) return false;
        std::string_view rest = group;
        for (int n = 0; n < 4; ++n) {
          // After the last number there is no dot and find returns npos; the minimum turns that
          // into the length of what is left.
          const std::size_t end = std::min(rest.find('.'), rest.size());
          const std::string_view number = rest.substr(0, end);
          int value = 0;
          const auto [stop, error] = std::from_chars(number.data(), number.data() + number.size(), value);
          if (number.empty() || number.size() > 3 || error != std::errc() || stop != number.data() + number.size() ||
              value > 255 || (number.size() > 1 && number.front() == '0')) {
            return false;
          }
          // Skips the number and its dot. The last number has no dot, and removing more than the
          // view holds would be undefined, hence the minimum.
          rest.remove_prefix(std::min(end + 1, rest.size()));
        }
        // An IPv4 address has 32 bits and so fills two groups of 16 bits.
        count += 2;
        return true;
      }
      // The test for an empty group also catches stray single colons: in "1:2:" the last colon is
      // removed, the next round finds nothing and ends here.
      if (group.empty() || group.size() > 4 || group.find_first_not_of("0123456789abcdefABCDEF") != std::string_view::npos) {
        return false;
      }
      ++count;
      if (colon == std::string_view::npos) return true;
      side.remove_prefix(colon + 1);
    }
  };
  int before = 0;
  int after = 0;
  // With no gap all eight groups have to be written out; six hex groups and a dotted address also
  // make 8.
  if (gap == std::string_view::npos) return groups(text, true, before) && before == 8;
  if (!groups(text.substr(0, gap), false, before) || !groups(text.substr(gap + 2), true, after)) return false;
  // The gap stands for at least one group, so at most seven may be written. 2001:db8::25 has 2
  // before and 1 after, which leaves five groups of zeros.
  return before + after <= 7;
}

// Four decimal numbers from 0 to 255 joined by dots: the control would take
// any other text as the broadcast address and fail to connect. The control's
// address parser reads a number with a leading zero as octal (010 is 8, and
// 099 no number at all), so such a text would connect somewhere else than
// it reads; it is told apart so that the user learns why.
AddressForm ClassifyAddress(std::string_view text) {
  if (text.find(':') != std::string_view::npos) return IsIpv6Literal(text) ? AddressForm::kIpv6 : AddressForm::kNoAddress;
  bool leading_zero = false;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (text.empty() || text.front() != '.') return AddressForm::kNoAddress;
      text.remove_prefix(1);
    }
    // The last number runs to the end of the text, where the search returns npos; the minimum
    // makes that the remaining length.
    const std::size_t digits = std::min(text.find_first_not_of("0123456789"), text.size());
    // At most three digits also means that the conversion below cannot overflow, so its error
    // result needs no test.
    if (digits == 0 || digits > 3) return AddressForm::kNoAddress;
    if (digits > 1 && text.front() == '0') leading_zero = true;
    int value = 0;
    std::from_chars(text.data(), text.data() + digits, value);
    if (value > 255) return AddressForm::kNoAddress;
    text.remove_prefix(digits);
  }
  if (!text.empty()) return AddressForm::kNoAddress;
  return leading_zero ? AddressForm::kLeadingZero : AddressForm::kPlainDecimal;
}

// The options that only a refresh makes sense with.
void CheckOAuthOptions(SendOptions& options) {
  // --auth is left out on purpose of this test, as it also applies to a password.
  const bool any = options.oauth_client_id || options.oauth_client_secret_file || options.oauth_token_url ||
                   options.oauth_provider || options.oauth_tenant || options.oauth_scope;
  if (!options.oauth_refresh_token_file) {
    // Without a refresh token these options would have no effect, so they are refused instead of
    // silently ignored.
    if (any) throw UsageError("the --oauth- options need --oauth-refresh-token-file");
    return;
  }
  // The file is rewritten when the endpoint rotates the token.
  if (*options.oauth_refresh_token_file == "-") {
    throw UsageError("--oauth-refresh-token-file needs a file, not standard input: a rotated token is written back to it");
  }
  // Has to come before the provider is looked up below, because that step fills oauth_token_url
  // itself and the two could no longer be told apart.
  if (options.oauth_provider && options.oauth_token_url) {
    throw UsageError("give --oauth-provider or --oauth-token-url, not both");
  }
  // The provider's name is compared in capitals, so microsoft and Microsoft both pass. A tenant
  // without a provider is refused too, even when --oauth-token-url is given.
  if (options.oauth_tenant &&
      (!options.oauth_provider || platform::AsciiUppercase(*options.oauth_provider) != "MICROSOFT")) {
    throw UsageError("--oauth-tenant belongs to --oauth-provider microsoft");
  }
  if (options.oauth_provider) {
    // Raises UsageError for an unknown provider or a malformed tenant. The word "common" is used
    // when no tenant was given; for google it is passed along but not looked at.
    const OAuthProvider provider = FindOAuthProvider(*options.oauth_provider, options.oauth_tenant.value_or("common"));
    options.oauth_token_url = provider.token_url;
    // A scope given by the user wins over the provider's.
    if (!options.oauth_scope) options.oauth_scope = provider.scope;
  }
  // Tested only after the provider has had its chance to fill in the URL, so a missing one means
  // that neither option was given.
  if (!options.oauth_token_url) throw UsageError("--oauth-refresh-token-file needs --oauth-provider or --oauth-token-url");
  if (!options.oauth_client_id) throw UsageError("--oauth-refresh-token-file needs --oauth-client-id");
  if (options.password_file || options.password_env || options.password_command) {
    throw UsageError("give a password or --oauth-refresh-token-file, not both: the access token comes from the "
                     "token endpoint");
  }
  // A refresh token yields an access token, which only the two token methods can carry. With no
  // --auth the choice is made here, and the later steps find it in options.auth as if the user had
  // typed it.
  if (!options.auth) {
    options.auth = "XOAUTH2";
  } else if (*options.auth != "XOAUTH2" && *options.auth != "OAUTHBEARER") {
    throw UsageError("--oauth-refresh-token-file signs in with a token: give --auth XOAUTH2 or OAUTHBEARER");
  }
}

}  // namespace

// A plain lookup that contacts nothing. The name is matched in any case, and the tenant is checked
// and used only for Microsoft, whose token endpoint has it as a part of the path.
OAuthProvider FindOAuthProvider(const std::string& name, const std::string& tenant) {
  const std::string upper = platform::AsciiUppercase(name);
  if (upper == "GOOGLE") return {"https://oauth2.googleapis.com/token", "https://mail.google.com/"};
  if (upper == "MICROSOFT") {
    // The tenant goes into the URL's path: a directory's GUID, a domain name,
    // or one of the words "common", "organizations" and "consumers".
    if (tenant.empty() || tenant.size() > 253 ||
        tenant.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789.-") !=
            std::string::npos) {
      throw UsageError("--oauth-tenant " + tenant + ": give the directory's ID or domain name, or common");
    }
    // offline_access asks for the refresh token that the next run needs.
    return {"https://login.microsoftonline.com/" + tenant + "/oauth2/v2.0/token",
            "https://outlook.office.com/SMTP.Send offline_access"};
  }
  throw UsageError("--oauth-provider " + name + ": give microsoft or google");
}

// The name comes without its dashes. Three answers are possible: no value at all for an unknown
// option, false for a switch and true for an option with a value, so a caller should not take the
// empty result for false.
std::optional<bool> SendOptionTakesValue(std::string_view name) {
  const OptionRow* row = FindLong(name);
  if (row == nullptr) return std::nullopt;
  return row->takes_value;
}

// Takes the value apart from its right end: first ";type=", then a numeric ":TYPE", and what
// remains is the path. For report.pdf:3;type=application/pdf that gives the path report.pdf, the
// type 3 and the media type application/pdf. The order matters, because the number is at the end
// only once the media type is gone.
AttachmentOption ParseAttachOption(const std::string& given) {
  std::string value = given;
  std::string media_type;
  if (const std::size_t at = value.rfind(";type="); at != std::string::npos) {
    // 6 is the length of ";type=". The search runs from the right, so an earlier ";type=" remains
    // part of the file name.
    media_type = value.substr(at + 6);
    // Only the slash is asked for; whether the type is a registered one is not checked.
    if (media_type.find('/') == std::string::npos) {
      throw UsageError("--attach " + given + ": give the media type as type/subtype, such as application/pdf");
    }
    value.resize(at);
  }
  // Starts with the whole value as the path and type 0; both change only when a numeric suffix is
  // found below.
  AttachmentOption attachment{value, 0, media_type};
  const std::size_t colon = value.rfind(':');
  // A colon in first place is not a separator, since no file name would be left: ":3" is a file of
  // that name.
  if (colon != std::string::npos && colon > 0) {
    const std::string_view suffix = std::string_view(value).substr(colon + 1);
    // A suffix that is not numeric belongs to the file name, so C:\a.txt stays whole: what follows
    // its colon is \a.txt. A file whose own name ends in a colon and digits needs an explicit type
    // after it, as in log:7:0.
    const bool numeric = !suffix.empty() && suffix.find_first_not_of("-0123456789") == std::string_view::npos;
    if (numeric) {
      int type = 0;
      const auto [end, error] = std::from_chars(suffix.data(), suffix.data() + suffix.size(), type);
      // The character test above lets texts such as "3-4" or "-" through; here they fail, because
      // the conversion stops early or finds no number. 40000 converts but does not fit the 16 bits
      // of the type.
      if (error != std::errc() || end != suffix.data() + suffix.size() || type < -32768 || type > 32767) {
        throw UsageError("--attach " + value + ": the type must be a number from -32768 to 32767");
      }
      attachment.path = value.substr(0, colon);
      attachment.type = static_cast<std::int16_t>(type);
    }
  }
  // Reached with an empty path by an empty value or by one that starts with ";type=".
  if (attachment.path.empty()) throw UsageError("--attach needs a file name");
  return attachment;
}

// Handles the option at index i, which must be within the arguments, and returns the index of the
// last argument it used: i itself, or i + 1 when the value was the next argument. The caller goes
// on after that index.
std::size_t ApplySendOption(SendOptions& options, std::span<const std::string> arguments, std::size_t i) {
  const std::string& argument = arguments[i];
  // The one cluster of short options that is understood; others, such as -v4, have three
  // characters, match neither form below and are refused.
  if (argument == "-vv") {
    FindShort('v')->apply(options, {});
    FindShort('v')->apply(options, {});
    // Recorded once, although the function ran twice.
    options.given.emplace_back("verbose");
    return i;
  }
  const OptionRow* row = nullptr;
  std::optional<std::string> inline_value;
  std::string shown;
  // A bare "--" is too short for this branch and is refused as an unexpected argument; it does not
  // end the options.
  if (argument.starts_with("--") && argument.size() > 2) {
    // Splits at the first equals sign, so the value may hold more of them: --subject=a=b sets the
    // subject to a=b.
    const std::size_t equals = argument.find('=');
    shown = argument.substr(0, equals);
    // `shown` keeps the dashes for the messages; the table's names have none, so two characters
    // are skipped.
    row = FindLong(std::string_view(shown).substr(2));
    if (equals != std::string::npos) inline_value = argument.substr(equals + 1);
  } else if (argument.size() == 2 && argument[0] == '-' && argument[1] != '-') {
    shown = argument;
    // A short option has no inline form: its value is the next argument, as in -a work, while
    // -awork is refused.
    row = FindShort(argument[1]);
  } else {
    throw UsageError("unexpected argument \"" + argument + "\" (every value belongs to an option)");
  }
  if (row == nullptr) throw UsageError("unknown option " + shown);
  // Records the table's long name whichever form was typed, so -4 is noted as ipv4. A repeated
  // option is noted each time.
  options.given.emplace_back(row->name);

  if (!row->takes_value) {
    // Tests whether an equals sign was there, not whether text followed it, so --tls= is refused
    // as well.
    if (inline_value) throw UsageError(shown + " takes no value");
    row->apply(options, {});
    return i;
  }
  // With an inline value the next argument is left alone, even when that value is empty:
  // --subject= sets an empty subject.
  if (!inline_value) {
    if (i + 1 >= arguments.size()) throw UsageError(shown + " needs a value");
    // The next argument is taken as it stands, even with a leading dash. That is how --body-file -
    // names standard input, and it also means that --subject --tls sets the subject to "--tls".
    // The increment makes the returned index cover the value.
    inline_value = arguments[++i];
  }
  row->apply(options, *inline_value);
  return i;
}

// Raises UsageError at the first rule that is broken. It may also change the options, as
// CheckOAuthOptions fills in the token URL, the scope and the method. A missing relay, sender or
// recipient is no error here.
void CheckSendOptions(SendOptions& options) {
  if (options.server && options.server_ip) throw UsageError("give --server or --server-ip, not both");
  for (const AttachmentOption& attachment : options.attachments) {
    // --no-message-id counts like --classic because it implies the classic message, where a part
    // cannot carry a media type of its own.
    if (!attachment.media_type.empty() && (options.classic || options.no_message_id)) {
      throw UsageError("--attach " + attachment.path + ";type=" + attachment.media_type +
                       ": a media type needs the modern message (without --classic or --no-message-id)");
    }
  }
  if (options.server_ip) {
    // Both accepted forms just leave the switch; the address is kept as typed and is not
    // rewritten.
    switch (ClassifyAddress(*options.server_ip)) {
      case AddressForm::kPlainDecimal:
      case AddressForm::kIpv6: break;
      case AddressForm::kLeadingZero:
        throw UsageError("--server-ip " + *options.server_ip +
                         ": a number with a leading zero would be read as octal; give each of the four "
                         "numbers without leading zeros, such as 192.0.2.25");
      case AddressForm::kNoAddress:
        throw UsageError("--server-ip " + *options.server_ip + ": give a dotted IPv4 address such as 192.0.2.25 or an IPv6 address such "
                         "as 2001:db8::25");
    }
  }
  if (options.body && options.body_file) throw UsageError("give --body or --body-file, not both");
#if defined(_WIN32)
  if (options.syslog) throw UsageError("--syslog: Windows has no system log of that kind; give --log FILE");
#endif
  // Both would read standard input: the password's line would end up in the
  // body, or the body's first line in the password.
  if (options.password_file && *options.password_file == "-" && options.body_file && *options.body_file == "-") {
    throw UsageError("--password-file - and --body-file - would both read standard input; give one of them a file");
  }
  // The same clash as above, with the client secret in place of the password.
  if (options.oauth_client_secret_file && *options.oauth_client_secret_file == "-" && options.body_file &&
      *options.body_file == "-") {
    throw UsageError(
        "--oauth-client-secret-file - and --body-file - would both read standard input; give one of them a file");
  }
  // Counts the sources that were given. None is allowed, since the password can then be asked for
  // on the terminal.
  if ((options.password_file ? 1 : 0) + (options.password_env ? 1 : 0) + (options.password_command ? 1 : 0) > 1) {
    throw UsageError("give one of --password-file, --password-env and --password-command");
  }
  CheckOAuthOptions(options);
  // The three DKIM options work only together: a count of 0 means no signature and 3 a complete
  // set, while 1 or 2 would leave the signature without its domain, selector or key.
  const int dkim = (options.dkim_domain ? 1 : 0) + (options.dkim_selector ? 1 : 0) + (options.dkim_key ? 1 : 0);
  if (dkim != 0 && dkim != 3) throw UsageError("a DKIM signature needs --dkim-domain, --dkim-selector and --dkim-key");
}

// Starts from default options each time and either returns a checked set or raises UsageError, so
// a caller gets no half-parsed result.
SendOptions ParseSendOptions(std::span<const std::string> arguments) {
  SendOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) i = ApplySendOption(options, arguments, i);
  // Help skips the checks across options, so --help works beside a conflict such as --body with
  // --body-file. The arguments were all applied before this, so an unknown option still raises
  // UsageError even when --help is there.
  if (options.help) return options;
  CheckSendOptions(options);
  return options;
}

// Returns one string literal, which the caller must not free. The text is written by hand and not
// built from Options(), so a row that is added, renamed or given another default has to be changed
// here too. The names in parentheses are mostly the control's properties that an option sets.
const char* SendHelp() {
  return "Usage: korvex send [OPTIONS]\n"
         "Sends one message through the control to a relay (port 25 unless --port).\n"
         "\n"
         "  --server HOST          the relay's host name (SMTPServer)\n"
         "  --server-ip ADDRESS    the relay's address, dotted IPv4 or IPv6 without\n"
         "                         brackets (SmtpServerIP; SMTPServer is emptied first)\n"
         "  -4, --ipv4             connect over IPv4 only (AddressFamily 4)\n"
         "  -6, --ipv6             connect over IPv6 only (AddressFamily 6)\n"
         "  --domain NAME          the HELO argument (Domain; default \"localhost\")\n"
         "  --from ADDRESS         the sender (SourceAddress)\n"
         "  --from-name NAME       the sender's display name (SourceName)\n"
         "  --to LIST              recipients, comma-separated (DestinationAddress)\n"
         "  --cc LIST              copy recipients (CCDestinationAddress)\n"
         "  --bcc LIST             blind-copy recipients (BCCDestinationAddress)\n"
         "                         --to, --cc and --bcc may be repeated: the values\n"
         "                         are joined with commas\n"
         "  --reply-to TEXT        the Reply-To line (ReplyTo)\n"
         "  --mailer NAME          the X-Mailer line (SourceMailer)\n"
         "  --subject TEXT         the subject (Subject)\n"
         "  --body TEXT            the body text (MailData)\n"
         "  --body-file FILE       the body text from FILE, \"-\" for standard input\n"
         "                         (the line ends of a body become CR LF)\n"
         "  --header \"Name: value\" an extra header line (HeaderData); repeatable\n"
         "  --attach FILE[:TYPE][;type=MEDIA/TYPE]\n"
         "                         an attachment (AddAttachment); repeatable. TYPE is\n"
         "                         the control's type code: 0, the default, lets it\n"
         "                         choose text (2) or binary (3). Its part's media\n"
         "                         type is the one the file name gives (mime.types),\n"
         "                         or MEDIA/TYPE (AttachmentMediaType)\n"
         "  --keep-attachments     keep the attachments listed after the send\n"
         "                         (fDontRemove): their staged files stay in the\n"
         "                         temporary directory (-v names them)\n"
         "  --port N               the relay's port (Port; default 25; submission is\n"
         "                         587 with --starttls, 465 with --tls)\n"
         "  --starttls             require STARTTLS after EHLO (Security 1)\n"
         "  --tls                  TLS from the first byte (Security 2)\n"
         "  --user NAME            authenticate as NAME after EHLO (UserName); needs\n"
         "                         --starttls or --tls\n"
         "  --password-file FILE   the password (or OAuth access token) is FILE's\n"
         "                         first line, \"-\" for standard input\n"
         "  --password-env VAR     the password is the value of the variable VAR\n"
         "  --password-command CMD the password is the first line that the shell\n"
         "                         command CMD prints (its output is never shown)\n"
         "                         Without any of them, korvex asks on the terminal\n"
         "                         without echo. A password is never an argument.\n"
         "  --auth METHOD          SCRAM-SHA-256, PLAIN, LOGIN, XOAUTH2 or OAUTHBEARER\n"
         "                         (AuthMethod; default: the first of SCRAM-SHA-256,\n"
         "                         PLAIN and LOGIN that the relay offers)\n"
         "  --oauth-refresh-token-file FILE\n"
         "                         sign in by XOAUTH2 (or --auth OAUTHBEARER) with\n"
         "                         an access token that korvex gets from the token\n"
         "                         endpoint with the refresh token in FILE's first\n"
         "                         line (OAuthRefreshToken); a token that the\n"
         "                         endpoint rotates is written back to FILE (mode\n"
         "                         0600, replaced whole). Needs --user and\n"
         "                         --oauth-client-id\n"
         "  --oauth-client-id ID   the application's client ID (OAuthClientId)\n"
         "  --oauth-client-secret-file FILE\n"
         "                         the client secret, FILE's first line\n"
         "                         (OAuthClientSecret), for clients that have one\n"
         "  --oauth-provider NAME  microsoft or google: fills the token URL and the\n"
         "                         scope that the provider documents for SMTP\n"
         "  --oauth-tenant TENANT  Microsoft's directory (ID or domain name;\n"
         "                         default common)\n"
         "  --oauth-token-url URL  another provider's token endpoint, https only\n"
         "                         (OAuthTokenUrl)\n"
         "  --oauth-scope SCOPE    the scope asked for (OAuthScope; default: the\n"
         "                         provider's, else none)\n"
         "  --ca-file FILE         trust only the certificates in the PEM file FILE\n"
         "                         (TlsCaFile; default: the system's store)\n"
         "  --smtputf8             allow addresses beyond US-ASCII (Smtputf8): sent\n"
         "                         with SMTPUTF8 where the relay lists it, refused\n"
         "                         (ErrorNo 12903) where it does not\n"
         "  --html                 the body is HTML: text/html in place of text/plain\n"
         "                         (Xtype \"text\", Xsubtype \"html\")\n"
         "  --return-receipt       ask the reader for a read receipt\n"
         "                         (ReturnReceipt: Disposition-Notification-To)\n"
         "  --delivery-receipt     ask the relay for delivery status notifications\n"
         "                         (DeliveryReceipt: EHLO; RET=HDRS and\n"
         "                         NOTIFY=SUCCESS,FAILURE when the relay lists DSN)\n"
         "  --classic              write the message as the control does by default\n"
         "                         (MessageStyle 0): From with the name as a comment,\n"
         "                         the fixed boundary and preamble, attachments as\n"
         "                         TEXT/PLAIN or APPLICATION/OCTET-STREAM. Without it,\n"
         "                         korvex writes what today's readers expect\n"
         "                         (MessageStyle 1)\n"
         "  --no-message-id        send no Message-ID line (korvex adds one, with\n"
         "                         GenerateMessageId; -v prints it); implies --classic,\n"
         "                         as the modern message always carries one\n"
         "  --dkim-domain D        sign the message with DKIM for the domain D\n"
         "  --dkim-selector S      (DkimDomain, DkimSelector, DkimKeyFile): the\n"
         "  --dkim-key FILE        selector S and the PEM private key in FILE (RSA\n"
         "                         of 1024 bits or more, or Ed25519); all three or none\n"
         "  --profile FILE         load the persisted properties from FILE first;\n"
         "                         options given as well override them\n"
         "  --save-profile FILE    save the persisted properties to FILE; without a\n"
         "                         recipient korvex saves and sends nothing\n"
         "  --batch FILE           send every message of the JSON Lines file FILE (\"-\":\n"
         "                         standard input) over one kept, pipelined session:\n"
         "                         one object a line, whose members are the message\n"
         "                         options above without \"--\" ({\"to\": \"x@b.example\",\n"
         "                         \"subject\": \"Hi\", \"attach\": [\"a.pdf\"]}); the session's\n"
         "                         options and the defaults of every line come from\n"
         "                         the command line. One line of JSON a message on\n"
         "                         standard output; the exit status is that of the\n"
         "                         first message that failed\n"
         "  -a, --account NAME     take the settings of the account NAME of the\n"
         "                         configuration file (default: the account whose\n"
         "                         from is --from, else the default account);\n"
         "                         options given as well override them\n"
         "  --config FILE          the configuration file (default:\n"
         "                         $XDG_CONFIG_HOME/korvex/config, else\n"
         "                         ~/.config/korvex/config; see korvex(1))\n"
         "  -v, --verbose          print the dialogue as it goes, both sides (\"-> EHLO\n"
         "                         ...\", \"<- 250 ...\"; credentials hidden, the content as\n"
         "                         its size), and every Status event but Progress\n"
         "                         (standard error); -vv adds the Progress events\n"
         "  --log FILE             append one line per send to FILE: time, account,\n"
         "                         relay, envelope, size, result and ErrorText\n"
         "  --syslog               write that line to the system log (facility mail)\n"
         "  -h, --help             show this help\n"
         "\n"
         "Silent on success. On failure one line on standard error names the step\n"
         "that failed, ErrorNo and its meaning. On a terminal, large attachments\n"
         "show a progress bar while they are staged and sent.\n";
}

}  // namespace korvex::cli
