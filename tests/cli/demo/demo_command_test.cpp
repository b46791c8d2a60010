#include "korvex/demo/demo_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "korvex_process.h"
#include "korvex/demo/tcp_listener.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

class DemoCommandTest : public ::testing::Test {
 protected:
  KorvexRun Demo() {
    KorvexRunOptions options;
    options.environment.emplace_back("TMPDIR", temp_.path().string());
    return RunKorvex({"demo"}, options);
  }

  // The demo sent its message and cleaned up after itself: no staged file
  // and no directory of its own stay in the temporary directory.
  void ExpectACompleteDemo(const KorvexRun& run) {
    ASSERT_EQ(run.status, 0) << Describe(run);
    EXPECT_EQ(run.err, "");
    for (const char* expected : {
             "  Status 17 EncodeBegin 0\n  Status 18 EncodeEnd 0\n",
             "  Response 220 capture.korvex.invalid Korvex capture relay ready\n  Status 1 Connected 0\n",
             "  Status 15 AttachmentBegin 1\n  Status 16 AttachmentEnd 1\n",
             "  Response 221 capture.korvex.invalid Bye\n  Status 4 Disconnected 0\n",
             "SendMail returned 1, ErrorNo 0.\n",
             "  HELO localhost\n  MAIL FROM:<sender@korvex.example>\n  RCPT TO:<recipient@korvex.example>\n"
             "  RCPT TO:<copy@korvex.example>\n  DATA\n",
             "  | X-Korvex-Demo: yes \n",
             "name=\"notes.txt\"",
             "  | S29ydmV4IGRlbW8gbm90ZXMK",
             "  .\n  QUIT\n",
             "ACount is 0, the staged file is gone, and the relay has stopped.\n",
         }) {
      EXPECT_NE(run.out.find(expected), std::string::npos) << expected << "\n" << run.out;
    }
    EXPECT_TRUE(std::filesystem::is_empty(temp_.path())) << "left behind in " << temp_.path();
  }

  TempDir temp_;
};

TEST_F(DemoCommandTest, SendsThroughItsOwnRelayAndCleansUp) {
  const KorvexRun run = Demo();
  ExpectACompleteDemo(run);
  // With root the relay takes port 25 like any relay, unless a mail server
  // of the machine holds it; without root, the seam.
  if (RunningAsRoot()) {
    const bool on_25 = run.out.find("listens on 127.0.0.1 port 25.") != std::string::npos;
    const bool taken = run.out.find("port 25 is taken by another server") != std::string::npos;
    EXPECT_TRUE(on_25 || taken) << run.out;
  } else {
    EXPECT_NE(run.out.find("through its test seam"), std::string::npos) << run.out;
  }
}

TEST_F(DemoCommandTest, WithPort25TakenTheDemoStillRuns) {
  // Without root port 25 cannot be held here, and the demo cannot take it
  // either: the fallback is what runs in both cases.
  cli::TcpListener::OpenError error;
  const auto holder = cli::TcpListener::Open("127.0.0.1", 25, &error);

  const KorvexRun run = Demo();

  ExpectACompleteDemo(run);
  EXPECT_NE(run.out.find("so the demo points the\ncontrol at this port through its test seam"), std::string::npos)
      << run.out;
  if (holder) {
    EXPECT_NE(run.out.find("port 25 is taken by another server"), std::string::npos) << run.out;
  }
}

TEST_F(DemoCommandTest, RefusesArguments) {
  const KorvexRun run = RunKorvex({"demo", "--fast"});
  EXPECT_EQ(run.status, 64) << Describe(run);
  EXPECT_NE(run.err.find("unknown argument --fast"), std::string::npos);
}

}  // namespace
}  // namespace korvex::testing
