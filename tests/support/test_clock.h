#pragma once
// The clocks of the tests: a moment that stands still, and a time-zone rule
// set for the length of a test, so that a whole message can be compared
// byte for byte.

#include <ctime>
#include <optional>
#include <string>

#include <korvex/platform/clock.h>

namespace korvex::testing {

// A clock whose calendar time stands still at `moment`; local time, zone
// and formatting are the C runtime's, as in SystemClock().
class FixedClock final : public platform::Clock {
 public:
  explicit FixedClock(std::time_t moment) : moment_(moment) {}
  void Set(std::time_t moment) { moment_ = moment; }

  std::time_t Now() override { return moment_; }
  void RefreshTimeZone() override { platform::SystemClock().RefreshTimeZone(); }
  std::optional<std::tm> LocalTime(std::time_t moment) override { return platform::SystemClock().LocalTime(moment); }

 private:
  std::time_t moment_;
};

// Sets the process's time-zone rule (a TZ text such as "CET-1") and
// refreshes the C runtime's zone, for the lifetime of the object; the rule
// that was set before (or its absence) comes back afterwards. The zone is
// process-wide, so only one test at a time may hold one.
class ScopedZoneRule {
 public:
  explicit ScopedZoneRule(const std::string& rule) : previous_(platform::ZoneRule()) { platform::SetZoneRule(rule); }
  ~ScopedZoneRule() { platform::SetZoneRule(previous_); }
  ScopedZoneRule(const ScopedZoneRule&) = delete;
  ScopedZoneRule& operator=(const ScopedZoneRule&) = delete;

 private:
  std::optional<std::string> previous_;
};

}  // namespace korvex::testing
