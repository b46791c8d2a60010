/*
 * Runs korvex for its help, its version and mistaken commands, and checks the text and the exit
 * status of each.
 */
#include "korvex/host/exit_status.h"

#include <gtest/gtest.h>

#include "korvex_process.h"

namespace korvex::testing {
namespace {

using cli::ExitStatus;

TEST(ExitStatusTest, HelpDocumentsEveryStatusAndCommand) {
  const KorvexRun run = RunKorvex({"--help"});
  ASSERT_EQ(run.status, 0) << Describe(run);
  // The list is written by hand, so a new status is checked only once it is added here.
  for (const ExitStatus status :
       {ExitStatus::kOk, ExitStatus::kScriptSyntax, ExitStatus::kUsage, ExitStatus::kDataError, ExitStatus::kNoInput,
        ExitStatus::kUnavailable, ExitStatus::kInternal, ExitStatus::kIoError, ExitStatus::kTempFail}) {
    // The line break and two spaces tie the number to the start of a row, and the space after it
    // ends the number, so neither a longer number nor one inside a sentence counts.
    const std::string row = "\n  " + std::to_string(cli::ToInt(status)) + " ";
    EXPECT_NE(run.out.find(row), std::string::npos) << "status " << cli::ToInt(status) << " undocumented";
  }
  for (const char* command : {"korvex send", "korvex run", "korvex demo", "korvex register", "korvex unregister",
                              "--server-ip", "--save-profile", "--keep-attachments"}) {
    EXPECT_NE(run.out.find(command), std::string::npos) << command;
  }
}

TEST(ExitStatusTest, VersionAndCommandMistakes) {
  const KorvexRun version = RunKorvex({"--version"});
  EXPECT_EQ(version.status, 0);
  // KORVEX_VERSION is a string literal that the compiler joins to its neighbours.
  EXPECT_EQ(version.out, "korvex " KORVEX_VERSION "\n");

  const KorvexRun nothing = RunKorvex({});
  EXPECT_EQ(nothing.status, 64);
  EXPECT_NE(nothing.err.find("Give a command"), std::string::npos);

  const KorvexRun unknown = RunKorvex({"mail"});
  EXPECT_EQ(unknown.status, 64);
  EXPECT_NE(unknown.err.find("unknown command \"mail\""), std::string::npos);

  // Each command answers --help by itself, with 0 and its own usage line first.
  for (const char* command : {"send", "run", "demo", "register"}) {
    const KorvexRun help = RunKorvex({command, "--help"});
    EXPECT_EQ(help.status, 0) << command;
    EXPECT_TRUE(help.out.starts_with("Usage: korvex " + std::string(command))) << help.out;
  }
}

}  // namespace
}  // namespace korvex::testing
