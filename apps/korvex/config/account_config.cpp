/*
 * Reads named accounts from text into a Configuration, folds an account's parents and the defaults
 * into one ResolvedAccount, and turns that into option strings for the send parser. The key table
 * serves all three stages: it tells Parse which values are paths, ResolveAccount the order of its
 * result, and AccountArguments which command-line options displace a setting. A load runs Parse
 * before CheckPermissions, because the rule about readers depends on the settings found. Parse
 * lets through only parents that exist and chains that end, and the later steps build on that.
 */
#include "korvex/config/account_config.h"

#if !defined(_WIN32)
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sstream>
#include <string_view>

#include <korvex/platform/ascii.h>

#include "korvex/console/user_input.h"
#include "korvex/host/usage_error.h"
#include "korvex/send/send_options.h"

namespace korvex::cli {
namespace {

// Decides which arguments SettingArguments makes of a value and how strictly it looks at it. A new
// kind needs a case there; kPath is also singled out in Parse.
enum class Kind {
  kText,       // --KEY VALUE
  kPath,       // --KEY VALUE, with VALUE made absolute
  kSwitch,     // on: --KEY; off: nothing
  kSecurity,   // none, starttls (--starttls), tls (--tls)
  kFamily,     // any, 4 (-4), 6 (-6)
  kMessageId,  // on: nothing; off: --no-message-id
  kHeader,     // --header VALUE; every line counts
};

struct KeyRow {
  std::string_view key;
  Kind kind;
  // The long options of the command line that replace this setting.
  std::vector<std::string_view> overridden_by;
};

// The row order shows in the output, since ResolveAccount lists settings in it. Keys that share a
// list are displaced together: with password-env on the command line, an account's
// password-command is dropped too. The list of header is empty, so its lines are passed on
// whatever the command line gives.
const std::vector<KeyRow>& Keys() {
  static const std::vector<std::string_view> relay = {"server", "server-ip"};
  static const std::vector<std::string_view> password = {"password-file", "password-env", "password-command"};
  static const std::vector<std::string_view> dkim = {"dkim-domain", "dkim-selector", "dkim-key"};
  static const std::vector<KeyRow> rows = {
      {"server", Kind::kText, relay},
      {"server-ip", Kind::kText, relay},
      {"port", Kind::kText, {"port"}},
      {"security", Kind::kSecurity, {"starttls", "tls"}},
      {"address-family", Kind::kFamily, {"ipv4", "ipv6"}},
      {"domain", Kind::kText, {"domain"}},
      {"user", Kind::kText, {"user"}},
      {"password-file", Kind::kPath, password},
      {"password-env", Kind::kText, password},
      {"password-command", Kind::kText, password},
      {"auth", Kind::kText, {"auth"}},
      {"ca-file", Kind::kPath, {"ca-file"}},
      {"from", Kind::kText, {"from"}},
      {"from-name", Kind::kText, {"from-name"}},
      {"reply-to", Kind::kText, {"reply-to"}},
      {"mailer", Kind::kText, {"mailer"}},
      {"header", Kind::kHeader, {}},
      {"smtputf8", Kind::kSwitch, {"smtputf8"}},
      {"delivery-receipt", Kind::kSwitch, {"delivery-receipt"}},
      {"return-receipt", Kind::kSwitch, {"return-receipt"}},
      {"message-id", Kind::kMessageId, {"no-message-id"}},
      {"dkim-domain", Kind::kText, dkim},
      {"dkim-selector", Kind::kText, dkim},
      {"dkim-key", Kind::kPath, dkim},
      // The other OAuth settings pass through as they are (below).
      {"oauth-refresh-token-file", Kind::kPath, {"oauth-refresh-token-file"}},
      {"oauth-client-secret-file", Kind::kPath, {"oauth-client-secret-file"}},
  };
  return rows;
}

// The options of the OAuth family are taken as they are: `oauth-x VALUE`
// stands for --oauth-x VALUE, and send's own parser judges them.
bool IsPassThroughKey(std::string_view key) { return key.starts_with("oauth-"); }

// Null means that the key has no row, which holds for unknown keys and for most pass-through ones;
// Parse tells the two apart with IsPassThroughKey.
const KeyRow* FindKey(std::string_view key) {
  for (const KeyRow& row : Keys()) {
    if (row.key == key) return &row;
  }
  return nullptr;
}

// Settings that replace each other inside one account's chain.
int ChainGroup(std::string_view key) {
  // Group 0 means that a key replaces only itself. The DKIM keys have no group here, so a child
  // account can change dkim-selector alone and keep its parent's dkim-domain and dkim-key, whereas
  // one DKIM option on the command line drops all three.
  if (key == "server" || key == "server-ip") return 1;
  if (key.starts_with("password-")) return 2;
  return 0;
}

std::string Lower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) c = platform::AsciiLower(c);
  return lower;
}

