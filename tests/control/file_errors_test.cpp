/*
 * Checks, row by row, that a file error's kind alone decides the code and text of the automation
 * error made from it, and that two kinds may share one result: a sharing violation reads the same
 * as denied access.
 */
#include <korvex/control/file_errors.h>

#include <gtest/gtest.h>

namespace korvex {
namespace {

using framework::AutomationError;

// The codes and texts are the ones hosts already test for.
TEST(FileErrorsTest, EachKindBecomesItsAutomationError) {
  const struct {
    platform::FileErrorKind kind;
    std::uint32_t code;
    const char* description;
  } cases[] = {
      {platform::FileErrorKind::kNotFound, 0x800A0035, "File not found"},
      {platform::FileErrorKind::kAccessDenied, 0x800A0046, "Permission denied"},
      {platform::FileErrorKind::kSharingViolation, 0x800A0046, "Permission denied"},
      {platform::FileErrorKind::kDiskFull, 0x800A003D, "Disk full"},
      {platform::FileErrorKind::kIo, 0x800A0039, "Device I/O error"},
  };
  for (const auto& c : cases) {
    // The path and the last argument stay the same for each row, so a difference between results
    // can come only from the kind.
    const AutomationError error = AutomationErrorFromFileError(platform::FileError(c.kind, "/x", 0));
    EXPECT_EQ(error.code(), c.code);
    EXPECT_EQ(error.description(), c.description);
    EXPECT_EQ(error.help_context(), 0u);
  }
}

}  // namespace
}  // namespace korvex
