#include "message/stamps.h"

#include <mutex>

#include "platform/clock.h"

namespace korvex::message {
namespace {

// Shared by every control of the process. Hosts may run controls on several
// threads, so the counter and the text it makes change under one lock.
std::mutex boundary_mutex;
std::uint8_t boundary_counter = 0;

platform::Text& SharedBoundary() {
  static platform::Text boundary;
  return boundary;
}

// A locale or a zone may make a stamp longer than its first buffer; such a
// text is formatted again, into buffers twice as large, rather than cut.
constexpr std::size_t kLargestStampBuffer = 4096;

// The C runtime's zone (what tzset reads, what localtime and strftime's %Z
// use) is one state of the process, which tzset rewrites: stamps made on
// several threads take turns with it. On Windows the runtime's _tzset takes
// no lock of its own at all.
std::mutex zone_mutex;

// The caller holds zone_mutex.
platform::Text FormatLocalNow(const char* format) {
  platform::Clock& clock = platform::CurrentClock();
  std::tm local{};
  if (auto converted = clock.LocalTime(clock.Now())) {
    local = *converted;
  } else {
    // A calendar time the runtime cannot show: the stamp still has its form.
    local.tm_mday = 1;
  }
  for (std::size_t capacity = kStampBufferSize; capacity <= kLargestStampBuffer; capacity *= 2) {
    if (auto text = clock.FormatTime(format, local, capacity)) return *text;
  }
  return platform::Text();
}

// The caller holds boundary_mutex.
const platform::Text& AdvanceBoundary() {
  ++boundary_counter;
  if (boundary_counter > 'z' || boundary_counter < '0') boundary_counter = '0';
  platform::Text& boundary = SharedBoundary();
  boundary = kBoundaryPrefix;
  boundary += static_cast<char>(boundary_counter);
  boundary += '_';
  const std::lock_guard zone(zone_mutex);
  boundary += FormatLocalNow(kBoundaryTimeFormat);
  return boundary;
}

}  // namespace

const platform::Text& MakeBoundary() {
  const std::lock_guard lock(boundary_mutex);
  return AdvanceBoundary();
}

platform::Text NextBoundary() {
  const std::lock_guard lock(boundary_mutex);
  return AdvanceBoundary();
}

platform::Text MakeDateText() {
  const std::lock_guard zone(zone_mutex);
  platform::CurrentClock().RefreshTimeZone();
  return FormatLocalNow(kDateFormat);
}

platform::Text MakeDateStamp(MessageSource& source) {
  platform::Text date_text = MakeDateText();
  source.SetMailTime(date_text);
  return date_text;
}

void SetBoundaryCounterForTesting(std::uint8_t value) {
  const std::lock_guard lock(boundary_mutex);
  boundary_counter = value;
}

}  // namespace korvex::message
