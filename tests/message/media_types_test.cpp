/*
 * Checks the lookup from file extension to media type at three levels: in a table passed as text,
 * in the built-in table, and from a whole file name. The two table lookups answer an empty string
 * for an extension they do not know, while the lookup by name answers application/octet-stream, so
 * it has a usable type in each case here.
 */
#include <korvex/message/media_types.h>

#include <gtest/gtest.h>

namespace korvex::message {
namespace {

TEST(MediaTypes, ATableOfItsOwn) {
  // "dup" stands under two types and the first one wins. The word "comment" occurs only after a #
  // sign, so it must not be found as an extension.
  const std::string_view table =
      "# comment line\n"
      "application/pdf\t\t\t\tpdf\n"
      "text/plain  txt text conf  # trailing comment\r\n"
      "image/jpeg jpeg jpg jpe\n"
      "application/x-first dup\n"
      "application/x-second dup\n"
      "application/no-extensions\n";
  struct Case {
    const char* extension;
    const char* type;
  };
  const Case cases[] = {{"pdf", "application/pdf"}, {"conf", "text/plain"}, {"jpg", "image/jpeg"},
                        {"dup", "application/x-first"}, {"comment", ""}, {"exe", ""}, {"", ""}};
  for (const Case& c : cases) EXPECT_EQ(MediaTypeInTable(table, c.extension), c.type) << c.extension;
}

TEST(MediaTypes, BuiltInTableForSystemsWithoutOne) {
  EXPECT_EQ(BuiltInMediaType("pdf"), "application/pdf");
  EXPECT_EQ(BuiltInMediaType("docx"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(BuiltInMediaType("png"), "image/png");
  EXPECT_EQ(BuiltInMediaType("unknownthing"), "");
}

// Through whichever table the system gives: the common types are the same.
TEST(MediaTypes, FileNames) {
  struct Case {
    const char* name;
    const char* type;
  };
  // Letter case does not matter, and the last dot decides: photo.final.jpg is a jpg. A name that
  // ends in its dot counts as one without an extension.
  const Case cases[] = {
      {"report.pdf", "application/pdf"},
      {"REPORT.PDF", "application/pdf"},
      {"photo.final.jpg", "image/jpeg"},
      {"notes.txt", "text/plain"},
      {"page.html", "text/html"},
      {"archive.zip", "application/zip"},
      {"no-extension", "application/octet-stream"},
      {"trailing-dot.", "application/octet-stream"},
      {"strange.zz9qx", "application/octet-stream"},
      {".bashrc-like", "application/octet-stream"},
      {"dir.d/file", "application/octet-stream"},
      {"C:\\docs\\scan.png", "image/png"},
  };
  for (const Case& c : cases) EXPECT_EQ(MediaTypeOf(c.name), c.type) << c.name;
}

}  // namespace
}  // namespace korvex::message
