#include "message/message_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "message/stamps.h"
#include "platform/clock.h"
#include "platform/file.h"
#include "platform/host_text.h"
#include "control/korvex_ctrl.h"
#include "platform/automation/automation_error.h"
#include "support/event_recorder.h"
#include "support/lock_holder.h"
#include "support/loopback.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/text_samples.h"
#include "writer_fakes.h"

namespace korvex::message {
namespace {

using smtp::StatusCode;
using testing::FakeSource;
using testing::LogEntry;
using testing::RecordingSender;

// 14:05:12 on Wednesday, 7 January 1998, in a zone that the runtime names CET.
constexpr std::time_t kWednesdayAfternoon = 884178312;

const std::string kBoundary0 = "--=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712";
const std::string kBoundary1 = "--=Carpe_Diem_quam_minimum_credula_postero_1_05Jan121998140712";
const std::string kPreamble =
    "This message is in MIME format. The first part should be readable text, while the remaining "
    "parts are likely unreadable without MIME-aware tools. Bugs to support@korvex-mail.org "
    "(https://korvex-mail.org/)\r\n";
const std::string kDateLine = "Date: Wed, 07 Jan 1998 14:05:12 CET";
const std::string kPlainType = "Content-Type: TEXT/PLAIN; charset=US-ASCII\r\n";
const std::string kEncodedType = "Content-Type: TEXT/PLAIN; charset=\"iso-8859-1\"";
const std::string kEncodedTransfer = "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n";
const std::string kBase64Transfer = "Content-Transfer-Encoding: BASE64\r\n";

// The worked example: every line on the wire, with its CR LF.
const std::string kWorkedExampleWire =
    "From: anna (Anna)\r\n"
    "To: bert\r\n"
    "Subject: Report\r\n"
    "X-Mailer: <Notifier>\r\n"
    "Organization: Sales \r\n"
    "Date: Wed, 07 Jan 1998 14:05:12 CET\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: MULTIPART/MIXED; Boundary = "
    "\"--=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712\"\r\n"
    "\r\n"
    "This message is in MIME format. The first part should be readable text, while the "
    "remaining parts are likely unreadable without MIME-aware tools. Bugs to "
    "support@korvex-mail.org (https://korvex-mail.org/)\r\n"
    "\r\n"
    "----=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712\r\n"
    "Content-Type: TEXT/PLAIN; charset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n"
    "\r\n"
    "Hello Bert,\r\n"
    "see the file.\r\n"
    "----=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712\r\n"
    "Content-Type: TEXT/PLAIN; charset=US-ASCII; name=\"hello.txt\"\r\n"
    "Content-Transfer-Encoding: BASE64\r\n"
    "\r\n"
    "aGVsbG8=\r\n"
    "----=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712--\r\n";

std::vector<std::string> Join(std::vector<std::string> first, const std::vector<std::string>& second) {
  first.insert(first.end(), second.begin(), second.end());
  return first;
}

std::vector<std::string> LinesAfter(const RecordingSender& sender, const std::string& line) {
  const auto lines = sender.Lines();
  const auto found = std::find(lines.begin(), lines.end(), line);
  return found == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(found + 1, lines.end());
}

class MessageWriterTest : public ::testing::Test {
 protected:
  MessageWriterTest() { SetBoundaryCounterForTesting(0); }

  // Lists an attachment whose staged file holds `content`.
  std::string Attach(const std::string& name, std::uint16_t type, const std::string& content) {
    const std::string path =
        directory_.WriteFile("_kv" + std::to_string(source_.attachments.size()), content);
    source_.attachments.push_back({path, name, type});
    return path;
  }

  std::int16_t Write() { return MessageWriter(source_, sender_, sender_); }

  // The lines after MIME-Version: 1.0.
  std::vector<std::string> LinesAfterHeader() const {
    const auto lines = sender_.Lines();
    const auto end = std::find(lines.begin(), lines.end(), "MIME-Version: 1.0");
    return end == lines.end() ? std::vector<std::string>{} : std::vector<std::string>(end + 1, lines.end());
  }

