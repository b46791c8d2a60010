/*
 * Carries out the `config` subcommand: RunConfigCommand picks an action from the arguments, loads
 * the configuration if the action needs it, and writes to the streams it is handed. For check,
 * each account is resolved as for a send, printed setting by setting, then tried against the send
 * parser and the file system. What is found wrong there is collected as text instead of thrown, so
 * one bad account does not hide the next. A ConfigError from loading becomes a message and the
 * configuration exit status.
 */
#include "korvex/config/config_command.h"

#include <filesystem>
#include <optional>
#include <vector>

#include "korvex/config/account_config.h"
#include "korvex/host/exit_status.h"
#include "korvex/host/usage_error.h"
#include "korvex/send/send_options.h"

namespace korvex::cli {
namespace {

constexpr int kKeyWidth = 18;

// Lines the values up in one column: port, with 4 characters, is followed by 14 blanks. A key of
// 18 or more, such as oauth-refresh-token-file with 24, gets one blank; subtracting there would
// wrap round, since size() is unsigned.
void PrintRow(std::ostream& out, const std::string& key, const std::string& value) {
  out << "  " << key << std::string(key.size() < kKeyWidth ? kKeyWidth - key.size() : 1, ' ') << value << '\n';
}

// What a send with this account would trip over before it connects.
std::vector<std::string> Problems(const ResolvedAccount& account) {
  std::vector<std::string> problems;
  try {
    // Nothing counts as given on the command line, so the whole account reaches the parser, and
    // rules that span several settings are judged here, which Parse cannot do line by line.
    ParseSendOptions(AccountArguments(account, {}));
  } catch (const UsageError& error) {
    problems.push_back(error.what());
  } catch (const ConfigError& error) {
    problems.push_back(error.what());
  }
  for (const char* key : {"password-file", "ca-file", "dkim-key", "oauth-refresh-token-file", "oauth-client-secret-file"}) {
    const ConfigSetting* setting = account.Find(key);
    std::error_code error;
    // With an error_code the test returns false instead of throwing when the path cannot be
    // examined, so that case is listed as a problem too.
    if (setting != nullptr && !std::filesystem::is_regular_file(setting->value, error)) {
      problems.push_back(std::string(key) + " " + setting->value + ": no such file");
    }
  }
  const ConfigSetting* security = account.Find("security");
  if (account.Find("user") != nullptr && (security == nullptr || security->value == "none")) {
    problems.push_back("user without security starttls or tls: korvex sends no credentials unencrypted");
  }
  return problems;
}

// Follows the order of SelectAccount: the default line decides, and the name default counts only
// without one.
bool IsDefault(const Configuration& config, const std::string& name) {
  return config.default_account.empty() ? name == "default" : name == config.default_account;
}

int Check(const Configuration& config, std::ostream& out) {
  if (config.path.empty()) {
    out << "no configuration file (korvex reads " << DefaultConfigPath() << ")\n";
    return ToInt(ExitStatus::kOk);
  }
  out << "configuration " << config.path;
#if !defined(_WIN32)
  // std::oct stays in force on the stream, so std::dec has to undo it for numbers the caller
  // prints later.
  out << " (mode 0" << std::oct << (config.mode & 0777) << std::dec << ")";
#endif
  out << '\n';
  if (config.accounts.empty()) out << "no account\n";
  bool any_problem = false;
  for (const AccountEntry& entry : config.accounts) {
    const ResolvedAccount account = ResolveAccount(config, entry.name);
    out << "\naccount " << account.name << (IsDefault(config, account.name) ? " (default)" : "") << '\n';
    if (!account.parents.empty()) {
      std::string chain;
      for (const std::string& parent : account.parents) chain += (chain.empty() ? "" : ", ") + parent;
      PrintRow(out, "inherits from", chain);
    }
    for (const ConfigSetting& setting : account.settings) {
      PrintRow(out, setting.key.starts_with("password-") ? "password" : setting.key, DescribeSetting(setting));
    }
    if (account.Find("user") != nullptr && account.Find("password-file") == nullptr &&
        account.Find("password-env") == nullptr && account.Find("password-command") == nullptr &&
        account.Find("oauth-refresh-token-file") == nullptr) {
      PrintRow(out, "password", "asked on the terminal");
    }
    for (const std::string& problem : Problems(account)) {
      out << "  problem: " << problem << '\n';
      any_problem = true;
    }
  }
  return ToInt(any_problem ? ExitStatus::kConfig : ExitStatus::kOk);
}

}  // namespace

const char* ConfigHelp() {
  return "Usage: korvex config check [--config FILE]\n"
         "       korvex config path [--config FILE]\n"
         "       korvex config accounts [--config FILE]\n"
         "check: reads the configuration file and prints what each account resolves\n"
         "to (its parents and the defaults folded in), and what a send with it would\n"
         "trip over; passwords are named by their source, never shown. Exits 78 when\n"
         "the file or an account has a problem.\n"
         "path: prints the file korvex reads.\n"
         "accounts: prints the names of the accounts, one a line (for completion).\n";
}

int RunConfigCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  std::optional<std::string> action;
  std::optional<std::string> path;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    const std::string& argument = arguments[i];
    if (argument == "--help" || argument == "-h") {
      out << ConfigHelp();
      return ToInt(ExitStatus::kOk);
    }
    // A --config with nothing after it fails this test and ends in the unexpected argument branch,
    // as does a second action.
    if (argument == "--config" && i + 1 < arguments.size()) {
      path = arguments[++i];
    } else if (argument.starts_with("--config=")) {
      path = argument.substr(9);
    } else if (!action && (argument == "check" || argument == "path" || argument == "accounts")) {
      action = argument;
    } else {
      err << "korvex config: unexpected argument \"" << argument << "\"\n" << ConfigHelp();
      return ToInt(ExitStatus::kUsage);
    }
  }
  if (!action) {
    err << "korvex config: give check or path\n" << ConfigHelp();
    return ToInt(ExitStatus::kUsage);
  }
  if (*action == "path") {
    // Answered before anything is loaded, so the path is printed even if the file is missing or
    // has errors.
    out << (path ? *path : DefaultConfigPath()) << '\n';
    return ToInt(ExitStatus::kOk);
  }
  try {
    if (*action == "accounts") {
      // The loop binds to a member of the temporary, which keeps the whole Configuration alive
      // until the loop ends.
      for (const AccountEntry& account : LoadConfigurationFor(path).accounts) out << account.name << '\n';
      return ToInt(ExitStatus::kOk);
    }
    return Check(LoadConfigurationFor(path), out);
  } catch (const ConfigError& error) {
    err << "korvex: " << error.what() << '\n';
    return ToInt(ExitStatus::kConfig);
  }
}

}  // namespace korvex::cli
