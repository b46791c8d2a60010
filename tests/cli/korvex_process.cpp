/*
 * Runs the command-line binary as a child process and gathers what it printed and how it ended.
 * RunKorvex connects the child's standard streams to pipes, or its standard error to a
 * pseudo-terminal, then feeds input and collects output in one poll loop. That loop normally runs
 * until both output streams have ended or the limit has passed; after it the child is reaped and
 * its wait status becomes the fields of KorvexRun. The remaining functions serve the tests around
 * such runs: failure text, a fresh server address and the check for root.
 */
#include "korvex_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <sstream>

namespace korvex::testing {
namespace {

// Takes the descriptor by reference and leaves -1 behind, which makes a second close harmless and
// tells the poll loop that this stream is finished.
void CloseIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

KorvexRun RunKorvex(const std::vector<std::string>& arguments, const KorvexRunOptions& options) {
  // A child that exits before it has read its input must not end the test.
  ::signal(SIGPIPE, SIG_IGN);
  KorvexRun run;
  int in_pipe[2] = {-1, -1};
  int out_pipe[2] = {-1, -1};
  int err_pipe[2] = {-1, -1};
  // dup2 clears the close-on-exec flag on its copies, so of these pipes the child keeps only
  // descriptors 0, 1 and 2. Without the flag it would hold the write end of its own input and
  // never see that input end.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0) return run;
  if (options.error_on_terminal) {
    if (::openpty(&err_pipe[0], &err_pipe[1], nullptr, nullptr, nullptr) != 0) return run;
    ::fcntl(err_pipe[0], F_SETFD, FD_CLOEXEC);
    ::fcntl(err_pipe[1], F_SETFD, FD_CLOEXEC);
  } else if (::pipe2(err_pipe, O_CLOEXEC) != 0) {
    return run;
  }

  // Only argv[0] changes with program_name; execv still starts KORVEX_CLI_BINARY.
  std::vector<std::string> argv_text = {options.program_name.empty() ? KORVEX_CLI_BINARY : options.program_name};
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  std::vector<char*> argv;
  for (std::string& text : argv_text) argv.push_back(text.data());
  argv.push_back(nullptr);

  const pid_t child = ::fork();
  if (child == 0) {
    ::dup2(in_pipe[0], STDIN_FILENO);
    ::dup2(out_pipe[1], STDOUT_FILENO);
    ::dup2(err_pipe[1], STDERR_FILENO);
    for (const auto& [name, value] : options.environment) ::setenv(name.c_str(), value.c_str(), 1);
    ::execv(KORVEX_CLI_BINARY, argv.data());
    ::_exit(127);
  }
  // The parent must drop its copies of the child's ends, or a read of the output pipe would never
  // report the end.
  CloseIfOpen(in_pipe[0]);
  CloseIfOpen(out_pipe[1]);
  CloseIfOpen(err_pipe[1]);
  if (child < 0) {
    CloseIfOpen(in_pipe[1]);
    CloseIfOpen(out_pipe[0]);
    CloseIfOpen(err_pipe[0]);
    return run;
  }

  std::size_t written = 0;
  if (options.input.empty()) CloseIfOpen(in_pipe[1]);
  const auto deadline = std::chrono::steady_clock::now() + options.limit;
  char buffer[65536];
  bool reading = true;
  int status = 0;
  bool reaped = false;
  while (out_pipe[0] >= 0 || err_pipe[0] >= 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(child, SIGKILL);
      run.killed = true;
      break;
    }
    if (!reading) {
      // The watch holds the child's output back: wait for the child to end,
      // then read what it left in the pipes.
      const pid_t ended = ::waitpid(child, &status, WNOHANG);
      if (ended == child) {
        // Once reaped here, the child must not be waited for again below, and its process id no
        // longer goes to watch.
        reaped = true;
        reading = true;
      } else {
        ::poll(nullptr, 0, 20);
        continue;
      }
    }
    pollfd entries[3];
    int count = 0;
    const auto add = [&](int fd, short events) {
      if (fd >= 0) entries[count++] = pollfd{fd, events, 0};
    };
    add(out_pipe[0], POLLIN);
    add(err_pipe[0], POLLIN);
    add(in_pipe[1], POLLOUT);
    if (::poll(entries, static_cast<nfds_t>(count), 100) < 0 && errno != EINTR) break;
    for (int i = 0; i < count; ++i) {
      if (entries[i].revents == 0) continue;
      const int fd = entries[i].fd;
      if (fd == in_pipe[1]) {
        const ssize_t sent = ::write(fd, options.input.data() + written, options.input.size() - written);
        if (sent > 0) written += static_cast<std::size_t>(sent);
        // With SIGPIPE ignored, writing to a child that has gone fails instead; the rest of the
        // input is dropped and the output is still read.
        if (sent < 0 || written == options.input.size()) CloseIfOpen(in_pipe[1]);
        continue;
      }
      const ssize_t got = ::read(fd, buffer, sizeof buffer);
      // A pseudo-terminal reports EIO once the child has closed its side.
      if (got <= 0) {
        if (fd == out_pipe[0])
          CloseIfOpen(out_pipe[0]);
        else
          CloseIfOpen(err_pipe[0]);
        continue;
      }
      (fd == out_pipe[0] ? run.out : run.err).append(buffer, static_cast<std::size_t>(got));
      if (options.watch && !reaped && !options.watch(child, run)) {
        reading = false;
        break;
      }
    }
  }
  CloseIfOpen(in_pipe[1]);
  CloseIfOpen(out_pipe[0]);
  CloseIfOpen(err_pipe[0]);
  while (!reaped && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {}
  // A child ended by SIGKILL gives status -1 and signal 9; a failed execv shows as status 127.
  run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  run.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
  return run;
}

std::string Describe(const KorvexRun& run) {
  std::ostringstream text;
  text << "exit status " << run.status << (run.killed ? " (killed after its limit)" : "")
       << (run.signal != 0 ? " (ended by signal " + std::to_string(run.signal) + ")" : "") << "\n--- stdout ---\n"
       << run.out << "--- stderr ---\n"
       << run.err;
  return text.str();
}

std::string NextLoopbackAddress() {
  static std::atomic<int> next = 2;
  return "127.0.0." + std::to_string(next++);
}

bool RunningAsRoot() { return ::geteuid() == 0; }

}  // namespace korvex::testing
