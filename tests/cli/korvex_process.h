#pragma once
// Runs the built korvex binary as a user would: arguments, standard input,
// environment, and (for the progress bar) standard error on a terminal.
// A run that has not ended after its limit is killed, so no test hangs.

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace korvex::testing {

struct KorvexRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  bool killed = false;
  std::string out;
  std::string err;
};

struct KorvexRunOptions {
  std::string input;                                        // standard input
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  bool error_on_terminal = false;                           // standard error on a pseudo-terminal
  std::string program_name;  // argv[0] when set, as a shell passes "korvex" for a program it found on PATH
  std::chrono::seconds limit{120};
};

KorvexRun RunKorvex(const std::vector<std::string>& arguments, const KorvexRunOptions& options = {});

// For readable failures.
std::string Describe(const KorvexRun& run);

// Port 25 of a loopback address of the test's own: 127.0.0.2 and up, a new
// one on every call, so that no two tests share a server address.
std::string NextLoopbackAddress();

bool RunningAsRoot();

}  // namespace korvex::testing

// A test that serves on port 25 needs root; without it the test is skipped.
#define KORVEX_REQUIRE_PORT_25()                                                                  \
  do {                                                                                            \
    if (!::korvex::testing::RunningAsRoot()) {                                                    \
      GTEST_SKIP() << "needs root to serve on port 25 of a loopback address (korvex always "    \
                      "connects to port 25); run the tests as root, as CI does";                  \
    }                                                                                             \
  } while (false)
