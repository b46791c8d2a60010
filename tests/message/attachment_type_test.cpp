#include <korvex/message/attachment_type.h>

#include <gtest/gtest.h>

#include <cstdint>

namespace korvex::message {
namespace {

// The code a listed attachment gets: what the host asked for, or for 0 what
// staging found in the file.
TEST(AttachmentTypeTest, TheChosenCodeFollowsWhatStagingFound) {
  const struct {
    const char* name;
    std::uint16_t requested;
    bool has_8bit;
    bool has_zero_byte;
    std::uint16_t chosen;
  } cases[] = {
      {"US-ASCII text", 0, false, false, 2},
      {"8-bit bytes", 0, true, false, 3},
      {"a zero byte in otherwise plain text", 0, false, true, 3},
      {"both", 0, true, true, 3},
      {"the host's text code stands over 8-bit bytes", 2, true, true, 2},
      {"the host's binary code stands over plain text", 3, false, false, 3},
      {"a code without a Content-Type line", 5, true, false, 5},
      {"a negative type's bit pattern", 0xFFFF, false, false, 0xFFFF},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ChosenAttachmentType(c.requested, c.has_8bit, c.has_zero_byte), c.chosen);
  }
}

}  // namespace
}  // namespace korvex::message
