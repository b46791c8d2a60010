#pragma once
// The values of a host script: the Variants of the script language (Empty,
// Null, Boolean, Integer, Long, Double, Date, String, objects and arrays)
// with its coercions. Strings are host strings (UTF-8), as they cross the
// dispatch interface.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include <korvex/framework/automation/automation_error.h>
#include <korvex/framework/automation/variant.h>

namespace korvex::cli::script {

// Errors of the script language's own, raised as automation errors of the
// control facility so that they print like the control's and reach Err with
// their small numbers.
inline constexpr std::uint32_t kInvalidProcedureCall = 0x800A0005;  // "Invalid procedure call or argument"
inline constexpr std::uint32_t kOverflow = 0x800A0006;              // "Overflow"
inline constexpr std::uint32_t kOutOfMemory = 0x800A0007;           // "Out of memory"
inline constexpr std::uint32_t kSubscriptOutOfRange = 0x800A0009;   // "Subscript out of range"
inline constexpr std::uint32_t kArrayFixed = 0x800A000A;            // "This array is fixed or temporarily locked"
inline constexpr std::uint32_t kDivisionByZero = 0x800A000B;        // "Division by zero"
inline constexpr std::uint32_t kTypeMismatch = 0x800A000D;          // "Type mismatch"
inline constexpr std::uint32_t kOutOfStringSpace = 0x800A000E;      // "Out of string space"
inline constexpr std::uint32_t kOutOfStackSpace = 0x800A001C;       // "Out of stack space"
inline constexpr std::uint32_t kNotDefined = 0x800A0023;            // "Sub or Function not defined"
inline constexpr std::uint32_t kBadFileMode = 0x800A0036;           // "Bad file mode"
inline constexpr std::uint32_t kFileNotFound = 0x800A0035;          // "File not found"
inline constexpr std::uint32_t kFileExists = 0x800A003A;            // "File already exists"
inline constexpr std::uint32_t kPastEndOfFile = 0x800A003E;         // "Input past end of file"
inline constexpr std::uint32_t kPermissionDenied = 0x800A0046;      // "Permission denied"
inline constexpr std::uint32_t kPathNotFound = 0x800A004C;          // "Path not found"
inline constexpr std::uint32_t kObjectNotSet = 0x800A005B;          // "Object variable not set"
inline constexpr std::uint32_t kInvalidUseOfNull = 0x800A005E;      // "Invalid use of Null"
inline constexpr std::uint32_t kObjectRequired = 0x800A01A8;        // "Object required"
inline constexpr std::uint32_t kCannotCreateObject = 0x800A01AD;    // "ActiveX component can't create object"
inline constexpr std::uint32_t kNoSuchMember = 0x800A01B6;          // "Object doesn't support this property or method"
inline constexpr std::uint32_t kWrongArguments = 0x800A01C2;        // "Wrong number of arguments or invalid property assignment"
inline constexpr std::uint32_t kNotACollection = 0x800A01C3;        // "Object not a collection"
inline constexpr std::uint32_t kUndefinedVariable = 0x800A01F4;     // "Variable is undefined"
inline constexpr std::uint32_t kIllegalAssignment = 0x800A01F5;     // "Illegal assignment"
inline constexpr std::uint32_t kNotAnObject = 0x800A01A8;

// The description that the script language gives its own error `code`
// (of the control facility); "Unknown runtime error" for others.
std::string ErrorDescription(std::uint32_t code);
// Raises the script language's error `code` with its description, or with
// `detail` appended (", 'name'") where the language names what failed.
[[noreturn]] void Raise(std::uint32_t code, const std::string& detail = {});

// The longest text a script can make with String, Space and "&": far more
// than any message needs, and little enough that a runaway script fails at
// once instead of taking minutes and gigabytes.
inline constexpr std::size_t kLongestScriptText = 64 * 1024 * 1024;

// Raises kOutOfStringSpace when a text of `length` bytes would be longer
// than kLongestScriptText.
void CheckTextLength(std::uint64_t length);

// The type numbers of VarType.
enum class VbType : int {
  kEmpty = 0,
  kNull = 1,
  kInteger = 2,
  kLong = 3,
  kDouble = 5,
  kDate = 7,
  kString = 8,
  kObject = 9,
  kBoolean = 11,
  kVariant = 12,
  kArray = 8192,
};

class Object;
class Value;
using ObjectRef = std::shared_ptr<Object>;

// An array of Variants: its bounds (every lower bound is 0) and its
// elements, the first index varying slowest.
struct Array {
  std::vector<std::int32_t> upper;  // the upper bound of each dimension
  std::vector<Value> elements;
  bool fixed = false;  // Dim a(n): neither ReDim nor Erase resizes it
};
using ArrayRef = std::shared_ptr<Array>;

class Value {
 public:
  struct NullTag {
    friend bool operator==(NullTag, NullTag) = default;
  };
  struct DateValue {
    double days = 0;  // days since 30 December 1899, the time as the fraction
    friend bool operator==(DateValue, DateValue) = default;
  };

