// The encoding limit of a staging: every base64 encoder this processor runs,
// in memory, on one block of the staging's size (2048 groups of 45 random
// bytes, which stays in the cache as it does in a staging), encoded over and
// over. No file, no event.
//
//   encoder_speed [--mib N]    one line per encoder: name=... seconds=... gb_per_s=... (source bytes)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include <korvex/message/base64_lines.h>

int main(int argc, char** argv) {
  using korvex::message::kEncoderSlack;
  using korvex::message::kGroupBytes;
  using korvex::message::kLineBytes;
  std::size_t mib = 1024;
  if (argc == 3 && std::strcmp(argv[1], "--mib") == 0) mib = static_cast<std::size_t>(std::atol(argv[2]));
  constexpr std::size_t kGroups = 2048;
  std::vector<unsigned char> in(kGroups * kGroupBytes + kEncoderSlack);
  std::mt19937 random(16);
  for (unsigned char& byte : in) byte = static_cast<unsigned char>(random());
  std::vector<char> out(kGroups * kLineBytes + kEncoderSlack);
  const std::size_t blocks = std::max<std::size_t>(1, mib * 1024 * 1024 / (kGroups * kGroupBytes));
  for (const korvex::message::Base64Encoder& encoder : korvex::message::AvailableEncoders()) {
    double best = 1e9;
    for (int round = 0; round < 5; ++round) {
      const auto start = std::chrono::steady_clock::now();
      for (std::size_t block = 0; block < blocks; ++block) {
        encoder.encode(in.data(), kGroups, out.data());
        // Keeps the compiler from dropping the work: the next source
        // depends on this result.
        in[block % 45] ^= static_cast<unsigned char>(out[block % 60]);
      }
      best = std::min(best, std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    const double bytes = static_cast<double>(blocks * kGroups * kGroupBytes);
    std::printf("name=%.*s seconds=%.6f gb_per_s=%.2f\n", static_cast<int>(encoder.name.size()), encoder.name.data(),
                best, bytes / best / 1e9);
  }
  return 0;
}
