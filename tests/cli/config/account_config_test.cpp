/*
 * Tests how the account file is read, checked, resolved and turned into command-line arguments.
 * The fixture writes a text to a temporary file with a chosen mode and loads it, so the cases go
 * through real files and permissions. The resolved account is then compared as a list of settings,
 * as arguments, or as the options parsed from them. The last tests need no file: they set
 * environment variables for a scope and check the default path and the description of password
 * sources.
 */
#include "korvex/config/account_config.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>

#include "korvex/send/send_options.h"
#include "support/temp_dir.h"

namespace korvex::cli {
namespace {

using Strings = std::vector<std::string>;
using korvex::testing::TempDir;

// GoogleTest makes a new fixture for each test, so tests share no folder; calls within one test
// use the same file name.
class AccountConfigTest : public ::testing::Test {
 protected:
  // The default mode 0600 keeps the permission check out of tests about other things. chmod sets
  // the exact bits, which the umask does not alter.
  std::string Write(const std::string& text, unsigned mode = 0600) {
    const std::string path = temp_.WriteFile("config", text);
    ::chmod(path.c_str(), mode);
    return path;
  }

  Configuration Load(const std::string& text, unsigned mode = 0600) { return LoadConfiguration(Write(text, mode)); }

  // The error a file gives, or "" when it loads.
  std::string ErrorOf(const std::string& text, unsigned mode = 0600) {
    // Only ConfigError is turned into text; another exception escapes and fails the test.
    try {
      Load(text, mode);
    } catch (const ConfigError& error) {
      return error.what();
    }
    return "";
  }

  // Flattens the settings to "key=value" in their order, so one comparison covers keys, values and
  // order.
  static Strings Keys(const ResolvedAccount& account) {
    Strings keys;
    for (const ConfigSetting& setting : account.settings) keys.push_back(setting.key + "=" + setting.value);
    return keys;
  }

  TempDir temp_;
};

// `lists` inherits from `work` and that from `base`, which gives a chain of three above the
// defaults. The capitals in Alice's address serve the sender lookup, and the account named
// `default` is the fallback without a `default` line.
constexpr const char* kAccounts = R"(# accounts of a test
defaults
  port 587
  security starttls
  mailer "Korvex \"test\""

account base
  server smtp.example.org
  ca-file certs/ca.pem
  header X-Base: 1

account work : base
  user alice
  from Alice@Example.org
  password-env WORK_PW
  header X-Work: 2

account lists : work
  server-ip 192.0.2.7
  password-command pass show lists
  port 2525
  from lists@example.org
  security tls

account default
  server fallback.example.org
  from fallback@example.org
)";

// The defaults come first, then the parents from the farthest; a setting
// replaces the one of its kind (server-ip replaces server, one password
// source another), headers add up, and paths are taken from the file's folder.
TEST_F(AccountConfigTest, AnAccountInheritsFromItsParentsAndTheDefaults) {
  const Configuration config = Load(kAccounts);
  const std::string ca = (temp_.path() / "certs" / "ca.pem").string();

  const ResolvedAccount lists = ResolveAccount(config, "lists");
  // The nearest parent comes first, although settings are applied from the farthest.
  EXPECT_EQ(lists.parents, (Strings{"work", "base"}));
  // The list does not follow the file's order: port stands after the server, though the defaults
  // set it first. Here server-ip has pushed out the server of `base`, and password-command the
  // password-env of `work`, while the headers of both parents remain.
  EXPECT_EQ(Keys(lists), (Strings{"server-ip=192.0.2.7", "port=2525", "security=tls", "user=alice",
                                  "password-command=pass show lists", "ca-file=" + ca, "from=lists@example.org",
                                  "mailer=Korvex \"test\"", "header=X-Base: 1", "header=X-Work: 2"}));

  const ResolvedAccount work = ResolveAccount(config, "work");
  // The middle of the chain takes nothing from its child: port 587 and starttls still come from
  // the defaults.
  EXPECT_EQ(Keys(work), (Strings{"server=smtp.example.org", "port=587", "security=starttls", "user=alice",
                                 "password-env=WORK_PW", "ca-file=" + ca, "from=Alice@Example.org",
                                 "mailer=Korvex \"test\"", "header=X-Base: 1", "header=X-Work: 2"}));
}

TEST_F(AccountConfigTest, TheAccountIsNamedElseTheSendersElseTheDefault) {
  const Configuration config = Load(kAccounts);
  struct Case {
    std::optional<std::string> name;
    std::optional<std::string> sender;
    std::string expected;
  };
  // `lists` inherits from `work` but sets its own `from`, so Alice's address leads to `work`
  // alone.
  const Case cases[] = {
      {"lists", std::nullopt, "lists"},
      {"base", "alice@example.org", "base"},             // a name wins over the sender
      {std::nullopt, "alice@EXAMPLE.org", "work"},       // without regard to case
      {std::nullopt, "lists@example.org", "lists"},
      {std::nullopt, "someone@else.example", "default"},  // the account called default
      {std::nullopt, std::nullopt, "default"},
  };
  for (const Case& c : cases) {
    const std::optional<ResolvedAccount> account = SelectAccount(config, c.name, c.sender);
    // Stops the test before the next line would dereference an empty optional.
    ASSERT_TRUE(account) << c.expected;
    EXPECT_EQ(account->name, c.expected);
  }
  // A default line names another account; without either there is none.
  const Configuration named = Load("default b\naccount a\n server a\naccount b\n server b\n");
  // Picks the second account, so the position in the file does not decide; the `default` line may
  // also stand before the account it names.
  EXPECT_EQ(SelectAccount(named, std::nullopt, std::nullopt)->name, "b");
  EXPECT_FALSE(SelectAccount(Load("account a\n server a\n"), std::nullopt, "x@y"));
  EXPECT_THROW(SelectAccount(config, std::string("nosuch"), std::nullopt), ConfigError);
  // No file at all: naming an account is an error, sending without one is not.
  EXPECT_THROW(SelectAccount(Configuration{}, std::string("work"), std::nullopt), ConfigError);
  EXPECT_FALSE(SelectAccount(Configuration{}, std::nullopt, "x@y"));
}

// What the command line gives replaces the account's whole group.
TEST_F(AccountConfigTest, OptionsOnTheCommandLineReplaceTheirGroup) {
  // Sets one member of several groups, with a path under the home directory and switches both on
  // and off. In the result delivery-receipt off leaves no argument, while message-id off becomes
  // --no-message-id.
  const Configuration config =
      Load("account a\n server relay.example\n port 587\n security starttls\n address-family 6\n user u\n"
           " password-file ~/pw\n smtputf8 on\n delivery-receipt off\n message-id off\n header X-A: 1\n"
           " dkim-domain example.org\n dkim-selector s1\n dkim-key /keys/k.pem\n");
  const ResolvedAccount account = ResolveAccount(config, "a");
  // The tilde is expected to expand to the HOME of the test run, so the expected path is built
  // from it.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  EXPECT_EQ(AccountArguments(account, {}),
            (Strings{"--server", "relay.example", "--port", "587", "--starttls", "-6", "--user", "u",
                     "--password-file", (std::filesystem::path(home) / "pw").string(), "--header", "X-A: 1",
                     "--smtputf8", "--no-message-id", "--dkim-domain", "example.org", "--dkim-selector", "s1",
                     "--dkim-key", "/keys/k.pem"}));
  // The names are those of options given on the command line, and each takes its whole group away:
  // server-ip drops --server, tls drops --starttls, ipv4 drops -6, and dkim-key drops the domain
  // and selector too. The header stays although it is named, because headers add up.
  EXPECT_EQ(AccountArguments(account, {"server-ip", "tls", "ipv4", "password-command", "dkim-key", "header", "port"}),
            (Strings{"--user", "u", "--header", "X-A: 1", "--smtputf8", "--no-message-id"}));

