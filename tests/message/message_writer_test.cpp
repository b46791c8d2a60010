/*
 * Runs MessageWriter on a fake source with a recording sender and compares the lines, raw blocks
 * and status events that come out with exact expectations. The source supplies the message and
 * also takes results back: the mail time, the last Message-ID and the emptied attachment list. A
 * finished message returns 1 and a failed send 0, while a staged file that cannot be opened or
 * read ends the call with platform::FileError. The fixture fixes the clock, the time zone and the
 * boundary counter, so the expected Date line and boundaries can be written out as constants. A
 * test that writes several messages gives each a new recorder or resets the shared one where it
 * compares whole logs, and resets the counter where it needs the same boundary again.
 */
#include <korvex/message/message_writer.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <korvex/message/message_id.h>
#include <korvex/message/stamps.h>
#include <korvex/platform/clock.h>
#include <korvex/platform/file.h>
#include "support/lock_holder.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/worked_example.h"
#include "writer_fakes.h"

namespace korvex::message {
namespace {

using testing::FakeSource;
using testing::kWednesdayAfternoon;
using testing::kWorkedExampleWire;
using testing::LogEntry;
using testing::RecordingSender;
using transport::StatusCode;

// The boundaries of the first and the second multipart message after the counter is set to 0. They
// differ only in the character after "postero_"; the rest is the same because the clock stands
// still.
const std::string kBoundary0 = "--=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712";
const std::string kBoundary1 = "--=Carpe_Diem_quam_minimum_credula_postero_1_05Jan121998140712";
const std::string kPreamble =
    "This message is in MIME format. The first part should be readable text, while the remaining "
    "parts are likely unreadable without MIME-aware tools. Bugs to support@korvex-mail.org "
    "(https://korvex-mail.org/)\r\n";
const std::string kDateLine = "Date: Wed, 07 Jan 1998 14:05:12 +0100 (CET)";
// The CR LF at the end is part of the text handed over as a line. The line's own break follows it
// on the wire, and the two together make the blank line that ends a block of header lines.
// kEncodedType has none because the transfer encoding line still has to follow it.
const std::string kPlainType = "Content-Type: TEXT/PLAIN; charset=US-ASCII\r\n";
const std::string kEncodedType = "Content-Type: TEXT/PLAIN; charset=\"iso-8859-1\"";
const std::string kEncodedTransfer = "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n";
const std::string kBase64Transfer = "Content-Transfer-Encoding: BASE64\r\n";

// The first list is taken by value, so a case's header can be extended here without changing the
// table it comes from.
std::vector<std::string> Join(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

// A line that never went out gives an empty list, so the comparison in the test fails plainly
// instead of reading past the end.
std::vector<std::string> LinesAfter(const RecordingSender& sender, const std::string& line) {
  const auto lines = sender.Lines();
  const auto found = std::find(lines.begin(), lines.end(), line);
  return found == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(found + 1, lines.end());
}

// GoogleTest builds a new fixture for each test, so the source, the recorder and the directory
// start fresh. Members are built in the order they are declared and destroyed in reverse, and that
// order matters for the clock.
class MessageWriterTest : public ::testing::Test {
 protected:
  // The counter lives outside the fixture and would carry over from one test to the next. Without
  // this reset the expected boundaries would depend on which tests ran before.
  MessageWriterTest() { SetBoundaryCounterForTesting(0); }

  // Lists an attachment whose staged file holds `content`.
  std::string Attach(const std::string& name, std::uint16_t type, const std::string& content) {
    // The number is the current length of the list: the first file is _kv0, the second _kv1. After
    // a test clears the list the numbering starts again, so the next attachment takes the path
    // _kv0 once more.
    const std::string path = directory_.WriteFile("_kv" + std::to_string(source_.attachments.size()), content);
    source_.attachments.push_back({path, name, type});
    return path;
  }

  // The recorder is passed for both output roles. Lines, raw blocks and events therefore land in
  // one log, which lets a test check their order against each other.
  std::int16_t Write() { return MessageWriter(source_, sender_, sender_); }

  // The lines after MIME-Version: 1.0.
  std::vector<std::string> LinesAfterHeader() const {
    const auto lines = sender_.Lines();
    const auto end = std::find(lines.begin(), lines.end(), "MIME-Version: 1.0");
    // The MIME-Version line itself is skipped. A message that stopped before it gives an empty
    // list.
    return end == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(end + 1, lines.end());
  }

  // In a POSIX zone rule the sign counts westward, so CET-1 is one hour east of UTC. This is where
  // "+0100 (CET)" in kDateLine comes from.
  testing::ScopedZoneRule zone_{"CET-1"};
  testing::FixedClock clock_{kWednesdayAfternoon};
  // Built from clock_, so it has to stay declared after it; it is then also destroyed before the
  // clock it refers to.
  platform::ClockOverride use_clock_{clock_};
  testing::TempDir directory_;
  FakeSource source_;
  RecordingSender sender_;
};

// One message is checked in three ways: the bytes on the wire, the log with its events in order,
// and what the writer leaves in the source and on disk.
TEST_F(MessageWriterTest, WorkedExampleByteForByte) {
  source_.source_address = "anna";
  source_.source_name = "Anna";
  source_.destination_address = "bert";
  source_.subject = "Report";
  source_.mailer = "Notifier";
  source_.header_lines = {"Organization: Sales "};
  // The spaces and the second line take this body out of the plain form, so the expected log has
  // the ISO-8859-1 type and the quoted-printable line even though the text is pure US-ASCII.
  source_.mail_data = "Hello Bert,\r\nsee the file.";
  // The staged file already holds the encoded text. The writer passes these bytes on as they are,
  // so the raw entry in the log equals the file's content.
  const std::string staged = Attach("hello.txt", 2, "aGVsbG8=\r\n");

  ASSERT_EQ(Write(), 1);

  EXPECT_EQ(sender_.Wire(), kWorkedExampleWire);

  const auto line = LogEntry::Line;
  // Both Progress events of 100 belong here. The first reports the single block of 10 bytes, 10 of
  // 10, and the second follows once the file is done, before kAttachmentEnd.
  const std::vector<LogEntry> expected_log = {
      line("From: anna (Anna)"),
      line("To: bert"),
      line("Subject: Report"),
      line("X-Mailer: <Notifier>"),
      line("Organization: Sales "),
      line(kDateLine),
      line("MIME-Version: 1.0"),
      line("Content-Type: MULTIPART/MIXED; Boundary = \"" + kBoundary0 + "\"\r\n"),
      line(kPreamble),
      line("--" + kBoundary0),
      line(kEncodedType),
      line(kEncodedTransfer),
      line("Hello Bert,"),
      line("see the file."),
      line("--" + kBoundary0),
      line("Content-Type: TEXT/PLAIN; charset=US-ASCII; name=\"hello.txt\""),
      line(kBase64Transfer),
      LogEntry::Status(StatusCode::kAttachmentBegin, 1),
      LogEntry::Status(StatusCode::kProgress, 0),
      LogEntry::Raw("aGVsbG8=\r\n"),
      LogEntry::Status(StatusCode::kProgress, 100),
      LogEntry::Status(StatusCode::kProgress, 100),
      LogEntry::Status(StatusCode::kAttachmentEnd, 1),
      line("--" + kBoundary0 + "--"),
  };
  EXPECT_EQ(sender_.log, expected_log);

  // The source gets the date without the "Date: " name in front. The emptied list and the missing
  // file below show the clean-up that follows a complete message.
  EXPECT_EQ(source_.mail_time, "Wed, 07 Jan 1998 14:05:12 +0100 (CET)");
  EXPECT_TRUE(source_.attachments.empty());
  EXPECT_FALSE(std::filesystem::exists(staged));
}

// The modern style of the same message: the name as a display name, the
// extra line without its trailing space, a Message-ID, a boundary with 128
// random bits, a preamble that names nobody, the attachment's media type and
// disposition, and one more line break before the delimiter that follows
// the body, so that the body's last line keeps its own.
TEST_F(MessageWriterTest, ModernStyleOfTheWorkedExample) {
  source_.message_style = 1;
  source_.source_address = "anna@a.test";
  source_.source_name = "Anna";
  source_.destination_address = "bert@b.test";
  source_.subject = "Report";
  source_.mailer = "Notifier";
  source_.header_lines = {"Organization: Sales "};
  source_.mail_data = "Hello Bert, \r\nsee the file.";
  const std::string staged = Attach("hello.txt", 2, "aGVsbG8=\r\n");

  ASSERT_EQ(Write(), 1);

  const std::vector<std::string> lines = sender_.Lines();
  // The boundary declaration is the ninth line, index 8, after seven header lines and
  // MIME-Version; this check keeps lines[8] in range.
  ASSERT_GE(lines.size(), 9u);
  const std::string id = source_.last_message_id;
  EXPECT_TRUE(id.starts_with("<") && id.ends_with("@a.test>")) << id;
  const std::string declaration = lines[8];
  const std::string prefix = "Content-Type: multipart/mixed; boundary=\"=_korvex_";
  ASSERT_TRUE(declaration.starts_with(prefix)) << declaration;
  // The last 9 characters of the prefix, "=_korvex_", already belong to the boundary. The slice
  // therefore starts 9 before the end of the prefix and takes 9 + 32 characters, the 32 being the
  // hexadecimal digits of the 128 bits.
  const std::string boundary = declaration.substr(prefix.size() - 9, 9 + 32);
  EXPECT_EQ(declaration, prefix.substr(0, prefix.size() - 9) + boundary + "\"\r\n");
  // The search starts at index 9 because the fixed part contains letters that are not hexadecimal
  // digits.
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef", 9), std::string::npos) << boundary;
  // The body's first line ends in a space, which goes out as =20 so that it cannot be lost as
  // trailing white space on the way. The empty entry is the extra line break before the next
  // delimiter.
  const std::vector<std::string> expected = {
      "From: \"Anna\" <anna@a.test>",
      "To: bert@b.test",
      "Subject: Report",
      "X-Mailer: <Notifier>",
      "Organization: Sales",
      kDateLine,
      "Message-ID: " + id,
      "MIME-Version: 1.0",
      declaration,
      "This is a multi-part message in MIME format.\r\n",
      "--" + boundary,
      "Content-Type: text/plain; charset=\"iso-8859-1\"",
      "Content-Transfer-Encoding: quoted-printable\r\n",
      "Hello Bert,=20",
      "see the file.",
      "",
      "--" + boundary,
      "Content-Type: text/plain; name=\"hello.txt\"",
      "Content-Disposition: attachment; filename=\"hello.txt\"",
      "Content-Transfer-Encoding: base64\r\n",
      "--" + boundary + "--",
  };
  EXPECT_EQ(lines, expected);
  // The staged text has 8 characters and a CR LF, so one block of 10 bytes. The blocks are not
  // among the lines, which is why the list above has nothing between the last part's header and
  // the closing delimiter.
  EXPECT_EQ(sender_.RawSizes(), std::vector<std::size_t>{10});
  EXPECT_TRUE(source_.attachments.empty());

  // Each message gets its own boundary.
  RecordingSender again;
  // The first message removed its attachment on success. Without a new one the second message
  // would be a single part and would declare no boundary to compare.
  Attach("hello.txt", 2, "aGVsbG8=\r\n");
  ASSERT_EQ(MessageWriter(source_, again, again), 1);
  EXPECT_NE(again.Lines()[8], declaration);
}

// The modern From line and Subject line for names and subjects of every kind:
// quoted where the name is printable US-ASCII, encoded words otherwise, and
// the address after a fold when the last line would pass 78 characters.
TEST_F(MessageWriterTest, ModernFromAndSubjectLines) {
  struct Case {
    const char* name;
    std::string source_name;
    std::string subject;
    std::vector<std::string> from_and_subject;
  };
  // With "Subject: " in front, the words up to "twelve" make 71 characters, and " thirteen" would
  // make 80, past 78. So the first fold falls before "thirteen", and the space that starts the new
  // line is the one that stood between the words.
  const std::string words = "one two three four five six seven eight nine ten eleven twelve thirteen";
  // Inside the encoded words a space becomes an underscore and a colon becomes =3A, unlike in the
  // older form tested below. A CR LF pair leaves a single =0D. The word with two 8-bit letters is
  // written as two literals because the "e" would otherwise be read as another digit of the
  // hexadecimal escape.
  const std::vector<Case> cases = {
      {"empty", "", "", {"From: anna@a.test", "Subject: "}},
      {"quotes and backslash",
       "A \"B\" \\ C",
       "a \"quoted\" subject",
       {"From: \"A \\\"B\\\" \\\\ C\" <anna@a.test>", "Subject: a \"quoted\" subject"}},
      {"ISO-8859-1",
       "J\xFCrgen",
       "Gr\xFC\xDF"
       "e",
       {"From: =?iso-8859-1?Q?J=FCrgen?= <anna@a.test>", "Subject: =?iso-8859-1?Q?Gr=FC=DFe?="}},
      {"a leading space stays", " x", " y", {"From: \" x\" <anna@a.test>", "Subject:  y"}},
      {"a long subject folds at spaces",
       "Anna",
       words + " " + words,
       {"From: \"Anna\" <anna@a.test>",
        "Subject: one two three four five six seven eight nine ten eleven twelve\r\n thirteen one two three four "
        "five six seven eight nine ten eleven twelve\r\n thirteen"}},
      {"a line break is never raw",
       "Eve\r\nBcc: x",
       "a\r\nBcc: mallory",
       {"From: =?iso-8859-1?Q?Eve=0DBcc=3A_x?= <anna@a.test>", "Subject: =?iso-8859-1?Q?a=0DBcc=3A_mallory?="}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    source_.message_style = 1;
    source_.source_address = "anna@a.test";
    source_.source_name = c.source_name;
    source_.subject = c.subject;
    RecordingSender sender;
    ASSERT_EQ(MessageWriter(source_, sender, sender), 1);
    const std::vector<std::string> lines = sender.Lines();
    // The From line is at index 0 and the Subject line at index 2, with the To line between them.
    // A folded line is one entry here, with its CR LF inside, since the writer hands it over in
    // one piece.
    EXPECT_EQ(lines[0], c.from_and_subject[0]);
    EXPECT_EQ(lines[2], c.from_and_subject[1]);
  }
}

// Each set function changes a new FakeSource. Left alone, that source has the sender "anna", the
// destination "bert", no sender name, an empty subject and the body "Hello", so a case has to
// state only what differs.
struct HeaderCase {
  const char* name;
  std::function<void(FakeSource&)> set;
  std::vector<std::string> header;  // the lines before the Date line
};

TEST_F(MessageWriterTest, HeaderForms) {
  // A space is enough to turn a name or a subject into an encoded word, and so is an 8-bit letter
  // or a line break. The word starts with a space after "?Q?", and spaces inside it stay as they
  // are. Each CR LF becomes one =0D: "Hi\r\n\r\nbody" gives "Hi=0D=0Dbody", so the text stays
  // within its own header line.
  const std::vector<HeaderCase> cases = {
      {"no sender name, empty subject", [](FakeSource&) {}, {"From: anna", "To: bert", "Subject: "}},
      {"plain sender name",
       [](FakeSource& s) { s.source_name = "Anna"; },
       {"From: anna (Anna)", "To: bert", "Subject: "}},
      {"sender name with a space",
       [](FakeSource& s) { s.source_name = "Anna Berg"; },
       {"From: anna (=?iso-8859-1?Q? Anna Berg?=)", "To: bert", "Subject: "}},
      {"sender name with an 8-bit letter",
       [](FakeSource& s) { s.source_name = "Jos\xE9"; },
       {"From: anna (=?iso-8859-1?Q? Jos=E9?=)", "To: bert", "Subject: "}},
      {"sender name that tries to add a header line",
       [](FakeSource& s) { s.source_name = "Eve\r\nBcc: mallory"; },
       {"From: anna (=?iso-8859-1?Q? Eve=0DBcc: mallory?=)", "To: bert", "Subject: "}},
      {"empty destination", [](FakeSource& s) { s.destination_address.clear(); }, {"From: anna", "To: ", "Subject: "}},
      {"plain subject", [](FakeSource& s) { s.subject = "Report"; }, {"From: anna", "To: bert", "Subject: Report"}},
      {"encoded subject",
       [](FakeSource& s) { s.subject = "Caf\xE9 au lait"; },
       {"From: anna", "To: bert", "Subject: =?iso-8859-1?Q? Caf=E9 au lait?="}},
      {"subject that tries to end the header",
       [](FakeSource& s) { s.subject = "Hi\r\n\r\nbody"; },
       {"From: anna", "To: bert", "Subject: =?iso-8859-1?Q? Hi=0D=0Dbody?="}},
      {"every optional line, in order",
       [](FakeSource& s) {
         s.cc = "carl, cora";
         // Set here on purpose although the expected header has no line for it, which shows that
         // the other optional lines do not bring it out.
         s.bcc = "dora";
         s.reply_to = "anna@home";
         // The mailer goes between angle brackets and is not encoded, even with a space in it.
         s.mailer = "Notifier 2";
         s.header_lines = {"Organization: Sales ", "X-Priority: 1 "};
       },
       {"From: anna", "To: bert", "Subject: ", "Cc: carl, cora", "Reply-To: anna@home", "X-Mailer: <Notifier 2>",
        "Organization: Sales ", "X-Priority: 1 "}},
      // The blind copies never show in the message that every recipient reads.
      {"blind copies alone", [](FakeSource& s) { s.bcc = "dora, dirk"; }, {"From: anna", "To: bert", "Subject: "}},
      {"copies alone", [](FakeSource& s) { s.cc = "carl"; }, {"From: anna", "To: bert", "Subject: ", "Cc: carl"}},
      {"reply-to alone",
       [](FakeSource& s) { s.reply_to = "desk"; },
       {"From: anna", "To: bert", "Subject: ", "Reply-To: desk"}},
      {"mailer alone", [](FakeSource& s) { s.mailer = "M"; }, {"From: anna", "To: bert", "Subject: ", "X-Mailer: <M>"}},
      {"extra lines right after the subject",
       [](FakeSource& s) {
         // The writer passes extra lines on without looking for a name or a value: even ": " goes
         // out, and the trailing spaces stay.
         s.header_lines = {"A: 1 ", "B: 2 ", ": "};
       },
       {"From: anna", "To: bert", "Subject: ", "A: 1 ", "B: 2 ", ": "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    c.set(source);
    RecordingSender sender;
    ASSERT_EQ(MessageWriter(source, sender, sender), 1);
    // The cases differ only before the Date line. The default body is one plain word, so the end
    // of the message is the same four lines each time.
    const auto expected = Join(c.header, {kDateLine, "MIME-Version: 1.0", kPlainType, "Hello"});
    EXPECT_EQ(sender.Lines(), expected);
  }
}

TEST_F(MessageWriterTest, SubjectAlone) {
  struct Case {
    std::string subject;
    std::string line;
  };
  // SendSubject is called directly here, without the rest of the message. In the last case the
  // space forces the encoded form, and the percent sign inside it stays as it is.
  const Case cases[] = {
      {"", "Subject: "},
      {"Report", "Subject: Report"},
      {"Two words", "Subject: =?iso-8859-1?Q? Two words?="},
      {"50% off", "Subject: =?iso-8859-1?Q? 50% off?="},
  };
  for (const auto& c : cases) {
    FakeSource source;
    source.subject = c.subject;
    RecordingSender sender;
    EXPECT_EQ(SendSubject(source, sender), 1);
    EXPECT_EQ(sender.Lines(), std::vector<std::string>{c.line});
    // The recorder counts sends from 1 and still holds the count of the successful call, so sends
    // + 1 is the very next send, the one the second call makes.
    sender.fail_at = sender.sends + 1;
    EXPECT_EQ(SendSubject(source, sender), 0);
  }
}

TEST_F(MessageWriterTest, BodyForms) {
  const std::string long_word(600, 'w');
  std::string long_sentence;
  // Five characters a hundred times give 500. The expected lines take 75 of them at a time and add
  // "=", which makes the 76 characters that quoted-printable allows; six such lines hold 450, and
  // the last one holds the remaining 50.
  for (int i = 0; i < 100; ++i) long_sentence += "word ";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;  // after MIME-Version
  };
  // One word without spaces goes out plain; a space or a line break brings the quoted-printable
  // form. An empty body still gives one empty line, while a line break at the very end adds none:
  // "one\ntwo\n" gives two lines.
  const std::vector<Case> cases = {
      {"one safe word", "Hello", {kPlainType, "Hello"}},
      {"empty", "", {kPlainType, ""}},
      {"a single space", " ", {kEncodedType, kEncodedTransfer, " "}},
      {"two lines", "Hello Bert,\r\nsee the file.", {kEncodedType, kEncodedTransfer, "Hello Bert,", "see the file."}},
      // No line is folded in the plain form, whatever its length: the line
      // sender splits it into sends, not into lines.
      {"over 500 characters in one word", long_word, {kPlainType, long_word}},
      {"over 500 characters with spaces",
       long_sentence,
       {kEncodedType, kEncodedTransfer, long_sentence.substr(0, 75) + "=", long_sentence.substr(75, 75) + "=",
        long_sentence.substr(150, 75) + "=", long_sentence.substr(225, 75) + "=", long_sentence.substr(300, 75) + "=",
        long_sentence.substr(375, 75) + "=", long_sentence.substr(450, 50)}},
      {"lines from a system that breaks with LF", "one\ntwo\n", {kEncodedType, kEncodedTransfer, "one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new recorder for each case, because the search for MIME-Version stops at the first one and
    // would otherwise find the earlier message.
    sender_ = RecordingSender();
    source_.mail_data = c.body;
    ASSERT_EQ(Write(), 1);
    EXPECT_EQ(LinesAfterHeader(), c.lines);
  }
  // None of these messages had attachments, so none made a boundary.
  EXPECT_EQ(MakeBoundary(), kBoundary0);
}

TEST_F(MessageWriterTest, AttachmentPartHeaderByTypeCode) {
  const std::string text = "Content-Type: TEXT/PLAIN; charset=US-ASCII; name=\"a b.txt\"";
  const std::string binary = "Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII; name=\"a b.txt\"";
  struct Case {
    std::uint16_t type;
    std::optional<std::string> content_type;
  };
  // Code 2 is text. Codes 1 and 4 to 7 leave out the Content-Type line altogether, while the
  // transfer encoding line stays. The other codes here, with 65535 as the largest the type can
  // hold, fall back to application/octet-stream.
  const Case cases[] = {
      {0, binary},       {1, std::nullopt}, {2, text},         {3, binary}, {4, std::nullopt},
      {5, std::nullopt}, {6, std::nullopt}, {7, std::nullopt}, {8, binary}, {65535, binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    sender_ = RecordingSender();
    source_.dont_remove = true;
    // Cleared by hand because dont_remove keeps the attachment of the case before, which would
    // otherwise go out again as an extra part.
    source_.attachments.clear();
    Attach("a b.txt", c.type, "QUJD\r\n");
    ASSERT_EQ(Write(), 1);
    const auto lines = LinesAfterHeader();
    ASSERT_GE(lines.size(), 3u);
    // The frame, the preamble and the first delimiter; the text part; then
    // the attachment's part up to the closing delimiter.
    const auto delimiter = std::find(lines.begin() + 3, lines.end(), lines[2]);
    ASSERT_NE(delimiter, lines.end());
    // The last line is the closing delimiter and is left out. The attachment's content went out as
    // a raw block and is not among the lines, so what remains is the part's header.
    std::vector<std::string> part_header(delimiter + 1, lines.end() - 1);
    std::vector<std::string> expected;
    if (c.content_type) expected.push_back(*c.content_type);
    expected.push_back(kBase64Transfer);
    EXPECT_EQ(part_header, expected);
  }
}

// A double quote or a backslash in the name is a quoted pair; every other
// byte goes between the quotes unchanged. Python's email package reads each
// name back as it was given, and no part gains a parameter.
TEST_F(MessageWriterTest, NameIsAQuotedStringWithQuotedPairs) {
  struct Case {
    std::string name;
    std::string quoted;
  };
  // The name that ends in a backslash is the sharpest case: a single backslash before the closing
  // quote would escape the quote and leave the string open. The semicolon in the last name needs
  // no change, since it separates nothing while it stands inside quotes.
  const Case cases[] = {
      {"my \"best\" file.bin", "\"my \\\"best\\\" file.bin\""},
      {"evil\"; name=\"x.exe", "\"evil\\\"; name=\\\"x.exe\""},
      {"back\\slash.bin", "\"back\\\\slash.bin\""},
      {"tail\\", "\"tail\\\\\""},
      {"plain; name=x.exe", "\"plain; name=x.exe\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = RecordingSender();
    source_.attachments.clear();
    source_.dont_remove = true;
    Attach(c.name, 3, "QUJD\r\n");
    ASSERT_EQ(Write(), 1);
    const auto lines = sender_.Lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(),
                        "Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII; name=" + c.quoted),
              lines.end());
    // Put together from the lines alone, without the attachment's block. That is enough here,
    // because the script reads only the header of the part.
    std::string message;
    for (const std::string& line : lines) message += line + "\r\n";
    // Payload 0 is the text and payload 1 the attachment. get_params also lists the media type
    // itself as a first key, so the expected list has three entries; a parameter that slipped in
    // through the name would make a fourth.
    EXPECT_EQ(testing::RunPython(R"(
import email, sys
message = email.message_from_bytes(open(sys.argv[1], 'rb').read())
part = message.get_payload()[1]
print(part.get_filename())
print(sorted(key.lower() for key, value in part.get_params()))
)",
                                 message),
              c.name + "\n['application/octet-stream', 'charset', 'name']\n");
  }
}

// Only names get quoted pairs: the boundary of the counter's step "\" is
// declared as it has always been.
TEST_F(MessageWriterTest, TheBoundaryIsDeclaredUnchangedAtEveryStep) {
  // The counter moves on before its character is used, so it is set one below the backslash: 92 -
  // 1 = 91. The next boundary then carries the backslash itself, which the declaration must show
  // once and not doubled.
  SetBoundaryCounterForTesting('\\' - 1);
  Attach("a.txt", 2, "QUJD\r\n");
  ASSERT_EQ(Write(), 1);
  const auto lines = sender_.Lines();
  const std::string boundary = "--=Carpe_Diem_quam_minimum_credula_postero_\\_05Jan121998140712";
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Content-Type: MULTIPART/MIXED; Boundary = \"" + boundary + "\"\r\n"),
            lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "--" + boundary + "--"), lines.end());
}

// Each text says its own charset: ISO-8859-1 whenever it fits, UTF-8 (the
// bytes that the control hands over for a text beyond it) otherwise, with the
// layout and the quoted-printable rules of the ISO-8859-1 form.
TEST_F(MessageWriterTest, TextsBeyondLatin1SayUtf8EachForItself) {
  using platform::Charset;
  const std::string utf8_type = "Content-Type: TEXT/PLAIN; charset=\"utf-8\"";
  // Name and subject each carry their own charset, and a case that sets only one leaves the other
  // in ISO-8859-1. The line-break rule is the same in both: CR LF gives one =0D.
  const std::vector<HeaderCase> header_cases = {
      {"sender name with a snowman",
       [](FakeSource& s) { s.source_name = "Zo\xC3\xAB \xE2\x98\x83", s.source_name_charset = Charset::kUtf8; },
       {"From: anna (=?utf-8?Q? Zo=C3=AB =E2=98=83?=)", "To: bert", "Subject: "}},
      {"subject with a euro sign",
       [](FakeSource& s) {
         // Written as two literals because a "5" right after \xAC would be read as a further digit
         // of the escape.
         s.subject =
             "Price \xE2\x82\xAC"
             "5",
         s.subject_charset = Charset::kUtf8;
       },
       {"From: anna", "To: bert", "Subject: =?utf-8?Q? Price =E2=82=AC5?="}},
      {"UTF-8 subject beside an ISO-8859-1 name",
       [](FakeSource& s) {
         s.source_name = "Jos\xE9";
         s.subject = "\xE6\x97\xA5\xE6\x9C\xAC", s.subject_charset = Charset::kUtf8;
       },
       {"From: anna (=?iso-8859-1?Q? Jos=E9?=)", "To: bert", "Subject: =?utf-8?Q? =E6=97=A5=E6=9C=AC?="}},
      {"a line break stays escaped in UTF-8 too",
       [](FakeSource& s) { s.subject = "\xE2\x82\xAC\r\nBcc: x", s.subject_charset = Charset::kUtf8; },
       {"From: anna", "To: bert", "Subject: =?utf-8?Q? =E2=82=AC=0DBcc: x?="}},
  };
  for (const auto& c : header_cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    c.set(source);
    RecordingSender sender;
    ASSERT_EQ(MessageWriter(source, sender, sender), 1);
    EXPECT_EQ(sender.Lines(), Join(c.header, {kDateLine, "MIME-Version: 1.0", kPlainType, "Hello"}));
  }

  FakeSource source;
  source.subject = "Caf\xE9";
  // The second line shows where the soft break falls. After 70 letters "=E2" reaches 73 and "=82"
  // would reach 76, which leaves no room for the closing "=" within 76 characters. So the line
  // ends with "=E2=" and the other two bytes begin the next one. The \x65 is the letter "e",
  // written as an escape so that it does not join the one before it.
  source.mail_data = "Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x98\x80\r\n" + std::string(70, 'x') + "\xE2\x82\xAC";
  source.mail_data_charset = Charset::kUtf8;
  RecordingSender sender;
  ASSERT_EQ(MessageWriter(source, sender, sender), 1);
  // A soft break may fall between the bytes of one character: the decoded
  // bytes join again before they are read as UTF-8.
  EXPECT_EQ(
      sender.Lines(),
      Join({"From: anna", "To: bert", "Subject: =?iso-8859-1?Q? Caf=E9?=", kDateLine, "MIME-Version: 1.0"},
           {utf8_type, kEncodedTransfer, "Gr=C3=BC=C3=9Fe =F0=9F=98=80", std::string(70, 'x') + "=E2=", "=82=AC"}));
}

TEST_F(MessageWriterTest, AttachmentNameBeyondLatin1IsAnExtendedParameter) {
  struct Case {
    std::uint16_t type;
    std::optional<std::string> content_type;
  };
  // The form of RFC 2231: the charset, an empty language between the two apostrophes, then the
  // bytes. The space, the quotes, the semicolon and the percent sign are escaped as well, so the
  // value needs no quotes around it.
  const std::string parameter = "name*=utf-8''%E2%82%ACuro%20%22q%22%3B%25.txt";
  const Case cases[] = {
      {2, "Content-Type: TEXT/PLAIN; charset=US-ASCII; " + parameter},
      {3, "Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII; " + parameter},
      {1, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    sender_ = RecordingSender();
    source_.dont_remove = true;
    source_.attachments.clear();
    // Attach sets no charset, so it only stages the file here. The name and its charset are then
    // put on the new entry together.
    Attach("", c.type, "QUJD\r\n");
    source_.attachments.back().name = "\xE2\x82\xACuro \"q\";%.txt";
    source_.attachments.back().name_charset = platform::Charset::kUtf8;
    ASSERT_EQ(Write(), 1);
    const auto lines = sender_.Lines();
    // The text part is the plain word "Hello" and has no transfer encoding line, so the first
    // BASE64 line found belongs to the attachment.
    const auto transfer = std::find(lines.begin(), lines.end(), kBase64Transfer);
    ASSERT_NE(transfer, lines.end());
    if (c.content_type) {
      EXPECT_EQ(*(transfer - 1), *c.content_type);
    } else {
      // Without a Content-Type the line above must be the part's delimiter. rfind with position 0
      // can match only at the start, so this tests for a leading "--".
      EXPECT_EQ((transfer - 1)->rfind("--", 0), 0u) << *(transfer - 1);
    }
  }
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // char may be signed, and then a byte such as 0xE2 is negative and would give a negative
    // index. Through unsigned char it splits into 14 and 2, which is "e2".
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return hex;
}

// The attachment's name as Python's email package reads it with both
// policies, as the hexadecimal of its UTF-8.
constexpr const char* kAttachmentNameScript = R"(
import email, email.policy, sys
raw = open(sys.argv[1], 'rb').read()
for policy in (email.policy.compat32, email.policy.default):
    attachment = email.message_from_bytes(raw, policy=policy).get_payload()[1]
    print(attachment.get_filename().encode('utf-8').hex())
)";

// A name that would make its Content-Type line longer than 998 characters
// (255 characters of a Windows file name, each three bytes beyond ISO-8859-1,
// reach 2295) goes out as RFC 2231 continuations, one segment a line, each
// holding whole characters; Python's email package and reformime read it back
// whole. A name that fits keeps its one line.
TEST_F(MessageWriterTest, AnAttachmentNameTooLongForOneLineIsContinued) {
  const bool reformime = std::filesystem::exists("/usr/bin/reformime");
  if (!reformime) GTEST_SKIP() << "reformime (maildrop) is not installed";
  struct Case {
    const char* name;
    std::string file_name;  // UTF-8
    platform::Charset charset;
    bool continued;
  };
  std::string euros, accents, emoji;
  // 251 characters and ".txt" make the 255 that a Windows file name may have.
  for (int i = 0; i < 251; ++i) euros += "\xE2\x82\xAC";
  for (int i = 0; i < 251; ++i) accents += "\xC3\xA9";
  for (int i = 0; i < 120; ++i) emoji += "\xF0\x9F\x98\x80 ";
  // A euro sign is three bytes, and each byte takes three characters once escaped. So 251 of them
  // need 2259 characters, far over 998, while 90 need 810 and stay below it with the rest of the
  // line. An e-acute in ISO-8859-1 is one raw byte, so 251 of them fit easily.
  const std::vector<Case> cases = {
      {"251 euro signs", euros + ".txt", platform::Charset::kUtf8, true},
      {"120 emoji and spaces", emoji + ".txt", platform::Charset::kUtf8, true},
      {"251 e-acute in ISO-8859-1: the line fits", accents + ".txt", platform::Charset::kLatin1, false},
      {"90 euro signs: the line fits", euros.substr(0, 270) + ".txt", platform::Charset::kUtf8, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = RecordingSender();
    source_.dont_remove = true;
    source_.attachments.clear();
    Attach("", 3, "QUJD\r\n");
    // The table keeps the names in UTF-8 for comparison, but the source has to hold the bytes in
    // the charset it declares.
    source_.attachments.back().name =
        c.charset == platform::Charset::kUtf8 ? c.file_name : platform::Latin1FromUtf8(c.file_name);
    source_.attachments.back().name_charset = c.charset;
    ASSERT_EQ(Write(), 1);
    const auto lines = sender_.Lines();
    const auto transfer = std::find(lines.begin(), lines.end(), kBase64Transfer);
    ASSERT_NE(transfer, lines.end());
    // The whole header line is one entry of the recorder, with any folds inside it as CR LF. The
    // loop below takes it apart again.
    const std::string& content_type = *(transfer - 1);
    std::size_t start = 0;
    std::size_t line_count = 0;
    // Walks over the pieces between the CR LF pairs. The last piece has no break after it, so find
    // gives npos; the second half of the condition still lets that piece in, its end is set to the
    // end of the text, and the break below leaves the loop before start could be computed from
    // npos.
    for (std::size_t end; (end = content_type.find("\r\n", start)) != std::string::npos || start <= content_type.size();
         start = end + 2) {
      if (end == std::string::npos) end = content_type.size();
      EXPECT_LE(end - start, c.continued ? 76u : 998u);
      ++line_count;
      if (end == content_type.size()) break;
    }
    EXPECT_EQ(line_count > 1, c.continued) << content_type.substr(0, 120);
    if (c.continued) {
      // The charset stands at the head of segment 0, and the first segment already begins on a
      // line of its own.
      EXPECT_TRUE(
          content_type.starts_with("Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII;\r\n name*0*=utf-8''"))
          << content_type.substr(0, 120);
    }
    if (!c.continued && c.charset == platform::Charset::kLatin1) {
      // As it always went: raw 8-bit bytes in quotes, which says no charset.
      EXPECT_EQ(content_type, "Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII; name=\"" +
                                  platform::Latin1FromUtf8(c.file_name) + "\"");
      continue;
    }
    const std::string message = sender_.Wire();
    // Hexadecimal digits are plain US-ASCII, so the comparison does not depend on the encoding
    // Python uses for its output. The script prints one line for each of its two policies, hence
    // the value twice.
    const std::string hex = Hex(c.file_name) + "\n";
    EXPECT_EQ(testing::RunPython(kAttachmentNameScript, message), hex + hex);
    // Section 1.2 is the second part of the multipart message, the attachment; 1.1 is the text.
    const std::string info = testing::RunTool("reformime -i -s 1.2", message);
    EXPECT_NE(info.find("content-name: " + c.file_name + "\n"), std::string::npos) << info;
  }
}

TEST_F(MessageWriterTest, TextBodyTypeTakesThePlaceOfTextPlain) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;  // after MIME-Version
  };
  // The choice of form stays as it is for plain text: the space in "Hi Bert" brings
  // quoted-printable, while the angle brackets and the slash of the tags do not. Only the name of
  // the type changes, and it goes out in the case in which it was given.
  const std::vector<Case> cases = {
      {"plain form", "<p>Hi</p>", {"Content-Type: text/html; charset=US-ASCII\r\n", "<p>Hi</p>"}},
      {"quoted-printable form",
       "<p>Hi Bert</p>",
       {"Content-Type: text/html; charset=\"iso-8859-1\"", kEncodedTransfer, "<p>Hi Bert</p>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    source.body_type = "text/html";
    source.mail_data = c.body;
    RecordingSender sender;
    ASSERT_EQ(MessageWriter(source, sender, sender), 1);
    EXPECT_EQ(LinesAfter(sender, "MIME-Version: 1.0"), c.lines);
  }
}

TEST_F(MessageWriterTest, ReturnReceiptAsksForADispositionNotification) {
  struct Case {
    const char* name;
    std::function<void(FakeSource&)> set;
    std::vector<std::string> header;  // the lines before the Date line
  };
  // The notification is addressed to the sender, "anna", even when Reply-To names another place.
  // With no sender address the line is left out entirely instead of going out empty.
  const std::vector<Case> cases = {
      {"after Reply-To, before X-Mailer",
       [](FakeSource& s) {
         s.return_receipt = true, s.reply_to = "desk", s.mailer = "M";
         s.header_lines = {"Organization: Sales "};
       },
       {"From: anna", "To: bert", "Subject: ", "Reply-To: desk", "Disposition-Notification-To: anna", "X-Mailer: <M>",
        "Organization: Sales "}},
      {"alone",
       [](FakeSource& s) { s.return_receipt = true; },
       {"From: anna", "To: bert", "Subject: ", "Disposition-Notification-To: anna"}},
      {"no sender address to send it to",
       [](FakeSource& s) { s.return_receipt = true, s.source_address.clear(); },
       {"From: ", "To: bert", "Subject: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    c.set(source);
    RecordingSender sender;
    ASSERT_EQ(MessageWriter(source, sender, sender), 1);
    EXPECT_EQ(sender.Lines(), Join(c.header, {kDateLine, "MIME-Version: 1.0", kPlainType, "Hello"}));
  }
}

TEST_F(MessageWriterTest, StreamsStagedFilesInBlocksOf2048) {
  struct Case {
    std::size_t size;
    std::vector<std::size_t> sends;
    std::vector<int> progress;
  };
  // A block shorter than 2048 bytes ends the file, so a length that is a multiple of 2048 takes
  // one more read and an empty send. The percentage is rounded down: for 5000 bytes 2048 gives 40
  // and 4096 gives 81, and for 2049 the first block gives 99. A last 100 follows after the blocks
  // in each case.
  const Case cases[] = {
      {10, {10}, {0, 100, 100}},
      {2048, {2048, 0}, {0, 100, 100, 100}},
      {5000, {2048, 2048, 904}, {0, 40, 81, 100, 100}},
      {4096, {2048, 2048, 0}, {0, 50, 100, 100, 100}},
      {2049, {2048, 1}, {0, 99, 100, 100}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    sender_ = RecordingSender();
    source_.attachments.clear();
    std::string content;
    // Since 7 and 256 share no factor, each run of 256 bytes holds every byte value once, among
    // them zero, CR and LF. A block treated as text would show up as a difference.
    for (std::size_t i = 0; i < c.size; ++i) content += static_cast<char>(i * 7 % 256);
    Attach("data.bin", 3, content);
    ASSERT_EQ(Write(), 1);
    EXPECT_EQ(sender_.RawSizes(), c.sends);
    EXPECT_EQ(sender_.ProgressValues(), c.progress);
    // Copied unchanged, and followed at once by the closing delimiter.
    EXPECT_TRUE(sender_.Wire().ends_with(kBase64Transfer + "\r\n" + content + "--" + kBoundary0 + "--\r\n"));
    // Joined from the raw entries alone. The empty sends add nothing, so the sum must be the file
    // exactly.
    std::string raw;
    for (const auto& entry : sender_.log) {
      if (entry.kind == LogEntry::Kind::kRaw) raw += entry.bytes;
    }
    EXPECT_EQ(raw, content);
    // Each case uses up a boundary, and the next one again expects kBoundary0.
    SetBoundaryCounterForTesting(0);
  }
}

// The percentage is taken against the length the staged file had when it
// was opened; a file that grows while it is streamed (another program
// appends to it) reads past that length, and the Progress events still
// stay between 0 and 100.
TEST_F(MessageWriterTest, AStagedFileThatGrowsWhileItIsStreamedReportsAtMost100Percent) {
  const std::string staged = Attach("grows.bin", 3, std::string(3000, 'A'));
  bool appended = false;
  // The Progress event of 0 comes before the first block, so it is let pass while RawSizes is
  // still empty. The next one arrives between two reads, and the flag keeps the file from growing
  // again at each later event.
  sender_.on_status = [&](StatusCode code, int) {
    if (code != StatusCode::kProgress || appended || sender_.RawSizes().empty()) return;
    appended = true;  // after the first block: the file is now more than twice as long
    // The stream is a temporary that closes at the end of this statement, so the bytes are in the
    // file before the handler returns. The file was 3000 bytes long when opened and is now 8000;
    // after two blocks 4096 against 3000 would give 136 percent without the limit.
    std::ofstream(staged, std::ios::binary | std::ios::app) << std::string(5000, 'B');
  };
  ASSERT_EQ(Write(), 1);
  ASSERT_TRUE(appended);
  std::size_t streamed = 0;
  for (const std::size_t size : sender_.RawSizes()) streamed += size;
  EXPECT_EQ(streamed, 8000u) << "the appended bytes are streamed too";
  for (const int progress : sender_.ProgressValues()) {
    EXPECT_GE(progress, 0);
    EXPECT_LE(progress, 100);
  }
}

TEST_F(MessageWriterTest, TwoAttachmentsEachWithItsOwnPartAndEvents) {
  Attach("one.txt", 2, "b25l\r\n");
  Attach("two.bin", 3, "dHdv\r\n");
  ASSERT_EQ(Write(), 1);
  const auto after = LinesAfterHeader();
  // All parts share one boundary, and only the last delimiter ends in "--". The content of the
  // files went out as raw blocks, so each part shows nothing but its header here.
  const std::vector<std::string> expected = {
      "Content-Type: MULTIPART/MIXED; Boundary = \"" + kBoundary0 + "\"\r\n",
      kPreamble,
      "--" + kBoundary0,
      kPlainType,
      "Hello",
      "--" + kBoundary0,
      "Content-Type: TEXT/PLAIN; charset=US-ASCII; name=\"one.txt\"",
      kBase64Transfer,
      "--" + kBoundary0,
      "Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII; name=\"two.bin\"",
      kBase64Transfer,
      "--" + kBoundary0 + "--",
  };
  EXPECT_EQ(after, expected);
  std::vector<LogEntry> statuses;
  for (const auto& entry : sender_.log) {
    if (entry.kind == LogEntry::Kind::kStatus) statuses.push_back(entry);
  }
  // Begin and End carry the attachment's number, counted from 1, and each attachment runs through
  // its own progress from 0 to 100 before the next begins.
  const auto status = LogEntry::Status;
  EXPECT_EQ(statuses,
            (std::vector<LogEntry>{status(StatusCode::kAttachmentBegin, 1), status(StatusCode::kProgress, 0),
                                   status(StatusCode::kProgress, 100), status(StatusCode::kProgress, 100),
                                   status(StatusCode::kAttachmentEnd, 1), status(StatusCode::kAttachmentBegin, 2),
                                   status(StatusCode::kProgress, 0), status(StatusCode::kProgress, 100),
                                   status(StatusCode::kProgress, 100), status(StatusCode::kAttachmentEnd, 2)}));
  // A staged file ends with CR LF, so the next delimiter begins its own line.
  EXPECT_NE(sender_.Wire().find("b25l\r\n--" + kBoundary0 + "\r\n"), std::string::npos);
}

TEST_F(MessageWriterTest, RemovesTheAttachmentsAfterTheClosingDelimiter) {
  const std::string first = Attach("one.txt", 2, "b25l\r\n");
  const std::string second = Attach("two.txt", 2, "dHdv\r\n");
  std::vector<std::string> lines_at_removal;
  // Takes a copy of the lines at the moment of removal. That its last line is the closing
  // delimiter shows removal does not come too early, and that it equals the final list shows no
  // line follows.
  source_.on_remove = [&] { lines_at_removal = sender_.Lines(); };
  ASSERT_EQ(Write(), 1);
  EXPECT_EQ(source_.removals, 1);
  ASSERT_FALSE(lines_at_removal.empty());
  EXPECT_EQ(lines_at_removal.back(), "--" + kBoundary0 + "--");
  EXPECT_EQ(lines_at_removal, sender_.Lines());
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_FALSE(std::filesystem::exists(second));
}

TEST_F(MessageWriterTest, KeepsTheAttachmentsWhenAskedAndSendsThemAgain) {
  const std::string staged = Attach("one.txt", 2, "b25l\r\n");
  // The writer must then leave the list and the files alone, which is what makes a second message
  // from the same source possible.
  source_.dont_remove = true;
  ASSERT_EQ(Write(), 1);
  EXPECT_EQ(source_.removals, 0);
  EXPECT_EQ(source_.attachments.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(staged));
  const std::string first_wire = sender_.Wire();

  sender_ = RecordingSender();
  ASSERT_EQ(Write(), 1);
  std::string expected_second = first_wire;
  // The position need not move on after a replacement: the new boundary does not contain the old
  // one, so the next search goes past it and the loop ends. The two messages may differ in the
  // boundary alone.
  for (std::size_t at = 0; (at = expected_second.find(kBoundary0, at)) != std::string::npos;) {
    expected_second.replace(at, kBoundary0.size(), kBoundary1);
  }
  EXPECT_EQ(sender_.Wire(), expected_second);
}

TEST_F(MessageWriterTest, EveryFailedSendEndsTheMessageThere) {
  Attach("one.txt", 2, "b25l\r\n");
  Attach("two.bin", 3, std::string(3000, 'x'));
  source_.source_name = "Anna Berg";
  source_.cc = "carl";
  source_.header_lines = {"X-A: 1 "};
  source_.mail_data.clear();
  // A long body with spaces gives many sends in the quoted-printable form, so failures are tried
  // within the body as well as in the header and the attachments.
  for (int i = 0; i < 60; ++i) source_.mail_data += "two words\r\n";

  // The whole message, kept staged, is the reference.
  source_.dont_remove = true;
  ASSERT_EQ(Write(), 1);
  const std::vector<LogEntry> full = sender_.log;
  const std::size_t total_sends = sender_.sends;
  // Events are in the log too but do not count as sends. This list turns the number of a send into
  // its place in the log.
  std::vector<std::size_t> send_positions;  // index in the log of each send
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i].kind != LogEntry::Kind::kStatus) send_positions.push_back(i);
  }
  // The mapping holds only if each line or block in the log was exactly one send, so that is
  // checked before it is used.
  ASSERT_EQ(send_positions.size(), total_sends);

  // Removal is allowed again, so a failed message that cleaned up would be noticed. Since none of
  // them may, all rounds can use the same two staged files.
  source_.dont_remove = false;
  for (std::size_t fail_at = 1; fail_at <= total_sends; ++fail_at) {
    SCOPED_TRACE(fail_at);
    // The reference was written with the counter at 0, and the logs can match only with the same
    // boundary.
    SetBoundaryCounterForTesting(0);
    sender_ = RecordingSender();
    sender_.fail_at = fail_at;
    EXPECT_EQ(Write(), 0);
    // Everything before the failed send, and nothing after it: no line, no
    // block, no event.
    const std::vector<LogEntry> before(full.begin(), full.begin() + send_positions[fail_at - 1]);
    EXPECT_EQ(sender_.log, before);
    EXPECT_EQ(source_.removals, 0);
    EXPECT_EQ(source_.attachments.size(), 2u);
  }
}

TEST_F(MessageWriterTest, StagedFileThatCannotBeOpened) {
  const std::string staged = Attach("one.txt", 2, "b25l\r\n");
  Attach("two.txt", 2, "dHdv\r\n");
  // The list still names the file, so the writer finds out only when it tries to open it.
  std::filesystem::remove(staged);
  try {
    Write();
    FAIL() << "no file error";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.kind(), platform::FileErrorKind::kNotFound);
    EXPECT_EQ(error.path(), staged);
  }
  // Both events go out before the file is opened, so a host has seen the start of an attachment
  // that then fails. The second attachment is never begun.
  ASSERT_GE(sender_.log.size(), 2u);
  EXPECT_EQ(sender_.log[sender_.log.size() - 2], LogEntry::Status(StatusCode::kAttachmentBegin, 1));
  EXPECT_EQ(sender_.log.back(), LogEntry::Status(StatusCode::kProgress, 0));
  EXPECT_EQ(source_.attachments.size(), 2u);
  EXPECT_EQ(source_.removals, 0);
  // The date was already stored with the header, so it stays set although the message did not go
  // out whole.
  EXPECT_EQ(source_.mail_time, "Wed, 07 Jan 1998 14:05:12 +0100 (CET)");
}

TEST_F(MessageWriterTest, StagedFileHeldByAnotherProgram) {
  Attach("one.txt", 2, "b25l\r\n");
  const std::string held = Attach("two.txt", 2, "dHdv\r\n");
  // The second file is the one held. This shows that each staged file is opened when its turn
  // comes, not all of them before the first part.
  testing::LockHolder holder(held);
  if (!holder.locked()) GTEST_SKIP() << "no advisory locks on this file system";
  try {
    Write();
    FAIL() << "no file error";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.kind(), platform::FileErrorKind::kSharingViolation);
  }
  // The first attachment went out whole; the second began.
  EXPECT_EQ(sender_.RawSizes(), std::vector<std::size_t>{6});
  EXPECT_EQ(sender_.log.back(), LogEntry::Status(StatusCode::kProgress, 0));
  EXPECT_EQ(sender_.log[sender_.log.size() - 2], LogEntry::Status(StatusCode::kAttachmentBegin, 2));
  EXPECT_EQ(source_.attachments.size(), 2u);
}

TEST_F(MessageWriterTest, StagedFileThatCannotBeRead) {
  // A regular file whose first bytes no read can give.
  const std::string unreadable = "/proc/self/mem";
  // Opening has to succeed for this test to mean anything: the error must come from the first read
  // and not from the open, which is tested above.
  platform::File probe;
  if (!probe.Open(unreadable, platform::File::Mode::kRead)) GTEST_SKIP() << "no " << unreadable;
  probe.Close();
  // Added to the list directly, because Attach would write a file of its own in the temporary
  // directory.
  source_.attachments.push_back({unreadable, "mem", 3});
  EXPECT_THROW(Write(), platform::FileError);
  EXPECT_EQ(sender_.log.back(), LogEntry::Status(StatusCode::kProgress, 0));
  EXPECT_EQ(source_.attachments.size(), 1u);
  // The file was closed on the way out: it opens again at once.
  EXPECT_TRUE(probe.Open(unreadable, platform::File::Mode::kRead));
}

// A host's handler that changes the lists while the message goes out may
// make the message odd, never make the writer read outside a list.
TEST_F(MessageWriterTest, HandlerRemovesHeaderLinesMidway) {
  source_.header_lines = {"A: 1 ", "B: 2 ", "C: 3 "};
  // The handler runs inside the writer's own loop over the extra lines. The line being sent still
  // goes out; the loop then finds the list empty and goes on to the Date line.
  sender_.on_line = [&](const platform::Text& line) {
    if (line == "A: 1 ") source_.header_lines.clear();
  };
  ASSERT_EQ(Write(), 1);
  EXPECT_EQ(sender_.Lines(), (std::vector<std::string>{"From: anna", "To: bert", "Subject: ", "A: 1 ", kDateLine,
                                                       "MIME-Version: 1.0", kPlainType, "Hello"}));
}

TEST_F(MessageWriterTest, HandlerRemovesAttachmentsMidway) {
  Attach("one.txt", 2, "b25l\r\n");
  Attach("two.txt", 2, "dHdv\r\n");
  // The list shrinks while the first attachment is under way. That one is finished, and the second
  // is gone by the time its turn comes.
  sender_.on_status = [&](StatusCode code, std::int16_t) {
    if (code == StatusCode::kAttachmentBegin) source_.attachments.resize(1);
  };
  ASSERT_EQ(Write(), 1);
  const auto lines = sender_.Lines();
  // Two delimiters mean the text and one attachment. The closing delimiter has "--" at its end as
  // well, so it is not counted here.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "--" + kBoundary0), 2);
  EXPECT_EQ(lines.back(), "--" + kBoundary0 + "--");
}

TEST_F(MessageWriterTest, HandlerEmptiesTheListDuringTheBody) {
  Attach("one.txt", 2, "b25l\r\n");
  // The message was declared as multipart before the body went out, and it stays one. The closing
  // delimiter must therefore still be sent, even though no attachment is left to stand before it.
  sender_.on_line = [&](const platform::Text& line) {
    if (line == "Hello") source_.attachments.clear();
  };
  ASSERT_EQ(Write(), 1);
  const auto after = LinesAfterHeader();
  ASSERT_GE(after.size(), 2u);
  EXPECT_EQ(after[after.size() - 2], "Hello");
  EXPECT_EQ(after.back(), "--" + kBoundary0 + "--");
  EXPECT_TRUE(sender_.RawSizes().empty());
}

TEST_F(MessageWriterTest, HandlerAddsAnAttachmentToASinglePartMessage) {
  // The opposite case: the single-part form was already declared when the attachment appears. It
  // is not sent with this message, and it is not removed either, so it stays in the list.
  sender_.on_line = [&](const platform::Text& line) {
    if (line == "Hello") Attach("late.txt", 2, "bGF0ZQ==\r\n");
  };
  ASSERT_EQ(Write(), 1);
  EXPECT_EQ(LinesAfterHeader(), (std::vector<std::string>{kPlainType, "Hello"}));
  EXPECT_TRUE(sender_.RawSizes().empty());
  EXPECT_EQ(source_.removals, 0);
}

}  // namespace
}  // namespace korvex::message

