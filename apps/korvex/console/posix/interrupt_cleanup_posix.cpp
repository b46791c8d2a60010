#include "korvex/console/interrupt_cleanup.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <fstream>
#include <mutex>
#include <set>
#include <string_view>
#include <thread>

#include <korvex/message/base64_staging.h>
#include <korvex/platform/file.h>

namespace korvex::cli::interrupts {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t HandledSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (const int signal : kSignals) sigaddset(&set, signal);
  return set;
}

// The files of this process that a staging has open for writing, found
// through its descriptors: a staged file in the temporary directory is
// written by nobody else, and a file that is only read (a source that
// happens to be named like a staged file) is left alone.
std::vector<std::string> StagingsInProgress() {
  std::vector<std::string> found;
  const std::optional<std::string> named = platform::TempDirectory();
  if (!named) return found;
  // The descriptors name their files by the resolved path.
  char* resolved = ::realpath(named->c_str(), nullptr);
  if (resolved == nullptr) return found;
  const std::optional<std::string> directory = std::string(resolved) + "/";
  std::free(resolved);
  DIR* descriptors = ::opendir("/proc/self/fd");
  if (descriptors == nullptr) return found;
  while (const dirent* entry = ::readdir(descriptors)) {
    const std::string fd = entry->d_name;
    if (fd == "." || fd == "..") continue;
    char target[4096];
    const ssize_t length = ::readlink(("/proc/self/fd/" + fd).c_str(), target, sizeof target - 1);
    if (length <= 0) continue;
    const std::string path(target, static_cast<std::size_t>(length));
    if (!path.starts_with(*directory)) continue;
    const std::string_view name = std::string_view(path).substr(directory->size());
    if (!name.starts_with(message::kStagedFilePrefix) || name.find('/') != std::string_view::npos) continue;
    std::ifstream info("/proc/self/fdinfo/" + fd);
    std::string key;
    std::string flags;
    while (info >> key >> flags && key != "flags:") {}
    if (key != "flags:") continue;
    const int mode = static_cast<int>(std::strtol(flags.c_str(), nullptr, 8)) & O_ACCMODE;
    if (mode == O_WRONLY || mode == O_RDWR) found.push_back(path);
  }
  ::closedir(descriptors);
  return found;
}

class Cleanup {
 public:
  void RecordListed(std::vector<std::string> paths, bool kept) {
    std::lock_guard lock(mutex_);
    listed_ = std::set<std::string>(paths.begin(), paths.end());
    kept_ = kept;
    in_progress_.clear();
  }

  void RecordStagingInProgress() {
    const std::vector<std::string> open = StagingsInProgress();
    std::lock_guard lock(mutex_);
    in_progress_.insert(open.begin(), open.end());
  }

  void RecordTemporary(std::string path) {
    std::lock_guard lock(mutex_);
    temporary_.insert(std::move(path));
  }

  [[noreturn]] void RemoveAndExit(int signal) {
    std::set<std::string> doomed;
    {
      std::lock_guard lock(mutex_);
      doomed = in_progress_;
      doomed.insert(temporary_.begin(), temporary_.end());
      if (!kept_) doomed.insert(listed_.begin(), listed_.end());
    }
    for (const std::string& path : StagingsInProgress()) doomed.insert(path);
    int removed = 0;
    for (const std::string& path : doomed) removed += ::unlink(path.c_str()) == 0 ? 1 : 0;
    const std::string line = "korvex: stopped by " + std::string(SignalName(signal)) + "; " + std::to_string(removed) +
                             " staged file" + (removed == 1 ? "" : "s") + " removed\n";
    [[maybe_unused]] const ssize_t written = ::write(STDERR_FILENO, line.data(), line.size());
    ::_exit(128 + signal);
  }

 private:
  static const char* SignalName(int signal) {
    switch (signal) {
      case SIGINT: return "SIGINT";
      case SIGTERM: return "SIGTERM";
      case SIGHUP: return "SIGHUP";
      default: return "a signal";
    }
  }

  std::mutex mutex_;
  std::set<std::string> listed_;
  std::set<std::string> in_progress_;
  std::set<std::string> temporary_;
  bool kept_ = false;
};

// Lives to the end of the process: the waiting thread may need it while
// the process exits.
Cleanup* installed = nullptr;

}  // namespace

void Install() {
  if (installed != nullptr) return;
  installed = new Cleanup;
  // A reader that goes away (`korvex send -v ... 2>&1 | head -1`) would kill
  // the process at its next write, in the middle of a send and with its
  // staged files left behind. Ignored, the write fails instead: the send
  // runs to its end, cleans up and exits with its own status.
  ::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = HandledSignals();
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread([cleanup = installed, set] {
    for (;;) {
      int signal = 0;
      if (::sigwait(&set, &signal) == 0) cleanup->RemoveAndExit(signal);
    }
  }).detach();
}

void RecordListed(std::vector<std::string> paths, bool kept) {
  if (installed != nullptr) installed->RecordListed(std::move(paths), kept);
}

void RecordStagingInProgress() {
  if (installed != nullptr) installed->RecordStagingInProgress();
}

void RecordTemporaryFile(std::string path) {
  if (installed != nullptr) installed->RecordTemporary(std::move(path));
}

}  // namespace korvex::cli::interrupts
