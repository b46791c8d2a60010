/*
 * Implements the built-in functions of the script language, such as Mid, DateAdd and Split. A call
 * finds its entry by name through FindBuiltin, in a table that pairs the name with the least and
 * greatest number of arguments and a function; that function reads its argument vector and returns
 * a Value or raises a script error. Text is measured in characters, not bytes, and text positions
 * count from 1 for scripts but from 0 in the helpers. Dates are counts of days with the time of
 * day as the fraction. Random numbers, objects and output go through the Evaluator, the clock
 * through LocalNow.
 */
#include "korvex/script/builtins.h"

#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ostream>

#include "korvex/script/evaluator.h"
#include "korvex/script/object.h"
#include "korvex/script/operators.h"
#include <korvex/platform/ascii.h>

namespace korvex::cli::script {
namespace {

using Arguments = std::vector<Value>;

// An optional argument counts as omitted both when the list is too short and when its value is
// Empty, so a function can apply its default in either case.
bool Given(const Arguments& arguments, std::size_t i) { return i < arguments.size() && !arguments[i].is_empty(); }
// Indexes past the end of the list are passed over, so optional arguments may be named too.
bool AnyNull(const Arguments& arguments, std::initializer_list<std::size_t> which) {
  for (const std::size_t i : which) {
    if (i < arguments.size() && arguments[i].is_null()) return true;
  }
  return false;
}

// For lengths: callers cast the result to an unsigned type, where a negative number would turn
// into a huge count.
std::int64_t Count(const Value& value) {
  const std::int64_t n = value.ToInteger();
  if (n < 0) Raise(kInvalidProcedureCall);
  return n;
}

// Whether a comparison argument asks for vbTextCompare.
bool TextCompare(const Arguments& arguments, std::size_t i) { return Given(arguments, i) && arguments[i].ToLong() == 1; }

// Declared early because the search helpers fold case before CaseMapped is defined.
std::string Lower(std::string_view text);
std::string Upper(std::string_view text);

// A `from` past the end gives "", and a `count` that is too large stops at the last character.
// Callers derive both from non-negative 64-bit signed numbers, so the sum cannot wrap around.
std::string Joined(const std::vector<std::string_view>& characters, std::size_t from, std::size_t count) {
  std::string out;
  for (std::size_t i = from; i < characters.size() && i < from + count; ++i) out.append(characters[i]);
  return out;
}

// The character index (0-based) of `needle` in `haystack` from character
// `from`, or npos.
std::size_t FindText(std::string_view haystack, std::string_view needle, std::size_t from, bool text) {
  const std::string a = text ? Lower(haystack) : std::string(haystack);
  const std::string b = text ? Lower(needle) : std::string(needle);
  // std::string searches by bytes while callers count characters, so `from` is first turned into a
  // byte offset.
  const std::vector<std::string_view> characters = Characters(a);
  std::size_t byte = 0;
  for (std::size_t i = 0; i < std::min(from, characters.size()); ++i) byte += characters[i].size();
  if (from > characters.size()) return std::string::npos;
  const std::size_t found = a.find(b, byte);
  if (found == std::string::npos) return found;
  // Turns the byte offset back into a character index by counting what precedes the match. In
  // UTF-8, "a" in "éa" is found at byte 2 and gives index 1.
  return Characters(std::string_view(a).substr(0, found)).size();
}

// Finds the last match that ends within the first `before_end` characters; the result is a 0-based
// character index or npos.
std::size_t FindLast(std::string_view haystack, std::string_view needle, std::size_t before_end, bool text) {
  const std::string a = text ? Lower(haystack) : std::string(haystack);
  const std::string b = text ? Lower(needle) : std::string(needle);
  const std::vector<std::string_view> characters = Characters(a);
  std::size_t limit = 0;
  for (std::size_t i = 0; i < std::min(before_end, characters.size()); ++i) limit += characters[i].size();
  // Keeps the subtraction below from wrapping around when the needle is longer than the part
  // searched.
  if (b.size() > limit) return std::string::npos;
  // rfind takes the latest start allowed, so the needle's length comes off the limit. For "bc" in
  // "abcabc" with `before_end` 5 the search starts at 3 and finds 1; the match at 4 would end past
  // the limit.
  const std::size_t found = a.rfind(b, limit - b.size());
  if (found == std::string::npos) return found;
  return Characters(std::string_view(a).substr(0, found)).size();
}

// Maps one character to one character, within ASCII or within the Latin-1 letters, so in UTF-8
// each keeps its length in bytes. FnReplace and FnSplit depend on this: they search a folded copy
// and cut the original at the same offsets.
std::string CaseMapped(std::string_view text, bool upper) {
  std::string out;
  out.reserve(text.size());
  for (const std::string_view character : Characters(text)) {
    std::uint32_t code = FirstCodePoint(character);
    // A lone byte from 0x80 up is copied as it stands, since building it anew from its code could
    // yield other bytes.
    if (character.size() == 1 && code >= 0x80) {
      out.append(character);
      continue;
    }
    if (upper) {
      // Upper and lower case lie 0x20 apart in both ranges: 0xE9 becomes 0xC9. 0xF7 is the
      // division sign and no letter, as 0xD7, the multiplication sign, is in the other direction.
      if ((code >= 'a' && code <= 'z') || (code >= 0xE0 && code <= 0xFE && code != 0xF7)) code -= 0x20;
    } else {
      if ((code >= 'A' && code <= 'Z') || (code >= 0xC0 && code <= 0xDE && code != 0xD7)) code += 0x20;
    }
    out += FromCodePoint(code);
  }
  return out;
}

std::string Lower(std::string_view text) { return CaseMapped(text, false); }
std::string Upper(std::string_view text) { return CaseMapped(text, true); }

Value NewArray(std::vector<Value> elements) {
  auto array = std::make_shared<Array>();
  // Holds the highest index, not the size, so an empty array gets -1. The size has to be read
  // before the elements are moved away.
  array->upper.push_back(static_cast<std::int32_t>(elements.size()) - 1);
  array->elements = std::move(elements);
  return Value::MakeArray(std::move(array));
}

// Text is tried as a date first and as a plain number second; text that is neither is a type
// mismatch. Other values are taken as a number of days.
double ToDays(const Value& value) {
  if (value.is_date()) return value.AsDays();
  if (value.is_string()) {
    double days = 0;
    if (ParseDate(value.ToText(), days)) return days;
    if (ParseNumber(value.ToText(), days)) return days;
    Raise(kTypeMismatch);
  }
  return value.ToDouble();
}

// The pointer to member picks the field, so Year to Second share one path and all of them pass
// Null through.
Value DatePart(const Arguments& arguments, int DateParts::*part) {
  if (arguments[0].is_null()) return Value::Null();
  return Value::Short(static_cast<std::int16_t>(SplitDate(ToDays(arguments[0])).*part));
}

// Takes off spaces only; tabs and line breaks stay.
std::string Trim(std::string_view text, bool left, bool right) {
  while (left && !text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (right && !text.empty() && text.back() == ' ') text.remove_suffix(1);
  return std::string(text);
}

const char* const kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                               "July",    "August",   "September", "October", "November", "December"};
// Starts with Sunday, so the index is the result of WeekdayOf minus 1.
const char* const kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

int WeekdayOf(double days) {
  // Day 0, 30 December 1899, was a Saturday (7).
  const auto whole = static_cast<std::int64_t>(std::floor(days));
  // The remainder of a negative number is negative in C++, hence the added 7; the 6 moves day 0 to
  // Saturday. Day 0 gives 6 + 1 = 7, day 1 gives 0 + 1 = 1 (Sunday), and day -1 gives 5 + 1 = 6
  // (Friday).
  return static_cast<int>(((whole % 7) + 7 + 6) % 7) + 1;
}

// Formats the magnitude and puts the sign on last, so the commas are placed among digits alone.
std::string Grouped(double value, int digits, bool group) {
  char buffer[512];
  std::snprintf(buffer, sizeof buffer, "%.*f", digits, std::fabs(value));
  std::string text = buffer;
  if (group) {
    const std::size_t point = text.find('.');
    std::size_t integer = point == std::string::npos ? text.size() : point;
    // Works from the right, so the positions still to come are not shifted by a comma already
    // inserted: 1234567 gets one at 4, then one at 1, and becomes 1,234,567.
    for (std::size_t at = integer; at > 3; at -= 3) text.insert(at - 3, ",");
  }
  // A number whose digits all came out as zero gets no minus: -0.001 with two digits reads 0.00.
  const bool negative = value < 0 && text.find_first_not_of("0.,") != std::string::npos;
  return (negative ? "-" : "") + text;
}

// Does the work of DateAdd. Years, quarters and months are calendar steps of varying length, so
// they go through the date's parts; the other units have a fixed length and are added as seconds.
Value Interval(const std::string& interval, double number, double days) {
  const std::string unit = Lower(interval);
  DateParts parts = SplitDate(days);
  // Calendar units count whole steps only: 1.9 months is one month.
  const auto whole = static_cast<int>(std::trunc(number));
  if (unit == "yyyy" || unit == "q" || unit == "m") {
    const int months = unit == "yyyy" ? whole * 12 : unit == "q" ? whole * 3 : whole;
    // The month may now lie outside 1 to 12; the code counts on JoinDate to carry it into the
    // year.
    parts.month += months;
    // The day stays, but not past the end of its new month.
    DateParts first = parts;
    // Measured from the first of the month, because a day such as 31 could itself spill into the
    // month after.
    first.day = 1;
    const double start = JoinDate(first);
    DateParts next = first;
    next.month += 1;
    // The distance between the first days of two months in a row is the length of the earlier one.
    // 31 January 2023 plus one month: February has 28 days, so the day becomes 28.
    const int length = static_cast<int>(std::llround(std::floor(JoinDate(next)) - std::floor(start)));
    parts.day = std::min(parts.day, length);
    return Value::Date(JoinDate(parts));
  }
  double seconds = 0;
  // "y" and "w" add days just as "d" does; weeks are "ww". Fractions count here, down to whole
  // seconds: 1.5 with "h" is 5400 seconds.
  if (unit == "d" || unit == "y" || unit == "w") seconds = number * 86400;
  else if (unit == "ww") seconds = number * 7 * 86400;
  else if (unit == "h") seconds = number * 3600;
  else if (unit == "n") seconds = number * 60;
  else if (unit == "s") seconds = number;
  else Raise(kInvalidProcedureCall);
  DateParts base = parts;
  const double start = JoinDate(base);
  const double shifted = start >= 0 ? start + std::trunc(seconds) / 86400.0 : start + std::trunc(seconds) / 86400.0;
  return Value::Date(shifted);
}

// Gives all functions the one signature that the table stores. Most index their required arguments
// without a check, so the caller must first hold the argument count to the two numbers beside the
// name in kBuiltins.
#define KORVEX_FN(name) Value name(Evaluator& evaluator, Arguments& a)

KORVEX_FN(FnLen) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  return Value::Long(static_cast<std::int32_t>(Characters(a[0].ToText()).size()));
}
KORVEX_FN(FnLeft) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  const std::string text = a[0].ToText();
  const auto characters = Characters(text);
  return Value::String(Joined(characters, 0, static_cast<std::size_t>(Count(a[1]))));
}
KORVEX_FN(FnRight) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  const std::string text = a[0].ToText();
  const auto characters = Characters(text);
  const auto n = static_cast<std::size_t>(Count(a[1]));
  // The comparison keeps the unsigned subtraction from wrapping: Right("abc", 5) starts at 0 and
  // gives the whole text.
  return Value::String(Joined(characters, characters.size() > n ? characters.size() - n : 0, n));
}
KORVEX_FN(FnMid) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  const std::string text = a[0].ToText();
  const std::int64_t start = a[1].ToInteger();
  if (start < 1) Raise(kInvalidProcedureCall);
  const auto characters = Characters(text);
  const std::size_t length = Given(a, 2) ? static_cast<std::size_t>(Count(a[2])) : characters.size();
  // A start past the end is no error and gives "".
  return Value::String(Joined(characters, static_cast<std::size_t>(start - 1), length));
}
KORVEX_FN(FnInStr) {
  (void)evaluator;
  std::size_t first = 0;
  std::size_t start = 1;
  // The optional start comes first, so with three or more arguments the texts move up by one. A
  // comparison mode can therefore be given only together with a start.
  if (a.size() >= 3) {
    if (a[0].is_null()) Raise(kInvalidUseOfNull);
    const std::int64_t given = a[0].ToInteger();
    if (given < 1) Raise(kInvalidProcedureCall);
    start = static_cast<std::size_t>(given);
    first = 1;
  }
  // Null in either text gives Null, while a Null start has already raised an error above.
  if (AnyNull(a, {first, first + 1})) return Value::Null();
  const std::string haystack = a[first].ToText(), needle = a[first + 1].ToText();
  const std::size_t length = Characters(haystack).size();
  if (start > length) return Value::Long(needle.empty() && start == length + 1 ? 0 : 0);
  if (needle.empty()) return Value::Long(static_cast<std::int32_t>(start));
  // Script positions are 1-based and FindText is 0-based, so 1 comes off here and goes back on
  // below. InStr(3, "abcabc", "b") searches from index 2, finds 4 and returns 5.
  const std::size_t found = FindText(haystack, needle, start - 1, a.size() == 4 && TextCompare(a, 3));
  return Value::Long(found == std::string::npos ? 0 : static_cast<std::int32_t>(found + 1));
}
KORVEX_FN(FnInStrRev) {
  (void)evaluator;
  if (AnyNull(a, {0, 1})) return Value::Null();
  const std::string haystack = a[0].ToText(), needle = a[1].ToText();
  const std::size_t length = Characters(haystack).size();
  std::int64_t start = Given(a, 2) ? a[2].ToInteger() : -1;
  if (start == 0 || start < -1) Raise(kInvalidProcedureCall);
  // -1, also the default, stands for the last character.
  if (start == -1) start = static_cast<std::int64_t>(length);
  if (static_cast<std::size_t>(start) > length) return Value::Long(0);
  if (needle.empty()) return Value::Long(static_cast<std::int32_t>(start));
  // No 1 comes off here: a 1-based position is also the number of characters up to and including
  // it, which is what FindLast expects.
  const std::size_t found = FindLast(haystack, needle, static_cast<std::size_t>(start), TextCompare(a, 3));
  return Value::Long(found == std::string::npos ? 0 : static_cast<std::int32_t>(found + 1));
}
KORVEX_FN(FnReplace) {
  (void)evaluator;
  if (AnyNull(a, {0, 1, 2})) return Value::Null();
  const std::string text = a[0].ToText(), find = a[1].ToText(), with = a[2].ToText();
  const std::int64_t start = Given(a, 3) ? a[3].ToInteger() : 1;
  const std::int64_t count = Given(a, 4) ? a[4].ToInteger() : -1;
  if (start < 1 || count < -1) Raise(kInvalidProcedureCall);
  const bool fold = TextCompare(a, 5);
  const auto characters = Characters(text);
  // The result begins at `start`, as the language's Replace returns it.
  const std::string rest = Joined(characters, static_cast<std::size_t>(start - 1), characters.size());
  // An empty search text would match everywhere without moving on, so the loop below must not see
  // it.
  if (find.empty() || count == 0) return Value::String(rest);
  const std::string haystack = fold ? Lower(rest) : rest;
  const std::string needle = fold ? Lower(find) : find;
  std::string out;
  std::size_t at = 0;
  std::int64_t done = 0;
  for (;;) {
    const std::size_t found = haystack.find(needle, at);
    // A count of -1 sets no limit.
    if (found == std::string::npos || (count >= 0 && done == count)) break;
    // Copies from `rest`, not from the folded copy, so the text between matches keeps its case.
    out.append(rest, at, found - at);
    out += with;
    // Checked after each replacement, so a result that grows too long is stopped on the way and
    // not only at the end.
    CheckTextLength(out.size());
    // Goes on behind the match, so neither overlaps nor inserted text are searched again: "aa"
    // replaced by "b" in "aaa" gives "ba".
    at = found + needle.size();
    ++done;
  }
  out.append(rest, at, std::string::npos);
  CheckTextLength(out.size());
  return Value::String(std::move(out));
}
KORVEX_FN(FnTrim) {
  (void)evaluator;
  return a[0].is_null() ? Value::Null() : Value::String(Trim(a[0].ToText(), true, true));
}
KORVEX_FN(FnLTrim) {
  (void)evaluator;
  return a[0].is_null() ? Value::Null() : Value::String(Trim(a[0].ToText(), true, false));
}
KORVEX_FN(FnRTrim) {
  (void)evaluator;
  return a[0].is_null() ? Value::Null() : Value::String(Trim(a[0].ToText(), false, true));
}
KORVEX_FN(FnUCase) {
  (void)evaluator;
  return a[0].is_null() ? Value::Null() : Value::String(Upper(a[0].ToText()));
}
KORVEX_FN(FnLCase) {
  (void)evaluator;
  return a[0].is_null() ? Value::Null() : Value::String(Lower(a[0].ToText()));
}
KORVEX_FN(FnSpace) {
  (void)evaluator;
  return Value::String(RepeatCharacter(a[0].ToInteger(), Value::String(" ")));
}
KORVEX_FN(FnString) {
  (void)evaluator;
  if (a[1].is_null()) return Value::Null();
  return Value::String(RepeatCharacter(a[0].ToInteger(), a[1]));
}
KORVEX_FN(FnStrReverse) {
  (void)evaluator;
  if (a[0].is_null()) Raise(kInvalidUseOfNull);
  const std::string text = a[0].ToText();
  auto characters = Characters(text);
  // Reverses views of whole characters, so the bytes of a longer one keep their order. The views
  // point into `text`, which must outlive them.
  std::reverse(characters.begin(), characters.end());
  return Value::String(Joined(characters, 0, characters.size()));
}
KORVEX_FN(FnStrComp) {
  (void)evaluator;
  if (AnyNull(a, {0, 1})) return Value::Null();
  // Binary: by the characters' codes; text: without regard to case.
  const bool text = TextCompare(a, 2);
  const std::string left = text ? Lower(a[0].ToText()) : a[0].ToText();
  const std::string right = text ? Lower(a[1].ToText()) : a[1].ToText();
  // std::string compares bytes as unsigned values, an order that in UTF-8 agrees with that of the
  // character codes. Only the sign of the result is defined, hence the reduction to -1, 0 or 1.
  const int order = left.compare(right);
  return Value::Short(static_cast<std::int16_t>(order < 0 ? -1 : order > 0 ? 1 : 0));
}
KORVEX_FN(FnChr) {
  (void)evaluator;
  return Value::String(Chr(a[0].ToInteger()));
}
KORVEX_FN(FnChrW) {
  (void)evaluator;
  return Value::String(ChrW(a[0].ToInteger()));
}
KORVEX_FN(FnAsc) {
  (void)evaluator;
  const std::string text = a[0].ToText();
  if (text.empty()) Raise(kInvalidProcedureCall);
  const std::uint32_t code = FirstCodePoint(text);
  // Characters outside the control's code page read as "?".
  return Value::Short(static_cast<std::int16_t>(code < 256 ? code : '?'));
}
KORVEX_FN(FnAscW) {
  (void)evaluator;
  const std::string text = a[0].ToText();
  if (text.empty()) Raise(kInvalidProcedureCall);
  std::uint32_t code = FirstCodePoint(text);
  // A code beyond 16 bits is reported as the first half of its UTF-16 pair: 0x1F600 less 0x10000
  // is 0xF600, shifted right by 10 it is 0x3D, and the result is 0xD83D.
  if (code > 0xFFFF) code = 0xD800 + ((code - 0x10000) >> 10);
  // The script's Integer is signed, so codes from 0x8000 up come out negative: 0xFFFD gives -3.
  return Value::Short(static_cast<std::int16_t>(static_cast<std::uint16_t>(code)));
}
KORVEX_FN(FnCStr) {
  (void)evaluator;
  return Value::String(a[0].ToText());
}
KORVEX_FN(FnCInt) {
  (void)evaluator;
  const double rounded = RoundHalfEven(a[0].ToDouble());
  // The range is checked after rounding: 32767.4 still fits, 32767.5 becomes 32768 and overflows.
  // Written as a negation, the test also catches a NaN, for which each comparison is false.
  if (!(rounded >= -32768 && rounded <= 32767)) Raise(kOverflow);
  return Value::Short(static_cast<std::int16_t>(rounded));
}
KORVEX_FN(FnCLng) {
  (void)evaluator;
  return Value::Long(a[0].ToLong());
}
KORVEX_FN(FnCDbl) {
  (void)evaluator;
  return Value::Double(a[0].ToDouble());
}
KORVEX_FN(FnCBool) {
  (void)evaluator;
  if (a[0].is_null()) Raise(kInvalidUseOfNull);
  return Value::Bool(a[0].ToBool());
}
KORVEX_FN(FnCDate) {
  (void)evaluator;
  if (a[0].is_null()) Raise(kInvalidUseOfNull);
  return Value::Date(ToDays(a[0]));
}
KORVEX_FN(FnCByte) {
  (void)evaluator;
  const double rounded = RoundHalfEven(a[0].ToDouble());
  if (!(rounded >= 0 && rounded <= 255)) Raise(kOverflow);
  // The result is carried as an Integer, so only the range check above makes it a byte.
  return Value::Short(static_cast<std::int16_t>(rounded));
}
KORVEX_FN(FnIsEmpty) {
  (void)evaluator;
  return Value::Bool(a[0].is_empty());
}
KORVEX_FN(FnIsNull) {
  (void)evaluator;
  return Value::Bool(a[0].is_null());
}
KORVEX_FN(FnIsNumeric) {
  (void)evaluator;
  return Value::Bool(a[0].IsNumericText());
}
KORVEX_FN(FnIsArray) {
  (void)evaluator;
  return Value::Bool(a[0].is_array());
}
KORVEX_FN(FnIsObject) {
  (void)evaluator;
  return Value::Bool(a[0].is_object());
}
KORVEX_FN(FnIsDate) {
  (void)evaluator;
  double days = 0;
  // Numbers are no dates here, although CDate converts them; the parsed value itself is dropped.
  return Value::Bool(a[0].is_date() || (a[0].is_string() && ParseDate(a[0].ToText(), days)));
}
KORVEX_FN(FnTypeName) {
  (void)evaluator;
  return Value::String(TypeNameOf(a[0]));
}
KORVEX_FN(FnVarType) {
  (void)evaluator;
  return Value::Short(static_cast<std::int16_t>(VarTypeOf(a[0])));
}
KORVEX_FN(FnNow) {
  (void)evaluator;
  (void)a;
  return Value::Date(LocalNow());
}
KORVEX_FN(FnDate) {
  (void)evaluator;
  (void)a;
  return Value::Date(std::floor(LocalNow()));
}
KORVEX_FN(FnTime) {
  (void)evaluator;
  (void)a;
  const double now = LocalNow();
  return Value::Date(now - std::floor(now));
}
KORVEX_FN(FnTimer) {
  (void)evaluator;
  (void)a;
  const double now = LocalNow();
  // The product of a day fraction and 86400 can miss the whole second by a tiny amount; rounding
  // to hundredths takes that out. LocalNow counts whole seconds, so the result moves in steps of
  // one second.
  return Value::Double(std::round((now - std::floor(now)) * 86400.0 * 100) / 100);
}
KORVEX_FN(FnYear) {
  (void)evaluator;
  return DatePart(a, &DateParts::year);
}
KORVEX_FN(FnMonth) {
  (void)evaluator;
  return DatePart(a, &DateParts::month);
}
KORVEX_FN(FnDay) {
  (void)evaluator;
  return DatePart(a, &DateParts::day);
}
KORVEX_FN(FnHour) {
  (void)evaluator;
  return DatePart(a, &DateParts::hour);
}
KORVEX_FN(FnMinute) {
  (void)evaluator;
  return DatePart(a, &DateParts::minute);
}
KORVEX_FN(FnSecond) {
  (void)evaluator;
  return DatePart(a, &DateParts::second);
}
KORVEX_FN(FnWeekday) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  const int first = Given(a, 1) ? a[1].ToLong() : 1;
  if (first < 0 || first > 7) Raise(kInvalidProcedureCall);
  const int day = WeekdayOf(ToDays(a[0]));
  // 0 is accepted as the first day of the week and treated as Sunday.
  const int start = first == 0 ? 1 : first;
  // Counts from the chosen first day: Wednesday (4) in a week that starts on Monday (2) gives (4 -
  // 2 + 7) % 7 + 1 = 3.
  return Value::Short(static_cast<std::int16_t>((day - start + 7) % 7 + 1));
}
KORVEX_FN(FnDateSerial) {
  (void)evaluator;
  DateParts parts;
  parts.year = a[0].ToLong();
  // Years below 100 are read as short forms: 29 becomes 2029 and 30 becomes 1930.
  if (parts.year >= 0 && parts.year < 30) parts.year += 2000;
  else if (parts.year >= 30 && parts.year < 100) parts.year += 1900;
  parts.month = a[1].ToLong();
  parts.day = a[2].ToLong();
  return Value::Date(JoinDate(parts));
}
KORVEX_FN(FnTimeSerial) {
  (void)evaluator;
  // Parts outside their usual range simply add up: TimeSerial(1, -30, 0) is 1800 seconds, half
  // past midnight. The products are doubles, so large parts do not overflow an int.
  const double seconds = a[0].ToLong() * 3600.0 + a[1].ToLong() * 60.0 + a[2].ToLong();
  return Value::Date(seconds / 86400.0);
}
KORVEX_FN(FnDateValue) {
  (void)evaluator;
  return Value::Date(std::floor(ToDays(a[0])));
}
KORVEX_FN(FnTimeValue) {
  (void)evaluator;
  const double days = ToDays(a[0]);
  return Value::Date(days - std::floor(days));
}
KORVEX_FN(FnDateAdd) {
  (void)evaluator;
  if (a[2].is_null()) return Value::Null();
  return Interval(a[0].ToText(), a[1].ToDouble(), ToDays(a[2]));
}
KORVEX_FN(FnDateDiff) {
  (void)evaluator;
  if (AnyNull(a, {1, 2})) return Value::Null();
  const std::string unit = Lower(a[0].ToText());
  const double from = ToDays(a[1]), to = ToDays(a[2]);
  const DateParts p = SplitDate(from), q = SplitDate(to);
  // Rounds to whole seconds first, because the fraction of a day is seldom exact in binary and
  // could otherwise fall just short of a boundary.
  const auto seconds = [](double days) { return std::llround(days * 86400.0); };
  std::int64_t result = 0;
  // Years, quarters and months count the boundaries crossed, not full periods: from 31 December
  // 2023 to 1 January 2024 each of the three gives 1.
  if (unit == "yyyy") result = q.year - p.year;
  else if (unit == "q") result = (q.year * 4 + (q.month - 1) / 3) - (p.year * 4 + (p.month - 1) / 3);
  else if (unit == "m") result = (q.year * 12 + q.month) - (p.year * 12 + p.month);
  else if (unit == "d" || unit == "y") result = static_cast<std::int64_t>(std::floor(to) - std::floor(from));
  else if (unit == "w") result = static_cast<std::int64_t>(std::floor(to) - std::floor(from)) / 7;
  else if (unit == "ww") {
    // Numbers the weeks so that the number changes on Sundays: day 7, a Saturday, gives 0 and day
    // 8 gives 1. "ww" so counts the Sundays passed, while "w" counts full spans of seven days.
    const auto week = [](double days) { return static_cast<std::int64_t>(std::floor((std::floor(days) - 1) / 7)); };
    result = week(to) - week(from);
  } else if (unit == "h") result = seconds(to) / 3600 - seconds(from) / 3600;
  else if (unit == "n") result = seconds(to) / 60 - seconds(from) / 60;
  else if (unit == "s") result = seconds(to) - seconds(from);
  else Raise(kInvalidProcedureCall);
  // A Long holds about 68 years of seconds, so a long span in "s" ends in an overflow error.
  if (result < -2147483648LL || result > 2147483647LL) Raise(kOverflow);
  return Value::Long(static_cast<std::int32_t>(result));
}
KORVEX_FN(FnFormatDateTime) {
  (void)evaluator;
  if (a[0].is_null()) Raise(kTypeMismatch);
  const double days = ToDays(a[0]);
  const int format = Given(a, 1) ? a[1].ToLong() : 0;
  const DateParts p = SplitDate(days);
  char buffer[128];
  switch (format) {
    case 0: return Value::String(DateText(days));
    case 1:
      std::snprintf(buffer, sizeof buffer, "%s, %s %d, %d", kDays[WeekdayOf(days) - 1], kMonths[p.month - 1], p.day,
                    p.year);
      return Value::String(buffer);
    case 2: return Value::String(DateText(std::floor(days) == 0 ? 0.0 : std::floor(days)).substr(0));
    case 3: return Value::String(DateText(days - std::floor(days) == 0 ? 0.0 : days - std::floor(days)));
    // Seconds are dropped, not rounded: 9:05:59 reads 09:05.
    case 4: std::snprintf(buffer, sizeof buffer, "%02d:%02d", p.hour, p.minute); return Value::String(buffer);
    default: Raise(kInvalidProcedureCall);
  }
}
KORVEX_FN(FnMonthName) {
  (void)evaluator;
  const int month = a[0].ToLong();
  if (month < 1 || month > 12) Raise(kInvalidProcedureCall);
  std::string name = kMonths[month - 1];
  if (Given(a, 1) && a[1].ToBool()) name.resize(3);
  return Value::String(name);
}
KORVEX_FN(FnWeekdayName) {
  (void)evaluator;
  const int day = a[0].ToLong();
  if (day < 1 || day > 7) Raise(kInvalidProcedureCall);
  const int first = Given(a, 2) ? std::max(1, a[2].ToLong()) : 1;
  // The day is counted from the first day of the week: day 1 with first day 2 gives index (0 + 1)
  // % 7 = 1, Monday.
  std::string name = kDays[(day - 1 + first - 1) % 7];
  if (Given(a, 1) && a[1].ToBool()) name.resize(3);
  return Value::String(name);
}
KORVEX_FN(FnFormatNumber) {
  (void)evaluator;
  if (a[0].is_null()) Raise(kTypeMismatch);
  const double number = a[0].ToDouble();
  // An omitted or negative number of digits means two.
  const int digits = Given(a, 1) && a[1].ToLong() >= 0 ? a[1].ToLong() : 2;
  if (digits > 255) Raise(kInvalidProcedureCall);
  const bool group = !Given(a, 4) || a[4].ToLong() != 0;
  // Rounds before formatting so that halves go to the even digit: 2.5 without decimals gives 2.
  std::string text = Grouped(RoundHalfEven(number * std::pow(10, digits)) / std::pow(10, digits), digits, group);
  const bool leading = !Given(a, 2) || a[2].ToLong() != 0;
  // The leading zero goes before the parentheses come: once "-0.50" had become "(0.50)", neither
  // of these tests would match it.
  if (!leading && text.starts_with("0.")) text.erase(0, 1);
  if (!leading && text.starts_with("-0.")) text.erase(1, 1);
  if (Given(a, 3) && a[3].ToLong() != 0 && text.starts_with("-")) text = "(" + text.substr(1) + ")";
  return Value::String(text);
}
KORVEX_FN(FnHex) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  const Value& v = a[0];
  const std::int32_t n = v.ToLong();
  char buffer[16];
  // Decides between 16 and 32 bits, which shows only for negative numbers: -1 as an Integer gives
  // FFFF, as a Long FFFFFFFF.
  const bool narrow = (v.type() == VbType::kInteger || v.is_bool() || v.is_empty()) ||
                      (v.type() != VbType::kLong && n >= -32768 && n <= 32767 && v.type() != VbType::kDouble);
  if (narrow && n < 0 && n >= -32768) {
    std::snprintf(buffer, sizeof buffer, "%X", static_cast<unsigned>(static_cast<std::uint16_t>(n)));
  } else {
    std::snprintf(buffer, sizeof buffer, "%X", static_cast<std::uint32_t>(n));
  }
  return Value::String(buffer);
}
KORVEX_FN(FnOct) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  const std::int32_t n = a[0].ToLong();
  char buffer[24];
  // A negative Integer is shown in 16 bits, so -1 gives 177777.
  if (a[0].type() == VbType::kInteger && n < 0) {
    std::snprintf(buffer, sizeof buffer, "%o", static_cast<unsigned>(static_cast<std::uint16_t>(n)));
  } else {
    std::snprintf(buffer, sizeof buffer, "%o", static_cast<std::uint32_t>(n));
  }
  return Value::String(buffer);
}
// Int, Fix and Abs keep the type of their argument where it is a number.
Value SameType(const Value& like, double result) {
  switch (like.type()) {
    case VbType::kInteger:
    case VbType::kBoolean:
    case VbType::kEmpty:
      // A result that outgrows the type moves to the next wider one: Abs of the Integer -32768 is
      // the Long 32768. A Long outside its range becomes a Double in the same way.
      if (result >= -32768 && result <= 32767) return Value::Short(static_cast<std::int16_t>(result));
      return Value::Long(static_cast<std::int32_t>(result));
    case VbType::kLong:
      if (result >= -2147483648.0 && result <= 2147483647.0) return Value::Long(static_cast<std::int32_t>(result));
      return Value::Double(result);
    case VbType::kDate: return Value::Date(result);
    default: return Value::Double(result);
  }
}
KORVEX_FN(FnAbs) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  return SameType(a[0].is_bool() ? Value::Short(0) : a[0], std::fabs(a[0].ToDouble()));
}
KORVEX_FN(FnInt) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  // Int goes down and Fix goes towards zero, which differs for negative numbers: -2.5 gives -3
  // here and -2 in FnFix.
  return SameType(a[0], std::floor(a[0].ToDouble()));
}
KORVEX_FN(FnFix) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  return SameType(a[0], std::trunc(a[0].ToDouble()));
}
KORVEX_FN(FnRound) {
  (void)evaluator;
  if (a[0].is_null()) return Value::Null();
  const int digits = Given(a, 1) ? a[1].ToLong() : 0;
  if (digits < 0) Raise(kInvalidProcedureCall);
  const double scale = std::pow(10.0, digits);
  // Halves go to the even digit: Round(0.125, 2) scales to 12.5, rounds to 12 and gives 0.12.
  const double result = RoundHalfEven(a[0].ToDouble() * scale) / scale;
  if (a[0].type() == VbType::kString) return Value::Double(result);
  return SameType(a[0], result);
}
KORVEX_FN(FnSgn) {
  (void)evaluator;
  const double n = a[0].ToDouble();
  return Value::Short(static_cast<std::int16_t>(n < 0 ? -1 : n > 0 ? 1 : 0));
}
KORVEX_FN(FnSqr) {
  (void)evaluator;
  const double n = a[0].ToDouble();
  if (n < 0) Raise(kInvalidProcedureCall);
  return Value::Double(std::sqrt(n));
}
KORVEX_FN(FnExp) {
  (void)evaluator;
  return Value::Double(std::exp(a[0].ToDouble()));
}
KORVEX_FN(FnLog) {
  (void)evaluator;
  const double n = a[0].ToDouble();
  // Zero is refused too, as its logarithm is minus infinity.
  if (n <= 0) Raise(kInvalidProcedureCall);
  return Value::Double(std::log(n));
}
KORVEX_FN(FnRnd) {
  // The evaluator produces the number; a missing argument is passed on as nullopt, so that it can
  // be told from a given 0.
  return Value::Double(evaluator.NextRandom(a.empty() ? std::nullopt : std::optional<double>(a[0].ToDouble())));
}
KORVEX_FN(FnArray) {
  (void)evaluator;
  return NewArray(a);
}
KORVEX_FN(FnSplit) {
  (void)evaluator;
  if (a[0].is_null()) Raise(kInvalidUseOfNull);
  const std::string text = a[0].ToText();
  const std::string delimiter = Given(a, 1) ? a[1].ToText() : " ";
  const std::int64_t limit = Given(a, 2) ? a[2].ToInteger() : -1;
  const bool fold = TextCompare(a, 3);
  std::vector<Value> parts;
  // Empty text gives an array without elements, whose UBound is -1, and not one empty part.
  if (text.empty()) return NewArray({});
  if (delimiter.empty()) return NewArray({Value::String(text)});
  const std::string haystack = fold ? Lower(text) : text;
  const std::string needle = fold ? Lower(delimiter) : delimiter;
  std::size_t at = 0;
  for (;;) {
    // Stops when one place is left, which then takes the rest uncut: "a,b,c" with limit 2 gives
    // "a" and "b,c". A negative limit sets none.
    if (limit >= 0 && static_cast<std::int64_t>(parts.size()) + 1 >= limit) break;
    const std::size_t found = haystack.find(needle, at);
    if (found == std::string::npos) break;
    parts.push_back(Value::String(text.substr(at, found - at)));
    at = found + needle.size();
  }
  // With limit 0 the loop has stopped at once, and without this test the whole text would still be
  // added.
  if (limit != 0) parts.push_back(Value::String(text.substr(at)));
  return NewArray(std::move(parts));
}
KORVEX_FN(FnJoin) {
  (void)evaluator;
  const ArrayRef& array = a[0].AsArray();
  if (array->upper.size() != 1) Raise(kInvalidProcedureCall);
  const std::string delimiter = Given(a, 1) ? a[1].ToText() : " ";
  std::string out;
  for (std::size_t i = 0; i < array->elements.size(); ++i) {
    if (i > 0) out += delimiter;
    // Null elements join as empty text, but their delimiters stay.
    out += array->elements[i].is_null() ? std::string() : array->elements[i].ToText();
    CheckTextLength(out.size());
  }
  return Value::String(std::move(out));
}
KORVEX_FN(FnFilter) {
  (void)evaluator;
  const ArrayRef& array = a[0].AsArray();
  const std::string match = a[1].ToText();
  const bool include = !Given(a, 2) || a[2].ToBool();
  const bool fold = TextCompare(a, 3);
  std::vector<Value> kept;
  for (const Value& element : array->elements) {
    const std::string text = element.ToText();
    const bool found = (fold ? Lower(text).find(Lower(match)) : text.find(match)) != std::string::npos;
    // Keeps the elements that contain the text, or with `include` false those that do not. They
    // are stored as strings, whatever type they had.
    if (found == include) kept.push_back(Value::String(text));
  }
  return NewArray(std::move(kept));
}
Value Bound(Arguments& a, bool upper) {
  if (!a[0].is_array()) Raise(kTypeMismatch);
  const ArrayRef& array = a[0].AsArray();
  const std::int64_t dimension = Given(a, 1) ? a[1].ToInteger() : 1;
  // Dimensions count from 1. An array that has none yet fails here as well, for LBound as for
  // UBound.
  if (array->upper.empty() || dimension < 1 || dimension > static_cast<std::int64_t>(array->upper.size())) {
    Raise(kSubscriptOutOfRange);
  }
  // `upper` is the only bound stored, because each dimension starts at 0.
  return Value::Long(upper ? array->upper[static_cast<std::size_t>(dimension - 1)] : 0);
}
KORVEX_FN(FnUBound) {
  (void)evaluator;
  return Bound(a, true);
}
KORVEX_FN(FnLBound) {
  (void)evaluator;
  return Bound(a, false);
}
KORVEX_FN(FnCreateObject) { return evaluator.CreateObject(a[0].ToText(), {}); }
KORVEX_FN(FnGetObject) {
  return evaluator.GetObject(Given(a, 0) ? a[0].ToText() : std::string(), Given(a, 1) ? a[1].ToText() : std::string());
}
// There is no one to click a button: the text goes to standard output, as
// the Windows host's console form prints it, and the answer is OK.
KORVEX_FN(FnMsgBox) {
  // std::endl flushes, so the text is out before the script goes on.
  evaluator.out() << (a[0].is_null() ? std::string("Null") : a[0].ToText()) << std::endl;
  return Value::Short(1);
}
KORVEX_FN(FnScriptEngine) {
  (void)evaluator;
  (void)a;
  return Value::String("VBScript");
}
KORVEX_FN(FnScriptEngineMajorVersion) {
  (void)evaluator;
  (void)a;
  return Value::Long(5);
}
KORVEX_FN(FnScriptEngineMinorVersion) {
  (void)evaluator;
  (void)a;
  return Value::Long(8);
}