  platform::ScopedZoneRule zone_{"CET-1"};
  platform::FixedClock clock_{kWednesdayAfternoon};
  platform::ClockOverride use_clock_{clock_};
  testing::TempDir directory_;
  FakeSource source_;
  RecordingSender sender_;
};

TEST_F(MessageWriterTest, WorkedExampleByteForByte) {
  source_.source_address = "anna";
  source_.source_name = "Anna";
  source_.destination_address = "bert";
  source_.subject = "Report";
  source_.mailer = "Notifier";
  source_.header_lines = {"Organization: Sales "};
  source_.mail_data = "Hello Bert,\r\nsee the file.";
  const std::string staged = Attach("hello.txt", 2, "aGVsbG8=\r\n");

  ASSERT_EQ(Write(), 1);

  EXPECT_EQ(sender_.Wire(), kWorkedExampleWire);

  const auto line = LogEntry::Line;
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

  EXPECT_EQ(source_.mail_time, "Wed, 07 Jan 1998 14:05:12 CET");
  EXPECT_TRUE(source_.attachments.empty());
  EXPECT_FALSE(std::filesystem::exists(staged));
}

struct HeaderCase {
  const char* name;
  std::function<void(FakeSource&)> set;
  std::vector<std::string> header;  // the lines before the Date line
};

TEST_F(MessageWriterTest, HeaderForms) {
  const std::vector<HeaderCase> cases = {
      {"no sender name, empty subject", [](FakeSource&) {}, {"From: anna", "To: bert", "Subject: "}},
      {"plain sender name", [](FakeSource& s) { s.source_name = "Anna"; },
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
      {"empty destination", [](FakeSource& s) { s.destination_address.clear(); },
       {"From: anna", "To: ", "Subject: "}},
      {"plain subject", [](FakeSource& s) { s.subject = "Report"; },
       {"From: anna", "To: bert", "Subject: Report"}},
      {"encoded subject", [](FakeSource& s) { s.subject = "Caf\xE9 au lait"; },
       {"From: anna", "To: bert", "Subject: =?iso-8859-1?Q? Caf=E9 au lait?="}},
      {"subject that tries to end the header",
       [](FakeSource& s) { s.subject = "Hi\r\n\r\nbody"; },
       {"From: anna", "To: bert", "Subject: =?iso-8859-1?Q? Hi=0D=0Dbody?="}},
      {"every optional line, in order",
       [](FakeSource& s) {
         s.cc = "carl, cora";
         s.bcc = "dora";
         s.reply_to = "anna@home";
         s.mailer = "Notifier 2";
         s.header_lines = {"Organization: Sales ", "X-Priority: 1 "};
       },
       {"From: anna", "To: bert", "Subject: ", "Cc: carl, cora", "Reply-To: anna@home",
        "X-Mailer: <Notifier 2>", "Organization: Sales ", "X-Priority: 1 "}},
      // The blind copies never show in the message that every recipient reads.
      {"blind copies alone", [](FakeSource& s) { s.bcc = "dora, dirk"; },
       {"From: anna", "To: bert", "Subject: "}},
      {"copies alone", [](FakeSource& s) { s.cc = "carl"; },
       {"From: anna", "To: bert", "Subject: ", "Cc: carl"}},
      {"reply-to alone", [](FakeSource& s) { s.reply_to = "desk"; },
       {"From: anna", "To: bert", "Subject: ", "Reply-To: desk"}},
      {"mailer alone", [](FakeSource& s) { s.mailer = "M"; },
       {"From: anna", "To: bert", "Subject: ", "X-Mailer: <M>"}},
      {"extra lines right after the subject",
       [](FakeSource& s) { s.header_lines = {"A: 1 ", "B: 2 ", ": "}; },
       {"From: anna", "To: bert", "Subject: ", "A: 1 ", "B: 2 ", ": "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource source;
    c.set(source);
    RecordingSender sender;
    ASSERT_EQ(MessageWriter(source, sender, sender), 1);
    const auto expected =
        Join(c.header, {kDateLine, "MIME-Version: 1.0", kPlainType, "Hello"});
    EXPECT_EQ(sender.Lines(), expected);
  }
}

TEST_F(MessageWriterTest, SubjectAlone) {
  struct Case {
    std::string subject;
    std::string line;
  };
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
    sender.fail_at = sender.sends + 1;
    EXPECT_EQ(SendSubject(source, sender), 0);
  }
}

TEST_F(MessageWriterTest, BodyForms) {
  const std::string long_word(600, 'w');
  std::string long_sentence;
  for (int i = 0; i < 100; ++i) long_sentence += "word ";
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;  // after MIME-Version
  };
  const std::vector<Case> cases = {
      {"one safe word", "Hello", {kPlainType, "Hello"}},
      {"empty", "", {kPlainType, ""}},
      {"a single space", " ", {kEncodedType, kEncodedTransfer, " "}},
      {"two lines", "Hello Bert,\r\nsee the file.", {kEncodedType, kEncodedTransfer, "Hello Bert,", "see the file."}},
      // No line is folded in the plain form, whatever its length: the line
      // sender splits it into sends, not into lines.
      {"over 500 characters in one word", long_word, {kPlainType, long_word}},
      {"over 500 characters with spaces", long_sentence,
       {kEncodedType, kEncodedTransfer, long_sentence.substr(0, 75) + "=", long_sentence.substr(75, 75) + "=",
        long_sentence.substr(150, 75) + "=", long_sentence.substr(225, 75) + "=",
        long_sentence.substr(300, 75) + "=", long_sentence.substr(375, 75) + "=",
        long_sentence.substr(450, 50)}},
      {"lines from a system that breaks with LF", "one\ntwo\n", {kEncodedType, kEncodedTransfer, "one", "two"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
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
  const Case cases[] = {
      {0, binary}, {1, std::nullopt}, {2, text},         {3, binary},         {4, std::nullopt},
      {5, std::nullopt}, {6, std::nullopt}, {7, std::nullopt}, {8, binary}, {65535, binary},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    sender_ = RecordingSender();
    source_.dont_remove = true;
    source_.attachments.clear();
    Attach("a b.txt", c.type, "QUJD\r\n");
    ASSERT_EQ(Write(), 1);
    const auto lines = LinesAfterHeader();
    ASSERT_GE(lines.size(), 3u);
    // The frame, the preamble and the first delimiter; the text part; then
    // the attachment's part up to the closing delimiter.
    const auto delimiter = std::find(lines.begin() + 3, lines.end(), lines[2]);
    ASSERT_NE(delimiter, lines.end());
    std::vector<std::string> part_header(delimiter + 1, lines.end() - 1);
    std::vector<std::string> expected;
    if (c.content_type) expected.push_back(*c.content_type);
    expected.push_back(kBase64Transfer);
    EXPECT_EQ(part_header, expected);
  }
}

TEST_F(MessageWriterTest, NameGoesBetweenTheQuotesUnchanged) {
  Attach("my \"best\" file.bin", 3, "QUJD\r\n");
  ASSERT_EQ(Write(), 1);
  const auto lines = sender_.Lines();
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII; name=\"my \"best\" file.bin\""),
            lines.end());
}

// Each text says its own charset: ISO-8859-1 whenever it fits, UTF-8 (the
// bytes that the control hands over for a text beyond it) otherwise, with the
// layout and the quoted-printable rules of the ISO-8859-1 form.
TEST_F(MessageWriterTest, TextsBeyondLatin1SayUtf8EachForItself) {
  using platform::Charset;
  const std::string utf8_type = "Content-Type: TEXT/PLAIN; charset=\"utf-8\"";
  const std::vector<HeaderCase> header_cases = {
      {"sender name with a snowman",
       [](FakeSource& s) { s.source_name = "Zo\xC3\xAB \xE2\x98\x83", s.source_name_charset = Charset::kUtf8; },
       {"From: anna (=?utf-8?Q? Zo=C3=AB =E2=98=83?=)", "To: bert", "Subject: "}},
      {"subject with a euro sign",
       [](FakeSource& s) { s.subject = "Price \xE2\x82\xAC" "5", s.subject_charset = Charset::kUtf8; },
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
  source.mail_data = "Gr\xC3\xBC\xC3\x9F\x65 \xF0\x9F\x98\x80\r\n" + std::string(70, 'x') + "\xE2\x82\xAC";
  source.mail_data_charset = Charset::kUtf8;
  RecordingSender sender;
  ASSERT_EQ(MessageWriter(source, sender, sender), 1);
  // A soft break may fall between the bytes of one character: the decoded
  // bytes join again before they are read as UTF-8.
  EXPECT_EQ(sender.Lines(), Join({"From: anna", "To: bert", "Subject: =?iso-8859-1?Q? Caf=E9?=", kDateLine,
                                  "MIME-Version: 1.0"},
                                 {utf8_type, kEncodedTransfer, "Gr=C3=BC=C3=9Fe =F0=9F=98=80",
                                  std::string(70, 'x') + "=E2=", "=82=AC"}));
}

TEST_F(MessageWriterTest, AttachmentNameBeyondLatin1IsAnExtendedParameter) {
  struct Case {
    std::uint16_t type;
    std::optional<std::string> content_type;
  };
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
    Attach("", c.type, "QUJD\r\n");
    source_.attachments.back().name = "\xE2\x82\xACuro \"q\";%.txt";
    source_.attachments.back().name_charset = platform::Charset::kUtf8;
    ASSERT_EQ(Write(), 1);
    const auto lines = sender_.Lines();
    const auto transfer = std::find(lines.begin(), lines.end(), kBase64Transfer);
    ASSERT_NE(transfer, lines.end());
    if (c.content_type) {
      EXPECT_EQ(*(transfer - 1), *c.content_type);
    } else {
      EXPECT_EQ((transfer - 1)->rfind("--", 0), 0u) << *(transfer - 1);
    }
  }
}

TEST_F(MessageWriterTest, TextBodyTypeTakesThePlaceOfTextPlain) {
  struct Case {
    const char* name;
    std::string body;
    std::vector<std::string> lines;  // after MIME-Version
  };
  const std::vector<Case> cases = {
      {"plain form", "<p>Hi</p>", {"Content-Type: text/html; charset=US-ASCII\r\n", "<p>Hi</p>"}},
      {"quoted-printable form", "<p>Hi Bert</p>",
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
  const std::vector<Case> cases = {
      {"after Reply-To, before X-Mailer",
       [](FakeSource& s) {
         s.return_receipt = true, s.reply_to = "desk", s.mailer = "M";
         s.header_lines = {"Organization: Sales "};
       },
       {"From: anna", "To: bert", "Subject: ", "Reply-To: desk", "Disposition-Notification-To: anna",
        "X-Mailer: <M>", "Organization: Sales "}},
      {"alone", [](FakeSource& s) { s.return_receipt = true; },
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
    for (std::size_t i = 0; i < c.size; ++i) content += static_cast<char>(i * 7 % 256);
    Attach("data.bin", 3, content);
    ASSERT_EQ(Write(), 1);
    EXPECT_EQ(sender_.RawSizes(), c.sends);
    EXPECT_EQ(sender_.ProgressValues(), c.progress);
    // Copied unchanged, and followed at once by the closing delimiter.
    EXPECT_TRUE(sender_.Wire().ends_with(kBase64Transfer + "\r\n" + content + "--" + kBoundary0 + "--\r\n"));
    std::string raw;
    for (const auto& entry : sender_.log) {
      if (entry.kind == LogEntry::Kind::kRaw) raw += entry.bytes;
    }
    EXPECT_EQ(raw, content);
    SetBoundaryCounterForTesting(0);
  }
}

TEST_F(MessageWriterTest, TwoAttachmentsEachWithItsOwnPartAndEvents) {
  Attach("one.txt", 2, "b25l\r\n");
  Attach("two.bin", 3, "dHdv\r\n");
  ASSERT_EQ(Write(), 1);
  const auto after = LinesAfterHeader();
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
  const auto status = LogEntry::Status;
  EXPECT_EQ(statuses, (std::vector<LogEntry>{
                          status(StatusCode::kAttachmentBegin, 1), status(StatusCode::kProgress, 0),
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
  source_.dont_remove = true;
  ASSERT_EQ(Write(), 1);
  EXPECT_EQ(source_.removals, 0);
  EXPECT_EQ(source_.attachments.size(), 1u);
  EXPECT_TRUE(std::filesystem::exists(staged));
  const std::string first_wire = sender_.Wire();

  sender_ = RecordingSender();
  ASSERT_EQ(Write(), 1);
  std::string expected_second = first_wire;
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
  for (int i = 0; i < 60; ++i) source_.mail_data += "two words\r\n";

  // The whole message, kept staged, is the reference.
  source_.dont_remove = true;
  ASSERT_EQ(Write(), 1);
  const std::vector<LogEntry> full = sender_.log;
  const std::size_t total_sends = sender_.sends;
  std::vector<std::size_t> send_positions;  // index in the log of each send
  for (std::size_t i = 0; i < full.size(); ++i) {
    if (full[i].kind != LogEntry::Kind::kStatus) send_positions.push_back(i);
  }
  ASSERT_EQ(send_positions.size(), total_sends);

  source_.dont_remove = false;
  for (std::size_t fail_at = 1; fail_at <= total_sends; ++fail_at) {
    SCOPED_TRACE(fail_at);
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
  std::filesystem::remove(staged);
  try {
    Write();
    FAIL() << "no file error";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.kind(), platform::FileErrorKind::kNotFound);
    EXPECT_EQ(error.path(), staged);
  }
  ASSERT_GE(sender_.log.size(), 2u);
  EXPECT_EQ(sender_.log[sender_.log.size() - 2], LogEntry::Status(StatusCode::kAttachmentBegin, 1));
  EXPECT_EQ(sender_.log.back(), LogEntry::Status(StatusCode::kProgress, 0));
  EXPECT_EQ(source_.attachments.size(), 2u);
  EXPECT_EQ(source_.removals, 0);
  EXPECT_EQ(source_.mail_time, "Wed, 07 Jan 1998 14:05:12 CET");
}

TEST_F(MessageWriterTest, StagedFileHeldByAnotherProgram) {
  Attach("one.txt", 2, "b25l\r\n");
  const std::string held = Attach("two.txt", 2, "dHdv\r\n");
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
  platform::File probe;
  if (!probe.Open(unreadable, platform::File::Mode::kRead)) GTEST_SKIP() << "no " << unreadable;
  probe.Close();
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
  sender_.on_status = [&](StatusCode code, std::int16_t) {
    if (code == StatusCode::kAttachmentBegin) source_.attachments.resize(1);
  };
  ASSERT_EQ(Write(), 1);
  const auto lines = sender_.Lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "--" + kBoundary0), 2);
  EXPECT_EQ(lines.back(), "--" + kBoundary0 + "--");
}

TEST_F(MessageWriterTest, HandlerEmptiesTheListDuringTheBody) {
  Attach("one.txt", 2, "b25l\r\n");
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
  sender_.on_line = [&](const platform::Text& line) {
    if (line == "Hello") Attach("late.txt", 2, "bGF0ZQ==\r\n");
  };
  ASSERT_EQ(Write(), 1);
  EXPECT_EQ(LinesAfterHeader(), (std::vector<std::string>{kPlainType, "Hello"}));
  EXPECT_TRUE(sender_.RawSizes().empty());
  EXPECT_EQ(source_.removals, 0);
}

// The message as the relay receives it, from a control that a host filled.
class MessageOnTheWireTest : public ::testing::Test {
 protected:
  MessageOnTheWireTest() : tmpdir_(staging_.path()) {
    SetBoundaryCounterForTesting(0);
    control_.Advise(&recorder_);
    control_.SetSmtpServerIP("127.0.0.1");
    control_.SetDomain("client.test");
  }

  std::int16_t Send(testing::ScriptedSmtpServer& server) {
    smtp::WaitLimits limits;
    limits.connect = limits.greeting = limits.helo = limits.mail_from = limits.rcpt_to =
        limits.data_initiation = limits.end_of_data = limits.quit = limits.send_stall = std::chrono::seconds(10);
    control_.SetTransportForTesting({nullptr, server.port(), limits});
    return control_.SendMail();
  }

  // Stages a file of the host's through AddAttachment.
  void Attach(const std::string& name, const std::string& content, std::int16_t type) {
    ASSERT_TRUE(control_.AddAttachment(sources_.WriteFile(name, content), type));
  }

  platform::ScopedZoneRule zone_{"CET-1"};
  platform::FixedClock clock_{kWednesdayAfternoon};
  platform::ClockOverride use_clock_{clock_};
  testing::TempDir sources_;
  testing::TempDir staging_;
  testing::ScopedTmpdir tmpdir_;
  CKorvexCtrl control_;
  testing::EventRecorder recorder_;
};

TEST_F(MessageOnTheWireTest, WorkedExampleWithItsEvents) {
  control_.SetSourceAddress("anna");
  control_.SetSourceName("Anna");
  control_.SetDestinationAddress("bert");
  control_.SetSubject("Report");
  control_.SetSourceMailer("Notifier");
  control_.SetHeaderData(0, "Organization: Sales");
  control_.SetMailData("Hello Bert,\r\nsee the file.");
  Attach("hello.txt", "hello", 2);
  const std::string staged = control_.AttachmentPath(0);
  recorder_.clear();

  testing::ScriptedSmtpServer server;
  ASSERT_TRUE(server.listening());
  ASSERT_EQ(Send(server), 1);
  server.Wait();
  const testing::Session session = server.session();
  ASSERT_EQ(session.contents.size(), 1u);
  EXPECT_EQ(session.contents[0], kWorkedExampleWire);

  // Between DATA accepted (14) and the end-of-data mark (5): every line's
  // Progress 0 and 100 from the line sender, and the attachment's events.
  std::vector<testing::RecordedEvent> statuses;
  for (const auto& event : recorder_.events()) {
    if (event.kind == testing::RecordedEvent::Kind::kStatus) statuses.push_back(event);
  }
  using testing::RecordedEvent;
  std::vector<RecordedEvent> expected;
  for (const int code : {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) expected.push_back(RecordedEvent::Status(code, 0));
  const auto line = [&expected] {
    expected.push_back(RecordedEvent::Status(0, 0));
    expected.push_back(RecordedEvent::Status(0, 100));
  };
  for (int i = 0; i < 17; ++i) line();
  for (const auto& [code, progress] : std::vector<std::pair<int, int>>{{15, 1}, {0, 0}, {0, 100}, {0, 100}, {16, 1}}) {
    expected.push_back(RecordedEvent::Status(code, progress));
  }
  line();
  for (const int code : {5, 6, 3, 4}) expected.push_back(RecordedEvent::Status(code, 0));
  EXPECT_EQ(statuses, expected) << testing::ToString(statuses);

  EXPECT_EQ(control_.MailTime(), "Wed, 07 Jan 1998 14:05:12 CET");
  EXPECT_EQ(control_.ACount(), 0);
  EXPECT_FALSE(std::filesystem::exists(staged));
}

std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    hex += kDigits[static_cast<unsigned char>(c) >> 4];
    hex += kDigits[static_cast<unsigned char>(c) & 0x0F];
  }
  return hex;
}

// Python's email package reads the message as a mail reader would, after the
// relay has undone the doubled leading dots, and prints what it decoded: one
// "name=value" line each, texts as the hexadecimal of their UTF-8.
constexpr const char* kParseScript = R"(
import email, email.header, re, sys
raw = open(sys.argv[1], 'rb').read()
raw = re.sub(rb'(^|\r\n)\.\.', rb'\1.', raw)
message = email.message_from_bytes(raw)
def text(value):
    return str(email.header.make_header(email.header.decode_header(value))).encode('utf-8').hex()
def body(part):
    data = part.get_payload(decode=True).decode(part.get_content_charset() or 'ascii')
    return data.replace('\r\n', '\n').rstrip('\n').encode('utf-8').hex()
for name in ('From', 'To', 'Subject', 'Cc', 'Bcc', 'Reply-To', 'X-Mailer', 'Organization',
             'X-Priority', 'MIME-Version'):
    print(name + '=' + (text(message[name]) if name in message else 'absent'))
print('type=' + message.get_content_type())
for number, part in enumerate(message.get_payload()):
    print('part%d=%s %s %s' % (number, part.get_content_type(), part.get_filename(),
                               part.get_content_charset()))
    print('part%d-body=%s' % (number, body(part) if part.get_filename() is None
                              else part.get_payload(decode=True).hex()))
print('defects=%d' % sum(len(part.defects) for part in message.walk()))
)";

TEST_F(MessageOnTheWireTest, AnIndependentMimeParserReadsBackWhatTheHostSet) {
  const std::string name = "J\xC3\xBCrgen Wei\xC3\x9F";        // Jürgen Weiß
  const std::string subject = "Gr\xC3\xBC\xC3\x9F" "e aus K\xC3\xB6ln";  // Grüße aus Köln
  std::string body =
      "Hallo Bert,\r\n"
      "hier ist der Bericht.\r\n"
      ".\r\n"
      "Eine Zeile, die l\xC3\xA4nger ist als sechsundsiebzig Zeichen, damit sie weich umbrochen "
      "werden muss, ganz sicher.\n"
      "Zeilen mit LF allein\n"
      "=3D bleibt =3D, 100% sicher";
  control_.SetSourceAddress("anna@a.test");
  control_.SetSourceName(name);
  control_.SetDestinationAddress("bert@b.test");
  control_.SetCCDestinationAddress("carl@c.test");
  control_.SetBCCDestinationAddress("dora@d.test");
  control_.SetReplyTo("desk@a.test");
  control_.SetSourceMailer("Notifier 2.0");
  control_.SetSubject(subject);
  control_.SetMailData(body);
  control_.SetHeaderData(0, "Organization: Sales");
  control_.SetHeaderData(1, "X-Priority: 1");
  const std::string notes = "line one\r\nline two\r\n";
  std::string data;
  for (int i = 0; i < 2500; ++i) data += static_cast<char>(i * 31 % 256);
  Attach("notes.txt", notes, 0);
  Attach("data.bin", data, 0);

  testing::ScriptedSmtpServer server;
  ASSERT_TRUE(server.listening());
  ASSERT_EQ(Send(server), 1);
  server.Wait();
  const testing::Session session = server.session();
  ASSERT_EQ(session.contents.size(), 1u);
  // The blind copy went through its RCPT TO, and only there.
  EXPECT_NE(std::find(session.commands.begin(), session.commands.end(), "RCPT TO:<dora@d.test>"),
            session.commands.end());
  EXPECT_EQ(session.contents[0].find("dora"), std::string::npos);

  std::string expected_body;
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body.compare(i, 2, "\r\n") == 0) continue;  // the LF that follows supplies the break
    expected_body += body[i];
  }
  // The encoded words begin with the space that follows "Q?".
  const std::string expected =
      "From=" + Hex("anna@a.test ( " + name + ")") + "\n" +
      "To=" + Hex("bert@b.test") + "\n" +
      "Subject=" + Hex(" " + subject) + "\n" +
      "Cc=" + Hex("carl@c.test") + "\n" +
      "Bcc=absent\n" +
      "Reply-To=" + Hex("desk@a.test") + "\n" +
      "X-Mailer=" + Hex("<Notifier 2.0>") + "\n" +
      // The extra lines keep the space that the put appended.
      "Organization=" + Hex("Sales ") + "\n" +
      "X-Priority=" + Hex("1 ") + "\n" +
      "MIME-Version=" + Hex("1.0") + "\n" +
      "type=multipart/mixed\n"
      "part0=text/plain None iso-8859-1\n"
      "part0-body=" + Hex(expected_body.substr(0, expected_body.find_last_not_of('\n') + 1)) + "\n" +
      "part1=text/plain notes.txt us-ascii\n"
      "part1-body=" + Hex(notes) + "\n" +
      "part2=application/octet-stream data.bin us-ascii\n"
      "part2-body=" + Hex(data) + "\n" +
      "defects=0\n";
  EXPECT_EQ(testing::RunPython(kParseScript, session.contents[0]), expected);
}

// What a reader decodes from a message made of one text: the subject, the
// sender's name, the body and the attachment's name, as the hexadecimal of
// their UTF-8.
constexpr const char* kReadBackScript = R"(
import email, email.header, email.policy, sys
raw = open(sys.argv[1], 'rb').read()
raw_from = email.message_from_bytes(raw)['From']
def text(value):
    return str(email.header.make_header(email.header.decode_header(value))).encode('utf-8').hex()
def name(value):
    data = value.encode('utf-8', 'surrogateescape')
    try:
        return data.decode('utf-8').encode('utf-8').hex()
    except UnicodeDecodeError:
        return data.decode('iso-8859-1').encode('utf-8').hex()
for policy in (email.policy.compat32, email.policy.default):
    message = email.message_from_bytes(raw, policy=policy)
    body, attachment = message.get_payload()
    print('subject=' + text(message['Subject']))
    # The address parser of the newer policy drops comments, the name with them.
    print('from=' + text(message['From'] if policy is email.policy.compat32 else raw_from))
    print('body=%s %s %s' % (body.get_content_type(), body.get_content_charset(),
          body.get_payload(decode=True).decode(body.get_content_charset()).encode('utf-8').hex()))
    print('name=' + name(attachment.get_filename()))
)";

std::string HeaderValue(const std::string& message, const std::string& name) {
  const std::string lines = "\r\n" + message;
  const std::size_t begin = lines.find("\r\n" + name + ": ");
  if (begin == std::string::npos) return {};
  const std::size_t value = begin + name.size() + 4;
  return lines.substr(value, lines.find("\r\n", value) - value);
}

std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// reformime's answer for the same four texts, read the same way.
std::string ReformimeReadBack(const std::string& message) {
  const auto info_line = [](const std::string& info, const std::string& key) {
    const std::size_t begin = info.find(key + ": ");
    if (begin == std::string::npos) return std::string();
    const std::size_t value = begin + key.size() + 2;
    return info.substr(value, info.find('\n', value) - value);
  };
  const auto chomp = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  const std::string body_info = testing::RunTool("reformime -i -s 1.1", message);
  const std::string attachment_info = testing::RunTool("reformime -i -s 1.2", message);
  const std::string charset = info_line(body_info, "charset");
  std::string body = testing::RunTool("reformime -e -s 1.1", message);
  if (charset == "iso-8859-1") body = platform::Utf8FromLatin1(body);
  return "subject=" + Hex(chomp(testing::RunTool("reformime -h " + ShellQuoted(HeaderValue(message, "Subject")), ""))) +
         "\nfrom=" + Hex(chomp(testing::RunTool("reformime -h " + ShellQuoted(HeaderValue(message, "From")), ""))) +
         "\nbody=" + info_line(body_info, "content-type") + " " + charset + " " + Hex(body) +
         "\nname=" + Hex(platform::WholeHostText(info_line(attachment_info, "content-name"))) + "\n";
}

TEST_F(MessageOnTheWireTest, EveryTextReadsBackWholeInPythonAndInReformime) {
  if (!std::filesystem::exists("/usr/bin/reformime")) GTEST_SKIP() << "reformime (maildrop) is not installed";
  for (const testing::TextSample& sample : testing::TextSamples()) {
    SCOPED_TRACE(sample.name);
    CKorvexCtrl control;
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    control.SetSourceName(sample.text);
    control.SetSubject(sample.text);
    const std::string body = sample.text + "\r\nline two: " + sample.text;
    control.SetMailData(body);
    ASSERT_TRUE(control.AddAttachment(sources_.WriteFile(sample.text + ".txt", "hello\r\n"), 0));
    testing::ScriptedSmtpServer server;
    ASSERT_TRUE(server.listening());
    smtp::WaitLimits limits = testing::UniformLimits(std::chrono::seconds(10));
    control.SetTransportForTesting({nullptr, server.port(), limits});
    ASSERT_EQ(control.SendMail(), 1);
    server.Wait();
    const testing::Session session = server.session();
    ASSERT_EQ(session.contents.size(), 1u);
    const std::string& message = session.contents[0];

    const std::string charset = sample.fits_latin1 ? "iso-8859-1" : "utf-8";
    // Decoded, the encoded words begin with the space that follows "Q?".
    const std::string expected = "subject=" + Hex(" " + sample.text) + "\nfrom=" +
                                 Hex("anna@a.test ( " + sample.text + ")") + "\nbody=text/plain " + charset + " " +
                                 Hex(sample.text + "\r\nline two: " + sample.text) + "\nname=" +
                                 Hex(sample.text + ".txt") + "\n";
    EXPECT_EQ(ReformimeReadBack(message), expected);
    // Python's reader puts U+FFFD for each raw 8-bit byte of a name that
    // says no charset; beyond ISO-8859-1 the name says it and reads back whole.
    std::string python_expected = expected;
    if (sample.fits_latin1) {
      std::string shown;
      for (const char c : platform::Latin1FromUtf8(sample.text)) {
        shown += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
      }
      python_expected.replace(python_expected.find("name=" + Hex(sample.text)), 5 + 2 * sample.text.size(),
                              "name=" + Hex(shown));
      EXPECT_NE(message.find("name=\"" + platform::Latin1FromUtf8(sample.text) + ".txt\""), std::string::npos);
    }
    EXPECT_EQ(testing::RunPython(kReadBackScript, message), python_expected + python_expected);
  }
}

TEST_F(MessageOnTheWireTest, AttachmentsGoEvenWhenTheEndOfDataMarkIsRefused) {
  using testing::Reaction;
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    control_.SetSourceAddress("anna@a.test");
    control_.SetDestinationAddress("bert@b.test");
    control_.SetfDontRemove(keep);
    control_.RemoveAllAttachments();
    Attach("one.txt", "one", 0);
    const std::string staged = control_.AttachmentPath(0);
    testing::ScriptedSmtpServer server({Reaction::Reply("220 ready\r\n"), Reaction::Reply("250 hello\r\n"),
                                        Reaction::Reply("250 sender\r\n"), Reaction::Reply("250 recipient\r\n"),
                                        Reaction::Reply("354 go on\r\n"), Reaction::Reply("554 refused\r\n")});
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(Send(server), 0);
    EXPECT_EQ(control_.ErrorNo(), 554);
    EXPECT_EQ(control_.ACount(), keep ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(staged), keep);
    server.Wait();
  }
}

TEST_F(MessageOnTheWireTest, StagedFileDeletedBeforeTheSend) {
  control_.SetSourceAddress("anna@a.test");
  control_.SetDestinationAddress("bert@b.test");
  Attach("one.txt", "one", 0);
  std::filesystem::remove(control_.AttachmentPath(0));
  recorder_.clear();
  testing::ScriptedSmtpServer server;
  ASSERT_TRUE(server.listening());
  try {
    Send(server);
    FAIL() << "no automation error";
  } catch (const platform::AutomationError& error) {
    EXPECT_EQ(error.code(), platform::CTL_E_FILENOTFOUND);
  }
  EXPECT_EQ(control_.ErrorNo(), 0);
  EXPECT_EQ(control_.ACount(), 1);
  const auto& events = recorder_.events();
  ASSERT_GE(events.size(), 2u);
  EXPECT_EQ(events[events.size() - 2], testing::RecordedEvent::Status(15, 1));
  EXPECT_EQ(events.back(), testing::RecordedEvent::Status(0, 0));
  server.Wait();
  // The connection was left: the relay saw the content begin, never its end.
  EXPECT_TRUE(server.session().contents.empty());
}

}  // namespace
}  // namespace korvex::message
