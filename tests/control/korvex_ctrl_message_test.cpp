// The message as the relay receives it, from a control that a host filled:
// the writer driven through CKorvexCtrl and its send.

#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <korvex/framework/automation/automation_error.h>
#include <korvex/message/stamps.h>
#include <korvex/platform/clock.h>
#include <korvex/platform/host_text.h>
#include "support/event_recorder.h"
#include "support/lock_holder.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/test_clock.h"
#include "support/text_samples.h"
#include "support/uniform_limits.h"
#include "support/worked_example.h"

namespace korvex::message {
namespace {

using testing::kWednesdayAfternoon;
using testing::kWorkedExampleWire;

// The message as the relay receives it, from a control that a host filled.
class MessageOnTheWireTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared below, not in the order written here, so
  // staging_ has to stand before tmpdir_ for its path to exist when tmpdir_ reads it.
  MessageOnTheWireTest() : tmpdir_(staging_.path()) {
    // The counter lives outside the fixture and would carry on from whatever test ran before.
    // Starting it at 0 keeps the boundary the same on every run, which the byte-for-byte
    // comparison with kWorkedExampleWire depends on.
    SetBoundaryCounterForTesting(0);
    control_.Advise(&recorder_);
    control_.SetSmtpServerIP("127.0.0.1");
    control_.SetDomain("client.test");
  }

  // Points the control at the port of the server passed in, with the same ten-second limit for
  // each wait, and hands back what SendMail returns: the tests expect 1 for a message the relay
  // took and 0 for one it refused. File errors leave as exceptions instead.
  std::int16_t Send(testing::ScriptedSmtpServer& server) {
    control_.SetTransportForTesting({nullptr, server.port(), testing::UniformLimits(std::chrono::seconds(10))});
    return control_.SendMail();
  }

  // Stages a file of the host's through AddAttachment.
  void Attach(const std::string& name, const std::string& content, std::int16_t type) {
    // A failed ASSERT in a helper returns from the helper only. The test that called Attach runs
    // on, already marked as failed, and its later AttachmentPath(0) may then name nothing.
    ASSERT_TRUE(control_.AddAttachment(sources_.WriteFile(name, content), type));
  }

  // The POSIX form of a zone rule counts hours west of Greenwich, so "CET-1" is one hour east.
  // That is where the "+0100 (CET)" in the expected MailTime comes from, independent of the zone
  // of the machine that runs the test.
  testing::ScopedZoneRule zone_{"CET-1"};
  testing::FixedClock clock_{kWednesdayAfternoon};
  // Refers to clock_, so it has to be declared after it: it is then set up later and taken down
  // earlier than the clock it uses.
  platform::ClockOverride use_clock_{clock_};
  testing::TempDir sources_;
  testing::TempDir staging_;
  testing::ScopedTmpdir tmpdir_;
  // Declared after the zone, the clock and the temporary directory, so these are in place before
  // the control is built and are still there while it is destroyed.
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
  // The path has to be read now: after a successful send the control lists no attachment, and the
  // check at the end still needs the name to see that the file is gone.
  const std::string staged = control_.AttachmentPath(0);
  // Drops whatever the setup raised, so that the recorded list begins with the send itself and can
  // be compared from its first element.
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
  // Other kinds of event are left out and the order of the Status events is kept, since the
  // comparison below is by position.
  for (const auto& event : recorder_.events()) {
    if (event.kind == testing::RecordedEvent::Kind::kStatus) statuses.push_back(event);
  }
  using testing::RecordedEvent;
  std::vector<RecordedEvent> expected;
  // Twelve events lead up to the content, each with progress 0. Codes 3 and 4 are not among them:
  // they are expected only at the very end, after the last 5 and 6.
  for (const int code : {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14}) expected.push_back(RecordedEvent::Status(code, 0));
  const auto line = [&expected] {
    expected.push_back(RecordedEvent::Status(0, 0));
    expected.push_back(RecordedEvent::Status(0, 100));
  };
  // Seventeen lines go out before the attachment starts, which makes 34 events. The whole expected
  // list is 12 + 34 + 5 + 2 + 4 = 57 events, so a line added to or taken from the message changes
  // this count as well as the wire text.
  for (int i = 0; i < 17; ++i) line();
  // The attachment's own run differs from that of a line: between 15 and 16 a single progress 0 is
  // followed by two of 100. Calling line() here would give the wrong sequence.
  for (const auto& [code, progress] : std::vector<std::pair<int, int>>{{15, 1}, {0, 0}, {0, 100}, {0, 100}, {16, 1}}) {
    expected.push_back(RecordedEvent::Status(code, progress));
  }
  // One more line follows the attachment before the end-of-data mark.
  line();
  for (const int code : {5, 6, 3, 4}) expected.push_back(RecordedEvent::Status(code, 0));
  // Vectors compare element by element, so a missing, extra or swapped event fails the test, and
  // the printed list shows where.
  EXPECT_EQ(statuses, expected) << testing::ToString(statuses);

