/*
 * Pins the text form of a Guid in both directions: output is braced, hyphenated, upper-case hex,
 * while parsing also takes lower case and yields no value for malformed text.
 */
#include <korvex/framework/guid.h>

#include <gtest/gtest.h>

namespace korvex::framework {
namespace {

TEST(GuidTest, FormatsAndParsesTheRegistryForm) {
  constexpr Guid kGuid{0x0123ABCD, 0x4567, 0x89EF, {0xFE, 0xDC, 0xBA, 0x98, 0x76, 0x54, 0x32, 0x10}};
  EXPECT_EQ(ToString(kGuid), "{0123ABCD-4567-89EF-FEDC-BA9876543210}");
  EXPECT_EQ(ParseGuid("{0123ABCD-4567-89EF-FEDC-BA9876543210}"), kGuid);
  EXPECT_EQ(ParseGuid("{0123abcd-4567-89ef-fedc-ba9876543210}"), kGuid);
  EXPECT_EQ(ToString(IID_IClassFactory), "{00000001-0000-0000-C000-000000000046}");
}

TEST(GuidTest, RefusesEveryOtherText) {
  // The fifth text keeps the right length and merely moves a hyphen. The last begins with a sign,
  // which parsers such as strtoul accept.
  const char* kTexts[] = {
      "",
      "0123ABCD-4567-89EF-FEDC-BA9876543210",
      "{0123ABCD-4567-89EF-FEDC-BA987654321}",
      "{0123ABCD-4567-89EF-FEDC-BA98765432100}",
      "{0123ABCD-4567-89EF-FEDCBA9876543210-}",
      "{0123ABCG-4567-89EF-FEDC-BA9876543210}",
      "{0123ABCD 4567-89EF-FEDC-BA9876543210}",
      "(0123ABCD-4567-89EF-FEDC-BA9876543210)",
      "{+123ABCD-4567-89EF-FEDC-BA9876543210}",
  };
  for (const char* text : kTexts) EXPECT_FALSE(ParseGuid(text).has_value()) << text;
}

}  // namespace
}  // namespace korvex::framework
