/*
 * Moves the test process into its own network and mount namespaces, where a fixed hosts file,
 * loopback addresses and nftables rules decide how each test name behaves. Setup runs step by step
 * and stops at the first step it finds failed, leaving a message in one shared string; fixtures
 * read that string and skip unless it is empty. Enter before the process starts other threads,
 * since unshare moves only the calling one. Afterwards the firewall's drop counter can be read to
 * show that a connect was really attempted.
 */
#include "reach/private_network.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

namespace korvex::testing {
namespace {

// Starts non-empty, so tests skip when setup was never run.
std::string& Error() {
  static std::string error = "the private network was not entered";
  return error;
}

constexpr const char* kHosts =
    "127.0.0.1 localhost\n"
    "::1 localhost\n"
    "2001:db8::30 dual.test\n"
    "192.0.2.30 dual.test\n"
    "::1 v6only.test\n"
    "192.0.2.40 v4only.test\n"
    "2001:db8::25 blackhole.test\n"
    "192.0.2.25 blackhole.test\n"
    "2001:db8::65 failing.test\n"
    "127.0.0.65 failing.test\n";

// The drop gives the caller no answer, so that connect hangs until its limit; the reject fails at
// once with host unreachable. 2001:db8::65 has no rule: with no listener there, the kernel refuses
// it.
constexpr const char* kRules =
    "table inet reach {\n"
    "  counter swallowed { }\n"
    "  chain out {\n"
    "    type filter hook output priority 0; policy accept;\n"
    "    ip6 daddr 2001:db8::25 tcp dport 25 tcp flags syn counter name swallowed drop\n"
    "    ip daddr 127.0.0.65 tcp dport 25 reject with icmp type host-unreachable\n"
    "  }\n"
    "}\n";

bool Write(const std::string& path, const std::string& text) {
  std::ofstream out(path);
  out << text;
  return static_cast<bool>(out);
}

bool Run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string Capture(const std::string& command) {
  std::string out;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
    ::pclose(pipe);
  }
  return out;
}

}  // namespace

const std::string& PrivateNetworkError() { return Error(); }

void EnterPrivateNetwork() {
  if (::geteuid() != 0) {
    Error() = "needs root (a network and mount namespace of its own)";
    return;
  }
  for (const char* tool : {"ip", "nft"}) {
    if (!Run(std::string("command -v ") + tool)) {
      Error() = std::string("needs the ") + tool + " command (iproute2, nftables)";
      return;
    }
  }
  if (::unshare(CLONE_NEWNS | CLONE_NEWNET) != 0) {
    Error() = "unshare failed";
    return;
  }
  // Without this, the mounts below could propagate back to the system's own mount namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    Error() = "the mounts could not be made private";
    return;
  }
  char directory[] = "/tmp/korvex-reach.XXXXXX";
  if (::mkdtemp(directory) == nullptr) {
    Error() = "no temporary directory";
    return;
  }
  const std::string dir = directory;
  // The files live in a private tmpfs: nothing is left behind on the disk.
  ::mount("tmpfs", directory, "tmpfs", 0, "size=1m");
  // With files as the only hosts source, the test names resolve from this table and never go to
  // DNS.
  if (!Write(dir + "/hosts", kHosts) || !Write(dir + "/nsswitch.conf", "hosts: files\n") ||
      !Write(dir + "/rules.nft", kRules) ||
      ::mount((dir + "/hosts").c_str(), "/etc/hosts", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount((dir + "/nsswitch.conf").c_str(), "/etc/nsswitch.conf", nullptr, MS_BIND, nullptr) != 0) {
    Error() = "the hosts file could not be put in place";
    return;
  }
  const char* commands[] = {
      "ip link set lo up",
      "ip addr add 192.0.2.25/32 dev lo",
      "ip addr add 192.0.2.30/32 dev lo",
      "ip addr add 192.0.2.40/32 dev lo",
      "ip -6 addr add 2001:db8::25/128 dev lo nodad",
      "ip -6 addr add 2001:db8::30/128 dev lo nodad",
      "ip -6 addr add 2001:db8::65/128 dev lo nodad",
  };
  for (const char* command : commands) {
    if (!Run(command)) {
      Error() = std::string("failed: ") + command;
      return;
    }
  }
  if (!Run("nft -f " + dir + "/rules.nft")) {
    Error() = "the firewall rules could not be loaded";
    return;
  }
  // The bound files stay in place without the tmpfs's mount point, which
  // would otherwise stay behind, empty, in the system's /tmp.
  ::umount2(directory, MNT_DETACH);
  ::rmdir(directory);
  Error().clear();
}

// Takes the number after the word "packets": "packets 3 bytes 240" gives 3. The count accumulates,
// so compare readings from before and after; a failed listing reads as 0.
std::uint64_t SwallowedSyns() {
  std::istringstream listing(Capture("nft list counter inet reach swallowed 2>/dev/null"));
  std::string word;
  while (listing >> word) {
    if (word == "packets") {
      std::uint64_t packets = 0;
      listing >> packets;
      return packets;
    }
  }
  return 0;
}

}  // namespace korvex::testing
