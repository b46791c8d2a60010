#include "korvex/console/password_prompt.h"

#include <gtest/gtest.h>

#ifdef __linux__
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace korvex::cli {
namespace {

#ifdef __linux__
// While korvex holds a password, the process is not dumpable: a core dump
// cannot carry the secret. In a child, so that this test process stays as
// it was.
TEST(PasswordPromptTest, ThePasswordsHolderWritesNoCoreDump) {
  const pid_t child = ::fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    const bool kept = KeepSecretsOutOfCoreDumps();
    ::_exit(kept && ::prctl(PR_GET_DUMPABLE) == 0 ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}
#endif

}  // namespace
}  // namespace korvex::cli