  EXPECT_EQ(control_.MailTime(), "Wed, 07 Jan 1998 14:05:12 +0100 (CET)");
  // After a send that worked, the attachment leaves the control's list and its staged copy leaves
  // the disk.
  EXPECT_EQ(control_.ACount(), 0);
  EXPECT_FALSE(std::filesystem::exists(staged));
}

// Gives two lowercase digits for each byte, the same form as Python's bytes.hex(), so that texts
// in any script can be compared as plain ASCII lines. The byte C3 becomes "c3".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (const char c : bytes) {
    // Where char is signed, a byte such as C3 is negative, and shifting it without the cast would
    // give a negative index into kDigits.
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

// Checks the writer against a parser that shares no code with it. The script prints one line for
// each fact it decoded, and the test builds the same lines from what it set on the control.
TEST_F(MessageOnTheWireTest, AnIndependentMimeParserReadsBackWhatTheHostSet) {
  const std::string name = "J\xC3\xBCrgen Wei\xC3\x9F";  // Jürgen Weiß
  // The literal is split because a hexadecimal escape takes every hex digit that follows it:
  // without the break, the "e" after \x9F would be read as part of the escape.
  const std::string subject =
      "Gr\xC3\xBC\xC3\x9F"
      "e aus K\xC3\xB6ln";  // Grüße aus Köln
  // Each line tries a different rule of the encoding: a lone dot that must be doubled on the wire,
  // a line over 76 characters that needs a soft break, a break of LF alone, and a literal "=3D"
  // that must not be decoded into "=".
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
  // As 31 is odd, i * 31 % 256 runs through all 256 byte values before it repeats; i = 9, for
  // instance, gives 279 % 256 = 23. The 2500 bytes therefore include NUL, CR, LF and the high
  // bytes, and end in the middle of a cycle.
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
  // Searches the whole content, header and body alike, so the blind recipient's address may not
  // turn up under another field either.
  EXPECT_EQ(session.contents[0].find("dora"), std::string::npos);

  std::string expected_body;
  // Turns the body into what the script prints, where breaks are LF. At the CR of a CR LF nothing
  // is copied and the next round copies the LF, so "a\r\nb" becomes "a\nb"; an LF that stood alone
  // is copied as it is.
  for (std::size_t i = 0; i < body.size(); ++i) {
    if (body.compare(i, 2, "\r\n") == 0) continue;  // the LF that follows supplies the break
    expected_body += body[i];
  }
  // The encoded words begin with the space that follows "Q?".
  const std::string expected =
      "From=" + Hex("anna@a.test ( " + name + ")") + "\n" + "To=" + Hex("bert@b.test") + "\n" +
      "Subject=" + Hex(" " + subject) + "\n" + "Cc=" + Hex("carl@c.test") + "\n" + "Bcc=absent\n" +
      "Reply-To=" + Hex("desk@a.test") + "\n" + "X-Mailer=" + Hex("<Notifier 2.0>") + "\n" +
      // The extra lines keep the space that the put appended.
      "Organization=" + Hex("Sales ") + "\n" + "X-Priority=" + Hex("1 ") + "\n" + "MIME-Version=" + Hex("1.0") + "\n" +
      "type=multipart/mixed\n"
      "part0=text/plain None iso-8859-1\n"
      "part0-body=" +
      Hex(expected_body.substr(0, expected_body.find_last_not_of('\n') + 1)) + "\n" +
      "part1=text/plain notes.txt us-ascii\n"
      "part1-body=" +
      Hex(notes) + "\n" +
      "part2=application/octet-stream data.bin us-ascii\n"
      "part2-body=" +
      Hex(data) + "\n" + "defects=0\n";
  // One comparison covers all fields, so the lines above must stay in the order in which the
  // script prints them. In the part lines, None stands for a part without a file name.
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

// The field's value unfolded (RFC 5322 §2.2.3): each CR LF before a space
// or a tab is taken out.
std::string HeaderValue(const std::string& message, const std::string& name) {
  // With a CR LF put in front, the first field of the message matches the same pattern as the
  // later ones, and a name is found only at the start of a line, not inside another field's value.
  const std::string lines = "\r\n" + message;
  const std::size_t begin = lines.find("\r\n" + name + ": ");
  if (begin == std::string::npos) return {};
  // The 4 covers the CR LF before the name and the colon and space after it. For "Subject" the
  // value begins 7 + 4 = 11 characters after the match.
  std::size_t end = begin + name.size() + 4;
  while ((end = lines.find("\r\n", end)) != std::string::npos && end + 2 < lines.size() &&
         (lines[end + 2] == ' ' || lines[end + 2] == '\t')) {
    // The break belongs to a fold, so the search goes on behind it. The loop ends at the first CR
    // LF that no space or tab follows, or with end at npos, in which case substr below takes the
    // rest of the text.
    end += 2;
  }
  std::string value = lines.substr(begin + name.size() + 4, end - (begin + name.size() + 4));
  // Only the CR LF goes and the space behind it stays, so two folded encoded words still have the
  // blank between them that a decoder expects.
  for (std::size_t at; (at = value.find("\r\n")) != std::string::npos;) value.erase(at, 2);
  return value;
}

// Makes one shell argument of any text. Nothing is special inside single quotes except the quote
// itself, which is written by closing the string, adding an escaped quote and opening it again:
// it's becomes 'it'\''s'.
std::string ShellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// reformime's answer for the same four texts, read the same way.
std::string ReformimeReadBack(const std::string& message) {
  // Returns what follows "key: " up to the end of that line, or an empty string when the key is
  // not there. The first occurrence counts and is not tied to the start of a line, so a key must
  // not be the tail of an earlier one.
  const auto info_line = [](const std::string& info, const std::string& key) {
    const std::size_t begin = info.find(key + ": ");
    if (begin == std::string::npos) return std::string();
    const std::size_t value = begin + key.size() + 2;
    return info.substr(value, info.find('\n', value) - value);
  };
  // The tool ends its answer with a newline that is not part of the header text. All trailing
  // newlines are taken off, so this suits header values but not the body, which is compared with
  // its line ends.
  const auto chomp = [](std::string text) {
    while (!text.empty() && text.back() == '\n') text.pop_back();
    return text;
  };
  // Section 1.1 is the body and 1.2 the attachment, the first and second child of the multipart
  // message.
  const std::string body_info = testing::RunTool("reformime -i -s 1.1", message);
  const std::string attachment_info = testing::RunTool("reformime -i -s 1.2", message);
  const std::string charset = info_line(body_info, "charset");
  std::string body = testing::RunTool("reformime -e -s 1.1", message);
  // The extraction undoes the transfer encoding but leaves the bytes in the part's charset. They
  // are converted here because the expected lines hold UTF-8; a body in UTF-8 or US-ASCII needs no
  // change.
  if (charset == "iso-8859-1") body = platform::Utf8FromLatin1(body);
  // The four lines have the form that kReadBackScript prints, so one expected string serves both
  // readers. The header calls get their text as an argument and no input; the attachment's name
  // may stand in the message as raw Latin-1 bytes and is brought to UTF-8 before Hex.
  return "subject=" + Hex(chomp(testing::RunTool("reformime -h " + ShellQuoted(HeaderValue(message, "Subject")), ""))) +
         "\nfrom=" + Hex(chomp(testing::RunTool("reformime -h " + ShellQuoted(HeaderValue(message, "From")), ""))) +
         "\nbody=" + info_line(body_info, "content-type") + " " + charset + " " + Hex(body) +
         "\nname=" + Hex(platform::WholeHostText(info_line(attachment_info, "content-name"))) + "\n";
}

// Each sample is used as subject, sender's name, body and file name at once, and the message is
// then read by two unrelated programs that must agree with what was set.
TEST_F(MessageOnTheWireTest, EveryTextReadsBackWholeInPythonAndInReformime) {
  if (!std::filesystem::exists("/usr/bin/reformime")) GTEST_SKIP() << "reformime (maildrop) is not installed";
  for (const testing::TextSample& sample : testing::TextSamples()) {
    SCOPED_TRACE(sample.name);
    // A new control for each sample, in place of the fixture's, keeps settings and attachments of
    // one sample from reaching the next.
    CKorvexCtrl control;
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    control.SetSourceName(sample.text);
    control.SetSubject(sample.text);
    const std::string body = sample.text + "\r\nline two: " + sample.text;
    control.SetMailData(body);
    // The sample itself becomes the file's name, so a text added to the samples has to be one that
    // the file system accepts as a name.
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

    // The charset expected for the body depends on the sample alone: ISO-8859-1 when all its
    // characters exist there, UTF-8 otherwise.
    const std::string charset = sample.fits_latin1 ? "iso-8859-1" : "utf-8";
    // Decoded, the encoded words begin with the space that follows "Q?".
    const std::string expected = "subject=" + Hex(" " + sample.text) +
                                 "\nfrom=" + Hex("anna@a.test ( " + sample.text + ")") + "\nbody=text/plain " +
                                 charset + " " + Hex(sample.text + "\r\nline two: " + sample.text) +
                                 "\nname=" + Hex(sample.text + ".txt") + "\n";
    EXPECT_EQ(ReformimeReadBack(message), expected);
    // Python's reader puts U+FFFD for each raw 8-bit byte of a name that
    // says no charset; beyond ISO-8859-1 the name says it and reads back whole.
    std::string python_expected = expected;
    // Rewrites the name line for the Python reader only, after the reformime check has used the
    // unchanged string.
    if (sample.fits_latin1) {
      std::string shown;
      // Walks the Latin-1 form because the reader replaces byte by byte: "\xC3\xA9" in UTF-8 is
      // the single byte E9 there and gives one U+FFFD, not two. ASCII characters stay as they are.
      for (const char c : platform::Latin1FromUtf8(sample.text)) {
        shown += static_cast<unsigned char>(c) < 0x80 ? std::string(1, c) : std::string("\xEF\xBF\xBD");
      }
      // The replaced length is the 5 characters of "name=" plus two hex digits for each UTF-8
      // byte. For a sample of one e-acute, the 9 characters "name=c3a9" become "name=efbfbd", and
      // the hex of ".txt" behind them is left alone.
      python_expected.replace(python_expected.find("name=" + Hex(sample.text)), 5 + 2 * sample.text.size(),
                              "name=" + Hex(shown));
      // Confirms the reason for the replacement: the name stands between its quotes as raw Latin-1
      // bytes, with no charset named.
      EXPECT_NE(message.find("name=\"" + platform::Latin1FromUtf8(sample.text) + ".txt\""), std::string::npos);
    }
    // The script reads the message under two policies and prints its four lines for each, hence
    // the expected text twice.
    EXPECT_EQ(testing::RunPython(kReadBackScript, message), python_expected + python_expected);
  }
}

std::string Repeated(std::string_view piece, int count) {
  std::string text;
  for (int i = 0; i < count; ++i) text += piece;
  return text;
}

// The lines of the message's header, without their CR LF.
std::vector<std::string> HeaderLines(const std::string& message) {
  // Collects physical lines, so each continuation of a folded field is an entry of its own.
  // HeaderValue, by contrast, joins them.
  std::vector<std::string> lines;
  for (std::size_t start = 0; start < message.size();) {
    const std::size_t end = message.find("\r\n", start);
    // An empty line, where the next CR LF stands right at the start, separates the header from the
    // body and ends the loop. A last piece without CR LF is not returned.
    if (end == std::string::npos || end == start) break;
    lines.push_back(message.substr(start, end - start));
    start = end + 2;
  }
  return lines;
}

// RFC 5322 allows 998 characters on a line and RFC 2047 75 in an encoded
// word: a subject or a sender's name that one line cannot hold is folded into
// encoded words on whole characters, which both readers decode back whole; a
// text that fits goes out as one line, as it always has.
TEST_F(MessageOnTheWireTest, LongSubjectsAndNamesAreFoldedAndReadBackWhole) {
  if (!std::filesystem::exists("/usr/bin/reformime")) GTEST_SKIP() << "reformime (maildrop) is not installed";
  struct Case {
    const char* name;
    std::string text;
    // Whether any header line is expected to be continued on another; checked in both directions,
    // so folding a text that would have fit fails too.
    bool folded;
  };
  // The two e-acute cases sit on either side of the limit. In the Q encoding each takes three
  // characters, "=E9", so 320 of them make 960 and still leave room for the rest of the line
  // within 998, while 340 make 1020 and cannot fit. The euro sign takes nine characters, so 120 of
  // them make 1080.
  const std::vector<Case> cases = {
      {"120 euro signs", Repeated("\xE2\x82\xAC", 120), true},
      {"340 e-acute", Repeated("\xC3\xA9", 340), true},
      {"320 e-acute: the line fits", Repeated("\xC3\xA9", 320), false},
      {"a word of 1000 letters", Repeated("a", 1000), true},
      {"words, spaces and an emoji", Repeated("caf\xC3\xA9 \xF0\x9F\x98\x80 au lait, ", 60), true},
      {"a short text beyond ISO-8859-1", "\xE2\x82\xAC 5", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKorvexCtrl control;
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress("bert@b.test");
    control.SetSourceName(c.text);
    control.SetSubject(c.text);
    control.SetMailData("body");
    ASSERT_TRUE(control.AddAttachment(sources_.WriteFile("a.txt", "hello\r\n"), 0));
    testing::ScriptedSmtpServer server;
    ASSERT_TRUE(server.listening());
    control.SetTransportForTesting({nullptr, server.port(), testing::UniformLimits(std::chrono::seconds(10))});
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    server.Wait();
    const testing::Session session = server.session();
    ASSERT_EQ(session.contents.size(), 1u);
    const std::string& message = session.contents[0];
    std::size_t continuations = 0;
    for (const std::string& line : HeaderLines(message)) {
      // The lines come without their CR LF, which the limit of 998 does not count.
      EXPECT_LE(line.size(), 998u) << line.substr(0, 40);
      if (line.starts_with(" ")) {
        ++continuations;
        // One leading space plus an encoded word of at most 75 characters gives 76.
        EXPECT_LE(line.size(), 76u) << line;
      }
    }
    // The count runs over the whole header, not only Subject and From, so another field continued
    // on a line that starts with a space would fail the cases that expect no folding.
    EXPECT_EQ(continuations > 0, c.folded);
    // A text that fits must start its encoded word directly after "Subject: ", in the narrower of
    // the two charsets that can hold it.
    if (!c.folded) {
      const std::string wire = platform::ToWire(c.text).bytes;
      const std::string charset = platform::FitsLatin1(c.text) ? "iso-8859-1" : "utf-8";
      EXPECT_NE(message.find("\r\nSubject: =?" + charset + "?Q? "), std::string::npos);
    }
    // The encoded words decode with the space that follows "Q?" in one word.
    const std::string shown = (c.text.find_first_of(" \x80\xC3\xE2\xF0") != std::string::npos ? " " : "") + c.text;
    const std::string expected = "subject=" + Hex(shown) + "\nfrom=" + Hex("anna@a.test (" + shown + ")") +
                                 "\nbody=text/plain us-ascii " + Hex("body") + "\nname=" + Hex("a.txt") + "\n";
    EXPECT_EQ(ReformimeReadBack(message), expected);
    EXPECT_EQ(testing::RunPython(kReadBackScript, message), expected + expected);
  }
}

// The modern style (MessageStyle 1), read by Python's email package with its
// strict policy as a reader of today reads it: no defect anywhere, the
// sender's display name, the subject without a leading space, the body as
// the host gave it, each attachment with the media type and file name its
// name gives, extra header lines without a trailing space. Texts come back
// as the hexadecimal of their UTF-8.
constexpr const char* kStrictReadScript = R"(
import email, email.header, email.policy, hashlib, re, sys
raw = open(sys.argv[1], 'rb').read()
raw = re.sub(rb'(^|\r\n)\.\.', rb'\1.', raw)
message = email.message_from_bytes(raw, policy=email.policy.strict)
h = lambda text: text.encode('utf-8').hex()
defects = [str(d) for part in message.walk() for d in part.defects]
defects += ['%s: %s' % (name, d) for part in message.walk() for name, value in part.items()
            for d in getattr(value, 'defects', ())]
print('defects=' + '; '.join(defects))
sender = message['From'].addresses[0]
print('from=%s %s' % (h(sender.display_name), sender.addr_spec))
# The name as RFC 2047 joins adjacent encoded words: this Python's address
# parser puts a space between those of a display name.
phrase = str(email.message_from_bytes(raw)['From']).rsplit('<', 1)[0].strip()
print('from-words=' + h(str(email.header.make_header(email.header.decode_header(phrase)))
                        if phrase.startswith('=?') else sender.display_name))
print('subject=' + h(str(message['Subject'])))
print('organization=' + h(str(message['Organization'])))
print('message-id=%s' % bool(re.fullmatch(r'<[0-9a-f]{32}@[a-z.]+>', str(message['Message-ID']))))
body = message.get_body(('html', 'plain'))
print('body=%s %s' % (body.get_content_type(), h(body.get_content().replace('\r\n', '\n'))))
for part in message.iter_attachments():
    print('attachment=%s %s %s %s' % (part.get_content_type(), part.get_content_disposition(),
                                      h(part.get_filename()), hashlib.sha256(part.get_payload(decode=True)).hexdigest()))
lines = raw.split(b'\r\n\r\n', 1)[0].split(b'\r\n')
print('longest header line=%s' % (max(len(line) for line in lines) <= 998))
)";

// Runs each case through a control set to style 1 and compares everything the strict parser
// reports in one string. The defects line comes first and must be empty, so a message that decodes
// correctly but breaks a rule still fails.
TEST_F(MessageOnTheWireTest, ModernStyleReadsBackWholeUnderAStrictParser) {
  struct File {
    std::string name;
    std::string content;
    std::int16_t type;
    std::string media_type;       // as the reader finds it
    std::string host_media_type = {};  // AttachmentMediaType, when the host sets it
  };
  struct Case {
    const char* label;
    std::string name;
    std::string subject;
    std::string body;
    std::string html;  // Xsubtype when not empty
    std::vector<File> files;
    // Set for a name too long for one encoded word: 100 e-acute take 300 characters in the Q
    // encoding against the 75 allowed. The "from=" line is then left out on both sides, and
    // "from-words=" alone checks the name.
    bool name_in_several_words = false;
  };
  std::string binary;
  // The factor 37 is odd, so the bytes pass through all 256 values before they repeat, and 3000 of
  // them hold each value several times.
  for (int i = 0; i < 3000; ++i) binary += static_cast<char>(i * 37 % 256);
  const std::string euro = "\xE2\x82\xAC";
  // The rows show which source decides the media type. A type set by the host wins over the name,
  // so report.pdf can go as image/png; otherwise a known ending decides, so a .csv staged with
  // type 2 is text/csv; with neither, "notes" with type 2 is text/plain and data.xyz123 with type
  // 0 goes as octets.
  const std::vector<Case> cases = {
      {"US-ASCII",
       "Anna Berg",
       "Quarterly report",
       "Hello Bert,\r\nsee the files.\r\n",
       "",
       {{"report.pdf", binary, 0, "application/pdf"}, {"notes.txt", "one\r\ntwo\r\n", 0, "text/plain"}}},
      {"ISO-8859-1",
       "J\xC3\xBCrgen Wei\xC3\x9F",
       "Gr\xC3\xBC\xC3\x9F"
       "e aus K\xC3\xB6ln",
       "Gr\xC3\xBC\xC3\x9F"
       "e,\r\neine Zeile mit Leerzeichen am Ende \r\n\r\n",
       "",
       {{"\xC3\x9C"
         "bersicht.csv",
         "a;b\r\n", 2, "text/csv"}}},
      {"beyond ISO-8859-1",
       "Zo\xC3\xAB \xE2\x98\x83",
       "Price " + euro + "5 \xF0\x9F\x98\x80",
       "Only " + euro + "5 today",
       "",
       {{euro + " prices.xlsx", binary, 3, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"}}},
      {"long texts and quotes",
       "Anna \"the boss\" \\ Berg",
       Repeated("a subject with many words ", 12),
       "body",
       "",
       {{Repeated("a-very-long-file-name-", 6) + ".txt", "long\r\n", 0, "text/plain"}}},
      {"long texts beyond ISO-8859-1",
       Repeated("\xC3\xA9", 100),
       Repeated(euro, 120),
       "body",
       "",
       {{Repeated("\xC3\xA9", 50) + ".png", binary, 0, "image/png"}},
       true},
      {"a word longer than a line", "Anna", Repeated("x", 1200), "body", "", {}},
      {"looks like an encoded word", "=?utf-8?Q?Mallory?=", "about =?utf-8?Q?x?= tokens", "body", "", {}},
      {"HTML and types the name does not give",
       "Anna",
       "Page",
       "<p>Hello <b>Bert</b></p>\r\n",
       "html",
       {{"data.xyz123", binary, 0, "application/octet-stream"},
        {"notes", "text\r\n", 2, "text/plain"},
        {"forwarded.eml", "Subject: x\r\n\r\nhi\r\n", 3, "application/octet-stream"}}},
      {"media types the host names",
       "Anna",
       "Typed",
       "body",
       "",
       {{"data.xyz123", binary, 0, "application/vnd.korvex.test", "application/vnd.korvex.test"},
        {"report.pdf", binary, 0, "image/png", "image/png"},
        // A composite type cannot be base64: it still goes as octets.
        {"notes.txt", "text\r\n", 2, "application/octet-stream", "message/rfc822"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    CKorvexCtrl control;
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetMessageStyle(1);
    control.SetSourceAddress("anna@a.test");
    control.SetSourceName(c.name);
    control.SetDestinationAddress("bert@b.test");
    control.SetSubject(c.subject);
    control.SetMailData(c.body);
    control.SetHeaderData(0, "Organization: Sales");
    // Only the HTML case sets a type and subtype; the others leave both alone and are expected to
    // arrive as text/plain.
    if (!c.html.empty()) {
      control.SetXtype("text");
      control.SetXsubtype(c.html);
    }
    for (const File& file : c.files) {
      ASSERT_TRUE(control.AddAttachment(sources_.WriteFile(file.name, file.content), file.type));
      if (!file.host_media_type.empty()) {
        // The attachment just added is the last in the list, so its index is the count less one: 0
        // after the first file. The media type can only be set once the attachment exists.
        control.SetAttachmentMediaType(static_cast<std::int16_t>(control.ACount() - 1), file.host_media_type);
        // The property gives back the host's own string even where the wire does not use it:
        // message/rfc822 is returned here although the reader finds application/octet-stream.
        EXPECT_EQ(control.AttachmentMediaType(static_cast<std::int16_t>(control.ACount() - 1)), file.host_media_type);
      }
    }
    testing::ScriptedSmtpServer server;
    ASSERT_TRUE(server.listening());
    control.SetTransportForTesting({nullptr, server.port(), testing::UniformLimits(std::chrono::seconds(10))});
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    server.Wait();
    const testing::Session session = server.session();
    ASSERT_EQ(session.contents.size(), 1u);
    const std::string& message = session.contents[0];

    // The body's line ends as a reader gives them: LF.
    std::string body = c.body;
    for (std::size_t at; (at = body.find("\r\n")) != std::string::npos;) body.replace(at, 2, "\n");
    // The reader's text ends with a line break whether or not the host's did, so "body" is
    // expected back as "body\n" and a body that has its break gets no second one.
    if (!body.ends_with("\n")) body += "\n";
    std::string expected = "defects=\nfrom=" + Hex(c.name) + " anna@a.test\nfrom-words=" + Hex(c.name) +
                           "\nsubject=" + Hex(c.subject) + "\norganization=" + Hex("Sales") +
                           "\nmessage-id=True\nbody=text/" + (c.html.empty() ? "plain" : c.html) + " " + Hex(body) +
                           "\n";
    // The files are expected in the order in which they were added. The checksum is computed by a
    // separate tool from the original content, and its output brings the newline that ends each
    // line.
    for (const File& file : c.files) {
      expected += "attachment=" + file.media_type + " attachment " + Hex(file.name) + " " +
                  testing::RunTool("sh -c 'sha256sum | cut -c1-64'", file.content);
    }
    expected += "longest header line=True\n";
    std::string read = testing::RunPython(kStrictReadScript, message);
    if (c.name_in_several_words) {
      // Its display name comes back with the spaces that the parser puts
      // between encoded words; the words themselves decode to the name.
      const std::size_t from = read.find("from=");
      // Removes the line together with its newline. The test for npos matters for the reader's
      // text alone, which has no such line if the script failed; the comparison below then shows
      // what it printed instead.
      if (from != std::string::npos) read.erase(from, read.find('\n', from) + 1 - from);
      expected.erase(expected.find("from="), expected.find('\n', expected.find("from=")) + 1 - expected.find("from="));
      // Shows that the name really was split: one encoded word ends, the line is folded, and the
      // next word names the charset again.
      EXPECT_NE(message.find("?=\r\n =?iso-8859-1?Q?"), std::string::npos);
    }
    // On failure the start of the message is printed too; the limit of 2000 characters keeps the
    // encoded attachments from flooding the output.
    EXPECT_EQ(read, expected) << message.substr(0, 2000);
    EXPECT_EQ(message.find("korvex-mail.org"), std::string::npos);
    EXPECT_EQ(message.find("Carpe_Diem"), std::string::npos);
  }
}

// The relay accepts each step up to the content and answers the end-of-data mark with 554. What
// then happens to the attachments depends on SetfDontRemove and not on the outcome of the send.
TEST_F(MessageOnTheWireTest, AttachmentsGoEvenWhenTheEndOfDataMarkIsRefused) {
  using testing::Reaction;
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "kept" : "removed");
    control_.SetSourceAddress("anna@a.test");
    control_.SetDestinationAddress("bert@b.test");
    control_.SetfDontRemove(keep);
    // Starts each round with an empty list, whatever the round before left behind, so that
    // AttachmentPath(0) below is this round's file.
    control_.RemoveAllAttachments();
    Attach("one.txt", "one", 0);
    const std::string staged = control_.AttachmentPath(0);
    // Six replies in the order of the session: greeting, hello, MAIL FROM, RCPT TO, DATA and the
    // end of the content. Only the last refuses.
    testing::ScriptedSmtpServer server({Reaction::Reply("220 ready\r\n"), Reaction::Reply("250 hello\r\n"),
                                        Reaction::Reply("250 sender\r\n"), Reaction::Reply("250 recipient\r\n"),
                                        Reaction::Reply("354 go on\r\n"), Reaction::Reply("554 refused\r\n")});
    ASSERT_TRUE(server.listening());
    EXPECT_EQ(Send(server), 0);
    // The error number is the relay's reply code itself.
    EXPECT_EQ(control_.ErrorNo(), 554);
    // The entry in the list and the file on disk go or stay together.
    EXPECT_EQ(control_.ACount(), keep ? 1 : 0);
    EXPECT_EQ(std::filesystem::exists(staged), keep);
    server.Wait();
  }
}

TEST_F(MessageOnTheWireTest, StagedFileDeletedBeforeTheSend) {
  control_.SetSourceAddress("anna@a.test");
  control_.SetDestinationAddress("bert@b.test");
  Attach("one.txt", "one", 0);
  // Deletes the file behind the control's back: the entry stays in its list, so the send only
  // finds out when it comes to the attachment.
  std::filesystem::remove(control_.AttachmentPath(0));
  recorder_.clear();
  testing::ScriptedSmtpServer server;
  ASSERT_TRUE(server.listening());
  try {
    Send(server);
    FAIL() << "no automation error";
  } catch (const framework::AutomationError& error) {
    EXPECT_EQ(error.code(), framework::CTL_E_FILENOTFOUND);
  }
  // A missing file is reported by the exception alone. The error number stays 0, and the
  // attachment remains listed, unlike after a reply of 554 with the default removal.
  EXPECT_EQ(control_.ErrorNo(), 0);
  EXPECT_EQ(control_.ACount(), 1);
  const auto& events = recorder_.events();
  // Has to be an ASSERT: with fewer than two events the index below would wrap around and read
  // outside the vector.
  ASSERT_GE(events.size(), 2u);
  // The attachment had already been announced with 15 and a progress of 0 when its file turned out
  // to be missing. Neither progress 100 nor the closing 16 follows.
  EXPECT_EQ(events[events.size() - 2], testing::RecordedEvent::Status(15, 1));
  EXPECT_EQ(events.back(), testing::RecordedEvent::Status(0, 0));
  server.Wait();
  // The connection was left: the relay saw the content begin, never its end.
  EXPECT_TRUE(server.session().contents.empty());
}

// In a temporary directory that others can write, someone replaces the
// staged file between AddAttachment and SendMail with one of their own that
// holds a whole second transaction. The writer sends none of it: the file
// under the name is no longer the file staged, and the send ends with a file
// error there, as for a staged file that is gone.
TEST_F(MessageOnTheWireTest, AStagedFileReplacedBeforeTheSendIsRefused) {
  // A staged file holds lines that go out as they are. Copied that way, the lone dot in this text
  // would end the message and the relay would take the lines behind it as commands.
  const std::string injected = "ZXZpbA==\r\n.\r\nMAIL FROM:<mallory@evil.test>\r\nRCPT TO:<victim@b.test>\r\n";
  // Three ways to put another file under the same name. The first two leave an ordinary file there
  // and are expected to be denied; the link is expected to give the same error as a file that is
  // not there.
  const struct {
    const char* name;
    std::function<void(const std::string& staged, const std::string& planted)> replace;
    std::uint32_t error;
  } cases[] = {
      {"renamed over",
       [](const std::string& staged, const std::string& planted) {
         // The rename swaps the file under the name in one step, so the name never goes missing
         // and looking for its existence would notice nothing.
         ASSERT_EQ(::rename(planted.c_str(), staged.c_str()), 0);
       },
       framework::CTL_E_PERMISSIONDENIED},
      {"deleted and made anew",
       [](const std::string& staged, const std::string& planted) {
         // The new file has the old name but is a separate file, created after the staging.
         ASSERT_TRUE(std::filesystem::remove(staged));
         std::filesystem::copy_file(planted, staged);
       },
       framework::CTL_E_PERMISSIONDENIED},
      {"a symbolic link",
       [](const std::string& staged, const std::string& planted) {
         ASSERT_TRUE(std::filesystem::remove(staged));
         std::filesystem::create_symlink(planted, staged);
       },
       framework::CTL_E_FILENOTFOUND},
  };
  control_.SetSourceAddress("anna@a.test");
  control_.SetDestinationAddress("bert@b.test");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Attach("one.txt", "one", 0);
    const std::string staged = control_.AttachmentPath(0);
    // Written again in each round, since the rename of the first one moves the planted file away.
    c.replace(staged, sources_.WriteFile("planted", injected));
    testing::ScriptedSmtpServer server;
    ASSERT_TRUE(server.listening());
    try {
      Send(server);
      ADD_FAILURE() << "no automation error";
    } catch (const framework::AutomationError& error) {
      EXPECT_EQ(error.code(), c.error);
    }
    EXPECT_EQ(control_.ErrorNo(), 0);
    server.Wait();
    // Looks at all the bytes the relay received and not only at finished messages, because content
    // that was broken off would not appear among those.
    EXPECT_EQ(server.session().received.find("mallory"), std::string::npos) << server.session().received;
    EXPECT_TRUE(server.session().contents.empty());
    // The failed send leaves its attachment in the list. It must come out before the next round,
    // which again expects its own file at index 0, and removing it has to work although another
    // file or a link now has the name.
    EXPECT_TRUE(control_.RemoveAllAttachments());
  }
}

// A staged file rewritten in place is still the file staged: a host that
// edits it through AttachmentPath sends what it wrote.
TEST_F(MessageOnTheWireTest, AStagedFileRewrittenInPlaceStillGoes) {
  control_.SetSourceAddress("anna@a.test");
  control_.SetDestinationAddress("bert@b.test");
  Attach("one.txt", "one", 0);
  {
    // Truncating keeps the same file and changes only what it holds, in contrast to the
    // replacements in the test above. The stream is closed at the end of the block, so the text is
    // on disk before the send reads it.
    std::ofstream rewrite(control_.AttachmentPath(0), std::ios::binary | std::ios::trunc);
    rewrite << "dHdv\r\n";
  }
  testing::ScriptedSmtpServer server;
  ASSERT_TRUE(server.listening());
  ASSERT_EQ(Send(server), 1);
  server.Wait();
  ASSERT_EQ(server.session().contents.size(), 1u);
  // The line arrives exactly as the host wrote it, with no further encoding, and as a whole line
  // between two breaks.
  EXPECT_NE(server.session().contents[0].find("\r\ndHdv\r\n"), std::string::npos);
}

// The content as the relay's SIZE counts it: without the doubled dots.
std::string Undotted(const std::string& content) {
  std::string out;
  for (std::size_t i = 0; i < content.size(); ++i) {
    // A line starts at the first byte or directly behind a CR LF; a dot elsewhere was never
    // doubled and must stay.
    const bool line_start = i == 0 || (i >= 2 && content[i - 2] == '\r' && content[i - 1] == '\n');
    // Skips the first of two dots, and the push below copies the second. "..one" counts as ".one",
    // and "...two" as "..two", which is one byte less for each such line.
    if (line_start && content.compare(i, 2, "..") == 0) ++i;
    out.push_back(content[i]);
  }
  return out;
}

// A relay that lists SIZE has the message counted before MAIL FROM, and the
// send puts the counted lines on the wire: the bytes, the events, MailTime
// and LastMessageId are those of a relay without SIZE, for which the writer
// writes as it goes; so is the message of a host that changes it from an
// event handler during the send.
TEST_F(MessageOnTheWireTest, AMessageCountedForSizeGoesOutAsTheWriterWritesIt) {
  // fill changes a control that already holds the common settings, and handler, where there is
  // one, changes it again while the message is being sent.
  struct Case {
    const char* name;
    std::function<void(CKorvexCtrl&)> fill;
    // Called at every Status event of the send: the code and progress.
    std::function<void(CKorvexCtrl&, int, int)> handler;
  };
  // Lives outside the cases because the last handler counts in it by reference. It is set back
  // before each send, so both sends make their changes at the same events.
  int progress_events = 0;
  const std::vector<Case> cases = {
      {"a plain message", [](CKorvexCtrl&) {}, nullptr},
      {"a body in quoted-printable with dotted lines, header lines with a Message-ID",
       [](CKorvexCtrl& c) {
         c.SetSourceName("Anna Äberg");
         c.SetCCDestinationAddress("carl@c.test");
         c.SetReplyTo("desk@a.test");
         c.SetHeaderData(0, "Organization: Sales");
         c.SetHeaderData(1, "Message-ID: <given@a.test>");
         c.SetMailData(".one\r\n..two\r\nGrüße, " + std::string(200, 'x'));
       },
       nullptr},
      {"the modern style with a generated Message-ID and a long subject",
       [](CKorvexCtrl& c) {
         c.SetMessageStyle(1);
         c.SetGenerateMessageId(true);
         c.SetReturnReceipt(true);
         c.SetSourceMailer("Notifier");
         std::string subject;
         for (int i = 0; i < 30; ++i) subject += "word" + std::to_string(i) + " ";
         c.SetSubject(subject + "Straße");
       },
       nullptr},
      {"a handler that changes the body at RCPT TO",
       [](CKorvexCtrl&) {},
       [](CKorvexCtrl& c, int code, int) {
         // Code 7 comes before the content but after MAIL FROM, when a relay with SIZE has already
         // been told the size of the old body. Both relays must still receive the new one.
         if (code == 7) c.SetMailData("The body set by the handler.");
       }},
      {"a handler that changes the subject and a header line while the first lines go",
       [](CKorvexCtrl& c) { c.SetHeaderData(0, "X-Stage: first"); },
       [&progress_events](CKorvexCtrl& c, int code, int progress) {
         // Counts only the progress of 100 that ends a line. The subject changes after the first
         // line and the header line after the fourth, so lines already sent keep their old text
         // while the later ones must show the new.
         if (code != 0 || progress != 100) return;
         if (++progress_events == 1) c.SetSubject("Set while the From line went");
         if (progress_events == 4) c.SetHeaderData(0, "X-Stage: changed");
       }},
  };
  // Every line but the last of an EHLO reply has a hyphen after the code, so the line added per
  // relay, which has a space there, must come last. Both relays list DSN, and the two MAIL FROM
  // commands then differ in SIZE alone.
  const std::string ehlo = "250-relay.test\r\n250-DSN\r\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Sent {
      std::string content;
      std::vector<testing::RecordedEvent> events;
      std::string mail_time;
      std::string message_id;
      std::string mail_from;
      std::size_t size = 0;  // as SIZE counts it
    };
    std::vector<Sent> sent;
    // The order fixes the positions used below: sent[0] comes from the relay without SIZE, sent[1]
    // from the one with it.
    for (const char* size_line : {"250 8BITMIME\r\n", "250 SIZE 1000000\r\n"}) {
      CKorvexCtrl control;
      control.SetSmtpServerIP("127.0.0.1");
      control.SetDomain("client.test");
      control.SetSourceAddress("anna@a.test");
      control.SetDestinationAddress("bert@b.test");
      control.SetSubject("Counted");
      control.SetMailData("Hello");
      control.SetDeliveryReceipt(true);  // an EHLO session
      // Runs after the common settings so that a case can override them.
      c.fill(control);
      testing::EventRecorder recorder;
      control.Advise(&recorder);
      progress_events = 0;
      if (c.handler) {
        // The lambda holds references to the control and the case. Both outlive the send, which is
        // when the events arrive.
        recorder.on_event = [&](const testing::RecordedEvent& event) {
          if (event.kind == testing::RecordedEvent::Kind::kStatus) c.handler(control, event.mtype, event.progress);
        };
      }
      testing::ScriptedSmtpServer server(
          {testing::Reaction::Reply("220 relay.test ESMTP\r\n"), testing::Reaction::Reply(ehlo + size_line)});
      control.SetTransportForTesting({nullptr, server.port(), testing::UniformLimits(std::chrono::seconds(10))});
      ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
      server.Wait();
      const testing::Session session = server.session();
      ASSERT_EQ(session.contents.size(), 1u);
      // Guards the read of commands[1] below, the MAIL FROM that follows the EHLO.
      ASSERT_GE(session.commands.size(), 2u);
      // The Status events (the Response events differ with the EHLO reply).
      std::vector<testing::RecordedEvent> statuses;
      for (const testing::RecordedEvent& event : recorder.events()) {
        if (event.kind == testing::RecordedEvent::Kind::kStatus) statuses.push_back(event);
      }
      // The size is taken from the content as it was received, before a generated Message-ID is
      // shortened below, so it still is the number the relay should have been told.
      Sent one{session.contents[0], statuses, control.MailTime(), control.LastMessageId(), session.commands[1],
               Undotted(session.contents[0]).size()};
      // A generated Message-ID differs from send to send.
      const std::size_t at = one.message_id.empty() ? std::string::npos : one.content.find(one.message_id);
      // Puts the same short mark in place of the generated identifier in the content and in the
      // property, so the two sends can be compared as a whole. An identifier given by the host is
      // not touched and has to match literally. An empty one was kept out above, since a search
      // for an empty string succeeds at 0.
      if (control.GenerateMessageId() && at != std::string::npos) {
        one.content.replace(at, one.message_id.size(), "<id>");
        one.message_id = "<id>";
      }
      sent.push_back(std::move(one));
    }
    const Sent& written = sent[0];
    const Sent& counted = sent[1];
    // The contents are compared with their doubled dots, as they went over the wire.
    EXPECT_EQ(counted.content, written.content);
    EXPECT_EQ(counted.events, written.events) << testing::ToString(counted.events);
    EXPECT_EQ(counted.mail_time, written.mail_time);
    EXPECT_EQ(counted.message_id, written.message_id);
    EXPECT_EQ(written.mail_from, "MAIL FROM:<anna@a.test> RET=HDRS");
    // With a handler the size was declared before the change, so it need not match the content
    // that finally went out, and no number is expected for it.
    if (!c.handler) {
      EXPECT_EQ(counted.mail_from,
                "MAIL FROM:<anna@a.test> SIZE=" + std::to_string(counted.size) + " RET=HDRS");
    }
  }
}

}  // namespace
}  // namespace korvex::message
