/*
 * Reads the process's own mappings from /proc/self/smaps and its bytes from /proc/self/mem.
 * OwnMappings parses the former into address ranges; LeftOutOfCoreDumps looks one address up in
 * them, and FindInOwnMemory walks them chunk by chunk through a buffer in the caller's ScanArea.
 * Smaps is parsed anew on each call, so a change to the mappings shows in the next one.
 */
#include "support/own_memory.h"

#ifdef __linux__
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>

namespace korvex::testing {
namespace {

struct Mapping {
  std::uintptr_t begin = 0;
  std::uintptr_t end = 0;
  std::string permissions;
  std::string name;
  bool left_out = false;
};

std::vector<Mapping> OwnMappings() {
  std::vector<Mapping> mappings;
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  while (std::getline(smaps, line)) {
    // VmFlags stands in the block of the mapping whose first line came before it, so the flag goes
    // to the last entry.
    if (line.rfind("VmFlags:", 0) == 0) {
      if (!mappings.empty()) {
        std::istringstream flags(line.substr(8));
        std::string flag;
        while (flags >> flag) mappings.back().left_out |= flag == "dd";
      }
      continue;
    }
    // A mapping's first line: "begin-end perms offset dev inode [name]".
    const std::size_t dash = line.find('-');
    const std::size_t space = line.find(' ');
    // Attribute lines such as "Rss: 4 kB" fail this test; in "1000-3000 rw-p" the first character
    // that is not a hex digit is the dash at 4, ahead of the space at 9.
    if (dash == std::string::npos || space == std::string::npos || dash > space ||
        line.find_first_not_of("0123456789abcdef") != dash) {
      continue;
    }
    Mapping mapping;
    mapping.begin = std::stoull(line.substr(0, dash), nullptr, 16);
    mapping.end = std::stoull(line.substr(dash + 1, space - dash - 1), nullptr, 16);
    std::istringstream rest(line.substr(space + 1));
    std::string offset, device, inode;
    rest >> mapping.permissions >> offset >> device >> inode;
    std::getline(rest >> std::ws, mapping.name);
    mappings.push_back(mapping);
  }
  return mappings;
}

}  // namespace

std::optional<bool> LeftOutOfCoreDumps(const void* address) {
  const auto at = reinterpret_cast<std::uintptr_t>(address);
  for (const Mapping& mapping : OwnMappings()) {
    if (at >= mapping.begin && at < mapping.end) return mapping.left_out;
  }
  return std::nullopt;
}

#ifdef __linux__
ScanArea::ScanArea(std::size_t size) : size_(size) {
  void* pages = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (pages == MAP_FAILED) throw std::runtime_error("no scan area");
  data_ = static_cast<char*>(pages);
}

ScanArea::~ScanArea() { ::munmap(data_, size_); }

std::vector<FoundBytes> FindInOwnMemory(std::string_view needle, ScanArea& area) {
  std::vector<FoundBytes> found;
  const auto area_begin = reinterpret_cast<std::uintptr_t>(area.data());
  const auto area_end = area_begin + area.size();
  // The buffer is the second half of the area; the needle stands in the first.
  char* buffer = area.data() + area.size() / 2;
  const std::size_t chunk = area.size() / 2;
  // The default area of 1 MiB gives a chunk of 524288 bytes and a longest needle of 262144. The
  // limit keeps every step forward above zero; an empty needle would match everywhere.
  if (needle.empty() || needle.size() > chunk / 2) return found;
  const int memory = ::open("/proc/self/mem", O_RDONLY | O_CLOEXEC);
  if (memory < 0) throw std::runtime_error("/proc/self/mem cannot be read");
  for (const Mapping& mapping : OwnMappings()) {
    const bool private_memory = mapping.name.empty() || mapping.name == "[heap]" || mapping.name == "[stack]";
    if (mapping.permissions.size() < 4 || mapping.permissions[0] != 'r' || mapping.permissions[3] != 'p' ||
        !private_memory || mapping.end - mapping.begin > (std::uintptr_t{1} << 30)) {
      continue;
    }
    // A mapping that touches the area at any point is skipped whole, because the needle and the
    // read buffer there would count as copies.
    if (mapping.begin < area_end && mapping.end > area_begin) continue;
    // Read in chunks that overlap by the needle's length, so that nothing
    // that spans two chunks is missed.
    for (std::uintptr_t at = mapping.begin; at < mapping.end;) {
      const std::size_t want = static_cast<std::size_t>(std::min<std::uintptr_t>(chunk, mapping.end - at));
      const ssize_t got = ::pread(memory, buffer, want, static_cast<off_t>(at));
      if (got <= 0) break;
      char* const end = buffer + got;
      for (char* hit = std::search(buffer, end, needle.begin(), needle.end()); hit != end;
           hit = std::search(hit + 1, end, needle.begin(), needle.end())) {
        const std::uintptr_t address = at + static_cast<std::uintptr_t>(hit - buffer);
        if (std::none_of(found.begin(), found.end(), [&](const FoundBytes& f) { return f.address == address; })) {
          found.push_back({address, mapping.left_out});
        }
      }
      if (static_cast<std::size_t>(got) < want || at + static_cast<std::uintptr_t>(got) >= mapping.end) break;
      // The overlap is one byte shorter than the needle: with a chunk of 524288 and a needle of
      // 16, the next read starts 524273 bytes on and repeats the last 15. A match cut off here is
      // whole there, and none is whole in both.
      at += static_cast<std::uintptr_t>(got) - needle.size() + 1;
    }
  }
  ::close(memory);
  // The buffer still holds raw process memory, perhaps with the needle in it, so it is cleared
  // before the return.
  std::memset(buffer, 0, chunk);
  return found;
}
#endif

}  // namespace korvex::testing
