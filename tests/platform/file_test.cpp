/*
 * Tests the file layer against a real file system: temporary names, exclusive creation, file
 * identity, buffered reading and writing, locking and error reporting. Files are made in a TempDir
 * for each test, and results are mostly checked through ReadWholeFile or stat rather than through
 * the File under test. Two rules shape many of the tests. Written data may sit in a buffer until
 * Close or the destructor, and an open File excludes other opens of the same file, so a File is
 * closed before its path is read back or opened again.
 */
#include <korvex/platform/file.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <set>

#include "support/lock_holder.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace korvex::platform {
namespace {

using testing::LockHolder;
using testing::RandomBytes;
using testing::ReadWholeFile;
using testing::TempDir;

// Sets or clears TMPDIR for one test, restoring what was there.
class TmpdirEnvironment {
 public:
  TmpdirEnvironment() {
    // The value is copied into old_, because a later setenv or unsetenv may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv("TMPDIR")) had_old_ = true, old_ = old;
  }
  ~TmpdirEnvironment() {
    if (had_old_)
      ::setenv("TMPDIR", old_.c_str(), 1);
    else
      ::unsetenv("TMPDIR");
  }
  // A null pointer removes the variable, while an empty string leaves it set but empty;
  // TempDirectory must treat both cases alike.
  void Set(const char* value) {
    if (value == nullptr)
      ::unsetenv("TMPDIR");
    else
      ::setenv("TMPDIR", value, 1);
  }

 private:
  // Tells a variable that was unset from one that was set to an empty string, which old_ alone
  // could not.
  bool had_old_ = false;
  std::string old_;
};

TEST(TempDirectoryTest, ComesFromTmpdirElseTmpAndEndsWithASeparator) {
  struct Case {
    const char* tmpdir;  // nullptr: not set
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, "/tmp/"},
      {"", "/tmp/"},
      {"/var/spool/korvex", "/var/spool/korvex/"},
      {"/var/spool/korvex/", "/var/spool/korvex/"},
  };
  // Its destructor restores TMPDIR even when the ASSERT in the loop leaves the test early.
  TmpdirEnvironment environment;
  for (const Case& c : cases) {
    environment.Set(c.tmpdir);
    const std::optional<std::string> directory = TempDirectory();
    ASSERT_TRUE(directory.has_value()) << (c.tmpdir ? c.tmpdir : "(unset)");
    EXPECT_EQ(*directory, c.expected) << (c.tmpdir ? c.tmpdir : "(unset)");
  }
}

TEST(MakeTempFileNameTest, CreatesEmptyOwnerOnlyFilesWithThePrefixAndDistinctNames) {
  TempDir dir;
  // Even a permissive umask must not make a staged document readable by others.
  const mode_t old_umask = ::umask(0);
  std::set<std::string> names;
  for (int i = 0; i < 200; ++i) {
    const std::optional<std::string> path = MakeTempFileName(dir.path().string() + "/", "_kv");
    ASSERT_TRUE(path.has_value());
    const std::filesystem::path file(*path);
    EXPECT_EQ(file.parent_path(), dir.path());
    EXPECT_TRUE(file.filename().string().starts_with("_kv")) << *path;
    // The name must be longer than the three-character prefix, so it has a part that can vary.
    EXPECT_GT(file.filename().string().size(), 3u);
    struct stat info {};
    ASSERT_EQ(::stat(path->c_str(), &info), 0);
    EXPECT_TRUE(S_ISREG(info.st_mode));
    // With the umask cleared, nothing is masked off, so 0600 here is the mode the function itself
    // asked for.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    EXPECT_EQ(info.st_size, 0);
    names.insert(*path);
  }
  ::umask(old_umask);
  // The set drops repeats, so 200 entries mean that no name was given twice; the count below shows
  // that the files still exist together.
  EXPECT_EQ(names.size(), 200u);
  EXPECT_EQ(dir.CountFiles("_kv"), 200u);
}

