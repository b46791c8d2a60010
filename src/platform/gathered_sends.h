#pragma once
// The bytes that sends on one socket have handed over and that are not yet
// with the system. A message goes out as one send per command, line or
// block, and the client waits for the relay only after the last of them; a
// socket library gathers them and writes them to the system together when
// the client is about to wait (or shut the socket down, or close it), or
// when a batch is full. The bytes on the wire are the same, with one system
// call where there were many, and no small segment waits on the system's
// coalescing for an acknowledgement that the relay delays. A broken
// connection is reported by the call that writes to it.
//
// A socket is used by one thread at a time, like the control that owns it.

#include <algorithm>
#include <cstddef>
#include <string>

#include <korvex/platform/socket_library.h>

namespace korvex::platform {

class GatheredSends {
 public:
  // Larger batches gain nothing measurable on loopback and would hold more
  // of a message back from a relay that is reading.
  static constexpr std::size_t kBatch = 64 * 1024;
  static constexpr std::size_t kFirstRoom = 4 * 1024;

  // `write(bytes, length, stall_limit, more)` writes all `length` bytes to
  // the system and answers 0 or a Windows Sockets error; `more` says that
  // more bytes follow at once, so the system may hold the last partial
  // segment for them.

  // Takes `length` bytes. A full batch goes to the system when more bytes
  // follow it; what is left is always held, so that the write before a wait
  // is the one that says no more follow. 0 or the error of a failed write.
  template <typename Write>
  int Add(const char* bytes, std::size_t length, WaitLimit stall_limit, Write&& write) {
    stall_limit_ = stall_limit;
    if (held_.empty() && length > kBatch) {
      // Whole batches of one large send go to the system as they stand.
      const std::size_t rest = length % kBatch == 0 ? kBatch : length % kBatch;
      const std::size_t whole = length - rest;
      if (const int error = write(bytes, whole, stall_limit_, true); error != 0) return error;
      bytes += whole;
      length = rest;
    }
    // Room for a small message's content or a few blocks at once, rather
    // than growing a line at a time.
    if (held_.capacity() < kFirstRoom) held_.reserve(kFirstRoom);
    while (length > 0) {
      if (held_.size() == kBatch) {
        if (const int error = WriteHeld(write, true); error != 0) return error;
      }
      const std::size_t take = std::min(kBatch - held_.size(), length);
      held_.append(bytes, take);
      bytes += take;
      length -= take;
    }
    return 0;
  }

  // Writes everything held, with nothing more to follow. 0 or the error.
  template <typename Write>
  int Flush(Write&& write) {
    return held_.empty() ? 0 : WriteHeld(write, false);
  }

  bool empty() const { return held_.empty(); }
  const std::string& held() const { return held_; }
  // Forgets what is held and gives its memory back, as a close does.
  void Drop() { std::string().swap(held_); }

 private:
  template <typename Write>
  int WriteHeld(Write& write, bool more) {
    const int error = write(held_.data(), held_.size(), stall_limit_, more);
    // Bytes that could not go out are lost with the connection.
    held_.clear();
    return error;
  }

  std::string held_;
  WaitLimit stall_limit_{0};
};

}  // namespace korvex::platform
