#pragma once
// Runs the built korvex binary as a user would: arguments, standard input,
// environment, and (for the progress bar) standard error on a terminal.
// A run that has not ended after its limit is killed, so no test hangs.

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace korvex::testing {

struct KorvexRun {
  int status = -1;  // the exit status; -1 when it did not exit normally
  int signal = 0;   // the signal that ended it, if one did
  bool killed = false;
  std::string out;
  std::string err;
};

struct KorvexRunOptions {
  std::string input;                                             // standard input
  std::vector<std::pair<std::string, std::string>> environment;  // set in the child
  bool error_on_terminal = false;                                // standard error on a pseudo-terminal
  std::string program_name;  // argv[0] when set, as a shell passes "korvex" for a program it found on PATH
  std::chrono::seconds limit{120};
  // Called after every read of the child's output, with what it printed so
  // far; it may signal the child, whose process id it is given. Once it has
  // answered false, the child's output is read no further until the child
  // has ended: a child that prints much then blocks where it stands.
  std::function<bool(int child, const KorvexRun& so_far)> watch;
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
#define KORVEX_REQUIRE_PORT_25()                                                             \
  do {                                                                                       \
    if (!::korvex::testing::RunningAsRoot()) {                                               \
      GTEST_SKIP() << "needs root to serve on port 25 of a loopback address (korvex always " \
                      "connects to port 25); run the tests as root, as CI does";             \
    }                                                                                        \
  } while (false)
