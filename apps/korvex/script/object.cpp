/*
 * Supplies the members that refuse by default and the lookup of a list collection. A class answers
 * the names it knows and passes the rest to Object, whose versions raise, so an unknown name gives
 * the same error wherever it ends up there.
 */
#include "korvex/script/object.h"

#include <korvex/platform/ascii.h>

namespace korvex::cli::script {

bool NameIs(std::string_view name, std::string_view wanted) { return platform::EqualsIgnoringAsciiCase(name, wanted); }

void CheckArguments(const std::vector<Value>& arguments, std::size_t least, std::size_t most) {
  if (arguments.size() < least || arguments.size() > most) Raise(kWrongArguments);
}

Value Object::Get(std::string_view name, std::vector<Value>& arguments) {
  (void)arguments;
  Raise(kNoSuchMember, std::string(name));
}

void Object::Put(std::string_view name, std::vector<Value>& arguments, const Value& value) {
  (void)arguments;
  (void)value;
  Raise(kNoSuchMember, std::string(name));
}

Value Object::Default(std::vector<Value>& arguments) {
  (void)arguments;
  Raise(kNoSuchMember);
}

std::vector<Value> Object::Elements() { Raise(kNotACollection); }

Value ListObject::Get(std::string_view name, std::vector<Value>& arguments) {
  if (NameIs(name, "Count") || NameIs(name, "Length")) {
    CheckArguments(arguments, 0, 0);
    return Value::Long(static_cast<std::int32_t>(items_.size()));
  }
  // Item(i) and object(i) share one path, so their argument and range checks cannot drift apart.
  if (NameIs(name, "Item")) return Default(arguments);
  return Object::Get(name, arguments);
}

Value ListObject::Default(std::vector<Value>& arguments) {
  CheckArguments(arguments, 1, 1);
  const std::int64_t index = arguments[0].ToInteger();
  // Indexes count from 0: a list of three takes 0 to 2, and an empty list takes none.
  if (index < 0 || index >= static_cast<std::int64_t>(items_.size())) Raise(kSubscriptOutOfRange);
  return items_[static_cast<std::size_t>(index)];
}

}  // namespace korvex::cli::script
