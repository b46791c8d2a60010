#pragma once
// A file replaced whole or not at all, so that a crash, a full disk or a
// second writer never leaves half of it or none: the new contents go into a
// fresh file beside the old one (the same directory, so the same file
// system), created readable by the owner alone, are flushed to the disk, and
// then take the old one's name in one rename; the directory is flushed after
// it. `path` itself is replaced: a caller that wants a link followed passes
// the file it names.

#include <string>
#include <string_view>

namespace korvex::platform {

enum class ReplacedFileAccess {
  kOwnerOnly,     // a secret: 0600
  kOthersMayRead  // 0644 (POSIX; Windows files take their directory's access list either way)
};

// False with a reason in words (never the contents) when `path` could not
// be replaced; the old file is then untouched and no fresh file is left.
bool ReplaceFileWhole(const std::string& path, std::string_view contents, ReplacedFileAccess access,
                      std::string& reason);

}  // namespace korvex::platform
