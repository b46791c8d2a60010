#include "korvex/script/value.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string_view>

#include "korvex/console/json_text.h"
#include "korvex/script/object.h"
#include <korvex/platform/ascii.h>

namespace korvex::cli::script {
namespace {

using framework::AutomationError;

// Strips spaces and tabs only, so a line break at either end stays and makes the parsers refuse
// the text. The result points into the caller's text.
std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The bytes of the first UTF-8 character of `text` (one byte when it is
// not valid UTF-8: the control reads such a byte as a character too).
std::size_t FirstCharacterLength(std::string_view text) {
  // The text must not be empty: the first byte is read without a test, so callers check for
  // emptiness first.
  const auto lead = static_cast<unsigned char>(text.front());
  // 0x80 to 0xBF are continuation bytes, 0xC0 and 0xC1 could only start overlong forms, and 0xF5
  // and above would exceed U+10FFFF; all of these count as single bytes.
  std::size_t length = lead < 0xC2 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : lead < 0xF5 ? 4 : 1;
  // A sequence cut off by the end of the text counts byte by byte. This test also keeps the loop
  // below from reading past the end.
  if (length > text.size()) return 1;
  for (std::size_t i = 1; i < length; ++i) {
    // Only the 10xxxxxx form is checked, so the three bytes that ChrW makes of a number such as
    // 0xD800 still count as one character.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) return 1;
  }
  return length;
}

// Names the limit in the message, which the plain description that Raise would use does not.
[[noreturn]] void RaiseOutOfStringSpace() {
  throw AutomationError(kOutOfStringSpace, "Out of string space: a script text holds at most " +
                                               std::to_string(kLongestScriptText) + " bytes");
}

// Days from 1 January 1970 to a Gregorian date, negative before it. The year is taken to start in
// March, so that the leap day comes last and the month lengths follow one formula. For 1 January
// 1970, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4 * 146097 + 135080 - 719468 is 0.
std::int64_t DaysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  // Division truncates towards zero, so negative years are shifted by 399 first to get the
  // 400-year era below them; yoe then stays within 0 to 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // (153 * n + 2) / 5 is the number of days before month n counted from March: 0, 31, 61, 92 and
  // so on.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The inverse of DaysFromCivil, by the same eras of 146097 days and years that start in March.
void CivilFromDays(std::int64_t z, int& year, int& month, int& day) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(z - era * 146097);
  // Takes the leap days out before dividing by 365. The last term matters on the final day of an
  // era: for doe 146096 the sum is 145999, which gives year 399, where without it 146000 would
  // give 400.
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  day = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  // mp counts from March, so 0 to 9 are March to December, and 10 and 11 are January and February.
  // Those two belong to the next calendar year, hence the year added in the following line.
  month = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  year = static_cast<int>(static_cast<std::int64_t>(yoe) + era * 400 + (month <= 2));
}

// Day 0 of the language is 30 December 1899.
constexpr std::int64_t kEpochOffset = 25569;  // days from 1899-12-30 to 1970-01-01

}  // namespace

// kNotAnObject has the same number as kObjectRequired, so it shares that case; a case of its own
// would not compile.
std::string ErrorDescription(std::uint32_t code) {
  switch (code) {
    case kInvalidProcedureCall: return "Invalid procedure call or argument";
    case kOverflow: return "Overflow";
    case kOutOfMemory: return "Out of memory";
    case kSubscriptOutOfRange: return "Subscript out of range";
    case kArrayFixed: return "This array is fixed or temporarily locked";
    case kDivisionByZero: return "Division by zero";
    case kTypeMismatch: return "Type mismatch";
    case kOutOfStringSpace: return "Out of string space";
    case kOutOfStackSpace: return "Out of stack space";
    case kNotDefined: return "Sub or Function not defined";
    case kFileNotFound: return "File not found";
    case kBadFileMode: return "Bad file mode";
    case kFileExists: return "File already exists";
    case kPastEndOfFile: return "Input past end of file";
    case kPermissionDenied: return "Permission denied";
    case kPathNotFound: return "Path not found";
    case kObjectNotSet: return "Object variable not set";
    case kInvalidUseOfNull: return "Invalid use of Null";
    case kObjectRequired: return "Object required";
    case kCannotCreateObject: return "ActiveX component can't create object";
    case kNoSuchMember: return "Object doesn't support this property or method";
    case kWrongArguments: return "Wrong number of arguments or invalid property assignment";
    case kNotACollection: return "Object not a collection";
    case kUndefinedVariable: return "Variable is undefined";
    case kIllegalAssignment: return "Illegal assignment";
    default: return "Unknown runtime error";
  }
}

// Raise(kUndefinedVariable, "x") gives the description "Variable is undefined: 'x'". An empty
// detail leaves the plain description.
void Raise(std::uint32_t code, const std::string& detail) {
  std::string description = ErrorDescription(code);
  if (!detail.empty()) description += ": '" + detail + "'";
  throw AutomationError(code, description);
}

// A text of exactly kLongestScriptText bytes still passes. The function takes a length and not a
// text, so a caller can ask before it builds the text.
void CheckTextLength(std::uint64_t length) {
  if (length > kLongestScriptText) RaiseOutOfStringSpace();
}

// 40000 becomes a Long and 3000000000 a Double. Beyond 2^53 a Double no longer holds every whole
// number, so large values may be rounded.
Value Value::Integer(std::int64_t value) {
  if (value >= std::numeric_limits<std::int16_t>::min() && value <= std::numeric_limits<std::int16_t>::max()) {
    return Short(static_cast<std::int16_t>(value));
  }
  if (value >= std::numeric_limits<std::int32_t>::min() && value <= std::numeric_limits<std::int32_t>::max()) {
    return Long(static_cast<std::int32_t>(value));
  }
  return Double(static_cast<double>(value));
}

// The case numbers are the positions of the alternatives in Value::Storage, so a change of order
// there must be made here too. They are not the VbType numbers: a Boolean is alternative 2 but
// type 11.
VbType Value::type() const {
  switch (value_.index()) {
    case 0: return VbType::kEmpty;
    case 1: return VbType::kNull;
    case 2: return VbType::kBoolean;
    case 3: return VbType::kInteger;
    case 4: return VbType::kLong;
    case 5: return VbType::kDouble;
    case 6: return VbType::kDate;
    case 7: return VbType::kString;
    case 8: return VbType::kObject;
    default: return VbType::kArray;
  }
}

bool Value::is_number() const {
  const VbType t = type();
  return t == VbType::kInteger || t == VbType::kLong || t == VbType::kDouble || t == VbType::kDate;
}

// The reference points into this Value and is good only while the Value lives and keeps its
// object. Nothing passes the test, so callers must check for null before using the object.
const ObjectRef& Value::AsObject() const {
  if (const auto* object = std::get_if<ObjectRef>(&value_)) return *object;
  Raise(kObjectRequired);
}

const ArrayRef& Value::AsArray() const {
  if (const auto* array = std::get_if<ArrayRef>(&value_)) return *array;
  Raise(kTypeMismatch);
}

std::string NumberText(double value) {
  // Negative zero compares equal to 0 as well, so it never prints as "-0".
  if (value == 0) return "0";
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "Infinity" : "-Infinity";
  char buffer[64];
  // With 15 digits the noise of binary fractions disappears: 0.1 + 0.2 prints as 0.3. %G changes
  // to an exponent below 0.0001 and from 1E+15 on.
  std::snprintf(buffer, sizeof buffer, "%.15G", value);
  std::string text = buffer;
  const std::size_t e = text.find('E');
  std::string mantissa = e == std::string::npos ? text : text.substr(0, e);
  std::string exponent = e == std::string::npos ? "" : text.substr(e);
  // Zeros may be cut only after a decimal point; without this test 100 would become 1. The
  // exponent was split off before, so its own zeros are not touched.
  if (mantissa.find('.') != std::string::npos) {
    while (mantissa.back() == '0') mantissa.pop_back();
    if (mantissa.back() == '.') mantissa.pop_back();
  }
  if (!exponent.empty()) {
    // "E+20", "E-07": a sign and at least two digits.
    const char sign = exponent[1];
    // Exponents written with three digits are brought to the same form as others, "E+020" to
    // "E+20", but two digits are always kept.
    std::string digits = exponent.substr(2);
    while (digits.size() > 2 && digits.front() == '0') digits.erase(0, 1);
    exponent = std::string("E") + sign + digits;
  }
  return mantissa + exponent;
}

bool ParseNumber(std::string_view text, double& value) {
  text = Trimmed(text);
  if (text.empty()) return false;
  bool negative = false;
  // The sign is taken off here because from_chars accepts no plus sign. Blanks may follow it, so
  // "- 5" reads as -5.
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
    text = Trimmed(text);
  }
  if (text.size() > 2 && text[0] == '&' && (text[1] == 'H' || text[1] == 'h' || text[1] == 'O' || text[1] == 'o')) {
    const int base = (text[1] == 'H' || text[1] == 'h') ? 16 : 8;
    std::uint64_t n = 0;
    const auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), n, base);
    // The digits must reach the end of the text and fit in 32 bits. The value is then read as
    // signed: &HFFFF is -1, &H10000 is 65536 and &HFFFFFFFF is -1 again.
    if (error != std::errc() || end != text.data() + text.size() || n > 0xFFFFFFFFull) return false;
    // &H8000 to &HFFFF are Integers, negative; wider ones Longs.
    double result = n <= 0xFFFF ? static_cast<double>(static_cast<std::int16_t>(n))
                                : static_cast<double>(static_cast<std::int32_t>(static_cast<std::uint32_t>(n)));
    value = negative ? -result : result;
    return true;
  }
  // from_chars would also accept "inf", "nan" and a second minus sign; requiring a digit or a
  // point first keeps these out.
  if (text.empty() || !(std::isdigit(static_cast<unsigned char>(text.front())) || text.front() == '.')) return false;
  double parsed = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // Trailing characters ("12abc") and numbers outside the range of a double ("1E999") are both
  // refused.
  if (error != std::errc() || end != text.data() + text.size()) return false;
  value = negative ? -parsed : parsed;
  return true;
}

