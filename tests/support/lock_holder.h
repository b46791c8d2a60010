#pragma once
// Another process that holds a file open with the exclusive lock, as a second
// program would, until the object goes (or 60 seconds pass, so that a test
// that dies never leaves it behind).

#include <string>

namespace korvex::testing {

class LockHolder {
 public:
  // Returns once the child holds the lock; locked() tells whether it got it.
  explicit LockHolder(const std::string& path);
  ~LockHolder();
  LockHolder(const LockHolder&) = delete;
  LockHolder& operator=(const LockHolder&) = delete;

  bool locked() const { return locked_; }

 private:
  int child_ = -1;
  int release_fd_ = -1;  // closing it tells the child to let go
  bool locked_ = false;
};

}  // namespace korvex::testing
