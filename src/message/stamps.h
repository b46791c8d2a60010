#pragma once
// The two texts of a message that come from the clock: the MIME boundary of a
// message with attachments and the text of the Date line. Both read the local
// time through platform::CurrentClock().

#include <cstddef>
#include <cstdint>

#include "message/message_source.h"
#include "platform/text.h"

namespace korvex::message {

inline constexpr const char* kBoundaryPrefix = "--=Carpe_Diem_quam_minimum_credula_postero_";
inline constexpr const char* kBoundaryTimeFormat = "%M%b%S%Y%H%d%S";
inline constexpr const char* kDateFormat = "%a, %d %b %Y %H:%M:%S %Z";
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
// again. A text that does not fit the 49 characters of the stamp buffer (a
// long zone name) is formatted again into a larger buffer: the zone name is
// always kept whole.
platform::Text MakeDateText();

// Stores MakeDateText() as the source's MailTime and returns the text stored,
// which the Date line then carries.
platform::Text MakeDateStamp(MessageSource& source);

// Test seam: the counter as the next MakeBoundary will find it. 0 is its
// value when the process starts, so the next boundary gets "0".
void SetBoundaryCounterForTesting(std::uint8_t value);

}  // namespace korvex::message
