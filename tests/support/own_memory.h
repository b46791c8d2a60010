#pragma once
// The test process's own memory as Linux shows it in /proc/self: which
// mappings a core dump leaves out (the "dd" flag of VmFlags in smaps), and
// where some bytes stand. A test that looks for a secret keeps the bytes it
// looks for in a ScanArea, which the search passes over, so that the search
// finds only the copies that the code under test made.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace korvex::testing {

// Whether the mapping that holds `address` is left out of a core dump;
// nullopt when no mapping holds it (or smaps cannot be read).
std::optional<bool> LeftOutOfCoreDumps(const void* address);

struct FoundBytes {
  std::uintptr_t address;
  bool left_out_of_core_dumps;
};

// Pages of the test's own, outside the ordinary heap, that FindInOwnMemory
// passes over: the bytes looked for, and the search's own buffer.
class ScanArea {
 public:
  explicit ScanArea(std::size_t size = 1 << 20);
  ~ScanArea();
  ScanArea(const ScanArea&) = delete;
  ScanArea& operator=(const ScanArea&) = delete;
  char* data() { return data_; }
  std::size_t size() const { return size_; }

 private:
  char* data_;
  std::size_t size_;
};

// Every place in the process's readable private memory (anonymous mappings
// and the heap, each of at most 1 GiB) where `needle` stands, the scan
// area apart. `needle` must stand in the scan area.
std::vector<FoundBytes> FindInOwnMemory(std::string_view needle, ScanArea& area);

}  // namespace korvex::testing
