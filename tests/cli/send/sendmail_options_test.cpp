/*
 * Gives ParseSendmailOptions whole argument lists, without the program's name, and compares the
 * fields of the struct it returns, or expects a UsageError. The accepted lists fall in two groups:
 * sendmail's letters with recipients, and the relay's long options beside -F and -a. The refused
 * lists cover unknown modes, a missing value, a repeat and a clash.
 */
#include "korvex/send/sendmail_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace korvex::cli {
namespace {

using Strings = std::vector<std::string>;

// The command lines that mail programs run (mutt's, git send-email's,
// mail(1)'s, cron's) and what each comes to.
TEST(ParseSendmailOptions, TakesWhatMailersPass) {
  // The sender is compared through value_or(""), so an empty from stands for an absent one.
  struct Case {
    Strings arguments;
    bool from_header;
    std::string from;
    Strings recipients;
  };
  const Case cases[] = {
      {{"-oem", "-oi", "--", "anna@a.test", "bert@b.test"}, false, "", {"anna@a.test", "bert@b.test"}},
      {{"-i", "anna@a.test", "bert@b.test,cora@c.test"}, false, "", {"anna@a.test", "bert@b.test", "cora@c.test"}},
      {{"-f", "me@m.test", "-t"}, true, "me@m.test", {}},
      {{"-ti", "-fme@m.test", "-odi", "-bm", "-U", "-N", "never", "-Rhdrs", "-V", "id"}, true, "me@m.test", {}},
      {{"anna@a.test", "-t", "Bert <bert@b.test>"}, true, "", {"anna@a.test", "bert@b.test"}},
      {{"-em", "-h", "17", "-B8BITMIME", "-G", "-m", "-n", "-L", "tag", "-X", "/dev/null", "x@x.test"},
       false,
       "",
       {"x@x.test"}},
      {{"--", "-odd@x.test"}, false, "", {"-odd@x.test"}},
  };
  for (const Case& c : cases) {
    const SendmailOptions options = ParseSendmailOptions(c.arguments);
    EXPECT_EQ(options.recipients_from_header, c.from_header) << c.arguments.front();
    EXPECT_EQ(options.from.value_or(""), c.from) << c.arguments.front();
    EXPECT_EQ(options.recipients, c.recipients) << c.arguments.front();
  }
}

TEST(ParseSendmailOptions, TakesTheNameTheAccountAndTheRelaysOptions) {
  // Long options take their value after "=" or as the next argument; both forms are mixed here.
  const SendmailOptions options =
      ParseSendmailOptions(Strings{"-F", "Anna Alm", "-a", "work", "--server-ip=127.0.0.1", "--port", "2525",
                                   "--starttls", "--user", "anna", "--password-env", "PW", "-v", "-4", "--dkim-domain",
                                   "a.test", "--dkim-selector=s1", "--dkim-key", "k.pem", "x@x.test"});
  EXPECT_EQ(options.name, "Anna Alm");
  EXPECT_EQ(options.account, "work");
  EXPECT_EQ(options.relay.server_ip, "127.0.0.1");
  EXPECT_EQ(options.relay.port, 2525);
  EXPECT_EQ(options.relay.security, 1);
  EXPECT_EQ(options.relay.user, "anna");
  EXPECT_EQ(options.relay.password_env, "PW");
  EXPECT_TRUE(options.relay.verbose);
  EXPECT_EQ(options.relay.address_family, 4);
  EXPECT_EQ(options.relay.dkim_domain, "a.test");
  EXPECT_EQ(options.relay.dkim_selector, "s1");
  EXPECT_EQ(options.relay.dkim_key, "k.pem");
}

TEST(ParseSendmailOptions, RefusesOtherModesAndTheOptionsThatComposeAMessage) {
  // "-f" alone lacks its value, and two senders, or --server beside --server-ip, contradict each
  // other.
  const Strings refused[] = {{"-bs"},       {"-bp"},          {"-q"},          {"-Z"},     {"--subject", "x"},
                             {"--body=x"},  {"-f"},           {"-f", "a", "-f", "b"}, {"--server", "a", "--server-ip", "127.0.0.1"},
                             {"--attach", "f"}};
  for (const Strings& arguments : refused) {
    EXPECT_THROW(ParseSendmailOptions(arguments), UsageError) << arguments.front();
  }
}

}  // namespace
}  // namespace korvex::cli
