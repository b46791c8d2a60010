/*
 * Turns the command line of a sendmail program into a SendmailOptions. ParseSendmailOptions walks
 * the arguments once from left to right: long options go to the parser of `korvex send` if the
 * table of relay options names them, short ones go through a getopt-style cluster reader, and the
 * rest are recipients. Each relay option is applied to `relay` and also recorded as text in
 * `relay_arguments`, because ResolveSendmailSettings parses that text again behind an account's
 * settings. The two must stay in step, or an option would vanish as soon as an account is chosen.
 * Whatever cannot be taken raises UsageError.
 */
#include "korvex/send/sendmail_options.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <korvex/message/address_list.h>

namespace korvex::cli {
namespace {

// The options of `korvex send` that say how and where a message goes; its
// options that compose a message have no place here.
constexpr std::array<std::string_view, 31> kRelayOptions = {
    "server",   "server-ip",     "port",         "starttls",         "tls",         "user",
    "password-file", "password-env", "password-command", "auth", "ca-file", "domain",
    "ipv4",     "ipv6",          "smtputf8",     "delivery-receipt", "profile",     "verbose",
    "oauth-refresh-token-file", "oauth-client-id", "oauth-client-secret-file", "oauth-provider",
    "oauth-tenant", "oauth-token-url", "oauth-scope", "config", "log", "syslog",
    "dkim-domain", "dkim-selector", "dkim-key"};

// `argument` must begin with "--", since the name is read from its third character on.
bool IsRelayOption(std::string_view argument) {
  // For "--port=587" the "=" is at 6, so 4 characters are taken: "port". Without "=" the count is
  // npos - 2, which substr cuts to the end of the argument.
  const std::string_view name = argument.substr(2, argument.find('=') - 2);
  return std::find(kRelayOptions.begin(), kRelayOptions.end(), name) != kRelayOptions.end();
}

// An empty value counts as given too, so a second -f after an empty one is still refused.
void SetOnce(std::optional<std::string>& field, char option, const std::string& value) {
  if (field) throw UsageError(std::string("-") + option + " given twice");
  field = value;
}

// One argument may add several recipients. They keep the order of the command line, and with -t
// the addresses of the header's To field are appended after them.
void AddRecipients(SendmailOptions& options, const std::string& argument) {
  // "a@b.test,c@d.test" and "Anna <a@b.test>" as mailers pass them.
  for (const platform::Text& address : message::AddressesOfList(argument)) options.recipients.push_back(address);
}

// One argument that begins with "-": getopt's clusters ("-ti"), a value
// joined to its letter ("-fanna@a.test") or in the next argument.
std::size_t ApplyShortOptions(SendmailOptions& options, std::span<const std::string> arguments, std::size_t i) {
  // Bound before `i` can move: when a value comes from the next argument, the loop below still
  // measures the cluster it started with.
  const std::string& argument = arguments[i];
  for (std::size_t at = 1; at < argument.size(); ++at) {
    const char letter = argument[at];
    const auto value = [&]() -> std::string {
      if (at + 1 < argument.size()) {
        std::string joined = argument.substr(at + 1);
        at = argument.size();
        return joined;
      }
      if (i + 1 >= arguments.size()) throw UsageError(std::string("-") + letter + " needs a value");
      at = argument.size();
      // Moving `i` here is what tells the caller, through the return value, that the next argument
      // is used up.
      return arguments[++i];
    };
    switch (letter) {
      case 't': options.recipients_from_header = true; break;
      case 'v':
        options.relay.verbose = true;
        ++options.relay.verbosity;
        // Recorded once for each letter, so "-vv" leaves two "-v" and parsing them again can count
        // the same verbosity.
        options.relay_arguments.emplace_back("-v");
        break;
      case '4':
      case '6': {
        // The letter is spelled out as an option of its own because it may stand inside a cluster:
        // from "-t4" send's parser must see "-4" alone.
        const std::string spelled = std::string("-") + letter;
        const std::string one[] = {spelled};
        ApplySendOption(options.relay, one, 0);
        options.relay_arguments.push_back(spelled);
        break;
      }
      case 'f': SetOnce(options.from, 'f', value()); break;
      case 'F': SetOnce(options.name, 'F', value()); break;
      case 'a': SetOnce(options.account, 'a', value()); break;
      // A line of one "." is content, always: -i asks for what is done anyway.
      case 'i':
      case 'U':  // initial submission
      case 'G':  // a gateway submission
      case 'm':  // send to me too
      case 'n': break;  // no aliasing
      // Options of a sendmail's own configuration (-oi, -odi, -oem ...) and
      // error modes (-em, -ee ...): nothing here to configure.
      case 'o':
      case 'e': at = argument.size(); break;
      // Hop count, DSN notify, DSN return, envelope id, body type, log tag,
      // traffic log: taken with their values and ignored.
      case 'h':
      case 'N':
      case 'R':
      case 'V':
      case 'B':
      case 'L':
      // The value is read only to be skipped. Without that, the "30" of "-h 30" would be taken for
      // a recipient; a letter with nothing after it is still an error.
      case 'X': value(); break;
      case 'b': {
        // Takes all that follows the "b", so "-bs" and a bare "-b" are refused, and so is "-bmt",
        // whose mode reads "mt".
        const std::string mode = argument.substr(at + 1);
        if (mode != "m") {
          throw UsageError("-b" + mode + ": korvex sendmail only sends a message (-bm), it has no other mode");
        }
        at = argument.size();
        break;
      }
      case 'q': throw UsageError("-q: korvex sendmail keeps no queue; every message goes at once");
      default: throw UsageError(std::string("unknown option -") + letter);
    }
  }
  // The index of the last argument used, not of the next one: the caller's loop adds the one.
  return i;
}

}  // namespace

SendmailOptions ParseSendmailOptions(std::span<const std::string> arguments) {
  SendmailOptions options;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    // Tested before the "--" prefix below, which would refuse a bare "--" as an unknown option.
    if (argument == "--") {
      for (++i; i < arguments.size(); ++i) AddRecipients(options, arguments[i]);
      break;
    }
    // Ends the parse at once, so later arguments are not looked at and the relay's options are not
    // checked together; a bad option before it still raises.
    if (argument == "--help") {
      options.help = true;
      return options;
    }
    if (argument.starts_with("--")) {
      if (!IsRelayOption(argument)) {
        // Cuts the argument at its "=", so that a value given with it is not printed.
        throw UsageError("unknown option " + argument.substr(0, argument.find('=')) +
                         " (the message comes on standard input; 'korvex sendmail --help' lists the options)");
      }
      const std::size_t first = i;
      i = ApplySendOption(options.relay, arguments, i);
      // Copies everything the option used, both ends included: for "--port" "587" at index 0,
      // ApplySendOption returns 1 and two strings are recorded. The + 1 is there because an
      // iterator range leaves out its end.
      options.relay_arguments.insert(options.relay_arguments.end(), arguments.begin() + static_cast<std::ptrdiff_t>(first),
                                     arguments.begin() + static_cast<std::ptrdiff_t>(i) + 1);
      continue;
    }
    // A lone "-" is too short for a cluster and goes on to the recipients.
    if (argument.size() > 1 && argument[0] == '-') {
      i = ApplyShortOptions(options, arguments, i);
      continue;
    }
    AddRecipients(options, argument);
  }
  // Waits for the last argument, so that the order of the options does not matter. It sees the
  // command line alone; an account's settings join later.
  CheckSendOptions(options.relay);
  return options;
}