TEST(MakeTempFileNameTest, FailsWithoutADirectory) {
  TempDir dir;
  EXPECT_FALSE(MakeTempFileName((dir.path() / "missing").string() + "/", "_kv").has_value());
  const std::string plain_file = dir.WriteFile("plain", "x");
  // Here the parent exists but is a regular file, so nothing can be created beneath it.
  EXPECT_FALSE(MakeTempFileName(plain_file + "/", "_kv").has_value());
}

// The file that CreateTempFile names is the one its File writes: open from
// the creation on, and never reopened by name.
TEST(CreateTempFileTest, CreatesAnOwnerOnlyFileAndWritesThroughItsDescriptor) {
  TempDir dir;
  const mode_t old_umask = ::umask(0);
  File file;
  const std::optional<std::string> path = CreateTempFile(dir.path().string() + "/", "_kv", file);
  ::umask(old_umask);
  ASSERT_TRUE(path.has_value());
  ASSERT_TRUE(file.is_open());
  EXPECT_TRUE(std::filesystem::path(*path).filename().string().starts_with("_kv")) << *path;
  struct stat info {};
  // lstat does not follow links, so a symbolic link under the returned name would fail the regular
  // file check.
  ASSERT_EQ(::lstat(path->c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // Device and inode match between the open File and the name, which proves that both refer to one
  // file.
  EXPECT_EQ(file.Identity().device, info.st_dev);
  EXPECT_EQ(file.Identity().file, info.st_ino);

  // Another file put under the name after the creation gets nothing.
  const std::string moved = (dir.path() / "moved").string();
  // A rename changes the name but not the open descriptor, so the later write must land in
  // "moved".
  ASSERT_EQ(::rename(path->c_str(), moved.c_str()), 0);
  dir.WriteFile(std::filesystem::path(*path).filename().string(), "planted");
  file.Write("written", 7);
  // Closing flushes the seven bytes; before that they may still be in the buffer.
  file.Close();
  EXPECT_EQ(ReadWholeFile(moved), "written");
  EXPECT_EQ(ReadWholeFile(*path), "planted");

  File other;
  EXPECT_FALSE(CreateTempFile((dir.path() / "missing").string() + "/", "_kv", other).has_value());
  EXPECT_FALSE(other.is_open());
}

TEST(FileTest, CreateNewRefusesAnythingAlreadyThereALinkToo) {
  TempDir dir;
  const std::string target = dir.WriteFile("target", "keep");
  const std::string link = (dir.path() / "link").string();
  const std::string dangling = (dir.path() / "dangling").string();
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  // A link to a missing target is the telling case: a creation that followed links would succeed
  // and make "nowhere", which the last check rules out.
  ASSERT_EQ(::symlink((dir.path() / "nowhere").c_str(), dangling.c_str()), 0);
  for (const std::string& path : {target, link, dangling}) {
    File file;
    EXPECT_FALSE(file.CreateNew(path)) << path;
    EXPECT_EQ(file.last_open_os_error(), EEXIST) << path;
  }
  EXPECT_EQ(ReadWholeFile(target), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "nowhere"));
}

// A file's identity follows the file, not its name; a link is followed or
// refused as asked.
TEST(FileTest, IdentityAndLinks) {
  TempDir dir;
  const std::string first = dir.WriteFile("first", "one");
  const std::string link = (dir.path() / "link").string();
  ASSERT_EQ(::symlink(first.c_str(), link.c_str()), 0);
  File a;
  File b;
  ASSERT_TRUE(a.Open(first, File::Mode::kRead));
  const FileIdentity original = a.Identity();
  // Closed before the link is opened, because the link leads to the same file and an open File
  // would exclude the second open.
  a.Close();
  ASSERT_TRUE(b.Open(link, File::Mode::kRead, File::Links::kFollow));
  EXPECT_EQ(b.Identity(), original);
  b.Close();
  File refused;
  EXPECT_FALSE(refused.Open(link, File::Mode::kRead, File::Links::kRefuse));
  EXPECT_FALSE(refused.is_open());
  // A refused link is reported as not found, the same kind as a missing file.
  EXPECT_EQ(refused.last_open_error(), FileErrorKind::kNotFound);

  // The same name, another file.
  const std::string second = dir.WriteFile("second", "two");
  // The rename replaces "first" with the other file, so the name stays and the identity must
  // change.
  ASSERT_EQ(::rename(second.c_str(), first.c_str()), 0);
  ASSERT_TRUE(a.Open(first, File::Mode::kRead, File::Links::kRefuse));
  const FileIdentity renamed = a.Identity();
  EXPECT_NE(renamed, original);
  a.Close();
  // Deleted and made anew: ext4 gives the new file the freed inode number
  // at once, with another generation.
  ASSERT_TRUE(std::filesystem::remove(first));
  dir.WriteFile("first", "three");
  ASSERT_TRUE(a.Open(first, File::Mode::kRead));
  EXPECT_NE(a.Identity(), renamed);
}

TEST(RemoveFileTest, DeletesAndReportsAMissingFile) {
  TempDir dir;
  const std::string path = dir.WriteFile("gone", "x");
  EXPECT_TRUE(RemoveFile(path));
  EXPECT_FALSE(std::filesystem::exists(path));
  // The second removal finds nothing and returns false.
  EXPECT_FALSE(RemoveFile(path));
}

// Sizes around the file buffer, read back in the step sizes that staging and
// sending use and in ones that cross the buffer's edge.
TEST(FileTest, WhatIsWrittenReadsBackWithLengthAndPosition) {
  // Three sizes sit at 65536 and one byte to either side; the largest is no multiple of the steps
  // above one.
  const std::size_t sizes[] = {0, 1, 45, 2048, 65535, 65536, 65537, 300007};
  const std::size_t steps[] = {1, 45, 2048, 65536, 100000};
  TempDir dir;
  for (const std::size_t size : sizes) {
    // Seeding with the size makes the content repeatable from run to run.
    const std::string content = RandomBytes(size, static_cast<unsigned>(size));
    const std::string path = (dir.path() / ("f" + std::to_string(size))).string();
    {
      File out;
      ASSERT_TRUE(out.Open(path, File::Mode::kWriteCreate));
      // Small pieces and one large one, so both ways through the buffer run.
      const std::size_t small_part = std::min<std::size_t>(size, 1000);
      // Up to 1000 bytes go out in pieces of 7, the last one shorter: 45 bytes make six full
      // pieces and one of 3.
      for (std::size_t i = 0; i < small_part; i += 7) {
        out.Write(content.data() + i, std::min<std::size_t>(7, small_part - i));
      }
      // For sizes up to 1000 nothing remains, so this is a write of zero bytes and must change
      // nothing.
      out.Write(content.data() + small_part, size - small_part);
      // Checked before Close, so position and length must include bytes that are still buffered.
      EXPECT_EQ(out.Position(), size);
      EXPECT_EQ(out.Length(), size);
      out.Close();
    }
    ASSERT_EQ(ReadWholeFile(path), content) << size;

    for (const std::size_t step : steps) {
      File in;
      ASSERT_TRUE(in.Open(path, File::Mode::kRead));
      EXPECT_EQ(in.Length(), size);
      std::string back;
      std::vector<char> block(step);
      for (;;) {
        const std::size_t got = in.Read(block.data(), step);
        back.append(block.data(), got);
        EXPECT_EQ(in.Position(), back.size());
        // A short read marks the end of the file. When the size is a multiple of the step, one
        // more read is needed: 65536 bytes in steps of 2048 take 32 full reads and then one that
        // returns 0.
        if (got < step) break;
      }
      EXPECT_EQ(back.size(), size) << "size " << size << " step " << step;
      // Compared inside EXPECT_TRUE so that a mismatch does not print up to 300007 bytes.
      EXPECT_TRUE(back == content) << "size " << size << " step " << step;
      // Reading again at the end returns 0 and does not throw.
      EXPECT_EQ(in.Read(block.data(), step), 0u);
      in.Close();
    }
  }
}

TEST(FileTest, WriteCreateMakesOrEmptiesTheFile) {
  TempDir dir;
  const std::string existing = dir.WriteFile("existing", "old content");
  File file;
  ASSERT_TRUE(file.Open(existing, File::Mode::kWriteCreate));
  file.Write("new", 3);
  file.Close();
  // Without emptying the file first, the three bytes would overwrite only the start and leave "new
  // content".
  EXPECT_EQ(ReadWholeFile(existing), "new");

  const std::string fresh = (dir.path() / "fresh").string();
  // The same File object can be opened again after Close.
  ASSERT_TRUE(file.Open(fresh, File::Mode::kWriteCreate));
  file.Close();
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_EQ(std::filesystem::file_size(fresh), 0u);
}

TEST(FileTest, OpenFailuresReportTheirKind) {
  TempDir dir;
  const std::string fifo = (dir.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The system would see only the part before the zero byte, which exists.
  const std::string with_zero_byte = dir.WriteFile("data", "x") + std::string(1, '\0') + ".txt";
  struct Case {
    std::string path;
    File::Mode mode;
    FileErrorKind expected;
  };
  // The second row shows that kWriteCreate does not create missing parent directories. A directory
  // and a pipe both count as access denied.
  const Case cases[] = {
      {(dir.path() / "missing").string(), File::Mode::kRead, FileErrorKind::kNotFound},
      {(dir.path() / "no" / "dir").string(), File::Mode::kWriteCreate, FileErrorKind::kNotFound},
      {dir.path().string(), File::Mode::kRead, FileErrorKind::kAccessDenied},
      // A pipe with no writer would block a plain open for good.
      {fifo, File::Mode::kRead, FileErrorKind::kAccessDenied},
      {with_zero_byte, File::Mode::kRead, FileErrorKind::kNotFound},
      {with_zero_byte, File::Mode::kWriteCreate, FileErrorKind::kNotFound},
  };
  for (const Case& c : cases) {
    // A new File for each row, so the error cannot be left over from the row before.
    File file;
    EXPECT_FALSE(file.Open(c.path, c.mode)) << c.path;
    EXPECT_FALSE(file.is_open());
    EXPECT_EQ(file.last_open_error(), c.expected) << c.path;
  }
}

TEST(FileTest, AFileLockedByAnotherProcessCannotBeOpenedNorEmptied) {
  TempDir dir;
  const std::string path = dir.WriteFile("held", "keep me");
  {
    LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    // For kWriteCreate the lock must be obtained before the file is emptied; in the other order
    // the open would fail with the content already gone, which the read below would reveal.
    for (const File::Mode mode : {File::Mode::kRead, File::Mode::kWriteCreate}) {
      File file;
      EXPECT_FALSE(file.Open(path, mode));
      EXPECT_EQ(file.last_open_error(), FileErrorKind::kSharingViolation);
    }
    EXPECT_EQ(ReadWholeFile(path), "keep me");
  }
  // The holder's scope has ended, so the lock is free and the same path opens.
  File file;
  EXPECT_TRUE(file.Open(path, File::Mode::kRead));
}

TEST(FileTest, OurOwnOpensExcludeEachOtherUntilClosedOrMoved) {
  TempDir dir;
  const std::string path = dir.WriteFile("shared", "abc");
  File first;
  ASSERT_TRUE(first.Open(path, File::Mode::kRead));
  File second;
  // Two readers exclude each other too; the lock is not shared between read opens.
  EXPECT_FALSE(second.Open(path, File::Mode::kRead));
  EXPECT_EQ(second.last_open_error(), FileErrorKind::kSharingViolation);

  // The move carries the descriptor and its lock along, so the file stays locked until moved is
  // closed, not until first goes away.
  File moved(std::move(first));
  EXPECT_FALSE(first.is_open());  // NOLINT(bugprone-use-after-move): the moved-from state is the point
  EXPECT_TRUE(moved.is_open());
  EXPECT_FALSE(second.Open(path, File::Mode::kRead));
  char byte = 0;
  EXPECT_EQ(moved.Read(&byte, 1), 1u);
  EXPECT_EQ(byte, 'a');

  moved.Close();
  EXPECT_TRUE(second.Open(path, File::Mode::kRead));
  EXPECT_EQ(second.Position(), 0u);
}

TEST(FileTest, TheDestructorWritesWhatIsBufferedAndReleasesTheLock) {
  TempDir dir;
  const std::string path = (dir.path() / "out").string();
  {
    // Never closed explicitly: the closing brace below must write the eight bytes and give up the
    // lock.
    File file;
    ASSERT_TRUE(file.Open(path, File::Mode::kWriteCreate));
    file.Write("buffered", 8);
  }
  EXPECT_EQ(ReadWholeFile(path), "buffered");
  File again;
  EXPECT_TRUE(again.Open(path, File::Mode::kRead));
}

TEST(FileTest, MisuseRaisesFileError) {
  TempDir dir;
  const std::string path = dir.WriteFile("data", "abc");
  char buffer[4];
  File closed;
  EXPECT_THROW(closed.Length(), FileError);
  EXPECT_THROW(closed.Position(), FileError);
  EXPECT_THROW(closed.Read(buffer, 1), FileError);
  EXPECT_THROW(closed.Write("x", 1), FileError);
  // Close is the one call here that a File that was never opened accepts.
  EXPECT_NO_THROW(closed.Close());

  File reader;
  ASSERT_TRUE(reader.Open(path, File::Mode::kRead));
  // A File works in the direction it was opened for, and the wrong call throws instead of
  // returning a count of zero.
  EXPECT_THROW(reader.Write("x", 1), FileError);
  reader.Close();
  File writer;
  ASSERT_TRUE(writer.Open(path, File::Mode::kWriteCreate));
  EXPECT_THROW(writer.Read(buffer, 1), FileError);
}

TEST(FileTest, AFailedReadRaisesAnIoError) {
  // Reading this process's memory at offset 0 fails: the first page is never
  // mapped. It opens like any regular file.
  File file;
  ASSERT_TRUE(file.Open("/proc/self/mem", File::Mode::kRead));
  char buffer[64];
  // Written as try and catch because the fields of the exception are checked, not merely its type.
  try {
    file.Read(buffer, sizeof buffer);
    FAIL() << "the read succeeded";
  } catch (const FileError& error) {
    EXPECT_EQ(error.kind(), FileErrorKind::kIo);
    EXPECT_EQ(error.path(), "/proc/self/mem");
    EXPECT_NE(error.os_error(), 0);
  }
}

// Runs in a child: a file size limit makes the system refuse the writes.
int WriteBeyondAFileSizeLimit(const std::string& path) {
  // By default SIGXFSZ ends the process; once it is ignored, a write past the limit returns an
  // error that File can report.
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit limit{100000, 100000};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  File file;
  // The result tells the outcomes apart: 0 for the expected I/O error, 2 for a failed open, 3 for
  // an error of another kind, 4 for no error at all.
  if (!file.Open(path, File::Mode::kWriteCreate)) return 2;
  const std::string block(10000, 'x');
  try {
    // Twenty blocks of 10000 bytes are 200000, twice the limit, so the failure must come at some
    // write or at the latest in Close, which is why Close is inside the try.
    for (int i = 0; i < 20; ++i) file.Write(block.data(), block.size());
    file.Close();
  } catch (const FileError& error) {
    return error.kind() == FileErrorKind::kIo ? 0 : 3;
  }
  return 4;
}

TEST(FileTest, AFailedWriteRaisesFileError) {
  TempDir dir;
  const std::string path = (dir.path() / "limited").string();
  // EXPECT_EXIT runs this in a child process, so the size limit and the ignored signal do not
  // reach other tests. _Exit hands over the result without running exit handlers.
  EXPECT_EXIT(std::_Exit(WriteBeyondAFileSizeLimit(path)), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace korvex::platform
