#pragma once
// A peer written in Python (the strict servers of Debian's aiosmtpd),
// started as its own process on loopback. The script prints "port N" once it
// listens, then one line per event, and ends by itself after the sessions
// or the deadline it was given, so that no test leaves it running.

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace korvex::testing {

class PythonPeer {
 public:
  // Runs `script` (a path below the source tree, "tests/tls/...") with
  // `arguments` under Debian's /usr/bin/python3, whose packages the script
  // needs; the peer's standard error goes to its standard output when
  // `with_errors`, else nowhere.
  PythonPeer(const std::string& script, const std::vector<std::string>& arguments, bool with_errors);
  ~PythonPeer() { Finish(); }
  PythonPeer(const PythonPeer&) = delete;
  PythonPeer& operator=(const PythonPeer&) = delete;

  // 0 when the peer did not start (first_line() then says why).
  std::uint16_t port() const { return port_; }
  const std::string& first_line() const { return first_line_; }

  // Every further line the peer printed, once it has ended.
  std::vector<std::string> Finish();

 private:
  FILE* pipe_ = nullptr;
  std::uint16_t port_ = 0;
  std::string first_line_;
};

}  // namespace korvex::testing
