#include "korvex/console/secret_file.h"

#include <string>

#include <korvex/platform/replace_file.h>
#include <korvex/platform/secret_text.h>

namespace korvex::cli {

bool CanReplaceSecretFile(const std::string&, std::string&) {
  // Windows answers who may write a directory through its access lists, not
  // a mode; the replacement itself reports what it could not do.
  return true;
}

bool ReplaceSecretFile(const std::string& path, std::string_view secret, std::string& reason) {
  platform::SecretText contents;
  contents.Append(secret);
  contents.Append("\r\n");
  return platform::ReplaceFileWhole(path, contents.value(), platform::ReplacedFileAccess::kOwnerOnly, reason);
}

}  // namespace korvex::cli