std::string Trim(std::string_view text) {
  const std::size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string_view::npos) return {};
  const std::size_t end = text.find_last_not_of(" \t");
  return std::string(text.substr(begin, end - begin + 1));
}

class FileReader {
 public:
  explicit FileReader(std::string path) : path_(std::move(path)) {}

  [[noreturn]] void Fail(int line, const std::string& message) const {
    throw ConfigError(path_ + ":" + std::to_string(line) + ": " + message);
  }

  // A value is the rest of the line; one that begins with a double quote is
  // a quoted text that ends the line, with \" and \\ inside it.
  std::string Value(int line, const std::string& raw) const {
    if (raw.empty() || raw.front() != '"') return raw;
    std::string value;
    for (std::size_t i = 1; i < raw.size(); ++i) {
      const char c = raw[i];
      // Only these two pairs are escapes; a backslash before another character stays in the value.
      // So "a\"b\c" gives a"b\c. The bound keeps a backslash at the very end from looking past the
      // text.
      if (c == '\\' && i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
        value += raw[++i];
      } else if (c == '"') {
        if (i + 1 != raw.size()) Fail(line, "text after the closing quote");
        return value;
      } else {
        value += c;
      }
    }
    Fail(line, "a quote that is not closed");
  }

  // "~/x" is below the home directory; a relative path is taken from the
  // configuration file's folder, wherever korvex is started.
  std::string AbsolutePath(int line, const std::string& value) const {
    namespace fs = std::filesystem;
    // For ~/x the cut is at 2, past the slash: joining an absolute /x to the home path would
    // replace it instead of extending it. For ~ alone the cut at 1 leaves nothing to add. A form
    // such as ~name/x is not expanded and is treated as a relative path.
    if (value.starts_with("~/") || value == "~") {
      const char* home = std::getenv("HOME");
      if (home == nullptr || *home == '\0') Fail(line, value + ": HOME is not set");
      return (fs::path(home) / value.substr(value.size() > 1 ? 2 : 1)).lexically_normal().string();
    }
    const fs::path path(value);
    if (path.is_absolute()) return value;
    // The configuration path may itself be relative, hence fs::absolute first: with conf/korvex
    // opened from /srv, ca.pem becomes /srv/conf/ca.pem. The dots are folded in the text alone,
    // without following symbolic links.
    return (fs::absolute(path_).parent_path() / path).lexically_normal().string();
  }

 private:
  std::string path_;
};

bool ParseSwitch(const std::string& value, bool& on) {
  const std::string lower = Lower(value);
  if (lower == "on" || lower == "yes" || lower == "true" || lower == "1") {
    on = true;
    return true;
  }
  if (lower == "off" || lower == "no" || lower == "false" || lower == "0") {
    on = false;
    return true;
  }
  return false;
}