namespace korvex::message {
namespace {

// The Message-ID: absent at the defaults, after the Date line when asked
// for, at the sender's domain (else Domain, else localhost), and never a
// second one beside a Message-ID among the extra header lines.
TEST_F(MessageWriterTest, MessageIdWhenAskedAndNeverTwice) {
  struct Case {
    const char* name;
    bool generate;
    const char* source_address;
    const char* domain;
    std::vector<platform::Text> header_lines;
    const char* id_domain;        // the generated id's domain; nullptr: none generated
    const char* last_message_id;  // nullptr: the generated one
  };
  // A given Message-ID is stored as its value alone, without the name and the trailing space, and
  // whether or not an id was asked for. With two given, both lines go out and the first is stored.
  // "Message-IDs" is a different name and does not stop the writer from making its own.
  const Case cases[] = {
      {"the defaults: none", false, "anna@a.test", "", {}, nullptr, ""},
      {"asked for: the sender's domain", true, "anna@a.test", "client.test", {}, "a.test", nullptr},
      {"an address in angle brackets", true, "<anna@mail.a.test>", "", {}, "mail.a.test", nullptr},
      {"a sender without a domain: Domain", true, "anna", "client.test", {}, "client.test", nullptr},
      {"a domain that cannot stand there: Domain", true, "anna@bad domain", "client.test", {}, "client.test",
       nullptr},
      {"an address literal stands", true, "anna@[192.0.2.7]", "", {}, "[192.0.2.7]", nullptr},
      {"a domain beyond US-ASCII: its A-label", true, "anna@m\xFCller.test", "", {}, "xn--mller-kva.test", nullptr},
      {"neither: localhost", true, "", "", {}, "localhost", nullptr},
      {"one given wins", true, "anna@a.test", "", {"Message-ID: <given@x.test> "}, nullptr, "<given@x.test>"},
      {"in any case of its name", true, "anna@a.test", "", {"message-id:<given@x.test> "}, nullptr,
       "<given@x.test>"},
      {"given without asking", false, "anna@a.test", "", {"Message-Id: <given@x.test> "}, nullptr,
       "<given@x.test>"},
      {"the first of two given", false, "anna@a.test", "", {"Message-ID: <one@x> ", "Message-ID: <two@x> "},
       nullptr, "<one@x>"},
      {"a name that only begins alike", true, "anna@a.test", "", {"Message-IDs: <x@y> "}, "a.test", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sender_ = RecordingSender();
    source_.generate_message_id = c.generate;
    source_.source_address = c.source_address;
    source_.domain = c.domain;
    source_.header_lines = c.header_lines;
    // Filled beforehand so that the first case can show that a message without an id empties it
    // and does not leave the old value standing.
    source_.last_message_id = "from an earlier message";
    ASSERT_EQ(Write(), 1);
    const std::vector<std::string> lines = sender_.Lines();
    std::vector<std::string> ids;
    for (const std::string& line : lines) {
      // "Message-ID" has 10 characters, so its colon is at index 10 in any letter case. In
      // "Message-IDs" it is at 11 and in "MIME-Version" at 12, and neither is collected.
      if (line.size() > 11 && (line[0] == 'M' || line[0] == 'm') && line.find(':') == 10) ids.push_back(line);
    }
    const auto date = std::find(lines.begin(), lines.end(), kDateLine);
    ASSERT_NE(date, lines.end());
    if (c.id_domain == nullptr) {
      // Only the lines the host gave.
      EXPECT_EQ(ids.size(), c.header_lines.size());
      // A given id is an ordinary extra line and stands before the Date line, so nothing may come
      // between Date and MIME-Version.
      EXPECT_EQ(*(date + 1), "MIME-Version: 1.0");
      EXPECT_EQ(source_.last_message_id, c.last_message_id);
      continue;
    }
    ASSERT_EQ(ids.size(), 1u) << ::testing::PrintToString(lines);
    const std::string& line = *(date + 1);
    const std::string prefix = "Message-ID: <";
    const std::string suffix = std::string("@") + c.id_domain + ">";
    ASSERT_TRUE(line.starts_with(prefix) && line.ends_with(suffix)) << line;
    // What is left between "<" and "@" once the prefix and the suffix are cut off: 32 hexadecimal
    // digits, or 128 bits.
    const std::string bits = line.substr(prefix.size(), line.size() - prefix.size() - suffix.size());
    EXPECT_EQ(bits.size(), 32u) << bits;
    EXPECT_EQ(bits.find_first_not_of("0123456789abcdef"), std::string::npos) << bits;
    // "Message-ID: " is 12 characters long, so this compares the value with its angle brackets.
    EXPECT_EQ(source_.last_message_id, line.substr(12));
  }
}

TEST_F(MessageWriterTest, EachMessageGetsAnIdOfItsOwn) {
  source_.generate_message_id = true;
  source_.source_address = "anna@a.test";
  std::set<std::string> ids;
  for (int i = 0; i < 50; ++i) {
    // The clock stands still, so the ids cannot differ through the time. The set drops repeats,
    // and 50 entries at the end mean that no two were alike.
    ASSERT_EQ(Write(), 1);
    ids.insert(source_.last_message_id);
  }
  EXPECT_EQ(ids.size(), 50u);
}

}  // namespace
}  // namespace korvex::message
