/*
 * Checks how a list of command-line arguments becomes a SendOptions, and which lists are refused.
 * Parse passes a whole list to ParseSendOptions, while the attachment tables call
 * ParseAttachOption directly on one value. A refusal shows itself as a thrown UsageError; the
 * OAuth table also looks for a fragment of its text. The tests share no state, and most are tables
 * of inputs run through one loop, so a new case is usually a new row.
 */
#include "korvex/send/send_options.h"

#include <gtest/gtest.h>

namespace korvex::cli {
namespace {

SendOptions Parse(std::vector<std::string> arguments) { return ParseSendOptions(arguments); }

TEST(SendOptionsTest, ValuesReachTheirFields) {
  // One list mixes both spellings, the value as the next argument and the value after "=", so that
  // an option which consumes too much or too little shifts the fields checked below.
  const SendOptions options = Parse({"--server",
                                     "relay",
                                     "--to",
                                     "a@x",
                                     "--to=b@x",
                                     "--cc",
                                     "c@x",
                                     "--bcc=",
                                     "--header",
                                     "X-A: 1",
                                     "--header=X-B: 2=3",
                                     "--attach",
                                     "C:report.txt",
                                     "--attach",
                                     "a:b.bin:-1",
                                     "--attach",
                                     "plain:",
                                     "-v",
                                     "--keep-attachments",
                                     "--body",
                                     "--not-an-option"});
  EXPECT_EQ(options.server, "relay");
  // A repeated --to adds to the field instead of replacing it: "a@x" and then "b@x" are joined
  // with a comma, in the order given.
  EXPECT_EQ(options.to, "a@x,b@x");
  EXPECT_EQ(options.cc, "c@x");
  // Nothing after "=" is itself the value. Were the next argument taken instead, bcc would hold
  // "--header" and the first header would be lost.
  EXPECT_EQ(options.bcc, "");
  // Only the first "=" parts the option from its value, so "--header=X-B: 2=3" keeps its "2=3".
  // Headers stay separate entries, unlike the joined --to.
  EXPECT_EQ(options.headers, (std::vector<std::string>{"X-A: 1", "X-B: 2=3"}));
  // An ASSERT, because the lines below index three elements.
  ASSERT_EQ(options.attachments.size(), 3u);
  // What follows the colon, "report.txt", is no number, so the whole text is the path and the type
  // stays 0.
  EXPECT_EQ(options.attachments[0].path, "C:report.txt");
  EXPECT_EQ(options.attachments[0].type, 0);
  // The split is at the last colon: "a:b.bin:-1" gives the path "a:b.bin" and the type -1.
  EXPECT_EQ(options.attachments[1].path, "a:b.bin");
  EXPECT_EQ(options.attachments[1].type, -1);
  // With nothing after it, the colon belongs to the path.
  EXPECT_EQ(options.attachments[2].path, "plain:");
  EXPECT_TRUE(options.verbose);
  EXPECT_TRUE(options.keep_attachments);
  // A value is taken as it comes, even when it looks like an option.
  EXPECT_EQ(options.body, "--not-an-option");
  EXPECT_FALSE(options.help);
}

TEST(SendOptionsTest, AnAttachmentMayNameItsMediaType) {
  // The text ";type=" opens the media type, not a semicolon alone: "C:dir;odd.txt" stays a path. A
  // numeric type may stand before it, so "a.bin:3;type=application/x-y" yields "a.bin", 3 and
  // "application/x-y".
  const struct {
    const char* value;
    const char* path;
    int type;
    const char* media_type;
  } cases[] = {
      {"a.pdf;type=application/pdf", "a.pdf", 0, "application/pdf"},
      {"a.bin:3;type=application/x-y", "a.bin", 3, "application/x-y"},
      {"C:dir;odd.txt", "C:dir;odd.txt", 0, ""},
      {"plain.txt", "plain.txt", 0, ""},
  };
  for (const auto& c : cases) {
    const AttachmentOption attachment = ParseAttachOption(c.value);
    EXPECT_EQ(attachment.path, c.path) << c.value;
    EXPECT_EQ(attachment.type, c.type) << c.value;
    EXPECT_EQ(attachment.media_type, c.media_type) << c.value;
  }
  // A media type needs its slash, and a path must be left once the media type is cut off.
  EXPECT_THROW(ParseAttachOption("a.pdf;type=pdf"), UsageError);
  EXPECT_THROW(ParseAttachOption(";type=application/pdf"), UsageError);
}

TEST(SendOptionsTest, HelpWinsOverConflicts) {
  // The pair --server and --server-ip comes before -h, yet no UsageError leaves Parse: help has to
  // be settled before conflicts are reported.
  EXPECT_TRUE(Parse({"--server", "a", "--server-ip", "1.2.3.4", "-h"}).help);
}

// An address is taken only when the control's address parser reads it as
// the plain decimal it shows; that parser reads a leading zero as octal.
TEST(SendOptionsTest, ServerIpIsPlainDecimal) {
  // A part that is just "0" is allowed; only a zero before further digits is not. The text comes
  // back unchanged.
  for (const char* good : {"0.0.0.0", "127.0.0.10", "10.0.0.1", "255.255.255.255", "192.0.2.25"}) {
    EXPECT_EQ(Parse({"--server-ip", good}).server_ip, good);
  }
  for (const char* bad : {"010.0.0.1", "127.0.0.010", "0.0.0.099", "00.0.0.0", "127.0.0.1 ", "1.2.3", "1.2.3.4.5",
                          "1.2.3.256", "1..2.3", "", "+1.2.3.4"}) {
    EXPECT_THROW(Parse({"--server-ip", bad}), UsageError) << bad;
  }
}

// An IPv6 address goes as the control takes it: without brackets, a zone
// after "%"; an IPv4 text inside it keeps the plain-decimal rule.
TEST(SendOptionsTest, ServerIpTakesAnIpv6Literal) {
  for (const char* good : {"::1", "::", "2001:db8::25", "2001:DB8:0:0:0:0:0:25", "fe80::1%eth0", "::ffff:192.0.2.25",
                           "1:2:3:4:5:6:7::", "::2:3:4:5:6:7:8", "1:2:3:4:5:6:192.0.2.1"}) {
    EXPECT_EQ(Parse({"--server-ip", good}).server_ip, good);
  }
  // "1:2:3:4:5:6:7::8" already writes eight groups and leaves "::" nothing to stand for;
  // "fe80::1%" announces a zone and names none.
  for (const char* bad : {"[::1]", ":::", "1::2::3", "2001:db8::25:", "12345::1", "1:2:3:4:5:6:7:8:9", "1:2:3:4:5:6:7",
                          "::ffff:192.0.2.025", "::ffff:1.2.3", "fe80::1%", "g::1", "1:2:3:4:5:6:7::8"}) {
    EXPECT_THROW(Parse({"--server-ip", bad}), UsageError) << bad;
  }
}

TEST(SendOptionsTest, AddressFamilyAndSmtputf8) {
  EXPECT_EQ(Parse({}).address_family, std::nullopt);
  EXPECT_FALSE(Parse({}).smtputf8);
  EXPECT_EQ(Parse({"-4"}).address_family, 4);
  EXPECT_EQ(Parse({"--ipv6"}).address_family, 6);
  // Repeating the same family is harmless; only two different ones conflict.
  EXPECT_EQ(Parse({"-6", "-6"}).address_family, 6);
  EXPECT_THROW(Parse({"-4", "-6"}), UsageError);
  EXPECT_TRUE(Parse({"--smtputf8"}).smtputf8);
}

TEST(SendOptionsTest, AttachTypes) {
  // The type spans a signed 16-bit range, with both ends here and the first value beyond each end
  // refused below. "dir:5:0" loses only its last number, and ":3" stays a path because splitting
  // it would leave the path empty.
  const struct {
    const char* value;
    const char* path;
    int type;
  } cases[] = {{"f.txt:2", "f.txt", 2}, {"f.txt:-32768", "f.txt", -32768},         {"f.txt:32767", "f.txt", 32767},
               {"dir:5:0", "dir:5", 0}, {"C:\\docs\\a.txt", "C:\\docs\\a.txt", 0}, {":3", ":3", 0}};
  for (const auto& c : cases) {
    const AttachmentOption attachment = ParseAttachOption(c.value);
    EXPECT_EQ(attachment.path, c.path) << c.value;
    EXPECT_EQ(attachment.type, c.type) << c.value;
  }
  for (const char* bad : {"f.txt:32768", "f.txt:-32769", "f.txt:1-2", ""}) {
    EXPECT_THROW(ParseAttachOption(bad), UsageError) << bad;
  }
}

// A provider fills the token URL, the scope and the method that it
// documents for SMTP; what the user gives beside it wins where it may.
TEST(SendOptionsTest, OAuthProvidersFillTheEndpointAndTheScope) {
  // Enough for a refresh token but without an endpoint, which each row then supplies by provider
  // or by URL.
  const std::vector<std::string> base = {"--oauth-refresh-token-file", "token", "--oauth-client-id", "app"};
  // The provider's name is matched without regard to case, and the tenant is "common" unless
  // --oauth-tenant replaces it in the URL. A scope given by the user displaces the provider's, and
  // "oauthbearer" comes out in capitals. XOAUTH2 is the default even with a bare token URL.
  const struct {
    std::vector<std::string> more;
    const char* token_url;
    const char* scope;
    const char* auth;
  } cases[] = {
      {{"--oauth-provider", "google"}, "https://oauth2.googleapis.com/token", "https://mail.google.com/", "XOAUTH2"},
      {{"--oauth-provider", "Microsoft"},
       "https://login.microsoftonline.com/common/oauth2/v2.0/token",
       "https://outlook.office.com/SMTP.Send offline_access",
       "XOAUTH2"},
      {{"--oauth-provider", "microsoft", "--oauth-tenant", "contoso.onmicrosoft.com", "--oauth-scope", "s"},
       "https://login.microsoftonline.com/contoso.onmicrosoft.com/oauth2/v2.0/token",
       "s",
       "XOAUTH2"},
      {{"--oauth-provider", "google", "--auth", "oauthbearer"},
       "https://oauth2.googleapis.com/token",
       "https://mail.google.com/",
       "OAUTHBEARER"},
      {{"--oauth-token-url", "https://idp.example/token"}, "https://idp.example/token", "", "XOAUTH2"},
  };
  for (const auto& c : cases) {
    // A fresh copy for each row, or the options of earlier rows would pile up.
    std::vector<std::string> arguments = base;
    arguments.insert(arguments.end(), c.more.begin(), c.more.end());
    const SendOptions options = Parse(arguments);
    EXPECT_EQ(options.oauth_token_url, c.token_url);
    // The bare token URL fills in no scope, and value_or lets an unset scope compare equal to the
    // row's "".
    EXPECT_EQ(options.oauth_scope.value_or(""), c.scope);
    EXPECT_EQ(options.auth, c.auth);
    EXPECT_EQ(options.oauth_refresh_token_file, "token");
    EXPECT_EQ(options.oauth_client_id, "app");
  }
  // Without any OAuth option both stay unset, so the XOAUTH2 default above comes from the OAuth
  // options.
  EXPECT_EQ(Parse({}).oauth_token_url, std::nullopt);
  EXPECT_EQ(Parse({}).auth, std::nullopt);
}

TEST(SendOptionsTest, OAuthOptionsThatCannotWorkAreRefused) {
  const std::vector<std::string> base = {"--oauth-refresh-token-file", "token", "--oauth-client-id", "app"};
  const struct {
    std::vector<std::string> arguments;
    // False where the row tests the lack of something that base would supply, or gives its own
    // token file. The last row relies on base: its --oauth-client-id is the second one.
    bool with_base;
    const char* message;
  } cases[] = {
      {{"--oauth-client-id", "app"}, false, "the --oauth- options need --oauth-refresh-token-file"},
      {{"--oauth-provider", "google"}, false, "the --oauth- options need --oauth-refresh-token-file"},
      {{"--oauth-refresh-token-file", "-", "--oauth-provider", "google", "--oauth-client-id", "app"},
       false,
       "needs a file, not standard input"},
      {{"--oauth-refresh-token-file", "t", "--oauth-provider", "google"}, false, "needs --oauth-client-id"},
      {{}, true, "needs --oauth-provider or --oauth-token-url"},
      {{"--oauth-provider", "google", "--oauth-token-url", "https://x/"}, true, "not both"},
      {{"--oauth-provider", "yahoo"}, true, "give microsoft or google"},
      {{"--oauth-provider", "google", "--oauth-tenant", "x"}, true, "belongs to --oauth-provider microsoft"},
      {{"--oauth-provider", "microsoft", "--oauth-tenant", "a/../b"}, true, "give the directory's ID"},
      {{"--oauth-provider", "microsoft", "--oauth-tenant", ""}, true, "give the directory's ID"},
      {{"--oauth-provider", "google", "--password-env", "PW"}, true, "not both"},
      {{"--oauth-provider", "google", "--auth", "plain"}, true, "give --auth XOAUTH2 or OAUTHBEARER"},
      {{"--oauth-provider", "google", "--oauth-client-secret-file", "-", "--body-file", "-"},
       true,
       "would both read standard input"},
      {{"--oauth-provider", "google", "--oauth-client-id", "again"}, true, "--oauth-client-id given twice"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> arguments = c.with_base ? base : std::vector<std::string>{};
    arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
    try {
      Parse(arguments);
      // Reached only when Parse did not throw. The failure is recorded without leaving the loop,
      // so the remaining rows still run.
      ADD_FAILURE() << "accepted: " << c.message;
    } catch (const UsageError& error) {
      EXPECT_NE(std::string(error.what()).find(c.message), std::string::npos) << error.what();
    }
  }
}

}  // namespace
}  // namespace korvex::cli