// The arguments of `korvex send` that one setting stands for; raises
// ConfigError through `fail` for a value the key does not take.
template <typename Fail>
std::vector<std::string> SettingArguments(const ConfigSetting& setting, Fail fail) {
  const KeyRow* row = FindKey(setting.key);
  if (row == nullptr) return {"--" + setting.key, setting.value};  // a pass-through key
  bool on = false;
  switch (row->kind) {
    case Kind::kText:
    case Kind::kPath:
    case Kind::kHeader: return {"--" + setting.key, setting.value};
    case Kind::kSwitch:
      if (!ParseSwitch(setting.value, on)) {
        fail(setting.key + " " + setting.value + ": give on or off");
        // Both callers pass a `fail` that throws, so this return is not reached with them; the
        // template itself does not demand that.
        return {};
      }
      if (on) return {"--" + setting.key};
      // Off yields no argument, but the setting still matters: in ResolveAccount it replaces an
      // `on` that came from a parent or the defaults.
      return {};
    case Kind::kMessageId:
      if (!ParseSwitch(setting.value, on)) {
        fail(setting.key + " " + setting.value + ": give on or off");
        return {};
      }
      if (!on) return {"--no-message-id"};
      return {};
    case Kind::kSecurity: {
      const std::string lower = Lower(setting.value);
      if (lower == "none") return {};
      if (lower == "starttls") return {"--starttls"};
      if (lower == "tls") return {"--tls"};
      fail("security " + setting.value + ": give none, starttls or tls");
      return {};
    }
    case Kind::kFamily:
      if (setting.value == "any") return {};
      if (setting.value == "4") return {"-4"};
      if (setting.value == "6") return {"-6"};
      fail("address-family " + setting.value + ": give any, 4 or 6");
      return {};
  }
  return {};
}

