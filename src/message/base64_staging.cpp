#include <korvex/message/base64_staging.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include <korvex/message/base64_lines.h>
#include <korvex/message/staging_percent.h>

namespace korvex::message {
namespace {

using platform::File;
using transport::StatusCode;

// The source is read and the staged file written in blocks of whole groups.
// Each group is still its own logical read, with its own Progress event; the
// blocks only spare the system calls. The size is past the file buffer, so
// both go straight between the system and these buffers.
constexpr std::size_t kGroupsPerBlock = 2048;
constexpr std::size_t kBlockBytes = kGroupsPerBlock * kGroupBytes;

// Eight bytes at a time: this runs over every byte of every source.
bool Holds8Bit(const unsigned char* bytes, std::size_t count) {
  std::uint64_t seen = 0;
  std::size_t i = 0;
  for (; i + 8 <= count; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    seen |= word;
  }
  for (; i < count; ++i) seen |= bytes[i];
  return (seen & 0x8080808080808080ULL) != 0;
}

}  // namespace

void EncodeBase64(File& source, File& staged, bool& has_8bit, bool& has_zero_byte, transport::TransportEvents& events) {
  events.FireStatus(StatusCode::kEncodeBegin, 0);
  events.FireStatus(StatusCode::kProgress, 0);
  const std::uint64_t length = source.Length();
  StagingPercent percent(length);
  const GroupEncoder encode_groups = ChosenEncoder().encode;

  std::vector<unsigned char> in(kBlockBytes + kEncoderSlack);
  std::vector<char> out(kGroupsPerBlock * kLineBytes + kLineBytes + kEncoderSlack);
  std::vector<std::int16_t> steps(kGroupsPerBlock + 1);  // one per group, and the last line
  for (;;) {
    const std::size_t got = source.Read(in.data(), kBlockBytes);
    const std::uint64_t block_start = source.Position() - got;
    if (!has_8bit && Holds8Bit(in.data(), got)) has_8bit = true;
    if (!has_zero_byte && std::memchr(in.data(), 0, got) != nullptr) has_zero_byte = true;

    const std::size_t full_groups = got / kGroupBytes;
    const bool last_block = got < kBlockBytes;
    encode_groups(in.data(), full_groups, out.data());
    char* end = out.data() + full_groups * kLineBytes;
    if (last_block) {
      // The read that gives fewer than 45 bytes, possibly none, ends the file
      // with its own line, an empty one when the length is a multiple of 45.
      end = EncodeLastLine(&in[full_groups * kGroupBytes], got % kGroupBytes, end);
    }
    staged.Write(out.data(), static_cast<std::size_t>(end - out.data()));
    if (last_block) staged.Flush();

    // The block's events come once it is in the file, so that a write that
    // fails reports no progress beyond what the file holds.
    for (std::size_t group = 0; group < full_groups; ++group) {
      steps[group] = percent.At(block_start + (group + 1) * kGroupBytes);
    }
    std::size_t step_count = full_groups;
    if (last_block) steps[step_count++] = percent.At(block_start + got);
    events.FireProgressSteps(std::span(steps.data(), step_count));
    if (last_block) break;
  }

  events.FireStatus(StatusCode::kProgress, 100);
  events.FireStatus(StatusCode::kEncodeEnd, 0);
}

std::optional<StagedFile> StageAttachment(const std::string& source_path, transport::TransportEvents& events,
                                          StagingFailure* failure) {
  StagingFailure ignored;
  StagingFailure& why = failure != nullptr ? *failure : ignored;
  File source;
  if (!source.Open(source_path, File::Mode::kRead)) {
    why.step = StagingFailure::Step::kOpenSource;
    why.kind = source.last_open_error().value_or(platform::FileErrorKind::kIo);
    why.directory = platform::IsDirectory(source_path);
    return std::nullopt;
  }
  const std::optional<std::string> directory = platform::TempDirectory();
  if (!directory) {
    why.step = StagingFailure::Step::kTempDirectory;
    return std::nullopt;
  }
  // Written through the descriptor that created it: a name reopened later
  // could meanwhile be another file in a directory that others can write.
  File staged;
  std::optional<std::string> staged_path = platform::CreateTempFile(*directory, kStagedFilePrefix, staged);
  if (!staged_path) {
    why.step = StagingFailure::Step::kCreateStaged;
    why.temp_directory = *directory;
    return std::nullopt;
  }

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
