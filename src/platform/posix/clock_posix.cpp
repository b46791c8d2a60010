#include <stdlib.h>
#include <time.h>

#include <utility>

#include <korvex/platform/clock.h>

namespace korvex::platform {
namespace {

// Per thread, since controls on different threads share this clock.
thread_local bool just_refreshed = false;

class PosixClock final : public Clock {
 public:
  std::time_t Now() override { return ::time(nullptr); }

  void RefreshTimeZone() override {
    ::tzset();
    just_refreshed = true;
  }

  std::optional<std::tm> LocalTime(std::time_t moment) override {
    // localtime_r: the result lives in our own record, not in the runtime's
    // shared one, and localtime_r does not promise to read the zone again.
    // A date stamp has just read it (each reading looks at the zone file
    // again), so only a conversion on its own reads it here.
    if (!std::exchange(just_refreshed, false)) ::tzset();
    std::tm local{};
    if (::localtime_r(&moment, &local) == nullptr) return std::nullopt;
    return local;
  }
};

}  // namespace

Clock& SystemClock() {
  static PosixClock clock;
  return clock;
}

std::optional<std::string> ZoneRule() {
  const char* rule = ::getenv("TZ");
  if (rule == nullptr) return std::nullopt;
  return std::string(rule);
}

void SetZoneRule(const std::optional<std::string>& rule) {
  if (rule) {
    ::setenv("TZ", rule->c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace korvex::platform