  // The account's arguments followed by the command line's parse as one.
  Strings combined = AccountArguments(account, {"server-ip", "password-env", "dkim-domain"});
  for (const char* argument : {"--server-ip", "192.0.2.1", "--password-env", "PW", "--to", "x@y"}) {
    combined.emplace_back(argument);
  }
  const SendOptions options = ParseSendOptions(combined);
  EXPECT_EQ(options.server_ip, "192.0.2.1");
  EXPECT_FALSE(options.server);
  EXPECT_EQ(options.password_env, "PW");
  EXPECT_FALSE(options.password_file);
  // Port and security were not overridden, so they still come from the account; --starttls parses
  // to 1.
  EXPECT_EQ(options.port, 587);
  EXPECT_EQ(options.security, 1);
  // dkim-domain was named as given but no such argument was appended, so the account's value must
  // be gone.
  EXPECT_FALSE(options.dkim_domain);
}

// Every mistake names its line, and none waits for a send to be found.
TEST_F(AccountConfigTest, MistakesNameTheirLine) {
  struct Case {
    const char* text;
    const char* fragment;
  };
  const Case cases[] = {
      {"account a\n colour blue\n", "config:2: unknown setting \"colour\""},
      {"account a\n password secret\n", "config:2: a password is never written into the file"},
      {"account a\n port 0\n", "config:2: --port 0: give a port number from 1 to 65535"},
      {"account a\n auth CRAM-MD5\n", "config:2: --auth CRAM-MD5"},
      {"account a\n security ssl\n", "config:2: security ssl: give none, starttls or tls"},
      {"account a\n smtputf8 maybe\n", "config:2: smtputf8 maybe: give on or off"},
      {"account a\n address-family 5\n", "config:2: address-family 5"},
      {"account a\n server-ip 010.0.0.1\n", "config:2: --server-ip 010.0.0.1"},
      {"account a\n from \"x@y\n", "config:2: a quote that is not closed"},
      {"account a\n from \"x@y\" z\n", "config:2: text after the closing quote"},
      {"account a\n user\n", "config:2: user needs a value"},
      {"account a\n password-file -\n", "config:2: password-file -"},
      {"account a\naccount a\n", "config:2: a second account a (the first is on line 1)"},
      {"account a b\n", "config:1: account names are made of"},
      {"account a : nope\n", "config:1: account a: no account nope to inherit from"},
      {"account a : b\naccount b : a\n", "inherits from itself"},
      {"default nope\naccount a\n", "config:1: default nope: no such account"},
      {"defaults x\n", "config:1: defaults takes no value"},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf(c.text);
    // A mistake that loads gives an empty error, which contains no fragment, so it fails here as
    // well.
    EXPECT_NE(error.find(c.fragment), std::string::npos) << c.text << "\ngave: " << error;
  }
  // Windows line ends, a blank line and a comment must load. A CR left on the last line would
  // count as text after the closing quote.
  EXPECT_EQ(ErrorOf("# only a comment\r\n\r\naccount a\r\n  from \"a b\"\r\n"), "");
}