// A string literal, so the pointer stays valid for the whole run. The caller prints one more line
// end and then the list of exit statuses, which leaves an empty line between the two.
const char* SendmailHelp() {
  return "Usage: korvex sendmail [-t] [-i] [-f FROM] [-F NAME] [-a ACCOUNT] [OPTIONS] [--] [RECIPIENT...]\n"
         "       sendmail ...  (korvex started under the name \"sendmail\")\n"
         "Reads one whole message (RFC 5322) from standard input and sends it as it\n"
         "stands: line ends become CR LF, Bcc lines are left out, and only a missing\n"
         "From, Date or Message-ID is added. A line of one \".\" is part of the message.\n"
         "\n"
         "  -t                 the recipients are also the addresses of the message's\n"
         "                     To, Cc and Bcc lines\n"
         "  -f FROM            the envelope sender; else the account's from, else the\n"
         "                     address of the message's From line\n"
         "  -F NAME            the sender's name, for a message without a From line\n"
         "  -a ACCOUNT         the account whose settings the send takes\n"
         "  -i, -oi, -o..., -e..., -bm, -U, -G, -m, -n, and with a value -h, -N, -R,\n"
         "  -V, -B, -L, -X     taken and ignored, as mailers pass them\n"
         "The relay, the session and the credentials, as korvex send takes them:\n"
         "  --server HOST\n"
         "  --server-ip ADDRESS\n"
         "  --port N\n"
         "  --starttls\n"
         "  --tls\n"
         "  --user NAME\n"
         "  --password-file FILE\n"
         "  --password-env VAR\n"
         "  --password-command CMD\n"
         "  --auth METHOD\n"
         "  --ca-file FILE\n"
         "  --domain NAME\n"
         "  -4, --ipv4\n"
         "  -6, --ipv6\n"
         "  --smtputf8\n"
         "  --delivery-receipt\n"
         "  --profile FILE\n"
         "  --dkim-domain D\n"
         "  --dkim-selector S\n"
         "  --dkim-key FILE    sign the message with DKIM as it goes: the signature\n"
         "                     line first, over its fields and body as sent\n"
         "  -v, --verbose      print every Status and Response event (standard error)\n"
         "  --help             show this help\n"
         "\n"
         "Exit statuses as korvex send's; with no recipient, 64.\n";
}

}  // namespace korvex::cli
