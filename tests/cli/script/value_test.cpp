/*
 * Checks the values a script works with: how they convert to and from the Variant of the
 * automation interface, how they turn into text and numbers, and how characters are built. Failing
 * conversions are expected to throw AutomationError with a particular code.
 */
#include "korvex/script/value.h"

#include <gtest/gtest.h>

#include <korvex/framework/automation/automation_error.h>

namespace korvex::cli::script {
namespace {

using framework::Variant;

// The interface carries 16-bit integers, so both ends of the range, -32768 and 32767, are tested
// along with 32768, the first number that travels as text.
TEST(ScriptValueTest, CrossesTheDispatchInterface) {
  EXPECT_EQ(Value::Integer(-32768).ToVariant(), Variant::Short(-32768));
  EXPECT_EQ(Value::Integer(32767).ToVariant(), Variant::Short(32767));
  // No 32-bit integer at the interface: wider numbers go as their text, and
  // a member that wants a 16-bit number raises an overflow for them.
  EXPECT_EQ(Value::Integer(32768).ToVariant(), Variant::String("32768"));
  EXPECT_EQ(Value::Integer(-40000).ToVariant(), Variant::String("-40000"));
  EXPECT_EQ(Value::Bool(true).ToVariant(), Variant::Bool(true));
  EXPECT_EQ(Value().ToVariant(), Variant());
  EXPECT_EQ(Value::FromVariant(Variant::Short(-1)), Value::Integer(-1));
  EXPECT_EQ(Value::FromVariant(Variant::String("x")), Value::String("x"));
  EXPECT_EQ(Value::FromVariant(Variant()), Value());
}

TEST(ScriptValueTest, CoercionsOfTheScriptLanguage) {
  EXPECT_EQ(Value().ToText(), "");
  EXPECT_EQ(Value::Bool(false).ToText(), "False");
  EXPECT_EQ(Value::Integer(-7).ToText(), "-7");
  // True is -1 as in VBScript, not 1 as in C++.
  EXPECT_EQ(Value::Bool(true).ToInteger(), -1);
  EXPECT_EQ(Value().ToInteger(), 0);
  EXPECT_EQ(Value::String(" +12 ").ToInteger(), 12);
  EXPECT_EQ(Value::String("2.5").ToInteger(), 2);  // rounded half to even, as CLng rounds
  for (const char* text : {"", "x", "12a"}) {
    try {
      Value::String(text).ToInteger();
      // Reached only if the conversion did not throw.
      ADD_FAILURE() << text;
    } catch (const framework::AutomationError& error) {
      EXPECT_EQ(error.code(), kTypeMismatch) << text;
    }
  }
}

// Text is held as UTF-8, so codes above 127 take two bytes: 233 is 0xE9 and becomes C3 A9.
// RepeatCharacter takes the first whole character, not the first byte.
TEST(ScriptValueTest, ChrAndString) {
  EXPECT_EQ(Chr(65), "A");
  EXPECT_EQ(Chr(233), "\xC3\xA9");
  EXPECT_EQ(Chr(255), "\xC3\xBF");
  EXPECT_EQ(RepeatCharacter(3, Value::String("\xC3\xA9x")), "\xC3\xA9\xC3\xA9\xC3\xA9");
  EXPECT_EQ(RepeatCharacter(2, Value::Integer(46)), "..");
  EXPECT_EQ(RepeatCharacter(0, Value::String("a")), "");
  // A count of 2^62 must be refused before any memory is requested.
  const struct {
    std::int64_t count;
    Value character;
    std::uint32_t code;
  } failures[] = {
      {-1, Value::String("a"), kInvalidProcedureCall},           {1, Value::String(""), kInvalidProcedureCall},
      {1, Value::Integer(256), kInvalidProcedureCall},           {1, Value(), kTypeMismatch},
      {std::int64_t{1} << 62, Value::String("a"), kOutOfMemory},
  };
  for (const auto& failure : failures) {
    try {
      RepeatCharacter(failure.count, failure.character);
      ADD_FAILURE() << failure.count;
    } catch (const framework::AutomationError& error) {
      EXPECT_EQ(error.code(), failure.code) << failure.count;
    }
  }
}

}  // namespace
}  // namespace korvex::cli::script