// As ssh refuses a private key that others can read.
TEST_F(AccountConfigTest, AFileOthersCanReadMayNameOnlyAPasswordCommand) {
  struct Case {
    const char* text;
    unsigned mode;
    const char* fragment;  // "" when the file is taken
  };
  // Reading by group or others (0640, 0604, 0644) is refused when the file names a password
  // variable, a password file or a refresh token file, also in the defaults. Writing by them
  // (0620, 0602) is refused even when the file names just a server.
  const Case cases[] = {
      {"account a\n password-env PW\n", 0600, ""},
      {"account a\n password-file /pw\n", 0400, ""},
      {"account a\n password-command pass show a\n", 0644, ""},
      {"account a\n server a\n", 0644, ""},
      {"account a\n password-env PW\n", 0640, "can be read by others and names a password file or variable: chmod 600"},
      {"defaults\n password-file /pw\naccount a\n", 0604, "can be read by others"},
      {"account a\n oauth-refresh-token-file /t\n", 0644, "can be read by others"},
      {"account a\n password-command pass\n", 0620, "can be written by others"},
      {"account a\n server a\n", 0602, "can be written by others"},
  };
  for (const Case& c : cases) {
    const std::string error = ErrorOf(c.text, c.mode);
    // An empty fragment needs its own branch: find would match it in whatever error came back.
    if (*c.fragment == '\0') {
      EXPECT_EQ(error, "") << c.text;
    } else {
      EXPECT_NE(error.find(c.fragment), std::string::npos) << c.text << " " << std::oct << c.mode << "\n" << error;
      // The message must also show the mode in octal with its leading zero.
      EXPECT_NE(error.find("(mode 0"), std::string::npos) << error;
    }
  }
}

// Sets an environment variable, or removes it when `value` is null, and puts the former state back
// at the end of the scope. Nested objects for one name unwind correctly, since C++ destroys locals
// in reverse order. The name is kept as a pointer and must outlive the object, as a literal does.
class ScopedVariable {
 public:
  ScopedVariable(const char* name, const char* value) : name_(name) {
    // Copied before the change, because setenv may invalidate the pointer that getenv returned.
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      ::setenv(name, value, 1);
    } else {
      ::unsetenv(name);
    }
  }
  ~ScopedVariable() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  const char* name_;
  // Empty when the variable did not exist, which differs from one set to an empty string: the
  // first is removed again, the second restored.
  std::optional<std::string> old_;
};

TEST(DefaultConfigPathTest, XdgConfigHomeElseTheHomeDirectory) {
  // Fixes HOME for the whole test, so the expected paths do not depend on who runs it.
  const ScopedVariable home("HOME", "/home/alice");
  {
    // The inner scope restores the variable before the next case sets its own value.
    const ScopedVariable xdg("XDG_CONFIG_HOME", "/etc/alice");
    EXPECT_EQ(DefaultConfigPath(), "/etc/alice/korvex/config");
  }
  {
    const ScopedVariable xdg("XDG_CONFIG_HOME", "relative/dir");  // to be ignored
    EXPECT_EQ(DefaultConfigPath(), "/home/alice/.config/korvex/config");
  }
  // Removes the variable, so a value from the surrounding environment cannot decide this case.
  const ScopedVariable xdg("XDG_CONFIG_HOME", nullptr);
  EXPECT_EQ(DefaultConfigPath(), "/home/alice/.config/korvex/config");
}

TEST(DescribeSettingTest, APasswordIsNamedByItsSourceOnly) {
  // The secret is really set, and the comparison of the whole text shows that the description
  // gives the variable's name and state but not its value.
  const ScopedVariable pw("KORVEX_DESCRIBE_PW", "s3cret");
  EXPECT_EQ(DescribeSetting({"password-env", "KORVEX_DESCRIBE_PW", 1}), "from the variable KORVEX_DESCRIBE_PW (set)");
  // Relies on the environment having no variable of this name.
  EXPECT_EQ(DescribeSetting({"password-env", "KORVEX_DESCRIBE_UNSET", 1}),
            "from the variable KORVEX_DESCRIBE_UNSET (not set)");
  EXPECT_EQ(DescribeSetting({"password-file", "/home/a/pw", 1}), "from the file /home/a/pw");
  EXPECT_EQ(DescribeSetting({"password-command", "pass show a", 1}), "from the command pass show a");
}

}  // namespace
}  // namespace korvex::cli
