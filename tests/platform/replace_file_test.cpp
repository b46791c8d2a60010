/*
 * Runs ReplaceFileWhole against real files and judges it by what is on the disk afterwards. Each
 * test works in a temporary directory of its own, so none depends on another. The successful cases
 * read the file back and, where it matters, check its permissions, its neighbours or the target of
 * a link. The failing ones check that the reason opens with the step that failed and that what
 * stood there before is untouched.
 */
#include <korvex/platform/replace_file.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/temp_dir.h"

namespace korvex::platform {
namespace {

using testing::ReadWholeFile;
using testing::TempDir;

std::filesystem::perms PermissionsOf(const std::filesystem::path& file) {
  // The mask keeps the set-id and sticky bits too, so one of them set by mistake would fail the
  // comparison.
  return std::filesystem::status(file).permissions() & std::filesystem::perms::mask;
}

// Only the named file is left in the directory: no fresh file stays behind.
void ExpectOnlyFile(const std::filesystem::path& directory, const std::string& name) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) names.push_back(entry.path().filename());
  // A second entry fails the comparison in any order, so the unspecified order of the iteration
  // does not matter.
  EXPECT_EQ(names, std::vector<std::string>{name});
}

TEST(ReplaceFileWhole, ReplacesTheContentsAndGivesTheAskedAccess) {
  struct Case {
    ReplacedFileAccess access;
    std::filesystem::perms permissions;
  };
  using std::filesystem::perms;
  // 0600 and 0644. The old file is set to 0640 below, which is neither, so permissions carried
  // over from it would fail both cases.
  for (const Case& c : {Case{ReplacedFileAccess::kOwnerOnly, perms::owner_read | perms::owner_write},
                        Case{ReplacedFileAccess::kOthersMayRead,
                             perms::owner_read | perms::owner_write | perms::group_read | perms::others_read}}) {
    TempDir dir;
    const std::string path = dir.WriteFile("state", "the old contents, longer than the new\n");
    ::chmod(path.c_str(), 0640);
    std::string reason;
    ASSERT_TRUE(ReplaceFileWhole(path, "new\n", c.access, reason)) << reason;
    EXPECT_EQ(ReadWholeFile(path), "new\n");
    EXPECT_EQ(PermissionsOf(path), c.permissions);
    ExpectOnlyFile(dir.path(), "state");
  }
}

TEST(ReplaceFileWhole, CreatesAFileThatWasNotThere) {
  TempDir dir;
  const std::filesystem::path path = dir.path() / "fresh";
  std::string reason;
  ASSERT_TRUE(ReplaceFileWhole(path.string(), std::string(100000, 'x'), ReplacedFileAccess::kOwnerOnly, reason));
  EXPECT_EQ(ReadWholeFile(path), std::string(100000, 'x'));
}

TEST(ReplaceFileWhole, ReplacesALinkItselfAndLeavesWhatItNamed) {
  TempDir dir;
  const std::string named = dir.WriteFile("named", "kept\n");
  const std::filesystem::path link = dir.path() / "link";
  std::filesystem::create_symlink(named, link);
  std::string reason;
  ASSERT_TRUE(ReplaceFileWhole(link.string(), "new\n", ReplacedFileAccess::kOwnerOnly, reason)) << reason;
  // Reading follows links, so the contents alone could not tell a replaced link from a file
  // written through it.
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  EXPECT_EQ(ReadWholeFile(link), "new\n");
  EXPECT_EQ(ReadWholeFile(named), "kept\n");
}

TEST(ReplaceFileWhole, AFailureSaysWhyAndLeavesTheOldFile) {
  TempDir dir;
  // A directory where the file should be: the rename cannot replace it.
  const std::filesystem::path occupied = dir.path() / "occupied";
  std::filesystem::create_directory(occupied);
  dir.WriteFile("occupied/inside", "untouched\n");
  std::string reason;
  EXPECT_FALSE(ReplaceFileWhole(occupied.string(), "new\n", ReplacedFileAccess::kOwnerOnly, reason));
  // Searching back from position 0 finds only a match at the very start; the system's own words
  // after the colon are left open.
  EXPECT_EQ(reason.rfind("cannot rename it into place: ", 0), 0u) << reason;
  EXPECT_EQ(ReadWholeFile(occupied / "inside"), "untouched\n");
  ExpectOnlyFile(dir.path(), "occupied");

  // Otherwise the text of the first failure would still be there for the next check.
  reason.clear();
  // The parent directory does not exist, so this fails a step earlier than the rename.
  EXPECT_FALSE(ReplaceFileWhole((dir.path() / "missing" / "file").string(), "new\n", ReplacedFileAccess::kOwnerOnly,
                                reason));
  EXPECT_EQ(reason.rfind("cannot create a file beside it: ", 0), 0u) << reason;
}

}  // namespace
}  // namespace korvex::platform
