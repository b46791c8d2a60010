#include "korvex/send/send_credentials.h"

#include <cstdlib>
#include <ostream>

#include "korvex/console/password_command.h"
#include "korvex/console/password_prompt.h"
#include "korvex/console/secret_file.h"
#include "korvex/console/user_input.h"
#include "korvex/send/send_failure.h"
#include <korvex/platform/secret_text.h>

namespace korvex::cli {
namespace {

// The first line of a secret's file; `what` names the file in messages.
std::string ReadSecretFile(const std::string& path, const char* what, std::ostream& err) {
  SecretLine secret = ReadSecretLine(path);
  InputFile& file = secret.file;
  if (file.status != InputFile::Status::kOk) {
    throw Failure{StatusForInput(file.status),
                  std::string("cannot read the ") + what + " " + DisplayName(path) + ": " + file.reason};
  }
  // As ssh and msmtp users expect: a secret that others can read is no secret.
  if (secret.others_can_read) {
    err << "korvex: warning: the " << what << " " << path << " can be read by others: chmod 600 it\n";
  }
  std::string contents = file.contents;
  platform::WipeText(file.contents);
  return contents;
}

// The control gets the access token itself, from the refresh token.
void SetOAuthSecrets(ControlHost& host, const SendOptions& options, std::ostream& err) {
  const std::string& path = *options.oauth_refresh_token_file;
  std::string token = ReadSecretFile(path, "refresh token file", err);
  if (token.empty()) {
    throw Failure{ExitStatus::kDataError, "the refresh token file " + path + " holds no token on its first line"};
  }
  // A rotated token that cannot be stored would be lost with the old one
  // spent: korvex finds out before it asks for one.
  std::string reason;
  if (!CanReplaceSecretFile(path, reason)) {
    platform::WipeText(token);
    throw Failure{ExitStatus::kIoError, "cannot write a rotated refresh token back to " + path + ": " + reason};
  }
  host.SetOAuthRefreshToken(token);
  platform::WipeText(token);
  if (options.oauth_client_secret_file) {
    std::string secret = ReadSecretFile(*options.oauth_client_secret_file, "client secret file", err);
    host.SetOAuthClientSecret(secret);
    platform::WipeText(secret);
  }
}

}  // namespace

// An argument would show in the process list and the shell's history: the
// password comes from anywhere else.
void GiveCredentials(ControlHost& host, const SendOptions& options, std::ostream& err) {
  framework::Dispatch& control = host.dispatch();
  const std::string user = control.Get("UserName").AsString();
  const bool password_given = options.password_file || options.password_env || options.password_command;
  if (user.empty()) {
    if (password_given) throw Failure{ExitStatus::kUsage, "send: a password without --user"};
    if (options.oauth_refresh_token_file) {
      throw Failure{ExitStatus::kUsage, "send: --oauth-refresh-token-file without --user"};
    }
    return;
  }
  if (control.Get("Security").AsShort() == 0) {
    throw Failure{ExitStatus::kUsage, "send: --user needs --starttls or --tls: credentials never travel unencrypted"};
  }
  // From here on the process holds the password: no core dump may show it.
  KeepSecretsOutOfCoreDumps();
  if (options.oauth_refresh_token_file) {
    SetOAuthSecrets(host, options, err);
    return;
  }
  std::string password;
  if (options.password_file) {
    password = ReadSecretFile(*options.password_file, "password file", err);
  } else if (options.password_env) {
    const char* value = std::getenv(options.password_env->c_str());
    if (value == nullptr) {
      throw Failure{ExitStatus::kUsage, "send: the variable " + *options.password_env + " is not set"};
    }
    password = value;
  } else if (options.password_command) {
    PasswordCommandResult got = RunPasswordCommand(*options.password_command);
    if (got.status != PasswordCommandResult::Status::kOk) {
      platform::WipeText(got.secret);
      throw Failure{ExitStatus::kNoPermission, "send: the password command " + got.reason};
    }
    password = std::move(got.secret);
    platform::WipeText(got.secret);
  } else {
    std::optional<std::string> typed = ReadPasswordWithoutEcho("Password for " + user + ": ");
    if (!typed) {
      throw Failure{ExitStatus::kUsage, "send: no password for " + user +
                                            ": give --password-file, --password-env or --password-command "
                                            "(standard input "
                                            "is no terminal to ask on)"};
    }
    password = std::move(*typed);
    platform::WipeText(*typed);
  }
  host.SetPassword(password);
  platform::WipeText(password);
}

}  // namespace korvex::cli
