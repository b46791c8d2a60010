#pragma once
// The two texts of a message that come from the clock: the MIME boundary of a
// message with attachments and the text of the Date line. Both read the local
// time through platform::CurrentClock().

#include <cstddef>
#include <cstdint>
#include <ctime>
#include <string_view>

#include <korvex/message/message_source.h>
#include <korvex/platform/text.h>

namespace korvex::message {

inline constexpr const char* kBoundaryPrefix = "--=Carpe_Diem_quam_minimum_credula_postero_";
inline constexpr const char* kBoundaryTimeFormat = "%M%b%S%Y%H%d%S";
// The Date text is the local time in kDateFormat, its offset from UTC and,
// where the zone has a short name, that name as a comment.
inline constexpr const char* kDateFormat = "%a, %d %b %Y %H:%M:%S";
inline constexpr const char* kZoneNameFormat = "%Z";
// The buffer a stamp is first formatted into, its terminating zero included.
inline constexpr std::size_t kStampBufferSize = 50;

// Advances the process's boundary counter ("0" to "z", then "0" again) and
// overwrites the process's boundary text with the prefix, the counter's
// character, "_" and the local time in kBoundaryTimeFormat. Returns that one
// shared text, which the next call changes: callers copy it at once. Every
// control of the process shares the counter, so successive messages get
// successive characters. The shared text may be read through the reference
// only while no other thread makes a boundary; NextBoundary is the form for
// controls on several threads.
const platform::Text& MakeBoundary();

// MakeBoundary, and a copy of the text taken before any other thread can
// make the next one. Counter and text are guarded by one lock, so each
// message of a process gets its own step of the counter.
platform::Text NextBoundary();

// The local time in kDateFormat, after the time-zone setting has been read
// again, then its numeric offset from UTC ("+0100") and, when the runtime
// names the zone with a few US-ASCII letters, that name as a comment:
// "Wed, 07 Jan 1998 14:05:12 +0100 (CET)". Readers take the offset, not the
// name (an unknown name reads as +0000); the comment keeps the letters that
// the line always showed. A long name (Windows gives "W. Europe Standard
// Time") is left out.
platform::Text MakeDateText();

// "+0100", "-0330", "+0000": the offset of `local` from UTC, where `local` is
// the local time of `moment`, in whole minutes.
platform::Text UtcOffsetText(const std::tm& local, std::time_t moment);

// Whether the runtime's zone name can stand as the Date line's comment: one
// to six US-ASCII letters ("CET", "ChST"; not "+0530" or a long name).
bool IsShortZoneName(std::string_view name);

// Stores MakeDateText() as the source's MailTime and returns the text stored,
// which the Date line then carries.
platform::Text MakeDateStamp(MessageSource& source);

// Test seam: the counter as the next MakeBoundary will find it. 0 is its
// value when the process starts, so the next boundary gets "0".
void SetBoundaryCounterForTesting(std::uint8_t value);

}  // namespace korvex::message
