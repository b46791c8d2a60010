/*
 * Evaluates the script's operators on Values. Apply sends comparisons to Compare and the logical
 * operators to Logical, and does the arithmetic itself once Resolved has replaced objects by their
 * default values. Arithmetic runs in doubles: ToNumber pairs a value with a Rank, and FromNumber
 * picks the result's type from the rank, going wider when the value does not fit. Null must be
 * handled before ToNumber, which raises a type mismatch for it.
 */
#include "korvex/script/operators.h"

#include <cmath>
#include <cstdint>

#include "korvex/script/object.h"
#include <korvex/platform/ascii.h>

namespace korvex::cli::script {
namespace {

// How wide a number is: the result of an operation is as wide as its wider
// operand, and wider still when it does not fit.
enum class Rank { kInteger, kLong, kDouble, kDate };

// A double holds Longs and the sum or difference of two Longs exactly, so FromNumber's range
// checks see the true result.
struct Number {
  Rank rank;
  double value;
};

// Takes one step only: a default value that is itself an object is returned as such, and ToNumber
// resolves it further.
Value Resolved(const Value& value) {
  if (value.is_object()) {
    const ObjectRef& object = value.AsObject();
    if (!object) Raise(kObjectNotSet);
    return object->DefaultValue();
  }
  return value;
}

Number ToNumber(const Value& value) {
  switch (value.type()) {
    case VbType::kEmpty:
    case VbType::kBoolean:
    case VbType::kInteger: return {Rank::kInteger, value.ToDouble()};
    case VbType::kLong: return {Rank::kLong, value.ToDouble()};
    case VbType::kDate: return {Rank::kDate, value.AsDays()};
    case VbType::kString: {
      double number = 0;
      // Numeric text becomes a Double whatever it looks like, so "2" * 3 is the Double 6.
      if (!ParseNumber(value.ToText(), number)) Raise(kTypeMismatch);
      return {Rank::kDouble, number};
    }
    case VbType::kObject: return ToNumber(Resolved(value));
    case VbType::kDouble: return {Rank::kDouble, value.ToDouble()};
    default: Raise(kTypeMismatch);
  }
}

// Integer 32767 + 1 becomes the Long 32768, and Long 2147483647 + 1 becomes a Double. Doubles and
// Dates keep their type even when the value is whole.
Value FromNumber(Rank rank, double value) {
  if (rank == Rank::kDate) return Value::Date(value);
  if (rank != Rank::kDouble && value == std::trunc(value)) {
    if (rank == Rank::kInteger && value >= -32768 && value <= 32767) {
      return Value::Short(static_cast<std::int16_t>(value));
    }
    if (value >= -2147483648.0 && value <= 2147483647.0) return Value::Long(static_cast<std::int32_t>(value));
  }
  return Value::Double(value);
}

// Relies on the order of Rank's enumerators, so a new rank must be placed by its width.
Rank Wider(Rank a, Rank b) { return static_cast<int>(a) > static_cast<int>(b) ? a : b; }

// The operands of \, Mod and the bitwise operators: rounded to Longs.
std::int32_t ToLongOperand(const Number& number) {
  const double rounded = RoundHalfEven(number.value);
  // Written as "not in range" so that NaN, which fails both comparisons, raises too; casting such
  // a value would be undefined.
  if (!(rounded >= -2147483648.0 && rounded <= 2147483647.0)) Raise(kOverflow);
  return static_cast<std::int32_t>(rounded);
}

Rank IntegerRank(const Number& a, const Number& b) {
  return a.rank == Rank::kInteger && b.rank == Rank::kInteger ? Rank::kInteger : Rank::kLong;
}

bool IsStringLike(const Value& value) { return value.is_string(); }

int Sign(double difference) { return difference < 0 ? -1 : difference > 0 ? 1 : 0; }

// The operators compare strings as the system's collation does, by letter
// before case ("a" < "B", "a" < "A"); StrComp's binary mode compares the
// codes.
int CompareText(const std::string& a, const std::string& b, bool text, bool binary = false) {
  if (binary) return Sign(static_cast<double>(a.compare(b)));
  if (!text) {
    // The inner call ignores case and settles most of the order; case decides only between strings
    // with the same letters.
    const int by_letter = CompareText(a, b, true);
    if (by_letter != 0) return by_letter;
    // Lower case first within the same letters.
    std::string swapped_a(a), swapped_b(b);
    // In ASCII "A" (65) precedes "a" (97), so swapping the case puts "a" first. The result is 0
    // only for identical strings, so "a" = "A" is False here.
    for (std::string* text_of : {&swapped_a, &swapped_b}) {
      for (char& c : *text_of) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      }
    }
    return Sign(static_cast<double>(swapped_a.compare(swapped_b)));
  }
  std::string lower_a(a), lower_b(b);
  for (char& c : lower_a) c = platform::AsciiLower(c);
  for (char& c : lower_b) c = platform::AsciiLower(c);
  return Sign(static_cast<double>(lower_a.compare(lower_b)));
}

// nullopt stands for Null. It equals neither true nor false, which Logical relies on.
std::optional<bool> Truth(const Value& value) {
  if (value.is_null()) return std::nullopt;
  return value.ToBool();
}

Value Logical(Operator op, const Value& left, const Value& right) {
  if (left.is_null() || right.is_null()) {
    const std::optional<bool> a = left.is_null() ? std::nullopt : Truth(left);
    const std::optional<bool> b = right.is_null() ? std::nullopt : Truth(right);
    const bool both_bool_or_null = (left.is_null() || left.is_bool()) && (right.is_null() || right.is_bool());
    if (both_bool_or_null) {
      switch (op) {
        case Operator::kAnd:
          // One False settles And whatever the other side is: False And Null is False, but True
          // And Null is Null. Or does the same with True.
          if (a == false || b == false) return Value::Bool(false);
          return Value::Null();
        case Operator::kOr:
          if (a == true || b == true) return Value::Bool(true);
          return Value::Null();
        case Operator::kImp:
          // A False left or a True right settles Imp alone; Xor and Eqv need both sides and stay
          // Null.
          if (a == false || b == true) return Value::Bool(true);
          return Value::Null();
        default: return Value::Null();
      }
    }
    return Value::Null();
  }
  // Two Booleans give a Boolean; other pairs are combined bit by bit as numbers.
  if (left.is_bool() && right.is_bool()) {
    const bool a = left.ToBool(), b = right.ToBool();
    switch (op) {
      case Operator::kAnd: return Value::Bool(a && b);
      case Operator::kOr: return Value::Bool(a || b);
      case Operator::kXor: return Value::Bool(a != b);
      case Operator::kEqv: return Value::Bool(a == b);
      default: return Value::Bool(!a || b);
    }
  }
  const auto number = [](const Value& value) -> Number {
    if (value.is_string()) {
      // "True" And 1: strings read as CBool reads them too.
      double parsed = 0;
      // Numeric text ranks as Long: "12" And 10 is the Long 8.
      if (ParseNumber(value.ToText(), parsed)) return {Rank::kLong, parsed};
      // True is -1, all bits set, so "True" And 6 leaves 6.
      return {Rank::kInteger, value.ToBool() ? -1.0 : 0.0};
    }
    return ToNumber(value);
  };
  const Number a = number(left), b = number(right);
  const std::int32_t x = ToLongOperand(a), y = ToLongOperand(b);
  std::int32_t result = 0;
  switch (op) {
    case Operator::kAnd: result = x & y; break;
    case Operator::kOr: result = x | y; break;
    case Operator::kXor: result = x ^ y; break;
    case Operator::kEqv: result = ~(x ^ y); break;
    // Apply passes only five operators here, so the default is Imp: 1 Imp 0 is ~1 | 0, that is -2.
    default: result = ~x | y; break;
  }
  return FromNumber(IntegerRank(a, b), result);
}

}  // namespace

