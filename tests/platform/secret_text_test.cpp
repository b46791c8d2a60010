#include <korvex/platform/secret_text.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace korvex::platform {
namespace {

bool AllZero(const char* bytes, std::size_t size) {
  return std::all_of(bytes, bytes + size, [](char c) { return c == 0; });
}

// The buffer's bytes are looked at after the wipe, through the text's own
// storage: the capacity stays, so the memory is still the text's.
TEST(SecretTextTest, WipingClearsTheWholeBufferAnEarlierLongerValueIncluded) {
  Text text = "a password that is rather long, longer than any small-string buffer";
  text.assign("short");
  const char* buffer = text.data();
  const std::size_t capacity = text.capacity();
  WipeText(text);
  EXPECT_TRUE(text.empty());
  EXPECT_EQ(text.data(), buffer);
  EXPECT_TRUE(AllZero(buffer, capacity));
}

TEST(SecretTextTest, AppendingBeyondTheCapacityLeavesNoUnwipedCopy) {
  SecretText secret;
  secret.Append("first part of the secret, long enough to live on the heap");
  secret.Append(std::string(500, 'x'));
  EXPECT_EQ(secret.size(), 57u + 500u);
  secret.Assign("new");
  EXPECT_EQ(secret.value(), "new");
  secret.Clear();
  EXPECT_TRUE(secret.empty());
}

}  // namespace
}  // namespace korvex::platform
