#include <korvex/message/stamps.h>

#include <mutex>
#include <optional>

#include <korvex/platform/clock.h>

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

struct LocalMoment {
  std::time_t moment;
  std::optional<std::tm> local;  // nothing: a calendar time the runtime cannot show
};

// The caller holds zone_mutex.
LocalMoment LocalNow() {
  platform::Clock& clock = platform::CurrentClock();
  const std::time_t moment = clock.Now();
  return {moment, clock.LocalTime(moment)};
}

// The caller holds zone_mutex.
platform::Text Format(const char* format, const std::tm& local) {
  platform::Clock& clock = platform::CurrentClock();
  for (std::size_t capacity = kStampBufferSize; capacity <= kLargestStampBuffer; capacity *= 2) {
    if (auto text = clock.FormatTime(format, local, capacity)) return *text;
  }
  return platform::Text();
}

// A calendar time the runtime cannot show still gives a stamp of the form.
std::tm ShownOrFirstDay(const LocalMoment& now) {
  if (now.local) return *now.local;
  std::tm first{};
  first.tm_mday = 1;
  return first;
}

// The caller holds zone_mutex.
platform::Text FormatLocalNow(const char* format) { return Format(format, ShownOrFirstDay(LocalNow())); }

// Days from 1 January 1970 to the given day of the proleptic Gregorian
// calendar (the civil-from-days algorithm run backwards).
long long DaysFromCivil(long long year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const long long era = (year >= 0 ? year : year - 399) / 400;
  const unsigned year_of_era = static_cast<unsigned>(year - era * 400);
  const unsigned day_of_year = (153 * (month + (month > 2 ? -3 : 9)) + 2) / 5 + day - 1;
  const unsigned day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + static_cast<long long>(day_of_era) - 719468;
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

platform::Text UtcOffsetText(const std::tm& local, std::time_t moment) {
  // The local time read as if it were UTC, less the moment itself: the same
  // on every runtime, where strftime's %z is not (Windows names the zone).
  const long long local_seconds =
      DaysFromCivil(local.tm_year + 1900LL, static_cast<unsigned>(local.tm_mon + 1),
                    static_cast<unsigned>(local.tm_mday)) *
          86400 +
      local.tm_hour * 3600LL + local.tm_min * 60LL + local.tm_sec;
  const long long offset_minutes = (local_seconds - static_cast<long long>(moment)) / 60;
  const long long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  // Farther than a day from UTC is no zone: the local time is unknown.
  if (magnitude >= 24 * 60) return "-0000";
  const auto hours = static_cast<int>(magnitude / 60);
  const auto minutes = static_cast<int>(magnitude % 60);
  platform::Text text(1, offset_minutes < 0 ? '-' : '+');
  text += static_cast<char>('0' + hours / 10);
  text += static_cast<char>('0' + hours % 10);
  text += static_cast<char>('0' + minutes / 10);
  text += static_cast<char>('0' + minutes % 10);
  return text;
}

bool IsShortZoneName(std::string_view name) {
  constexpr std::size_t kLongestShortName = 6;
  if (name.empty() || name.size() > kLongestShortName) return false;
  for (const char c : name) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
  }
  return true;
}

platform::Text MakeDateText() {
  const std::lock_guard zone(zone_mutex);
  platform::CurrentClock().RefreshTimeZone();
  const LocalMoment now = LocalNow();
  const std::tm local = ShownOrFirstDay(now);
  platform::Text text = Format(kDateFormat, local);
  text += ' ';
  // "-0000": the offset of a time the runtime cannot show is not known.
  text += now.local ? UtcOffsetText(local, now.moment) : platform::Text("-0000");
  if (!now.local) return text;
  // One try: a name that does not fit the stamp buffer is no short one.
  const platform::Text zone_name =
      platform::CurrentClock().FormatTime(kZoneNameFormat, local, kStampBufferSize).value_or("");
  if (IsShortZoneName(zone_name)) text += " (" + zone_name + ")";
  return text;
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
