#include <korvex/smtp/ehlo_reply.h>

#include <gtest/gtest.h>

namespace korvex::smtp {
namespace {

using Words = std::vector<std::string>;

TEST(EhloExtensionsTest, KeywordsAndParametersOfEveryLineAfterTheFirst) {
  const EhloExtensions extensions = EhloExtensions::Parse(
      "250-mx.example.org greets client.test\r\n"
      "250-SIZE 10240000\r\n"
      "250-starttls\r\n"
      "250-AUTH PLAIN LOGIN xoauth2\r\n"
      "250-AUTH=PLAIN LOGIN\r\n"
      "250 8BITMIME\r\n");
  EXPECT_TRUE(extensions.Has("STARTTLS"));
  EXPECT_TRUE(extensions.Has("8bitmime"));
  // The greeting line names no extension, whatever its words.
  EXPECT_FALSE(extensions.Has("mx.example.org"));
  EXPECT_EQ(extensions.Parameters("size"), Words{"10240000"});
  EXPECT_EQ(extensions.Parameters("DSN"), Words{});
  // Both forms of AUTH, in the order listed, in upper case.
  EXPECT_EQ(extensions.AuthMechanisms(), (Words{"PLAIN", "LOGIN", "XOAUTH2", "PLAIN", "LOGIN"}));
}

TEST(EhloExtensionsTest, RepliesThatListNothing) {
  const struct {
    const char* reply;
  } cases[] = {{""}, {"250 mx.example.org\r\n"}, {"250-mx\r\n250 \r\n"}, {"250-mx\n250-STAR\n"}, {"2\r\n25\r\n"}};
  for (const auto& c : cases) {
    const EhloExtensions extensions = EhloExtensions::Parse(c.reply);
    EXPECT_FALSE(extensions.Has("STARTTLS")) << c.reply;
    EXPECT_TRUE(extensions.AuthMechanisms().empty()) << c.reply;
  }
  // Bare LF line ends, as some relays send them, are read the same.
  EXPECT_TRUE(EhloExtensions::Parse("250-mx\n250 STARTTLS\n").Has("STARTTLS"));
}

}  // namespace
}  // namespace korvex::smtp
