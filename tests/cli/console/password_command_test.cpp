/*
 * Runs real commands through RunPasswordCommand and checks the status, the secret and the reason
 * that come back for each outcome.
 */
#include "korvex/console/password_command.h"

#include <gtest/gtest.h>

namespace korvex::cli {
namespace {

using Status = PasswordCommandResult::Status;

TEST(PasswordCommandTest, TakesTheFirstLineAndNamesEveryFailure) {
  // The commands need a shell: it expands $$ to its own process number, and 127 is its status for
  // a command it cannot find. Output counts only after a clean exit, so "echo leaked; exit 3"
  // yields no secret. The flood prints far more than a pipe usually holds; unless the rest is
  // read, head could not finish normally.
  const struct {
    const char* name;
    const char* command;
    Status status;
    const char* secret;
    const char* reason;
  } cases[] = {
      {"one line", "printf 's3cret-Pa55\\n'", Status::kOk, "s3cret-Pa55", ""},
      {"no line end", "printf 's3cret'", Status::kOk, "s3cret", ""},
      {"a CR LF line end", "printf 'tok\\r\\n'", Status::kOk, "tok", ""},
      {"many lines: the first", "printf 'first\\nsecond\\nthird\\n'", Status::kOk, "first", ""},
      {"spaces are the secret's own", "printf ' a b \\n'", Status::kOk, " a b ", ""},
      {"a flood: the first line, the rest drained", "printf 'x\\n'; head -c 1000000 /dev/zero", Status::kOk, "x", ""},
      {"prints nothing", "true", Status::kNoOutput, "", "printed nothing"},
      {"an empty first line", "printf '\\nlater\\n'", Status::kNoOutput, "", "printed an empty first line"},
      {"fails", "echo leaked; exit 3", Status::kFailed, "", "exited with status 3"},
      {"no such command", "/nonexistent/keyring-tool", Status::kFailed, "", "exited with status 127"},
      {"killed", "kill -9 $$", Status::kFailed, "", "was ended by signal 9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const PasswordCommandResult result = RunPasswordCommand(c.command);
    EXPECT_EQ(result.status, c.status) << result.reason;
    EXPECT_EQ(result.secret, c.secret);
    // Looks for a part only, so the wording around it may change.
    EXPECT_NE(result.reason.find(c.reason), std::string::npos) << result.reason;
    // The reason never carries the command's output.
    EXPECT_EQ(result.reason.find("leaked"), std::string::npos);
  }
}

}  // namespace
}  // namespace korvex::cli
