/*
 * Takes the first line of a shell command's output as a secret and wipes the full output whether
 * the command succeeded or failed.
 */
#include "korvex/console/password_command.h"

#include <korvex/platform/secret_text.h>

#include "korvex/console/password_command_system.h"

namespace korvex::cli {

PasswordCommandResult RunPasswordCommand(const std::string& command) {
  PasswordCommandResult result;
  std::string output;
  std::string failure;
  if (!RunShellCommand(command, kPasswordCommandOutputLimit, output, failure)) {
    platform::WipeText(output);
    result.reason = failure;
    return result;
  }
  // Without a line end this is npos and the whole output is taken; a leading line end gives 0 and
  // an empty secret.
  const std::size_t end = output.find_first_of("\r\n");
  result.secret.assign(output, 0, end);
  platform::WipeText(output);
  if (result.secret.empty()) {
    result.status = PasswordCommandResult::Status::kNoOutput;
    result.reason = end == std::string::npos ? "printed nothing" : "printed an empty first line";
    return result;
  }
  result.status = PasswordCommandResult::Status::kOk;
  return result;
}

}  // namespace korvex::cli
