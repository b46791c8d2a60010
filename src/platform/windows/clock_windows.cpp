// The clock on Windows: the C runtime's time, _tzset, localtime and
// strftime, with the zone rule of the TZ variable when one is set.

#include <stdlib.h>
#include <time.h>

#include <korvex/platform/clock.h>

namespace korvex::platform {
namespace {

class WindowsClock final : public Clock {
 public:
  std::time_t Now() override { return ::time(nullptr); }

  void RefreshTimeZone() override { ::_tzset(); }

  std::optional<std::tm> LocalTime(std::time_t moment) override {
    // The runtime's record is its own and the next call overwrites it, so
    // it is copied at once; every control of the process is on one thread.
    const std::tm* local = ::localtime(&moment);
    if (local == nullptr) return std::nullopt;
    return *local;
  }
};

}  // namespace

Clock& SystemClock() {
  static WindowsClock clock;
  return clock;
}

std::optional<std::string> ZoneRule() {
  const char* rule = ::getenv("TZ");
  if (rule == nullptr || *rule == '\0') return std::nullopt;
  return std::string(rule);
}

void SetZoneRule(const std::optional<std::string>& rule) {
  // An empty TZ removes the variable from the runtime's environment.
  ::_putenv_s("TZ", rule ? rule->c_str() : "");
  ::_tzset();
}

}  // namespace korvex::platform
