#pragma once
// The operators of the script language on Variants: arithmetic that widens
// Integer to Long to Double instead of overflowing, "+" that joins two
// strings, "&" that joins anything, integer division and Mod on rounded
// operands, comparisons as the language makes them, and the logical
// operators, bitwise on numbers. Null makes most results Null.

#include <optional>

#include "korvex/script/parser.h"
#include "korvex/script/value.h"

namespace korvex::cli::script {

Value Negate(const Value& operand);
Value Not(const Value& operand);

// `left_literal` and `right_literal` tell a literal of the script from a
// value held in a variable: a number compared with a string literal takes
// the string as a number, while a number held in a variable is less than
// any string.
Value Apply(Operator op, const Value& left, const Value& right, bool left_literal = false,
            bool right_literal = false);

// -1, 0 or 1; none when either side is Null. `text` compares strings
// without regard to case.
std::optional<int> Compare(const Value& left, const Value& right, bool left_literal = false,
                           bool right_literal = false, bool text = false);

// "&": Null only when both are Null.
Value Concatenate(const Value& left, const Value& right);

}  // namespace korvex::cli::script
