#include <korvex/message/staging_percent.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <random>
#include <vector>

namespace korvex::message {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

// The formula the Progress values have always come from, written out here on
// its own: divide in double precision, then times 100, truncate; 32767 at most.
int Formula(std::uint64_t position, std::uint64_t length) {
  if (length == 0) return 0;
  const double percent = static_cast<double>(position) / static_cast<double>(length) * 100.0;
  return percent >= 32767.0 ? 32767 : static_cast<int>(percent);
}

TEST(StagingPercentTest, TheFormulaKeepsItsKnownRoundings) {
  // 855 / 1500 is 0.57, and 0.57 * 100 is just below 57 in double precision.
  struct Case {
    std::uint64_t position;
    std::uint64_t length;
    int percent;
  };
  const Case cases[] = {
      {0, 0, 0},    {5, 0, 0},   {0, 1, 0},       {1, 1, 100},      {855, 1500, 56},   {900, 1500, 60},
      {45, 46, 97}, {2, 1, 200}, {328, 1, 32767}, {kMax, 1, 32767}, {kMax, kMax, 100}, {kMax - 1, kMax, 100},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PercentByDivision(c.position, c.length), c.percent) << c.position << " / " << c.length;
    EXPECT_EQ(Formula(c.position, c.length), c.percent) << c.position << " / " << c.length;
    StagingPercent percent(c.length);
    EXPECT_EQ(percent.At(c.position), c.percent) << c.position << " / " << c.length;
  }
}

// Every position from 0 to past twice the length, in the order a staging
// asks, for lengths around the groups of 45, the blocks of 2048 groups and
// roundings like 855 / 1500.
TEST(StagingPercentTest, EveryPositionOfATableOfLengthsGivesTheFormulasValue) {
  const std::uint64_t lengths[] = {0,   1,    2,    3,    44,    45,    46,    89,    90,     99,     100,    101,
                                   199, 1500, 4095, 4096, 65537, 92159, 92160, 92161, 100003, 184320, 1048593};
  for (const std::uint64_t length : lengths) {
    StagingPercent percent(length);
    for (std::uint64_t position = 0; position <= 2 * length + 50; ++position) {
      const int expected = Formula(position, length);
      if (percent.At(position) != expected) {
        ADD_FAILURE() << "length " << length << ", position " << position << ": " << percent.At(position)
                      << " instead of " << expected;
        break;
      }
    }
  }
}

// Random lengths up to the largest, positions in steps of 45 from a random
// start, backwards jumps, and the neighbourhood of every value change.
TEST(StagingPercentTest, RandomLengthsAndPositionsInAnyOrderGiveTheFormulasValue) {
  std::mt19937_64 random(1616);
  std::vector<std::uint64_t> lengths = {
      kMax, kMax - 1, kMax / 100, (std::uint64_t{1} << 53) + 1, std::uint64_t{1} << 32, 3'000'000'019ULL};
  for (int i = 0; i < 40; ++i) lengths.push_back(random() >> (random() % 64));
  for (const std::uint64_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    StagingPercent percent(length);
    std::vector<std::uint64_t> positions;
    const std::uint64_t start = length == 0 ? 0 : random() % length;
    for (std::uint64_t step = 0; step < 3000; ++step) {
      if (start > kMax - step * 45) break;
      positions.push_back(start + step * 45);
    }
    for (int value = 0; value <= 101; ++value) {
      // Near value% of the length, where the value changes.
      const auto near = static_cast<std::uint64_t>(static_cast<long double>(length) * value / 100);
      for (std::uint64_t delta = 0; delta < 4; ++delta) {
        if (near >= delta) positions.push_back(near - delta);
        if (near <= kMax - delta) positions.push_back(near + delta);
      }
    }
    for (int i = 0; i < 2000; ++i) positions.push_back(length == 0 ? random() : random() % (2 * (length / 2) + 1));
    for (const std::uint64_t position : positions) {
      ASSERT_EQ(percent.At(position), Formula(position, length)) << "position " << position;
    }
  }
}

}  // namespace
}  // namespace korvex::message