// 2.5 gives 2 and 3.5 gives 4. For -2.5 the floor is -3, which is odd, so the result is -2. NaN
// and the infinities come back unchanged, and the callers' range tests deal with them.
double RoundHalfEven(double value) {
  const double floor = std::floor(value);
  const double fraction = value - floor;
  if (fraction > 0.5) return floor + 1;
  if (fraction < 0.5) return floor;
  return std::fmod(floor, 2) == 0 ? floor : floor + 1;
}

DateParts SplitDate(double days) {
  DateParts parts;
  // The time counts from the start of the day also before day 0, where the
  // serial number is negative and its fraction positive.
  double whole = std::trunc(days);
  double fraction = std::fabs(days - whole);
  // Rounding to whole seconds keeps a time such as 1:23:45, which has no exact binary fraction,
  // from losing a second. It can also reach a full 86400, which is no time of day: 1.999999 gives
  // 86399.91, rounded to 86400, and becomes midnight of day 2.
  auto seconds = static_cast<std::int64_t>(std::llround(fraction * 86400.0));
  if (seconds >= 86400) {
    seconds -= 86400;
    whole += days < 0 ? -1 : 1;
  }
  CivilFromDays(static_cast<std::int64_t>(whole) - kEpochOffset, parts.year, parts.month, parts.day);
  parts.hour = static_cast<int>(seconds / 3600);
  parts.minute = static_cast<int>(seconds / 60 % 60);
  parts.second = static_cast<int>(seconds % 60);
  return parts;
}

