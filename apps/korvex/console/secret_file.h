#pragma once
// A secret written back to the file it was read from, as a refresh token
// that the token endpoint rotated: the file is replaced whole or not at all,
// so that a crash, a full disk or a second korvex never leaves half a token
// or none. The new text goes into a fresh file beside the old one (the same
// directory, so the same file system), readable by the owner alone, is
// flushed to the disk, and then takes the old one's name in one rename; the
// directory is flushed after it. A link is followed: the file it names is
// replaced, and the link stays.

#include <string>
#include <string_view>

namespace korvex::cli {

// False with a reason in words (never the secret) when `path` could not be
// replaced; the old file is then untouched and no temporary file is left.
bool ReplaceSecretFile(const std::string& path, std::string_view secret, std::string& reason);

// Whether a later ReplaceSecretFile(path) can create its fresh file: false
// with a reason when the directory of `path` cannot be written. Asked before
// a send, so that a rotated token is not lost to a read-only directory.
bool CanReplaceSecretFile(const std::string& path, std::string& reason);

}  // namespace korvex::cli