Value Negate(const Value& operand) {
  if (operand.is_null()) return Value::Null();
  const Number number = ToNumber(operand);
  // Negating the Integer -32768 gives 32768, which becomes a Long.
  return FromNumber(number.rank, -number.value);
}

Value Not(const Value& operand) {
  if (operand.is_null()) return Value::Null();
  if (operand.is_bool()) return Value::Bool(!operand.ToBool());
  const Value resolved = Resolved(operand);
  // Tested again because an object's default value may be a Boolean, which must be negated as one
  // and not bit by bit.
  if (resolved.is_bool()) return Value::Bool(!resolved.ToBool());
  Number number = resolved.is_string() ? Number{Rank::kLong, resolved.ToDouble()} : ToNumber(resolved);
  // Not 5 is -6. A Double is rounded first: Not 2.5 becomes Not 2, the Long -3.
  return FromNumber(number.rank == Rank::kInteger ? Rank::kInteger : Rank::kLong, ~ToLongOperand(number));
}

Value Concatenate(const Value& left, const Value& right) {
  // Only two Nulls give Null; a single one joins as empty text.
  if (left.is_null() && right.is_null()) return Value::Null();
  const std::string a = left.is_null() ? std::string() : Resolved(left).ToText();
  const std::string b = right.is_null() ? std::string() : Resolved(right).ToText();
  // Checked before the joined string is built, and added in 64 bits so that the sum cannot wrap
  // where size_t is narrower.
  CheckTextLength(std::uint64_t{a.size()} + b.size());
  return Value::String(a + b);
}