// Puts the parts together without refusing any. Only the date parts are carried by the calendar;
// the time is added as a fraction of a day.
double JoinDate(const DateParts& parts) {
  std::int64_t year = parts.year;
  std::int64_t month = parts.month - 1;
  // Months outside 1 to 12 move the year. Month 14 has index 13, which adds one year and leaves
  // index 1, February; month 0 has index -1, which takes one year off and leaves December.
  year += month >= 0 ? month / 12 : (month - 11) / 12;
  month = ((month % 12) + 12) % 12;
  // Only the first of the month goes through the calendar and the day is added afterwards, so 31
  // April comes out as 1 May.
  const std::int64_t first = DaysFromCivil(year, static_cast<unsigned>(month + 1), 1) + kEpochOffset;
  const double day = static_cast<double>(first + parts.day - 1);
  const double time = (parts.hour * 3600.0 + parts.minute * 60.0 + parts.second) / 86400.0;
  // Before day 0 the time is subtracted, since SplitDate reads the fraction without its sign: 29
  // December 1899, 6:00 is -1.25 and not -0.75.
  return day >= 0 ? day + time : day - time;
}

std::string DateText(double days) {
  const DateParts p = SplitDate(days);
  // A serial number between -1 and 1 has no date part, so 0.5 prints as "12:00:00 PM" alone. Day 0
  // without a time still prints its date, as the text would otherwise be empty.
  const bool has_date = std::trunc(days) != 0;
  const bool has_time = days != std::trunc(days);
  std::string text;
  if (has_date || !has_time) {
    text = std::to_string(p.month) + "/" + std::to_string(p.day) + "/" + std::to_string(p.year);
  }
  if (has_time) {
    char buffer[32];
    // Hours 0 and 12 both print as 12, told apart by AM and PM; 13 prints as 1.
    const int hour12 = p.hour % 12 == 0 ? 12 : p.hour % 12;
    std::snprintf(buffer, sizeof buffer, "%d:%02d:%02d %s", hour12, p.minute, p.second, p.hour < 12 ? "AM" : "PM");
    if (!text.empty()) text += ' ';
    text += buffer;
  }
  return text;
}

