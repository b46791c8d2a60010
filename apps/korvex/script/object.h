#pragma once
// The objects of a host script: the control, the host's own objects
// (WScript, Err, the file system and shell objects) and what they hand out.
// The script reaches every member by name, case-insensitively, as it reaches
// a dispatch interface.

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "korvex/script/value.h"

namespace korvex::cli::script {

class Object : public std::enable_shared_from_this<Object> {
 public:
  virtual ~Object() = default;

  // For TypeName.
  virtual std::string TypeName() const = 0;

  // A member read or called with `arguments` (the language does not tell a
  // property from a method). Raises kNoSuchMember for a name it lacks.
  virtual Value Get(std::string_view name, std::vector<Value>& arguments);
  // A member set: `value` after the `arguments` (the indexes).
  virtual void Put(std::string_view name, std::vector<Value>& arguments, const Value& value);
  // object(arguments), and the object where a value is wanted (no arguments).
  virtual Value Default(std::vector<Value>& arguments);
  // For Each: the elements, in order. Raises kNotACollection.
  virtual std::vector<Value> Elements();

  Value DefaultValue() {
    std::vector<Value> none;
    return Default(none);
  }
};

// Case-insensitive: the language's names.
bool NameIs(std::string_view name, std::string_view wanted);

// Raises kWrongArguments unless `arguments` holds from `least` to `most`.
void CheckArguments(const std::vector<Value>& arguments, std::size_t least, std::size_t most);

// A collection object over a list of values: Count, Item(i), For Each.
class ListObject : public Object {
 public:
  ListObject(std::string type_name, std::vector<Value> items) : type_name_(std::move(type_name)), items_(std::move(items)) {}
  std::string TypeName() const override { return type_name_; }
  Value Get(std::string_view name, std::vector<Value>& arguments) override;
  Value Default(std::vector<Value>& arguments) override;
  std::vector<Value> Elements() override { return items_; }

 protected:
  std::string type_name_;
  std::vector<Value> items_;
};

}  // namespace korvex::cli::script
