#include "message/base64_staging.h"

#include <array>
#include <cstring>
#include <vector>

namespace korvex::message {
namespace {

using platform::File;
using transport::StatusCode;

constexpr std::size_t kGroupBytes = 45;  // source bytes per read, and per full line
constexpr std::size_t kLineBytes = 62;   // 60 characters, CR LF
// The source is read and the staged file written in blocks of whole groups.
// Each group is still its own logical read, with its own Progress event; the
// blocks only spare the system calls. The size is past the file buffer, so
// both go straight between the system and these buffers.
constexpr std::size_t kGroupsPerBlock = 2048;
constexpr std::size_t kBlockBytes = kGroupsPerBlock * kGroupBytes;

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit value: one lookup for half a group of 3.
struct PairTable {
  std::array<char, 2 * 4096> chars{};
  constexpr PairTable() {
    for (std::size_t value = 0; value < 4096; ++value) {
      chars[2 * value] = kAlphabet[value >> 6];
      chars[2 * value + 1] = kAlphabet[value & 0x3F];
    }
  }
};
constexpr PairTable kPairs;

inline char* EncodeTriples(const unsigned char* in, std::size_t triples, char* out) {
  for (std::size_t i = 0; i < triples; ++i, in += 3, out += 4) {
    const std::uint32_t bits = (std::uint32_t{in[0]} << 16) | (std::uint32_t{in[1]} << 8) | in[2];
    std::memcpy(out, &kPairs.chars[2 * (bits >> 12)], 2);
    std::memcpy(out + 2, &kPairs.chars[2 * (bits & 0xFFF)], 2);
  }
  return out;
}

inline char* EndLine(char* out) {
  out[0] = '\r';
  out[1] = '\n';
  return out + 2;
}

// The last line: the remaining 0 to 44 bytes, padded, then CR LF.
char* EncodeLastLine(const unsigned char* in, std::size_t count, char* out) {
  out = EncodeTriples(in, count / 3, out);
  in += count / 3 * 3;
  switch (count % 3) {
    case 1:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[(in[0] & 0x03) << 4];
      out[2] = '=';
      out[3] = '=';
      out += 4;
      break;
    case 2:
      out[0] = kAlphabet[in[0] >> 2];
      out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
      out[2] = kAlphabet[(in[1] & 0x0F) << 2];
      out[3] = '=';
      out += 4;
      break;
    default:
      break;
  }
  return EndLine(out);
}

bool Holds8Bit(const unsigned char* bytes, std::size_t count) {
  unsigned char seen = 0;
  for (std::size_t i = 0; i < count; ++i) seen |= bytes[i];
  return (seen & 0x80) != 0;
}

// The position divided by the length, then times 100, in double precision and
// in that order, truncated: hosts compare these values with what they expect.
std::int16_t Percent(std::uint64_t position, std::uint64_t length) {
  if (length == 0) return 0;
  const double percent = static_cast<double>(position) / static_cast<double>(length) * 100.0;
  // Only a source that grows while it is read gets past 100.
  if (percent >= 32767.0) return 32767;
  return static_cast<std::int16_t>(percent);
}

}  // namespace

void EncodeBase64(File& source, File& staged, bool& has_8bit, bool& has_zero_byte,
                  transport::TransportEvents& events) {
  events.FireStatus(StatusCode::kEncodeBegin, 0);
  events.FireStatus(StatusCode::kProgress, 0);
  const std::uint64_t length = source.Length();

  std::vector<unsigned char> in(kBlockBytes);
  std::vector<char> out(kGroupsPerBlock * kLineBytes + kLineBytes);
  for (;;) {
    const std::size_t got = source.Read(in.data(), in.size());
    const std::uint64_t block_start = source.Position() - got;
    if (!has_8bit && Holds8Bit(in.data(), got)) has_8bit = true;
    if (!has_zero_byte && std::memchr(in.data(), 0, got) != nullptr) has_zero_byte = true;

    const std::size_t full_groups = got / kGroupBytes;
    const bool last_block = got < in.size();
    char* end = out.data();
    for (std::size_t group = 0; group < full_groups; ++group) {
      events.FireStatus(StatusCode::kProgress,
                        Percent(block_start + (group + 1) * kGroupBytes, length));
      end = EndLine(EncodeTriples(&in[group * kGroupBytes], kGroupBytes / 3, end));
    }
    if (last_block) {
      // The read that gives fewer than 45 bytes, possibly none, ends the file
      // with its own line, an empty one when the length is a multiple of 45.
      events.FireStatus(StatusCode::kProgress, Percent(block_start + got, length));
      end = EncodeLastLine(&in[full_groups * kGroupBytes], got % kGroupBytes, end);
    }
    staged.Write(out.data(), static_cast<std::size_t>(end - out.data()));
    if (last_block) break;
  }

  events.FireStatus(StatusCode::kProgress, 100);
  events.FireStatus(StatusCode::kEncodeEnd, 0);
}

std::optional<StagedFile> StageAttachment(const std::string& source_path,
                                          transport::TransportEvents& events) {
  File source;
  if (!source.Open(source_path, File::Mode::kRead)) return std::nullopt;
  const std::optional<std::string> directory = platform::TempDirectory();
  if (!directory) return std::nullopt;
  // Written through the descriptor that created it: a name reopened later
  // could meanwhile be another file in a directory that others can write.
  File staged;
  std::optional<std::string> staged_path = platform::CreateTempFile(*directory, kStagedFilePrefix, staged);
  if (!staged_path) return std::nullopt;

  StagedFile result;
  result.path = std::move(*staged_path);
  try {
    result.identity = staged.Identity();
    EncodeBase64(source, staged, result.has_8bit, result.has_zero_byte, events);
    staged.Close();
  } catch (...) {
    // Also when an event handler throws: a half-written staged file is
    // referred to by nothing and would only litter the directory.
    staged = File();
    platform::RemoveFile(result.path);
    throw;
  }
  source.Close();
  return result;
}

}  // namespace korvex::message