// Each row holds the name, the least and the greatest number of arguments, and the function. The
// order is for the reader only, as the lookup goes through all rows.
constexpr Builtin kBuiltins[] = {
    {"Abs", 1, 1, FnAbs},
    {"Array", 0, 4096, FnArray},
    {"Asc", 1, 1, FnAsc},
    {"AscW", 1, 1, FnAscW},
    {"CBool", 1, 1, FnCBool},
    {"CByte", 1, 1, FnCByte},
    {"CDate", 1, 1, FnCDate},
    {"CDbl", 1, 1, FnCDbl},
    {"Chr", 1, 1, FnChr},
    {"ChrW", 1, 1, FnChrW},
    {"CInt", 1, 1, FnCInt},
    {"CLng", 1, 1, FnCLng},
    {"CreateObject", 1, 2, FnCreateObject},
    {"CStr", 1, 1, FnCStr},
    {"Date", 0, 0, FnDate},
    {"DateAdd", 3, 3, FnDateAdd},
    {"DateDiff", 3, 5, FnDateDiff},
    {"DateSerial", 3, 3, FnDateSerial},
    {"DateValue", 1, 1, FnDateValue},
    {"Day", 1, 1, FnDay},
    {"Exp", 1, 1, FnExp},
    {"Filter", 2, 4, FnFilter},
    {"Fix", 1, 1, FnFix},
    {"FormatDateTime", 1, 2, FnFormatDateTime},
    {"FormatNumber", 1, 5, FnFormatNumber},
    {"GetObject", 0, 2, FnGetObject},
    {"Hex", 1, 1, FnHex},
    {"Hour", 1, 1, FnHour},
    {"InStr", 2, 4, FnInStr},
    {"InStrRev", 2, 4, FnInStrRev},
    {"Int", 1, 1, FnInt},
    {"IsArray", 1, 1, FnIsArray},
    {"IsDate", 1, 1, FnIsDate},
    {"IsEmpty", 1, 1, FnIsEmpty},
    {"IsNull", 1, 1, FnIsNull},
    {"IsNumeric", 1, 1, FnIsNumeric},
    {"IsObject", 1, 1, FnIsObject},
    {"Join", 1, 2, FnJoin},
    {"LBound", 1, 2, FnLBound},
    {"LCase", 1, 1, FnLCase},
    {"Left", 2, 2, FnLeft},
    {"Len", 1, 1, FnLen},
    {"Log", 1, 1, FnLog},
    {"LTrim", 1, 1, FnLTrim},
    {"Mid", 2, 3, FnMid},
    {"Minute", 1, 1, FnMinute},
    {"Month", 1, 1, FnMonth},
    {"MonthName", 1, 2, FnMonthName},
    {"MsgBox", 1, 5, FnMsgBox},
    {"Now", 0, 0, FnNow},
    {"Oct", 1, 1, FnOct},
    {"Replace", 3, 6, FnReplace},
    {"Right", 2, 2, FnRight},
    {"Rnd", 0, 1, FnRnd},
    {"Round", 1, 2, FnRound},
    {"RTrim", 1, 1, FnRTrim},
    {"ScriptEngine", 0, 0, FnScriptEngine},
    {"ScriptEngineMajorVersion", 0, 0, FnScriptEngineMajorVersion},
    {"ScriptEngineMinorVersion", 0, 0, FnScriptEngineMinorVersion},
    {"Second", 1, 1, FnSecond},
    {"Sgn", 1, 1, FnSgn},
    {"Space", 1, 1, FnSpace},
    {"Split", 1, 4, FnSplit},
    {"Sqr", 1, 1, FnSqr},
    {"StrComp", 2, 3, FnStrComp},
    {"String", 2, 2, FnString},
    {"StrReverse", 1, 1, FnStrReverse},
    {"Time", 0, 0, FnTime},
    {"Timer", 0, 0, FnTimer},
    {"TimeSerial", 3, 3, FnTimeSerial},
    {"TimeValue", 1, 1, FnTimeValue},
    {"Trim", 1, 1, FnTrim},
    {"TypeName", 1, 1, FnTypeName},
    {"UBound", 1, 2, FnUBound},
    {"UCase", 1, 1, FnUCase},
    {"VarType", 1, 1, FnVarType},
    {"Weekday", 1, 2, FnWeekday},
    {"WeekdayName", 1, 3, FnWeekdayName},
    {"Year", 1, 1, FnYear},
};

}  // namespace

