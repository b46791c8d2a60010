/*
 * Forks a child that takes an exclusive flock while the parent waits on a pipe for its one-byte
 * answer, 'L' or 'F'. A second pipe carries no bytes: closing its write end ends the child's wait,
 * and the child's exit then drops the lock.
 */
#include "support/lock_holder.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

namespace korvex::testing {

LockHolder::LockHolder(const std::string& path) {
  int ready[2];
  int release[2];
  if (::pipe(ready) != 0) return;
  if (::pipe(release) != 0) {
    ::close(ready[0]), ::close(ready[1]);
    return;
  }
  const pid_t child = ::fork();
  if (child == 0) {
    // Only async-signal-safe calls from here on: the parent may have threads.
    ::close(ready[0]);
    ::close(release[1]);
    const int fd = ::open(path.c_str(), O_RDONLY);
    const char answer = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0 ? 'L' : 'F';
    (void)!::write(ready[1], &answer, 1);
    pollfd wait_for_release{release[0], POLLIN, 0};
    ::poll(&wait_for_release, 1, 60000);
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(release[0]);
  release_fd_ = release[1];
  if (child < 0) {
    ::close(ready[0]);
    return;
  }
  child_ = child;
  char answer = 0;
  locked_ = ::read(ready[0], &answer, 1) == 1 && answer == 'L';
  ::close(ready[0]);
}

// The close has to come before waitpid, which would otherwise sit out the child's 60-second poll.
LockHolder::~LockHolder() {
  if (release_fd_ >= 0) ::close(release_fd_);
  if (child_ > 0) {
    int status = 0;
    ::waitpid(child_, &status, 0);
  }
}

}  // namespace korvex::testing