// Makes one pass over the lines, with `target` pointing at the settings list of the current
// section, at first the defaults. References to accounts are checked after the loop, because a
// default line or a parent may name an account declared further down. The first fault throws, so a
// returned Configuration has passed all of these checks.
Configuration Parse(const std::string& path, const std::string& text) {
  const FileReader reader(path);
  Configuration config;
  config.path = path;
  std::vector<ConfigSetting>* target = &config.defaults;
  int default_line = 0;
  std::istringstream in(text);
  std::string raw_line;
  int number = 0;
  while (std::getline(in, raw_line)) {
    ++number;
    // getline stops at the newline and leaves the carriage return of a CRLF file, which Trim does
    // not remove.
    if (!raw_line.empty() && raw_line.back() == '\r') raw_line.pop_back();
    const std::string line = Trim(raw_line);
    if (line.empty() || line.front() == '#') continue;
    const std::size_t space = line.find_first_of(" \t");
    const std::string key = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : Trim(std::string_view(line).substr(space));

    if (key == "defaults") {
      if (!rest.empty()) reader.Fail(number, "defaults takes no value");
      target = &config.defaults;
      continue;
    }
    // `target` stays as it is, so a default line in the middle of an account does not end that
    // account's settings.
    if (key == "default") {
      if (rest.empty()) reader.Fail(number, "default needs the name of an account");
      if (default_line != 0) reader.Fail(number, "a second default line (the first is line " +
                                                     std::to_string(default_line) + ")");
      config.default_account = rest;
      default_line = number;
      continue;
    }
    if (key == "account") {
      AccountEntry entry;
      entry.line = number;
      const std::size_t colon = rest.find(':');
      // For `lists : work` the colon is at 6, giving the name lists and the parent work. Without a
      // colon, npos makes substr take the whole text.
      entry.name = Trim(std::string_view(rest).substr(0, colon));
      if (colon != std::string::npos) {
        entry.parent = Trim(std::string_view(rest).substr(colon + 1));
        if (entry.parent.empty()) reader.Fail(number, "account " + entry.name + ": the name of a parent after \":\"");
      }
      for (const std::string* name : {&entry.name, &entry.parent}) {
        if (name->find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789._@+-") !=
            std::string::npos) {
          reader.Fail(number, "account names are made of letters, digits and ._@+-: \"" + *name + "\"");
        }
      }
      if (entry.name.empty()) reader.Fail(number, "account needs a name");
      if (const AccountEntry* earlier = config.Find(entry.name)) {
        reader.Fail(number, "a second account " + entry.name + " (the first is on line " +
                                std::to_string(earlier->line) + ")");
      }
      config.accounts.push_back(std::move(entry));
      // Must follow the push_back directly: growing the vector can move the accounts, which leaves
      // a pointer to an earlier account's settings stale. Taking the address of the new last
      // element renews it.
      target = &config.accounts.back().settings;
      continue;
    }

    const KeyRow* row = FindKey(key);
    if (row == nullptr && !IsPassThroughKey(key)) {
      if (key == "password") {
        reader.Fail(number, "a password is never written into the file: give password-file, password-env or "
                            "password-command");
      }
      reader.Fail(number, "unknown setting \"" + key + "\"");
    }
    if (rest.empty()) reader.Fail(number, key + " needs a value");
    ConfigSetting setting{key, reader.Value(number, rest), number};
    if (row != nullptr && row->kind == Kind::kPath) {
      if (setting.value == "-") reader.Fail(number, key + " -: standard input is no place for a setting's file");
      setting.value = reader.AbsolutePath(number, setting.value);
    }
    // The value is judged as the option would judge it: a port out of
    // range or an unknown method is named with its line, not at a send.
    const auto fail = [&](const std::string& message) { reader.Fail(number, message); };
    const std::vector<std::string> arguments = SettingArguments(setting, fail);
    // DKIM and OAuth settings are judged together, when an account is used.
    if (!arguments.empty() && !key.starts_with("dkim-") && !key.starts_with("oauth-")) {
      // Called only for its checks; the result is dropped. Each setting goes in alone, so rules
      // that span several options are not judged here but in the check command, which parses the
      // whole account. UsageError is turned into an error that carries the file and line.
      try {
        ParseSendOptions(arguments);
      } catch (const UsageError& error) {
        reader.Fail(number, error.what());
      }
    }
    target->push_back(std::move(setting));
  }

  if (!config.default_account.empty() && config.Find(config.default_account) == nullptr) {
    reader.Fail(default_line, "default " + config.default_account + ": no such account");
  }
  for (const AccountEntry& account : config.accounts) {
    // Walks from each account to its root and notes the names passed. With a : b and b : a, the
    // walk from a adds b, meets a again and fails. Each step must add a new name, so the walk
    // cannot run on for ever.
    std::set<std::string> seen{account.name};
    for (const AccountEntry* at = &account; !at->parent.empty();) {
      const AccountEntry* parent = config.Find(at->parent);
      if (parent == nullptr) reader.Fail(at->line, "account " + at->name + ": no account " + at->parent + " to inherit from");
      if (!seen.insert(parent->name).second) {
        reader.Fail(account.line, "account " + account.name + " inherits from itself (through " + at->name + ")");
      }
      at = parent;
    }
  }
  return config;
}

// Looks at the defaults and every account, whether or not a send would use them. The attribute is
// needed because the only call sits in the branch of CheckPermissions that is left out on Windows.
[[maybe_unused]] bool NamesPasswordOutsideCommand(const Configuration& config) {
  const auto names = [](const std::vector<ConfigSetting>& settings) {
    return std::any_of(settings.begin(), settings.end(), [](const ConfigSetting& setting) {
      return setting.key == "password-file" || setting.key == "password-env" ||
             setting.key == "oauth-refresh-token-file" || setting.key == "oauth-client-secret-file";
    });
  };
  if (names(config.defaults)) return true;
  return std::any_of(config.accounts.begin(), config.accounts.end(),
                     [&](const AccountEntry& account) { return names(account.settings); });
}

[[maybe_unused]] std::string OctalMode(unsigned mode) {
  std::ostringstream text;
  text << '0' << std::oct << (mode & 0777);
  return text.str();
}