// Works in two passes: the loop collects up to six numbers and notes the separators, then the
// numbers are dealt out as date and time. `days` is written only on success.
bool ParseDate(std::string_view text, double& days) {
  text = Trimmed(text);
  int numbers[6] = {0, 0, 0, 0, 0, 0};
  int count = 0;
  bool pm = false, am = false, iso = false;
  std::size_t i = 0;
  int date_fields = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (std::isdigit(static_cast<unsigned char>(c))) {
      if (count == 6) return false;
      int n = 0;
      while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
        n = n * 10 + (text[i++] - '0');
        // Stops long before the int could overflow, however many digits follow.
        if (n > 99999) return false;
      }
      numbers[count++] = n;
      if (i < text.size() && (text[i] == '/' || text[i] == '-')) {
        // A hyphen after the first number marks the year-first order, so "2026-12-26" is read as
        // year, month, day. A slash there leaves the order month, day, year.
        if (text[i] == '-' && count == 1) iso = true;
        // A slash or hyphen after a number announces one more date field: in "12/26/2026" the
        // count goes to 2 and then to 3, which marks a full date below.
        date_fields = count + 1;
      }
      continue;
    }
    if (c == ' ' || c == '/' || c == '-' || c == ':') {
      ++i;
      continue;
    }
    const std::string_view rest = text.substr(i);
    // The whole rest of the text is compared, so nothing may follow AM or PM.
    if (platform::EqualsIgnoringAsciiCase(rest, "AM")) {
      am = true;
      break;
    }
    if (platform::EqualsIgnoringAsciiCase(rest, "PM")) {
      pm = true;
      break;
    }
    return false;
  }
  if (count == 0) return false;
  DateParts parts;
  int time_start = 0;
  // Three numbers without any colon are a date too, as in "12 26 2026", while "1:23:45" goes on to
  // be read as a time.
  if (date_fields >= 3 || (count >= 3 && text.find(':') == std::string_view::npos)) {
    if (iso) {
      parts.year = numbers[0], parts.month = numbers[1], parts.day = numbers[2];
    } else {
      parts.month = numbers[0], parts.day = numbers[1], parts.year = numbers[2];
      // Years of two digits fall between 1930 and 2029: 29 becomes 2029 and 30 becomes 1930. The
      // year-first form takes its year as written.
      if (parts.year < 30) parts.year += 2000;
      else if (parts.year < 100) parts.year += 1900;
    }
    // Has to be tested here, because JoinDate would carry month 13 into the next year instead of
    // failing.
    if (parts.month < 1 || parts.month > 12 || parts.day < 1 || parts.day > 31) return false;
    time_start = 3;
  }
  // Numbers after the date are the time. Without a date they start at index 0 and the parts keep
  // their default of day 0, so "6:00 AM" gives 0.25.
  if (count > time_start) {
    parts.hour = numbers[time_start];
    parts.minute = count > time_start + 1 ? numbers[time_start + 1] : 0;
    parts.second = count > time_start + 2 ? numbers[time_start + 2] : 0;
    // 12 PM stays 12 and 12 AM becomes 0; the other PM hours move up by 12.
    if (pm && parts.hour < 12) parts.hour += 12;
    if (am && parts.hour == 12) parts.hour = 0;
    if (parts.hour > 23 || parts.minute > 59 || parts.second > 59) return false;
  } else if (am || pm) {
    return false;
  }
  days = JoinDate(parts);
  return true;
}

