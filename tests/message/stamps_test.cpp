#include <korvex/message/stamps.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <korvex/platform/clock.h>
#include "writer_fakes.h"
#include "support/scripted_smtp_server.h"
#include "support/test_clock.h"

namespace korvex::message {
namespace {

// 14:05:12 on Wednesday, 7 January 1998, in a zone one hour east of UTC that
// the C runtime names CET.
constexpr std::time_t kWednesdayAfternoon = 884178312;
// 03:04:05 on Monday, 2 March 1998, in the same zone.
constexpr std::time_t kMondayMorning = 888804245;

class StampsTest : public ::testing::Test {
 protected:
  StampsTest() { SetBoundaryCounterForTesting(0); }

  testing::ScopedZoneRule zone_{"CET-1"};
  testing::FixedClock clock_{kWednesdayAfternoon};
  platform::ClockOverride use_clock_{clock_};
};

TEST_F(StampsTest, FirstBoundaryOfTheProcess) {
  const platform::Text boundary = MakeBoundary();
  EXPECT_EQ(boundary, "--=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712");
  EXPECT_EQ(boundary.size(), 62u);
}

TEST_F(StampsTest, CounterRunsFromZeroToLowercaseZAndStartsAgain) {
  std::string characters;
  for (int call = 0; call < 76; ++call) characters += MakeBoundary()[43];
  std::string expected;
  for (char c = '0'; c <= 'z'; ++c) expected += c;
  expected += '0';
  EXPECT_EQ(characters, expected);
  EXPECT_EQ(characters.size(), 76u);
  EXPECT_EQ(characters[74], 'z');
  // The punctuation between the digits and the letters belongs to the cycle.
  EXPECT_NE(characters.find(":;<=>?@"), std::string::npos);
  EXPECT_NE(characters.find("[\\]^_`"), std::string::npos);
}

TEST_F(StampsTest, SharedTextChangesButACopyDoesNot) {
  const platform::Text& shared = MakeBoundary();
  const platform::Text copy = shared;
  clock_.Set(kMondayMorning);
  MakeBoundary();
  EXPECT_EQ(copy, "--=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712");
  EXPECT_EQ(shared, "--=Carpe_Diem_quam_minimum_credula_postero_1_04Mar051998030205");
}

TEST_F(StampsTest, DateTexts) {
  struct Case {
    std::time_t moment;
    const char* date;
  };
  const Case cases[] = {
      {kWednesdayAfternoon, "Wed, 07 Jan 1998 14:05:12 +0100 (CET)"},
      // Leading zeros for the day, the hour, the minutes and the seconds.
      {kMondayMorning, "Mon, 02 Mar 1998 03:04:05 +0100 (CET)"},
  };
  for (const auto& c : cases) {
    clock_.Set(c.moment);
    EXPECT_EQ(MakeDateText(), c.date);
  }
}

TEST_F(StampsTest, DateStampStoresTheMailTimeWithoutTheLabel) {
  testing::FakeSource source;
  source.mail_time = "earlier";
  EXPECT_EQ(MakeDateStamp(source), "Wed, 07 Jan 1998 14:05:12 +0100 (CET)");
  EXPECT_EQ(source.mail_time, "Wed, 07 Jan 1998 14:05:12 +0100 (CET)");
}

TEST(DateStampZone, LongZoneNameIsNoComment) {
  const std::string zone = "ZoneNameThatIsFarLongerThanAnyRealZoneNameEver";
  testing::ScopedZoneRule rule("<" + zone + ">-1");
  testing::FixedClock clock(kWednesdayAfternoon);
  platform::ClockOverride use_clock(clock);
  EXPECT_EQ(MakeDateText(), "Wed, 07 Jan 1998 14:05:12 +0100");
}

// The offset is what readers take; the zone's name follows as a comment only
// where it is a few letters. The instants are those above, 13:05:12 UTC on 7
// January 1998 and 02:04:05 UTC on 2 March 1998, and 12:00:00 UTC on 1 July
// 2024 for the summer rules.
TEST(DateStampZone, OffsetAndCommentInManyZones) {
  constexpr std::time_t kSummerNoon = 1719835200;
  struct Case {
    const char* rule;
    std::time_t moment;
    const char* date;
  };
  const Case cases[] = {
      {"Europe/Berlin", kWednesdayAfternoon, "Wed, 07 Jan 1998 14:05:12 +0100 (CET)"},
      {"Europe/Berlin", kSummerNoon, "Mon, 01 Jul 2024 14:00:00 +0200 (CEST)"},
      {"Asia/Kolkata", kWednesdayAfternoon, "Wed, 07 Jan 1998 18:35:12 +0530 (IST)"},
      {"America/St_Johns", kWednesdayAfternoon, "Wed, 07 Jan 1998 09:35:12 -0330 (NST)"},
      {"America/St_Johns", kSummerNoon, "Mon, 01 Jul 2024 09:30:00 -0230 (NDT)"},
      {"America/New_York", kMondayMorning, "Sun, 01 Mar 1998 21:04:05 -0500 (EST)"},
      {"UTC", kWednesdayAfternoon, "Wed, 07 Jan 1998 13:05:12 +0000 (UTC)"},
      {"Asia/Kathmandu", kSummerNoon, "Mon, 01 Jul 2024 17:45:00 +0545"},
      // A zone that the data names by its offset gets no comment.
      {"Asia/Dubai", kSummerNoon, "Mon, 01 Jul 2024 16:00:00 +0400"},
      {"<-03>3", kSummerNoon, "Mon, 01 Jul 2024 09:00:00 -0300"},
      // Before 1970 and across the day line.
      {"Pacific/Kiritimati", 0, "Wed, 31 Dec 1969 13:20:00 -1040"},
      {"Pacific/Kiritimati", kSummerNoon, "Tue, 02 Jul 2024 02:00:00 +1400"},
      {"EST5", -86400, "Tue, 30 Dec 1969 19:00:00 -0500 (EST)"},
  };
  for (const Case& c : cases) {
    testing::ScopedZoneRule rule(c.rule);
    testing::FixedClock clock(c.moment);
    platform::ClockOverride use_clock(clock);
    EXPECT_EQ(MakeDateText(), c.date) << c.rule;
  }
}

// A reader takes the Date line's offset: Python's email package, with the
// policy that parses the field into a moment, reads back the instant that
// the line was made at, in zones east and west of UTC, on half and
// three-quarter hours, in summer and winter.
TEST(DateStampZone, PythonReadsTheInstantInEveryZone) {
  constexpr std::time_t kSummerNoon = 1719835200;
  const std::vector<std::pair<const char*, std::time_t>> cases = {
      {"Europe/Berlin", kWednesdayAfternoon}, {"Europe/Berlin", kSummerNoon}, {"Asia/Kolkata", kWednesdayAfternoon},
      {"America/St_Johns", kWednesdayAfternoon}, {"America/St_Johns", kSummerNoon}, {"UTC", kSummerNoon},
      {"Asia/Kathmandu", kSummerNoon}, {"America/Los_Angeles", kMondayMorning}, {"Pacific/Kiritimati", kSummerNoon},
      {"Australia/Lord_Howe", kSummerNoon}, {"Australia/Lord_Howe", kWednesdayAfternoon},
  };
  std::string lines;
  std::string expected;
  for (const auto& [zone, moment] : cases) {
    testing::ScopedZoneRule rule(zone);
    testing::FixedClock clock(moment);
    platform::ClockOverride use_clock(clock);
    lines += "Date: " + MakeDateText() + "\n";
    expected += std::to_string(moment) + "\n";
  }
  constexpr const char* kScript = R"(
import email, email.policy, sys
for line in open(sys.argv[1]):
    date = email.message_from_string(line + '\n', policy=email.policy.default)['Date']
    print(int(date.datetime.timestamp()) if not date.defects else 'defects: %s' % date.defects)
)";
  EXPECT_EQ(testing::RunPython(kScript, lines), expected) << lines;
}

TEST(DateStampZone, ShortZoneNames) {
  for (const char* name : {"CET", "CEST", "UTC", "Z", "ChST", "AKST"}) EXPECT_TRUE(IsShortZoneName(name)) << name;
  for (const char* name : {"", "+04", "-0330", "GMT+1", "W. Europe Standard Time", "Greenwich Standard Time",
                           "ABCDEFG", "\xC9T\xC9"}) {
    EXPECT_FALSE(IsShortZoneName(name)) << name;
  }
}

// Counts the refreshes of the zone; the rest is the fixed clock's.
class CountingClock final : public platform::Clock {
 public:
  explicit CountingClock(std::time_t moment) : fixed_(moment) {}
  std::time_t Now() override { return fixed_.Now(); }
  void RefreshTimeZone() override {
    ++refreshes;
    fixed_.RefreshTimeZone();
  }
  std::optional<std::tm> LocalTime(std::time_t moment) override { return fixed_.LocalTime(moment); }
  std::optional<platform::Text> FormatTime(const char* format, const std::tm& moment, std::size_t capacity) override {
    capacities.push_back(capacity);
    return fixed_.FormatTime(format, moment, capacity);
  }
  int refreshes = 0;
  std::vector<std::size_t> capacities;

 private:
  testing::FixedClock fixed_;
};

TEST(DateStampZone, DateReadsTheZoneAgainAndBoundaryDoesNot) {
  testing::ScopedZoneRule rule("CET-1");
  CountingClock clock(kWednesdayAfternoon);
  platform::ClockOverride use_clock(clock);
  MakeDateText();
  EXPECT_EQ(clock.refreshes, 1);
  MakeBoundary();
  EXPECT_EQ(clock.refreshes, 1);
  // Each fits the stamp buffer at the first try.
  // The date and the zone's name, then the boundary.
  EXPECT_EQ(clock.capacities, (std::vector<std::size_t>{kStampBufferSize, kStampBufferSize, kStampBufferSize}));
}

}  // namespace
}  // namespace korvex::message