// As ssh judges its files: others who can change the file could make
// korvex run their command for a password; others who can read it learn
// where the password lies.
void CheckPermissions(Configuration& config) {
#if defined(_WIN32)
  (void)config;
#else
  struct stat info {};
  if (::stat(config.path.c_str(), &info) != 0) return;
  // Keeps the set-user-ID, set-group-ID and sticky bits too; the code that prints the mode masks
  // them off.
  config.mode = static_cast<unsigned>(info.st_mode) & 07777;
  const std::string where = "the configuration file " + config.path + " (mode " + OctalMode(config.mode) + ")";
  if (info.st_uid != ::geteuid() && info.st_uid != 0) {
    throw ConfigError(where + " belongs to another user: korvex uses only a file of the user's own");
  }
  // Mode 0664 is refused here for the group's write bit. Mode 0644 passes this test and is refused
  // by the next one only if the file names a password file or variable.
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    throw ConfigError(where + " can be written by others, who could change what it runs and where it sends: "
                              "chmod go-w " + config.path);
  }
  if ((info.st_mode & (S_IRGRP | S_IROTH)) != 0 && NamesPasswordOutsideCommand(config)) {
    throw ConfigError(where + " can be read by others and names a password file or variable: chmod 600 " +
                      config.path + " (only a file whose passwords all come from password-command may be read by others)");
  }
#endif
}

}  // namespace

// Compares names exactly, case included, and returns null when there is no match. The pointer goes
// into `accounts` and is good only until that vector changes.
const AccountEntry* Configuration::Find(const std::string& name) const {
  for (const AccountEntry& account : accounts) {
    if (account.name == name) return &account;
  }
  return nullptr;
}

const ConfigSetting* ResolvedAccount::Find(const std::string& key) const {
  for (const ConfigSetting& setting : settings) {
    if (setting.key == key) return &setting;
  }
  return nullptr;
}

std::string DefaultConfigPath() {
  namespace fs = std::filesystem;
#if defined(_WIN32)
  const char* appdata = std::getenv("APPDATA");
  if (appdata != nullptr && *appdata != '\0') return (fs::path(appdata) / "korvex" / "config").string();
#endif
  // A relative XDG_CONFIG_HOME is to be ignored, as the base directory rules say.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && fs::path(xdg).is_absolute()) return (fs::path(xdg) / "korvex" / "config").string();
  const char* home = std::getenv("HOME");
  if (home != nullptr && *home != '\0') return (fs::path(home) / ".config" / "korvex" / "config").string();
  return {};
}

Configuration LoadConfiguration(const std::string& path) {
  const InputFile file = ReadInputFile(path);
  if (file.status != InputFile::Status::kOk) {
    throw ConfigError("cannot read the configuration file " + path + ": " + file.reason);
  }
  Configuration config = Parse(path, file.contents);
  CheckPermissions(config);
  return config;
}

Configuration LoadConfigurationFor(const std::optional<std::string>& explicit_path) {
  if (explicit_path) {
    if (*explicit_path == "-") throw ConfigError("--config -: the configuration is read from a file");
    return LoadConfiguration(*explicit_path);
  }
  const std::string path = DefaultConfigPath();
  std::error_code error;
  // No file at the default place is not an error: the empty Configuration has an empty path, by
  // which ResolveAccount and the check command know that nothing was read. An explicit path skips
  // this test, so there a missing file throws.
  if (path.empty() || !std::filesystem::exists(path, error)) return {};
  return LoadConfiguration(path);
}

