#include <korvex/platform/clock.h>

#include <vector>

namespace korvex::platform {
namespace {

// All controls of a process live on one thread, so the override needs no lock.
Clock* current_clock = nullptr;

}  // namespace

Clock& CurrentClock() { return current_clock != nullptr ? *current_clock : SystemClock(); }

ClockOverride::ClockOverride(Clock& clock) : previous_(current_clock) { current_clock = &clock; }

ClockOverride::~ClockOverride() { current_clock = previous_; }

std::optional<Text> Clock::FormatTime(const char* format, const std::tm& moment, std::size_t capacity) {
  if (capacity == 0) return std::nullopt;
  std::vector<char> buffer(capacity);
  const std::size_t length = std::strftime(buffer.data(), buffer.size(), format, &moment);
  // Every format the stamps use gives a text that is never empty, so 0
  // means that it did not fit.
  if (length == 0) return std::nullopt;
  return Text(buffer.data(), length);
}

}  // namespace korvex::platform