std::string Value::ToText() const {
  switch (type()) {
    case VbType::kEmpty: return {};
    // Raise never returns, so this case does not run into the next one. The same holds in the
    // other switches.
    case VbType::kNull: Raise(kInvalidUseOfNull);
    case VbType::kBoolean: return std::get<bool>(value_) ? "True" : "False";
    case VbType::kInteger: return std::to_string(std::get<std::int16_t>(value_));
    case VbType::kLong: return std::to_string(std::get<std::int32_t>(value_));
    case VbType::kDouble: return NumberText(std::get<double>(value_));
    case VbType::kDate: return DateText(AsDays());
    case VbType::kString: return std::get<std::string>(value_);
    case VbType::kObject: {
      // An object stands for the value of its default property.
      const ObjectRef& object = std::get<ObjectRef>(value_);
      if (!object) Raise(kObjectNotSet);
      return object->DefaultValue().ToText();
    }
    default: Raise(kTypeMismatch);
  }
}

double Value::ToDouble() const {
  switch (type()) {
    case VbType::kEmpty: return 0;
    case VbType::kNull: Raise(kInvalidUseOfNull);
    case VbType::kBoolean: return std::get<bool>(value_) ? -1 : 0;
    case VbType::kInteger: return std::get<std::int16_t>(value_);
    case VbType::kLong: return std::get<std::int32_t>(value_);
    case VbType::kDouble: return std::get<double>(value_);
    case VbType::kDate: return AsDays();
    case VbType::kString: {
      double value = 0;
      if (ParseNumber(std::get<std::string>(value_), value)) return value;
      // The order matters: ParseDate reads a lone number as an hour, so "5" must reach ParseNumber
      // first to be 5 and not five o'clock.
      if (ParseDate(std::get<std::string>(value_), value)) return value;
      const std::string_view text = Trimmed(std::get<std::string>(value_));
      if (platform::EqualsIgnoringAsciiCase(text, "True")) return -1;
      if (platform::EqualsIgnoringAsciiCase(text, "False")) return 0;
      Raise(kTypeMismatch);
    }
    case VbType::kObject: {
      const ObjectRef& object = std::get<ObjectRef>(value_);
      if (!object) Raise(kObjectNotSet);
      return object->DefaultValue().ToDouble();
    }
    default: Raise(kTypeMismatch);
  }
}

std::int32_t Value::ToLong() const {
  if (const auto* n = std::get_if<std::int16_t>(&value_)) return *n;
  if (const auto* n = std::get_if<std::int32_t>(&value_)) return *n;
  const double rounded = RoundHalfEven(ToDouble());
  // Tested after rounding, so 2147483647.4 passes and 2147483647.5 overflows. The negated form
  // also catches NaN, for which every comparison is false.
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) Raise(kOverflow);
  return static_cast<std::int32_t>(rounded);
}

