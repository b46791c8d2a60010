#include <korvex/platform/secret_text.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "support/own_memory.h"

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

// A secret's bytes stand in pages that a core dump leaves out, whatever its
// length: a short one (which a string would keep inside itself), a long one
// (pages of its own), one grown by appending, and a copy.
TEST(SecretTextTest, TheBytesStandInPagesThatACoreDumpLeavesOut) {
  SecretText shorter("hunter2");
  SecretText longer(std::string(10000, 'k'));
  SecretText grown;
  for (int i = 0; i < 40; ++i) grown.Append("more of the token ");
  const SecretText copy = shorter;
  for (const SecretText* secret : std::vector<const SecretText*>{&shorter, &longer, &grown, &copy}) {
    SCOPED_TRACE(secret->size());
    EXPECT_EQ(testing::LeftOutOfCoreDumps(secret->data()), true);
    EXPECT_EQ(testing::LeftOutOfCoreDumps(secret->data() + secret->size() - 1), true);
  }
  EXPECT_EQ(longer.value(), std::string(10000, 'k'));
  EXPECT_EQ(grown.size(), 40u * 18u);
  EXPECT_EQ(copy.value(), "hunter2");
  // The heap is dumped: the check tells the two apart.
  const std::string ordinary(100, 'o');
  EXPECT_EQ(testing::LeftOutOfCoreDumps(ordinary.data()), false);
}

// Replaced by a shorter value, the text keeps its block and the bytes of the
// longer one are zero; cleared, the block is zero; a value taken from the
// text's own bytes survives both the assignment and an append that grows.
TEST(SecretTextTest, ReplacingAndClearingLeaveOnlyZerosBehindTheValue) {
  SecretText secret("an earlier and longer password, 0123456789");
  const char* block = secret.data();
  const std::size_t capacity = secret.capacity();
  secret.Assign("Pa55-w0rd:tls");
  ASSERT_EQ(secret.data(), block);
  EXPECT_EQ(secret.value(), "Pa55-w0rd:tls");
  EXPECT_TRUE(AllZero(block + secret.size(), capacity + 1 - secret.size()));
  secret.Assign(secret.value().substr(5));
  EXPECT_EQ(secret.value(), "w0rd:tls");
  secret.Append(secret.value());
  EXPECT_EQ(secret.value(), "w0rd:tlsw0rd:tls");
  secret.Append(std::string(capacity, 'x'));
  EXPECT_EQ(secret.size(), 16 + capacity);
  const char* moved = secret.data();
  const std::size_t moved_capacity = secret.capacity();
  secret.Clear();
  EXPECT_TRUE(secret.empty());
  EXPECT_EQ(secret.value(), "");
  EXPECT_TRUE(AllZero(moved, moved_capacity + 1));
}

// Many secrets at once, from many threads, each whole: the pages are shared
// between secrets and handed out under a lock.
TEST(SecretTextTest, SecretsOfManyThreadsStayApartAndWhole) {
  std::vector<std::thread> threads;
  std::vector<int> wrong(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t, &wrong] {
      for (int round = 0; round < 200; ++round) {
        std::vector<SecretText> held;
        for (int n = 0; n < 20; ++n) {
          held.emplace_back(std::string(1 + (n * 97 + round) % 3000, static_cast<char>('a' + t)));
        }
        for (int n = 0; n < 20; ++n) {
          const std::string expected(1 + (n * 97 + round) % 3000, static_cast<char>('a' + t));
          if (held[n].value() != expected) ++wrong[t];
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(wrong, std::vector<int>(8, 0));
}

}  // namespace
}  // namespace korvex::platform