std::optional<int> Compare(const Value& left_value, const Value& right_value, bool left_literal, bool right_literal,
                           bool text) {
  const Value left = Resolved(left_value), right = Resolved(right_value);
  // No value means that there is no order, which Apply turns into Null instead of False.
  if (left.is_null() || right.is_null()) return std::nullopt;
  if (left.is_array() || right.is_array()) Raise(kTypeMismatch);
  const bool left_string = IsStringLike(left), right_string = IsStringLike(right);
  if (left_string && right_string) return CompareText(left.ToText(), right.ToText(), text);
  if (left.is_empty() && right.is_empty()) return 0;
  if (left_string || right_string) {
    const Value& string = left_string ? left : right;
    const Value& other = left_string ? right : left;
    const bool string_literal = left_string ? left_literal : right_literal;
    const bool other_literal = left_string ? right_literal : left_literal;
    // The cases below compare the string with the other operand; flip reverses the sign when the
    // string stood on the right.
    const int flip = left_string ? 1 : -1;
    if (other.is_empty()) return flip * CompareText(string.ToText(), "", text);
    if (string_literal) {
      double number = 0;
      // A string literal is compared as a number, so "10" is greater than a variable holding 9;
      // text that is no number raises.
      if (!ParseNumber(string.ToText(), number)) Raise(kTypeMismatch);
      return flip * Sign(number - other.ToDouble());
    }
    // Against a number literal the string stays text: a variable holding "10" equals 10 because
    // the texts match.
    if (other_literal) return flip * CompareText(string.ToText(), other.ToText(), text);
    // A number held in a variable is less than any string.
    return flip;
  }
  return Sign(left.ToDouble() - right.ToDouble());
}

Value Apply(Operator op, const Value& left, const Value& right, bool left_literal, bool right_literal) {
  switch (op) {
    case Operator::kEqual:
    case Operator::kNotEqual:
    case Operator::kLess:
    case Operator::kGreater:
    case Operator::kLessEqual:
    case Operator::kGreaterEqual: {
      const std::optional<int> order = Compare(left, right, left_literal, right_literal);
      if (!order) return Value::Null();
      switch (op) {
        case Operator::kEqual: return Value::Bool(*order == 0);
        case Operator::kNotEqual: return Value::Bool(*order != 0);
        case Operator::kLess: return Value::Bool(*order < 0);
        case Operator::kGreater: return Value::Bool(*order > 0);
        case Operator::kLessEqual: return Value::Bool(*order <= 0);
        default: return Value::Bool(*order >= 0);
      }
    }
    case Operator::kIs: {
      // Works on the operands unresolved, since Is compares the references and not the default
      // values.
      if (!left.is_object() || !right.is_object()) Raise(kObjectRequired);
      return Value::Bool(left.AsObject() == right.AsObject());
    }
    case Operator::kAnd:
    case Operator::kOr:
    case Operator::kXor:
    case Operator::kEqv:
    case Operator::kImp: return Logical(op, Resolved(left), Resolved(right));
    default: break;
  }
  const Value a_value = Resolved(left), b_value = Resolved(right);
  // Two strings join, so "2" + "3" is "23", while "2" + 3 goes on to the arithmetic and gives 5.
  if (op == Operator::kAdd && a_value.is_string() && b_value.is_string()) return Concatenate(a_value, b_value);
  if (a_value.is_null() || b_value.is_null()) return Value::Null();
  const Number a = ToNumber(a_value), b = ToNumber(b_value);
  switch (op) {
    case Operator::kAdd: return FromNumber(Wider(a.rank, b.rank), a.value + b.value);
    case Operator::kSubtract: {
      Rank rank = Wider(a.rank, b.rank);
      // The difference of two dates is a number of days; a date minus a number stays a Date.
      if (a.rank == Rank::kDate && b.rank == Rank::kDate) rank = Rank::kDouble;
      return FromNumber(rank, a.value - b.value);
    }
    case Operator::kMultiply: {
      const Rank rank = Wider(a.rank, b.rank);
      return FromNumber(rank == Rank::kDate ? Rank::kDouble : rank, a.value * b.value);
    }
    case Operator::kDivide:
      // 0 / 0 raises overflow, and another number over 0 raises division by zero.
      if (b.value == 0) Raise(a.value == 0 ? kOverflow : kDivisionByZero);
      return Value::Double(a.value / b.value);
    case Operator::kIntegerDivide:
    case Operator::kModulo: {
      const std::int32_t x = ToLongOperand(a), y = ToLongOperand(b);
      // Tested after rounding, so a divisor of 0.4 also raises.
      if (y == 0) Raise(kDivisionByZero);
      const std::int64_t result = op == Operator::kModulo ? std::int64_t{x} % y : std::int64_t{x} / y;
      return FromNumber(IntegerRank(a, b), static_cast<double>(result));
    }
    case Operator::kPower: {
      const double result = std::pow(a.value, b.value);
      // A negative base with a fractional exponent gives NaN, an invalid call; 10 ^ 400 gives
      // infinity, an overflow.
      if (std::isnan(result) || std::isinf(result)) Raise(std::isnan(result) ? kInvalidProcedureCall : kOverflow);
      return Value::Double(result);
    }
    default: Raise(kTypeMismatch);
  }
}

}  // namespace korvex::cli::script
