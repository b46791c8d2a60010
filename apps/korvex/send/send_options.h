#pragma once
// The options of `korvex send`, each of which maps to a property or a
// method of the control.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/host/usage_error.h"

namespace korvex::cli {

struct AttachmentOption {
  std::string path;
  std::int16_t type = 0;   // 0: the control chooses text or binary
  std::string media_type;  // ";type=": AttachmentMediaType; empty: the file name's
};

struct SendOptions {
  std::optional<std::string> server;     // SMTPServer
  std::optional<std::string> server_ip;  // SmtpServerIP, SMTPServer emptied first
  std::optional<std::string> domain;     // Domain
  std::optional<std::string> from;       // SourceAddress
  std::optional<std::string> from_name;  // SourceName
  std::optional<std::string> to;         // DestinationAddress
  std::optional<std::string> cc;         // CCDestinationAddress
  std::optional<std::string> bcc;        // BCCDestinationAddress
  std::optional<std::string> reply_to;   // ReplyTo
  std::optional<std::string> mailer;     // SourceMailer
  std::optional<std::string> subject;    // Subject
  std::optional<std::string> body;       // MailData
  std::optional<std::string> body_file;  // MailData from a file, "-": standard input
  std::vector<std::string> headers;      // HeaderData, appended in order
  std::vector<AttachmentOption> attachments;
  bool keep_attachments = false;             // fDontRemove
  std::optional<std::uint16_t> port;         // Port
  std::optional<std::int16_t> security;      // Security: --starttls 1, --tls 2
  std::optional<std::string> user;           // UserName
  std::optional<std::string> password_file;  // Password from a file's first line
  std::optional<std::string> password_env;   // Password from an environment variable
  std::optional<std::string> password_command;  // Password from a command's first line of output
  std::optional<std::string> auth;           // AuthMethod
  // OAuth 2.0: the control refreshes its own access token (OAuthTokenUrl,
  // OAuthClientId, OAuthClientSecret, OAuthRefreshToken, OAuthScope).
  std::optional<std::string> oauth_refresh_token_file;  // first line; a rotated token is written back
  std::optional<std::string> oauth_client_id;
  std::optional<std::string> oauth_client_secret_file;  // first line
  std::optional<std::string> oauth_token_url;           // filled by --oauth-provider
  std::optional<std::string> oauth_provider;            // "microsoft" or "google"
  std::optional<std::string> oauth_tenant;              // Microsoft's, "common" unless given
  std::optional<std::string> oauth_scope;               // filled by --oauth-provider
  std::optional<std::string> ca_file;        // TlsCaFile
  std::optional<std::int16_t> address_family;  // AddressFamily: -4 gives 4, -6 gives 6
  bool smtputf8 = false;                     // Smtputf8
  bool html = false;                         // Xtype "text" and Xsubtype "html"
  bool return_receipt = false;               // ReturnReceipt
  bool delivery_receipt = false;             // DeliveryReceipt
  bool no_message_id = false;                // GenerateMessageId left False
  bool classic = false;                      // MessageStyle 0 (so does no_message_id); otherwise 1
  std::optional<std::string> dkim_domain;    // DkimDomain
  std::optional<std::string> dkim_selector;  // DkimSelector
  std::optional<std::string> dkim_key;       // DkimKeyFile
  std::optional<std::string> profile;
  std::optional<std::string> account;  // -a: the account of the configuration file
  std::optional<std::string> config;   // the configuration file in place of the default one
  std::optional<std::string> save_profile;
  std::optional<std::string> batch;  // a JSON Lines file of messages, "-": standard input
  bool verbose = false;  // -v: the two-sided transcript and the Status events
  int verbosity = 0;     // how often -v was given: 2 adds the Progress events
  std::optional<std::string> log;  // --log FILE: one line per send appended
  bool syslog = false;             // --syslog: the same line to the system log
  bool help = false;
  std::vector<std::string> given;  // the long names of the options given, in order
};

// Parses the arguments after "send"; raises UsageError. Options take their
// value as the next argument or after "=" (--to=a@example.org); --to, --cc
// and --bcc may be repeated, and their values are joined with commas.
// --oauth-provider fills oauth_token_url and oauth_scope (unless
// --oauth-scope is given) and --auth, when absent, becomes XOAUTH2, which both
// providers take.
SendOptions ParseSendOptions(std::span<const std::string> arguments);

// The token endpoint and the SMTP scope that a provider documents.
struct OAuthProvider {
  std::string token_url;
  std::string scope;
};
// `name` in any case: "microsoft" (with `tenant`, a directory's ID or domain
// name, or "common") or "google". Raises UsageError for any other.
OAuthProvider FindOAuthProvider(const std::string& name, const std::string& tenant);

// Applies the option at `arguments[i]` (with its value, the next argument
// when it is not given after "="); returns the index of the last argument
// it took. Raises UsageError. `korvex sendmail` takes the relay's options
// through it.
std::size_t ApplySendOption(SendOptions& options, std::span<const std::string> arguments, std::size_t i);
// The checks of the options taken together; raises UsageError. It also
// completes what --oauth-provider implies (see ParseSendOptions).
void CheckSendOptions(SendOptions& options);

// FILE or FILE:TYPE, where TYPE is a decimal type code (-32768 to 32767),
// either followed by ";type=MEDIA/TYPE" (as curl -F writes it).
AttachmentOption ParseAttachOption(const std::string& value);

// Whether the long option `name` (without "--") takes a value; nothing when
// there is no such option.
std::optional<bool> SendOptionTakesValue(std::string_view name);

const char* SendHelp();

}  // namespace korvex::cli
