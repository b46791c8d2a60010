/*
 * Pins down which texts JsonObject::Parse accepts and what the lookups give back afterwards. Parse
 * yields an empty optional for anything but one well-formed object; lookups then see only
 * top-level scalars, with an empty text, no number or a null pointer for whatever was not kept.
 */
#include <korvex/transport/json_object.h>

#include <gtest/gtest.h>

namespace korvex::transport {
namespace {

TEST(JsonObjectTest, KeepsTheScalarMembersOfTheTopLevel) {
  const std::optional<JsonObject> object = JsonObject::Parse(
      R"({"access_token":"ya29.a\u0042c","expires_in":3599,"scope":"s","nested":{"access_token":"inner"},)"
      R"("list":[1,{"a":2}],"flag":true,"none":null,"text_number":"120","expires_in_float":1.5e2})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->Text("access_token"), "ya29.aBc");  // the nested member of the same name is not it
  EXPECT_EQ(object->Number("expires_in"), 3599);
  // A number written as a string still counts, while the text "s" below gives none.
  EXPECT_EQ(object->Number("text_number"), 120);
  EXPECT_EQ(object->Number("scope"), std::nullopt);
  EXPECT_EQ(object->Number("missing"), std::nullopt);
  EXPECT_EQ(object->Text("flag"), "true");
  EXPECT_EQ(object->Find("nested"), nullptr);
  EXPECT_EQ(object->Find("list"), nullptr);
  EXPECT_EQ(object->Text("missing"), "");
}

TEST(JsonObjectTest, AnythingButOneObjectIsNoAnswer) {
  // Among these, 01 has a leading zero, \x01 is a raw control character inside a string, and the
  // last has a trailing comma.
  for (const char* text : {"", "[]", "\"text\"", "3", "null", "{", "{\"a\":1} {}", "{\"a\":1}x", "{'a':1}",
                           "{\"a\":01}", "{\"a\":\"\x01\"}", "<html>error</html>", "{\"a\":1,}"}) {
    EXPECT_FALSE(JsonObject::Parse(text).has_value()) << text;
  }
  EXPECT_TRUE(JsonObject::Parse(" {} \n").has_value());
  // Deeper than 32 levels: refused, however well-formed.
  std::string deep = "{\"a\":" + std::string(40, '[') + std::string(40, ']') + "}";
  // Forty arrays inside the object pass the limit of 32; twenty stay below it.
  EXPECT_FALSE(JsonObject::Parse(deep).has_value());
  std::string shallow = "{\"a\":" + std::string(20, '[') + std::string(20, ']') + "}";
  EXPECT_TRUE(JsonObject::Parse(shallow).has_value());
}

TEST(JsonObjectTest, ANameThatComesTwiceKeepsItsLastValue) {
  const std::optional<JsonObject> object = JsonObject::Parse(R"({"error":"a","error":"b"})");
  ASSERT_TRUE(object.has_value());
  EXPECT_EQ(object->Text("error"), "b");
}

}  // namespace
}  // namespace korvex::transport