ResolvedAccount ResolveAccount(const Configuration& config, const std::string& name) {
  const AccountEntry* account = config.Find(name);
  if (account == nullptr) {
    if (config.path.empty()) throw ConfigError("no account " + name + ": there is no configuration file (" +
                                               (DefaultConfigPath().empty() ? std::string("give --config FILE")
                                                                            : DefaultConfigPath()) + ")");
    throw ConfigError("no account " + name + " in " + config.path);
  }
  ResolvedAccount resolved;
  resolved.name = name;
  std::vector<const AccountEntry*> chain{account};
  while (!chain.back()->parent.empty()) {
    const AccountEntry* parent = config.Find(chain.back()->parent);
    // Parse has already refused both cases; this keeps the loop finite for a Configuration made in
    // another way. Without a loop a chain holds each account at most once, so one longer than the
    // account list has gone round.
    if (parent == nullptr || chain.size() > config.accounts.size()) {
      throw ConfigError("account " + name + ": its parents cannot be followed");
    }
    resolved.parents.push_back(parent->name);
    chain.push_back(parent);
  }
  std::vector<ConfigSetting> merged;
  const auto apply = [&merged](const std::vector<ConfigSetting>& settings) {
    for (const ConfigSetting& setting : settings) {
      if (setting.key != "header") {
        const int group = ChainGroup(setting.key);
        // Erasing before appending makes the later setting win: port 25 in the defaults and port
        // 587 in the account leave only 587. Within a group the keys differ but the effect is the
        // same, so a child's server-ip removes its parent's server. The farthest ancestor must
        // therefore be applied before the nearer ones, which is why the chain is walked backwards
        // below.
        std::erase_if(merged, [&](const ConfigSetting& earlier) {
          return earlier.key == setting.key || (group != 0 && ChainGroup(earlier.key) == group);
        });
      }
      merged.push_back(setting);
    }
  };
  apply(config.defaults);
  for (auto at = chain.rbegin(); at != chain.rend(); ++at) apply((*at)->settings);

  // In the order of the keys, so that `config check` reads the same for
  // every account; the pass-through keys come last, as given.
  for (const KeyRow& row : Keys()) {
    for (const ConfigSetting& setting : merged) {
      if (setting.key == row.key) resolved.settings.push_back(setting);
    }
  }
  for (const ConfigSetting& setting : merged) {
    if (FindKey(setting.key) == nullptr) resolved.settings.push_back(setting);
  }
  return resolved;
}

std::optional<ResolvedAccount> SelectAccount(const Configuration& config, const std::optional<std::string>& name,
                                             const std::optional<std::string>& sender) {
  if (name) return ResolveAccount(config, *name);
  if (sender && !sender->empty()) {
    const std::string wanted = Lower(*sender);
    // Each account is resolved in full because its `from` may come from a parent or the defaults.
    // The first match in file order wins, so a child that inherits `from` and stands above its
    // parent is chosen before it.
    for (const AccountEntry& account : config.accounts) {
      ResolvedAccount resolved = ResolveAccount(config, account.name);
      const ConfigSetting* from = resolved.Find("from");
      if (from != nullptr && Lower(from->value) == wanted) return resolved;
    }
  }
  // A sender that matches no account gets here without an error, unlike an unknown account name.
  if (!config.default_account.empty()) return ResolveAccount(config, config.default_account);
  if (config.Find("default") != nullptr) return ResolveAccount(config, "default");
  return std::nullopt;
}

std::vector<std::string> AccountArguments(const ResolvedAccount& account, const std::vector<std::string>& given) {
  const auto on_command_line = [&given](std::string_view option) {
    return std::find(given.begin(), given.end(), option) != given.end();
  };
  std::vector<std::string> arguments;
  for (const ConfigSetting& setting : account.settings) {
    const KeyRow* row = FindKey(setting.key);
    // A key without a row is displaced only by the option of the same name. For the others one
    // name from the list is enough: ipv6 in `given` drops `address-family 4`, so -4 is not passed
    // beside the user's -6.
    const bool overridden =
        row == nullptr ? on_command_line(setting.key)
                       : std::any_of(row->overridden_by.begin(), row->overridden_by.end(), on_command_line);
    if (overridden) continue;
    const std::vector<std::string> these = SettingArguments(setting, [&](const std::string& message) -> void {
      throw ConfigError("account " + account.name + ": " + message);
    });
    arguments.insert(arguments.end(), these.begin(), these.end());
  }
  return arguments;
}

std::string DescribeSetting(const ConfigSetting& setting) {
  if (setting.key == "password-file") return "from the file " + setting.value;
  if (setting.key == "password-command") return "from the command " + setting.value;
  if (setting.key == "password-env") {
    // getenv is asked only whether the variable exists; its content is not shown. A variable that
    // exists but is empty counts as set.
    return "from the variable " + setting.value + (std::getenv(setting.value.c_str()) ? " (set)" : " (not set)");
  }
  return setting.value;
}

}  // namespace korvex::cli
