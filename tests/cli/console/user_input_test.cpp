#include "korvex/console/user_input.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

namespace korvex::cli {
namespace {

TEST(UserInputTest, LineEndsBecomeCrLf) {
  const struct {
    const char* text;
    const char* mail;
  } cases[] = {
      {"", ""},
      {"a", "a"},
      {"a\n", "a\r\n"},
      {"a\r\nb", "a\r\nb"},
      {"a\rb", "a\r\nb"},
      {"\n\n", "\r\n\r\n"},
      {"\r\r\n", "\r\n\r\n"},
      {"a\n\rb", "a\r\n\r\nb"},
      {"\n.\n", "\r\n.\r\n"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToCrLf(c.text), c.mail) << c.text;
  }
}

TEST(UserInputTest, ReadsFilesWholeAndTellsWhyNot) {
  const testing::TempDir temp;
  const std::string binary("a\0b\r\n\xFF", 6);
  const InputFile read = ReadInputFile(temp.WriteFile("data", binary));
  EXPECT_EQ(read.status, InputFile::Status::kOk);
  EXPECT_EQ(read.contents, binary);

  EXPECT_EQ(ReadInputFile((temp.path() / "missing").string()).status, InputFile::Status::kMissing);
  const InputFile directory = ReadInputFile(temp.path().string());
  EXPECT_EQ(directory.status, InputFile::Status::kUnreadable);
  EXPECT_EQ(directory.reason, "is a directory");
  EXPECT_EQ(DisplayName("-"), "standard input");
}

// A password file gives its first line only, read no further than 4 KiB:
// a device such as /dev/zero, or a stream without end, can no longer run the
// process out of memory.
TEST(UserInputTest, ASecretIsTheFirstLineOfARegularFileOrAFifoWithinItsBound) {
  const testing::TempDir temp;
  const struct {
    const char* name;
    std::string contents;
    InputFile::Status status;
    std::string line;
  } cases[] = {
      {"LF", "s3cret\nthe rest", InputFile::Status::kOk, "s3cret"},
      {"CR LF", "s3cret\r\n", InputFile::Status::kOk, "s3cret"},
      {"no line end", "s3cret", InputFile::Status::kOk, "s3cret"},
      {"empty", "", InputFile::Status::kOk, ""},
      {"4096 bytes, then a line end", std::string(4096, 'x') + "\n", InputFile::Status::kOk, std::string(4096, 'x')},
      {"4097 bytes", std::string(4097, 'x'), InputFile::Status::kUnreadable, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const SecretLine read = ReadSecretLine(temp.WriteFile("secret", c.contents));
    EXPECT_EQ(read.file.status, c.status) << read.file.reason;
    EXPECT_EQ(read.file.contents, c.line);
  }
  EXPECT_NE(ReadSecretLine(temp.WriteFile("long", std::string(5000, 'x'))).file.reason.find("longer than 4096 bytes"),
            std::string::npos);

  const SecretLine zero = ReadSecretLine("/dev/zero");
  EXPECT_EQ(zero.file.status, InputFile::Status::kUnreadable);
  EXPECT_EQ(zero.file.reason, "is neither a regular file, a FIFO nor standard input");
  EXPECT_EQ(ReadSecretLine(temp.path().string()).file.reason, "is a directory");
  EXPECT_EQ(ReadSecretLine((temp.path() / "missing").string()).file.status, InputFile::Status::kMissing);

  // A FIFO that holds more after the first line: only the line is taken.
  // (One write within PIPE_BUF: it is whole in the pipe before the reader
  // can close it.)
  const std::string fifo = (temp.path() / "fifo").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::thread writer([&] {
    std::ofstream out(fifo, std::ios::binary);
    out << "from-a-pipe\n" + std::string(2000, 'y') << std::flush;
  });
  const SecretLine piped = ReadSecretLine(fifo);
  writer.join();
  EXPECT_EQ(piped.file.status, InputFile::Status::kOk);
  EXPECT_EQ(piped.file.contents, "from-a-pipe");
  EXPECT_FALSE(piped.others_can_read);
}

// As ssh and msmtp users expect, a password file that the group or others
// can read is worth a warning.
TEST(UserInputTest, ASecretFileThatOthersCanReadIsNoticed) {
  const testing::TempDir temp;
  const std::string file = temp.WriteFile("secret", "pw\n");
  for (const auto& [mode, noticed] : std::vector<std::pair<std::filesystem::perms, bool>>{
           {std::filesystem::perms::owner_read | std::filesystem::perms::owner_write, false},
           {std::filesystem::perms::owner_read | std::filesystem::perms::group_read, true},
           {std::filesystem::perms::owner_read | std::filesystem::perms::others_read, true}}) {
    std::filesystem::permissions(file, mode);
    EXPECT_EQ(ReadSecretLine(file).others_can_read, noticed);
  }
}

}  // namespace
}  // namespace korvex::cli