  Value() = default;
  static Value Null() { return Value(Storage(NullTag{})); }
  static Value Bool(bool value) { return Value(Storage(value)); }
  // The narrowest of Integer, Long and Double that holds `value`.
  static Value Integer(std::int64_t value);
  static Value Short(std::int16_t value) { return Value(Storage(value)); }
  static Value Long(std::int32_t value) { return Value(Storage(value)); }
  static Value Double(double value) { return Value(Storage(value)); }
  static Value Date(double days) { return Value(Storage(DateValue{days})); }
  static Value String(std::string value) { return Value(Storage(std::move(value))); }
  static Value Object(ObjectRef object) { return Value(Storage(std::move(object))); }
  static Value Nothing() { return Value(Storage(ObjectRef())); }
  static Value MakeArray(ArrayRef array) { return Value(Storage(std::move(array))); }

  VbType type() const;
  bool is_empty() const { return std::holds_alternative<std::monostate>(value_); }
  bool is_null() const { return std::holds_alternative<NullTag>(value_); }
  bool is_string() const { return std::holds_alternative<std::string>(value_); }
  bool is_bool() const { return std::holds_alternative<bool>(value_); }
  bool is_object() const { return std::holds_alternative<ObjectRef>(value_); }
  bool is_array() const { return std::holds_alternative<ArrayRef>(value_); }
  bool is_date() const { return std::holds_alternative<DateValue>(value_); }
  // Integer, Long, Double or Date (Boolean and Empty are not).
  bool is_number() const;

  // The object, null for Nothing; raises kObjectRequired for a value that
  // is no object.
  const ObjectRef& AsObject() const;
  const ArrayRef& AsArray() const;  // raises kTypeMismatch
  double AsDays() const { return std::get<DateValue>(value_).days; }

  // CStr: "" for Empty, "True"/"False", numbers as the language prints
  // them, dates in the short date and long time form; raises
  // kInvalidUseOfNull for Null and kTypeMismatch for arrays and objects.
  std::string ToText() const;
  // CDbl: numbers, Booleans (-1, 0), Empty (0), numeric strings, dates.
  double ToDouble() const;
  // CLng: rounded half to even, raises kOverflow outside 32 bits.
  std::int32_t ToLong() const;
  // The same within 64 bits, for indexes and counts.
  std::int64_t ToInteger() const;
  // CBool: numbers (0 is False), "True"/"False" and numeric strings.
  bool ToBool() const;
  // True when CDbl would succeed (IsNumeric).
  bool IsNumericText() const;

  // The value as the dispatch interface carries it. That interface has no
  // 32-bit integer: a number outside 16 bits crosses as its decimal text,
  // which a member coerces as automation coerces a string (to an overflow
  // error where it wants a 16-bit number).
  framework::Variant ToVariant() const;
  static Value FromVariant(const framework::Variant& variant);

  // A JSON literal for Print: null (Empty and Null), true, false, a number
  // or a string; an array as a JSON array, an object by its type name.
  std::string ToJson() const;

  friend bool operator==(const Value&, const Value&) = default;

 private:
  using Storage = std::variant<std::monostate, NullTag, bool, std::int16_t, std::int32_t, double, DateValue,
                               std::string, ObjectRef, ArrayRef>;
  explicit Value(Storage value) : value_(std::move(value)) {}
  Storage value_;
};

// Numbers as the script language prints them: up to 15 significant digits,
// "1E+20" and "1.5E-07" beyond the plain range.
std::string NumberText(double value);
// Parses a numeric text as CDbl does (spaces around it, a sign, decimals,
// an exponent, &H and &O); false when it is none.
bool ParseNumber(std::string_view text, double& value);
// Rounds half to even, as CInt and CLng do.
double RoundHalfEven(double value);

// Dates: the serial day numbers of the language and the parts of them.
struct DateParts {
  int year = 1899, month = 12, day = 30, hour = 0, minute = 0, second = 0;
};
DateParts SplitDate(double days);
double JoinDate(const DateParts& parts);  // the day and month may overflow into the next ones
std::string DateText(double days);
// Reads "12/26/2026", "2026-12-26", "1:23:45 PM" and their joins.
bool ParseDate(std::string_view text, double& days);

// Chr(n): the character n of the control's code page (0 to 255).
std::string Chr(std::int64_t code);
// ChrW(n): the character n of Unicode (0 to 65535, -32768 to -1 for the
// upper half, as the language allows).
std::string ChrW(std::int64_t code);
// String(n, c): n times the first character of c, or the character c;
// raises kOutOfStringSpace for a text longer than kLongestScriptText.
std::string RepeatCharacter(std::int64_t count, const Value& character);

// The characters of a UTF-8 text (a byte that is no UTF-8 counts as one),
// for Len, Mid and friends, which count characters.
std::vector<std::string_view> Characters(std::string_view text);
// The code point of the first character (0 to 0x10FFFF).
std::uint32_t FirstCodePoint(std::string_view text);
std::string FromCodePoint(std::uint32_t code);

}  // namespace korvex::cli::script