// Ignores case, as script names do. The pointer leads into the constant table, so it stays valid;
// null means that the name is no built-in function.
const Builtin* FindBuiltin(std::string_view name) {
  for (const Builtin& builtin : kBuiltins) {
    if (platform::EqualsIgnoringAsciiCase(builtin.name, name)) return &builtin;
  }
  return nullptr;
}

std::string TypeNameOf(const Value& value) {
  switch (value.type()) {
    case VbType::kEmpty: return "Empty";
    case VbType::kNull: return "Null";
    case VbType::kBoolean: return "Boolean";
    case VbType::kInteger: return "Integer";
    case VbType::kLong: return "Long";
    case VbType::kDouble: return "Double";
    case VbType::kDate: return "Date";
    case VbType::kString: return "String";
    // An object names its own type; a reference that holds no object reads "Nothing".
    case VbType::kObject: return value.AsObject() ? value.AsObject()->TypeName() : "Nothing";
    default: return "Variant()";
  }
}

int VarTypeOf(const Value& value) {
  // An array is reported as the array code plus the code of its element type, in VBScript's
  // numbers 8192 + 12 = 8204.
  if (value.is_array()) return static_cast<int>(VbType::kArray) + static_cast<int>(VbType::kVariant);
  return static_cast<int>(value.type());
}

// The one clock behind Now, Date, Time and Timer: local time as a day count, in whole seconds.
double LocalNow() {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
#if defined(_WIN32)
  ::localtime_s(&local, &seconds);
#else
  ::localtime_r(&seconds, &local);
#endif
  DateParts parts;
  // std::tm counts years from 1900 and months from 0, so 124 and 0 stand for January 2024.
  parts.year = local.tm_year + 1900;
  parts.month = local.tm_mon + 1;
  parts.day = local.tm_mday;
  parts.hour = local.tm_hour;
  parts.minute = local.tm_min;
  parts.second = local.tm_sec;
  return JoinDate(parts);
}

}  // namespace korvex::cli::script
