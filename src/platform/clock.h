#pragma once
// The clock of the message stamps: the calendar time, the refresh of the
// time-zone setting, the conversion to local time and strftime. The C
// runtime's local time and zone naming are the source of every stamp; the
// seam below only lets a test fix the moment (and, through the zone rule,
// the zone) so that a whole message can be compared byte for byte; the test
// clocks are in tests/support/test_clock.h.

#include <cstddef>
#include <ctime>
#include <optional>
#include <string>

#include <korvex/platform/text.h>

namespace korvex::platform {

class Clock {
 public:
  virtual ~Clock() = default;
  // The current calendar time (time).
  virtual std::time_t Now() = 0;
  // Reads the time-zone setting of the process again (tzset).
  virtual void RefreshTimeZone() = 0;
  // The local time of `moment` (localtime); nothing when it cannot be shown.
  virtual std::optional<std::tm> LocalTime(std::time_t moment) = 0;
  // strftime into a buffer of `capacity` bytes, the terminating zero
  // included; nothing when the text does not fit. The C runtime's strftime
  // on every platform; a test clock may watch the calls.
  virtual std::optional<Text> FormatTime(const char* format, const std::tm& moment, std::size_t capacity);
};

// The C runtime's clock.
Clock& SystemClock();

// The clock that the stamps read: SystemClock() unless a ClockOverride lives.
Clock& CurrentClock();

// Test seam: makes `clock` the current clock for the lifetime of the
// override. Overrides nest; each restores the clock that was current before.
class ClockOverride {
 public:
  explicit ClockOverride(Clock& clock);
  ~ClockOverride();
  ClockOverride(const ClockOverride&) = delete;
  ClockOverride& operator=(const ClockOverride&) = delete;

 private:
  Clock* previous_;
};

// The process's zone rule as the environment holds it; nothing when unset.
std::optional<std::string> ZoneRule();
// Sets (or, given nothing, removes) the zone rule and refreshes the zone.
void SetZoneRule(const std::optional<std::string>& rule);

}  // namespace korvex::platform
