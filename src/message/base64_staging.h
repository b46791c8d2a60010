#pragma once
// Attachment staging: a file is base64-encoded when it is added, into a staged
// file in the temporary directory whose bytes are exactly what the message
// carries for it (60-character lines from 45-byte groups, CR LF after each).

#include <optional>
#include <string>

#include <korvex/platform/file.h>
#include <korvex/transport/transport_events.h>

namespace korvex::message {

inline constexpr const char* kStagedFilePrefix = "_kv";

struct StagedFile {
  std::string path;            // full path of the staged file, in the system's form
  bool has_8bit = false;       // the source holds a byte of value 128 or more
  bool has_zero_byte = false;  // the source holds a byte of value 0
  // The file that was written: a file found later under `path` is the staged
  // file only while it is this one.
  platform::FileIdentity identity;
};

// Why StageAttachment gave nothing.
struct StagingFailure {
  enum class Step {
    kOpenSource,     // the source could not be opened: `kind` says why
    kTempDirectory,  // the system names no temporary directory
    kCreateStaged,   // no staged file could be made in `directory`
  };
  Step step = Step::kOpenSource;
  platform::FileErrorKind kind = platform::FileErrorKind::kIo;
  bool directory = false;  // the source is a directory
  std::string temp_directory;
};

// Stages the file at `source_path` (the system's form of the path). Nothing,
// and no event, when the source cannot be opened or no staged file can be
// made; `failure`, when given, then says why. A read or write error while
// encoding raises platform::FileError; the partly written staged file is
// deleted first.
std::optional<StagedFile> StageAttachment(const std::string& source_path, transport::TransportEvents& events,
                                          StagingFailure* failure = nullptr);

// Encodes the whole of `source` into `staged`, firing EncodeBegin, the
// Progress events (one per 45 bytes) and EncodeEnd; sets `has_8bit` and
// `has_zero_byte`. The Progress events of each block of groups come once the
// block is written (the last one once it is flushed), so a failed write
// reports none of it.
void EncodeBase64(platform::File& source, platform::File& staged, bool& has_8bit, bool& has_zero_byte,
                  transport::TransportEvents& events);

}  // namespace korvex::message