std::int64_t Value::ToInteger() const {
  if (const auto* n = std::get_if<std::int16_t>(&value_)) return *n;
  if (const auto* n = std::get_if<std::int32_t>(&value_)) return *n;
  const double rounded = RoundHalfEven(ToDouble());
  // The limit lies a little under 2^63, about 9.223e18, so the cast below can't overflow.
  if (!(rounded >= -9.2e18 && rounded <= 9.2e18)) Raise(kOverflow);
  return static_cast<std::int64_t>(rounded);
}

bool Value::ToBool() const {
  if (const auto* b = std::get_if<bool>(&value_)) return *b;
  return ToDouble() != 0;
}

bool Value::IsNumericText() const {
  switch (type()) {
    case VbType::kEmpty:
    case VbType::kBoolean:
    case VbType::kInteger:
    case VbType::kLong:
    case VbType::kDouble: return true;
    case VbType::kString: {
      double value = 0;
      return ParseNumber(std::get<std::string>(value_), value);
    }
    default: return false;
  }
}

framework::Variant Value::ToVariant() const {
  switch (type()) {
    case VbType::kEmpty: return {};
    case VbType::kBoolean: return framework::Variant::Bool(std::get<bool>(value_));
    case VbType::kInteger: return framework::Variant::Short(std::get<std::int16_t>(value_));
    case VbType::kLong:
    case VbType::kDouble: {
      const double number = ToDouble();
      // The value decides and not its type: a Double of 5 crosses as a Short, while 40000 and 1.5
      // cross as the texts "40000" and "1.5". NaN fails the first comparison and the infinities
      // fail the range, so both go as text.
      if (number == std::trunc(number) && number >= -32768 && number <= 32767) {
        return framework::Variant::Short(static_cast<std::int16_t>(number));
      }
      return framework::Variant::String(ToText());
    }
    case VbType::kNull: Raise(kInvalidUseOfNull);
    case VbType::kObject: {
      const ObjectRef& object = std::get<ObjectRef>(value_);
      if (!object) Raise(kObjectNotSet);
      return object->DefaultValue().ToVariant();
    }
    case VbType::kArray: Raise(kTypeMismatch);
    default: return framework::Variant::String(ToText());
  }
}

// Not an exact inverse of ToVariant: a Long is taken as a Long here, though ToVariant never sends
// one. Types without a case of their own arrive as text.
Value Value::FromVariant(const framework::Variant& variant) {
  switch (variant.type()) {
    case framework::VarType::kEmpty: return {};
    case framework::VarType::kBool: return Bool(variant.AsBool());
    case framework::VarType::kShort: return Short(variant.AsShort());
    case framework::VarType::kLong: return Long(variant.AsLong());
    case framework::VarType::kString: return String(variant.AsString());
    default: return String(variant.AsString());
  }
}

std::string Value::ToJson() const {
  switch (type()) {
    case VbType::kEmpty:
    case VbType::kNull: return "null";
    case VbType::kBoolean: return std::get<bool>(value_) ? "true" : "false";
    case VbType::kInteger:
    case VbType::kLong:
    case VbType::kDouble: {
      const double number = ToDouble();
      // JSON has no literal for NaN or the infinities, so these are written as quoted strings.
      if (std::isfinite(number)) return ToText();
      return JsonString(ToText());
    }
    case VbType::kArray: {
      std::string out = "[";
      // Only the opening bracket is there before the first element, so a size above 1 means that a
      // comma is due. Nested arrays are written by the same call.
      for (const Value& element : AsArray()->elements) out += (out.size() > 1 ? ", " : "") + element.ToJson();
      return out + "]";
    }
    case VbType::kObject: {
      const ObjectRef& object = std::get<ObjectRef>(value_);
      return JsonString(object ? object->TypeName() : "Nothing");
    }
    default: return JsonString(ToText());
  }
}

