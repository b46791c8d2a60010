/*
 * Checks the pieces a DKIM signature is built from: the relaxed forms of header and body, the list
 * of signed fields, the recorder that splits a sent message into the two, and base64. Body results
 * are visible only as SHA-256 digests, so each is compared with the digest of a canonical text
 * written out by hand.
 */
#include <korvex/message/dkim.h>

#include <gtest/gtest.h>

#include <string>

namespace korvex::message {
namespace {

std::string Hex(const platform::Sha256Digest& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  for (const unsigned char byte : digest) {
    hex += kHex[byte >> 4];
    hex += kHex[byte & 0x0F];
  }
  return hex;
}

std::string Sha256Hex(std::string_view text) {
  platform::Sha256 hash;
  hash.Update(text);
  return Hex(hash.Finish());
}

// The relaxed header form of RFC 6376, section 3.4.2, and its example in 3.4.5.
TEST(Dkim, RelaxedHeaders) {
  struct Case {
    const char* field;
    const char* relaxed;
  };
  // Names become lower case and lose the white space before the colon. In values a fold
  // disappears, runs of white space shrink to one space, and white space at either end goes.
  const Case cases[] = {
      {"A: X", "a:X"},
      {"B : Y\t\r\n\tZ  ", "b:Y Z"},
      {"Subject:   many   spaces\there ", "subject:many spaces here"},
      {"From: anna@a.test", "from:anna@a.test"},
      {"X-Empty:", "x-empty:"},
      {"X-Blank:   ", "x-blank:"},
  };
  for (const Case& c : cases) EXPECT_EQ(RelaxedHeader(c.field), c.relaxed) << c.field;
}

// The relaxed body form: the same digest whatever pieces the bytes come in.
TEST(Dkim, RelaxedBodyInAnyPieces) {
  struct Case {
    const char* name;
    std::string body;
    std::string canonical;
  };
  // A missing final line break is added, yet an empty body stays empty and gets none.
  const Case cases[] = {
      {"RFC 6376 3.4.5", " C \r\nD \t E\r\n\r\n\r\n", " C\r\nD E\r\n"},
      {"the empty body", "", ""},
      {"only empty lines", "\r\n\r\n", ""},
      {"no final line break", "last", "last\r\n"},
      {"empty lines inside stay", "a\r\n\r\n\r\nb\r\n", "a\r\n\r\n\r\nb\r\n"},
      {"a line of white space is empty", "a\r\n \t \r\nb\r\n \r\n", "a\r\n\r\nb\r\n"},
      {"base64 lines", "QUJD\r\nREVG\r\n", "QUJD\r\nREVG\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string expected = Sha256Hex(c.canonical);
    // One-byte pieces part each CR from its LF and cut through runs of white space, so the hash
    // must carry its state between updates. The largest size passes the body whole.
    for (std::size_t piece = 1; piece <= c.body.size() + 1; ++piece) {
      RelaxedBodyHash hash;
      for (std::size_t at = 0; at < c.body.size(); at += piece) hash.Update(std::string_view(c.body).substr(at, piece));
      EXPECT_EQ(Hex(hash.Finish()), expected) << "pieces of " << piece;
    }
  }
}

TEST(Dkim, SignedFieldsAsOftenAsTheyStandAndFromOnceMore) {
  const std::vector<std::string> fields = {"From: a@a.test\r\n", "To: b@b.test\r\n", "Subject: s\r\n",
                                           "X-Priority: 1\r\n", "X-Priority: 2\r\n", "Date: d\r\n",
                                           "X-Mailer: <m>\r\n", "MIME-Version: 1.0\r\n"};
  // The extra "from" has no field to match, so a From added after signing breaks the signature.
  // X-Priority is listed twice because two fields stand, not because it was asked for in two
  // spellings; X-Mailer was not asked for.
  EXPECT_EQ(SignedFieldNames(fields, {"X-Priority", "x-priority"}),
            (std::vector<std::string>{"from", "from", "subject", "date", "to", "mime-version", "x-priority",
                                      "x-priority"}));
}

TEST(Dkim, RecorderSplitsHeaderAndBody) {
  DkimRecorder recorder;
  recorder.SendLine("From: a@a.test");
  // The next line already counts as body, though no empty line was sent. A line passed with its CR
  // LF does not get a second one.
  recorder.SendLine("Content-Type: MULTIPART/MIXED; Boundary = \"b\"\r\n");
  recorder.SendLine("body line");
  const char raw[] = "QUJD\r\n";
  recorder.SendRaw(raw, 6);
  EXPECT_EQ(recorder.header_fields(),
            (std::vector<std::string>{"From: a@a.test\r\n", "Content-Type: MULTIPART/MIXED; Boundary = \"b\"\r\n"}));
  EXPECT_EQ(Hex(recorder.FinishBodyHash()), Sha256Hex("body line\r\nQUJD\r\n"));
}

TEST(Dkim, Base64) {
  EXPECT_EQ(Base64(""), "");
  EXPECT_EQ(Base64("f"), "Zg==");
  EXPECT_EQ(Base64("fo"), "Zm8=");
  EXPECT_EQ(Base64("foo"), "Zm9v");
  EXPECT_EQ(Base64("foobar"), "Zm9vYmFy");
}

}  // namespace
}  // namespace korvex::message
