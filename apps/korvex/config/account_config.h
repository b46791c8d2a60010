#pragma once
// The configuration file of korvex: named accounts, each a set of the
// settings that `korvex send` otherwise takes as options, so that a send
// needs only its recipients.
//
//   # ~/.config/korvex/config
//   default work
//
//   defaults
//     security starttls
//     port 587
//
//   account work
//     server smtp.example.org
//     user alice
//     password-command pass show mail/work
//     from alice@example.org
//
//   account lists : work
//     from alice+lists@example.org
//
// A key is the long name of the option it stands for (`server`, `port`,
// `ca-file` ...); `security` (none, starttls, tls), `address-family` (any,
// 4, 6), `message-id` and the switches (on or off) stand for the options
// that take no value. The settings of `defaults` come first, then those of
// the account's parents, then the account's own; options on the command
// line override all of them.

#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace korvex::cli {

// A configuration that cannot be used: the message names the file and the
// line. korvex exits with 78 (configuration error).
class ConfigError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

struct ConfigSetting {
  std::string key;
  std::string value;  // paths already made absolute, "~/" expanded
  int line = 0;
};

struct AccountEntry {
  std::string name;
  std::string parent;  // empty: none
  int line = 0;
  std::vector<ConfigSetting> settings;
};

struct Configuration {
  std::string path;    // empty: no file was found (and none was asked for)
  unsigned mode = 0;   // the file's permission bits (0 on Windows)
  std::string default_account;  // empty: none
  std::vector<ConfigSetting> defaults;
  std::vector<AccountEntry> accounts;  // in the file's order

  const AccountEntry* Find(const std::string& name) const;
};

// An account with its parents and the defaults folded in: one setting per
// key (the last given wins; `header` lines add up), in the keys' order.
struct ResolvedAccount {
  std::string name;
  std::vector<std::string> parents;  // nearest first
  std::vector<ConfigSetting> settings;

  const ConfigSetting* Find(const std::string& key) const;
};

// $XDG_CONFIG_HOME/korvex/config, else ~/.config/korvex/config
// (%APPDATA%\korvex\config on Windows); empty when neither can be named.
std::string DefaultConfigPath();

// Reads the file `path` (a missing file is an error) and checks every line,
// every parent and the permissions: a file that others can write, or that
// others can read while it names a password file or variable, is refused,
// as ssh refuses a private key that others can read.
Configuration LoadConfiguration(const std::string& path);

// The explicit path when one is given (it must exist), else the default
// path when a file is there, else an empty configuration.
Configuration LoadConfigurationFor(const std::optional<std::string>& explicit_path);

// Raises ConfigError for an unknown account or a loop of parents.
ResolvedAccount ResolveAccount(const Configuration& config, const std::string& name);

// The account a send uses: the one named (an unknown name is an error), else
// the first whose `from` is the sender (compared without regard to case),
// else the default one; nullopt when there is none of them.
std::optional<ResolvedAccount> SelectAccount(const Configuration& config, const std::optional<std::string>& name,
                                             const std::optional<std::string>& sender);

// The account as arguments of `korvex send`, for the options that the
// command line did not give: `given` holds the long names of those it gave.
// An option given on the command line replaces the account's whole group
// (--server replaces server-ip too, any password option the account's
// password source, any DKIM option the account's DKIM settings).
std::vector<std::string> AccountArguments(const ResolvedAccount& account, const std::vector<std::string>& given);

// How a setting is shown by `korvex config check`: the password source says
// where the password comes from, never what it is.
std::string DescribeSetting(const ConfigSetting& setting);

}  // namespace korvex::cli
