#include "korvex/console/user_input.h"

#include <gtest/gtest.h>

#include "support/temp_dir.h"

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

}  // namespace
}  // namespace korvex::cli