// Writes the shortest UTF-8 form: U+00E9 becomes the two bytes C3 A9. The number is not checked,
// so callers must keep it within 0x10FFFF.
std::string FromCodePoint(std::uint32_t code) {
  std::string out;
  if (code < 0x80) {
    out.push_back(static_cast<char>(code));
  } else if (code < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (code >> 6)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else if (code < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (code >> 12)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (code >> 18)));
    out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
  }
  return out;
}

std::string Chr(std::int64_t code) {
  if (code < 0 || code > 255) Raise(kInvalidProcedureCall);
  // The control's code page is ISO-8859-1: character n is U+00nn.
  return FromCodePoint(static_cast<std::uint32_t>(code));
}

std::string ChrW(std::int64_t code) {
  if (code < -32768 || code > 65535) Raise(kInvalidProcedureCall);
  // Moves the negative half up to where it belongs: -1 becomes 65535 and -32768 becomes 32768.
  if (code < 0) code += 65536;
  return FromCodePoint(static_cast<std::uint32_t>(code));
}

// The views point into `text`, which must outlive them. Each step takes at least one byte, so the
// loop ends on malformed text too.
std::vector<std::string_view> Characters(std::string_view text) {
  std::vector<std::string_view> characters;
  characters.reserve(text.size());
  while (!text.empty()) {
    const std::size_t length = FirstCharacterLength(text);
    characters.push_back(text.substr(0, length));
    text.remove_prefix(length);
  }
  return characters;
}

std::uint32_t FirstCodePoint(std::string_view text) {
  const std::size_t length = FirstCharacterLength(text);
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // A byte that starts no valid sequence gives its own number, so a stray 0xE9 reads as 233, the
  // same as the proper pair C3 A9.
  if (length == 1) return byte(0);
  if (length == 2) return ((byte(0) & 0x1F) << 6) | (byte(1) & 0x3F);
  if (length == 3) return ((byte(0) & 0x0F) << 12) | ((byte(1) & 0x3F) << 6) | (byte(2) & 0x3F);
  return ((byte(0) & 0x07) << 18) | ((byte(1) & 0x3F) << 12) | ((byte(2) & 0x3F) << 6) | (byte(3) & 0x3F);
}

std::string RepeatCharacter(std::int64_t count, const Value& character) {
  if (count < 0) Raise(kInvalidProcedureCall);
  std::string unit;
  // Text gives its first character, of one to four bytes; other values are taken as a number for
  // Chr, which allows 0 to 255. The character is checked even when the count is 0.
  if (character.is_string()) {
    const std::string text = character.ToText();
    if (text.empty()) Raise(kInvalidProcedureCall);
    unit = text.substr(0, FirstCharacterLength(text));
  } else if (character.is_empty()) {
    Raise(kTypeMismatch);
  } else {
    unit = Chr(character.ToInteger());
  }
  std::string out;
  // Automation strings have a 32-bit length: no host could hold more.
  constexpr std::uint64_t kLongestString = 0x7FFFFFFF;
  // Dividing the limit avoids an overflow in count times size; the unit is never empty here. This
  // larger limit must be tested first to give its own error: with a unit of two bytes, counts
  // above 1073741823 are out of memory, and those from 33554433 up to there are out of string
  // space.
  if (static_cast<std::uint64_t>(count) > kLongestString / unit.size()) Raise(kOutOfMemory);
  if (static_cast<std::uint64_t>(count) > kLongestScriptText / unit.size()) RaiseOutOfStringSpace();
  // Below the limits the memory may still run out; that becomes an error of the script instead of
  // a C++ exception that its error handling does not know.
  try {
    out.reserve(unit.size() * static_cast<std::size_t>(count));
    for (std::int64_t i = 0; i < count; ++i) out += unit;
  } catch (const std::bad_alloc&) {
    Raise(kOutOfMemory);
  } catch (const std::length_error&) {
    Raise(kOutOfMemory);
  }
  return out;
}

}  // namespace korvex::cli::script
