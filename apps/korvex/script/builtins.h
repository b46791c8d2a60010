#pragma once
// The functions of the script language: strings, conversions, tests of
// types, dates, numbers, arrays, and CreateObject, GetObject and MsgBox.

#include <string_view>
#include <vector>

#include "korvex/script/value.h"

namespace korvex::cli::script {

class Evaluator;

struct Builtin {
  const char* name;
  int least;  // arguments
  int most;
  Value (*run)(Evaluator& evaluator, std::vector<Value>& arguments);
};

// Case-insensitive; null for a name that is no function of the language.
const Builtin* FindBuiltin(std::string_view name);

// TypeName and VarType.
std::string TypeNameOf(const Value& value);
int VarTypeOf(const Value& value);

// Now, in the local time zone, as a Date's serial number.
double LocalNow();

}  // namespace korvex::cli::script
