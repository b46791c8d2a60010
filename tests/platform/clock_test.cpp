/*
 * Tests the replaceable clock and the time zone rule, both of which are process-wide state.
 * Overrides and zone rules are scoped objects that must nest and put back what they found. The
 * conversion tests set a rule first, then turn a fixed instant into local time and format it
 * within a given buffer size.
 */
#include <korvex/platform/clock.h>

#include <gtest/gtest.h>
#include "support/test_clock.h"

namespace korvex::platform {
namespace {

using testing::FixedClock;
using testing::ScopedZoneRule;

constexpr std::time_t kWednesdayAfternoon = 884178312;  // 13:05:12 UTC, 7 January 1998

TEST(ClockTest, OverridesNestAndRestore) {
  FixedClock first(1), second(2);
  // Compares addresses: without an override, the current clock is the system clock object itself.
  EXPECT_EQ(&CurrentClock(), &SystemClock());
  {
    ClockOverride outer(first);
    EXPECT_EQ(CurrentClock().Now(), 1);
    {
      ClockOverride inner(second);
      EXPECT_EQ(CurrentClock().Now(), 2);
    }
    EXPECT_EQ(CurrentClock().Now(), 1);
  }
  EXPECT_EQ(&CurrentClock(), &SystemClock());
}

TEST(ClockTest, ZoneRuleComesBackAsItWas) {
  const auto before = ZoneRule();
  {
    ScopedZoneRule outer("CET-1");
    EXPECT_EQ(ZoneRule(), "CET-1");
    {
      ScopedZoneRule inner("UTC0");
      EXPECT_EQ(ZoneRule(), "UTC0");
    }
    EXPECT_EQ(ZoneRule(), "CET-1");
  }
  EXPECT_EQ(ZoneRule(), before);
  // The absence of a rule is restored as an absence.
  SetZoneRule(std::nullopt);
  { ScopedZoneRule rule("CET-1"); }
  EXPECT_EQ(ZoneRule(), std::nullopt);
  // Undoes the direct SetZoneRule above, so later tests in this process see the original rule.
  SetZoneRule(before);
}

TEST(ClockTest, LocalTimeAndZoneNameComeFromTheRuntime) {
  struct Case {
    const char* rule;
    const char* text;
  };
  // A POSIX rule gives the hours to add to local time to reach UTC, so CET-1 is one hour ahead and
  // 13:05 becomes 14:05. January lies outside the March to November daylight period of the third
  // rule, hence EST and 08:05.
  const Case cases[] = {
      {"CET-1", "Wed 07 Jan 1998 14:05:12 CET"},
      {"UTC0", "Wed 07 Jan 1998 13:05:12 UTC"},
      {"EST5EDT,M3.2.0,M11.1.0", "Wed 07 Jan 1998 08:05:12 EST"},
  };
  for (const auto& c : cases) {
    ScopedZoneRule rule(c.rule);
    FixedClock clock(kWednesdayAfternoon);
    clock.RefreshTimeZone();
    const auto local = clock.LocalTime(clock.Now());
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(clock.FormatTime("%a %d %b %Y %H:%M:%S %Z", *local, 50), c.text) << c.rule;
  }
}

TEST(ClockTest, FormatTimeReportsATextThatDoesNotFit) {
  ScopedZoneRule rule("UTC0");
  const auto local = SystemClock().LocalTime(kWednesdayAfternoon);
  ASSERT_TRUE(local.has_value());
  // "1998-01-07" is 10 characters: it needs 11 bytes with its terminating zero.
  EXPECT_EQ(SystemClock().FormatTime("%Y-%m-%d", *local, 11), "1998-01-07");
  // One byte short gives no text at all, not a truncated date.
  EXPECT_EQ(SystemClock().FormatTime("%Y-%m-%d", *local, 10), std::nullopt);
  EXPECT_EQ(SystemClock().FormatTime("%Y-%m-%d", *local, 0), std::nullopt);
}

}  // namespace
}  // namespace korvex::platform
