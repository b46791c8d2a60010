// Hostile host input: carriage returns, line feeds, zero bytes and 8-bit
// bytes in every text property, in extra header lines and in attachment
// names. None may add a header line, a command or a second message. Each
// value is refused before anything is sent (SendMail, a HeaderData put,
// AddAttachment), or goes out encoded, or goes out as exactly the one line
// that the property asks for; the checks read what arrives at a real
// loopback server.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/send_fixture.h"
#include <korvex/framework/automation/automation_error.h>
#include <korvex/platform/host_name.h>
#include <korvex/platform/text.h>
#include "support/event_recorder.h"
#include "support/fake_socket_library.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/wire_checks.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using platform::Text;
using testing::BareLineBreak;
using testing::DecodeBodyLines;
using testing::DecodeEscapes;
using testing::IsPlainLine;
using testing::NormalisedLineEnds;
using testing::SplitCrLf;

struct Hostile {
  const char* name;
  std::string value;  // as the host hands it over (UTF-8, or bytes that are not UTF-8)
};

const std::vector<Hostile>& HostileValues() {
  static const std::vector<Hostile> kValues = {
      {"CR", "a\rb"},
      {"LF", "a\nb"},
      {"CR LF and a header", "x\r\nX-Injected: yes"},
      {"CR LF and a command", "x\r\nRSET"},
      {"an end-of-data mark and a second message", "x\r\n.\r\nMAIL FROM:<evil@x.test>\r\nDATA"},
      {"LF dot LF", "x\n.\nQUIT"},
      {"CR dot CR", "x\r.\rQUIT"},
      {"a trailing CR LF", "x\r\n"},
      {"a leading CR LF", "\r\nx"},
      {"two empty lines", "x\r\n\r\nbody"},
      {"a zero byte", std::string("a\0b", 3)},
      {"a zero byte and a header", std::string("a\0\r\nX-Injected: yes", 20)},
      {"8-bit from UTF-8", "caf\xc3\xa9"},
      {"8-bit bytes that are not UTF-8", "caf\xe9\xff"},
      {"a C1 control", "x\xc2\x85y"},
      {"DEL and other controls", "a\x7f\x01\x1b[0mb"},
      {"a leading dot", ".x"},
      {"a long 8-bit text",
       [] {
         std::string text;
         for (int i = 0; i < 200; ++i) text += "\xc3\xa9";
         return text;
       }()},
  };
  return kValues;
}

bool HoldsAny(const Text& text, std::string_view bytes) {
  return text.find_first_of(bytes.data(), 0, bytes.size()) != Text::npos;
}

// The value of an encoded-or-plain header text ("Subject: " and the name in
// the From line's comment): the host's text, less its line feeds, when it was
// encoded; the host's text exactly when it was not (and then it is plain).
::testing::AssertionResult CarriesText(std::string_view shown, const Text& host_text) {
  constexpr std::string_view kOpen = "=?iso-8859-1?Q? ";
  if (shown.starts_with(kOpen) && shown.ends_with("?=")) {
    const std::string_view encoded = shown.substr(kOpen.size(), shown.size() - kOpen.size() - 2);
    if (!IsPlainLine(encoded)) return ::testing::AssertionFailure() << "encoded text is not plain";
    const std::optional<Text> decoded = DecodeEscapes(encoded);
    Text expected;
    for (const char c : host_text) {
      if (c != '\n') expected += c;
    }
    if (decoded != expected) return ::testing::AssertionFailure() << "decodes to something else";
    return ::testing::AssertionSuccess();
  }
  if (shown != host_text) return ::testing::AssertionFailure() << "differs from the host's text";
  if (!IsPlainLine(shown)) return ::testing::AssertionFailure() << "unencoded text that is not plain";
  return ::testing::AssertionSuccess();
}

// A quoted-printable body: plain lines of at most 76 characters that decode
// to the text, line ends as "\n".
std::optional<Text> DecodeBody(const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    if (line.size() > 76 || !IsPlainLine(line)) return std::nullopt;
  }
  return DecodeBodyLines(lines);
}

// The text properties and the host's values they hold in a test send.
struct Properties {
  Text domain = "client.test";
  Text source_address = "anna@a.test";
  Text source_name = "Anna";
  Text destination = "bert@b.test";
  Text cc = "carl@c.test";
  Text bcc;
  Text reply_to = "desk@a.test";
  Text mailer = "Notifier";
  Text subject = "Report";
  Text body = "Hello";
  Text xtype;
  Text xsubtype;
};

// The walk's values hold no comma, so a recipient list of the walk gives
// one RCPT TO, or none when it is empty; how commas divide a list is checked
// against a table of its own (RecipientListsGiveOneRcptToPerElement).
std::vector<std::string> RcptLinesOfAnUndividedList(const Text& list) {
  EXPECT_EQ(list.find(','), Text::npos) << "a walk value with a comma: " << list;
  if (list.empty()) return {};
  return {"RCPT TO:<" + list + ">"};
}

// Everything about one message that arrived, checked against the properties.
void ExpectExactlyWhatThePropertiesAskFor(const testing::Session& session, const Properties& p,
                                          const std::vector<Text>& extra_lines) {
  // The commands: one each, nothing injected between them.
  std::vector<std::string> commands = {"HELO " + p.domain, "MAIL FROM:<" + p.source_address + ">"};
  for (const Text* list : {&p.destination, &p.cc, &p.bcc}) {
    for (const std::string& line : RcptLinesOfAnUndividedList(*list)) commands.push_back(line);
  }
  commands.push_back("DATA");
  commands.push_back("QUIT");
  EXPECT_EQ(session.commands, commands);
  ASSERT_EQ(session.contents.size(), 1u) << "not exactly one message";
  const std::optional<std::size_t> bare = BareLineBreak(session.received);
  EXPECT_FALSE(bare.has_value()) << "a bare line break at byte " << *bare;

  // The header section: exactly the lines the properties ask for, in order.
  std::vector<std::string> lines = SplitCrLf(session.contents[0]);
  for (std::string& line : lines) {
    if (line.starts_with(".")) line.erase(0, 1);
  }
  const auto blank = std::find(lines.begin(), lines.end(), "");
  ASSERT_NE(blank, lines.end());
  const std::vector<std::string> header(lines.begin(), blank);
  const std::vector<std::string> body(blank + 1, lines.end() - 1);  // the last "line" is what follows the final CR LF

  std::vector<std::string> labels = {"From: ", "To: ", "Subject: "};
  if (!p.cc.empty()) labels.push_back("Cc: ");
  if (!p.reply_to.empty()) labels.push_back("Reply-To: ");
  if (!p.mailer.empty()) labels.push_back("X-Mailer: <");
  for (const Text& line : extra_lines) labels.push_back(line);
  labels.push_back("Date: ");
  labels.push_back("MIME-Version: 1.0");
  labels.push_back("Content-Type: TEXT/PLAIN; charset=");
  const bool encoded_body =
      std::find(header.begin(), header.end(), "Content-Transfer-Encoding: QUOTED-PRINTABLE") != header.end();
  if (encoded_body) labels.push_back("Content-Transfer-Encoding: QUOTED-PRINTABLE");
  ASSERT_EQ(header.size(), labels.size()) << ::testing::PrintToString(header);
  for (std::size_t i = 0; i < labels.size(); ++i) {
    EXPECT_TRUE(header[i].starts_with(labels[i])) << "line " << i << ": " << ::testing::PrintToString(header[i]);
  }

  // What each line carries.
  std::size_t at = 0;
  const std::string from = header[at++];
  const std::string from_address = "From: " + p.source_address;
  EXPECT_TRUE(from.starts_with(from_address));
  if (!p.source_name.empty()) {
    const std::string comment = from.substr(from_address.size());
    ASSERT_TRUE(comment.starts_with(" (") && comment.ends_with(")")) << comment;
    EXPECT_TRUE(CarriesText(std::string_view(comment).substr(2, comment.size() - 3), p.source_name));
  }
  EXPECT_EQ(header[at++], "To: " + p.destination);
  EXPECT_TRUE(CarriesText(std::string_view(header[at++]).substr(9), p.subject));
  if (!p.cc.empty()) {
    EXPECT_EQ(header[at++], "Cc: " + p.cc);
  }
  if (!p.reply_to.empty()) {
    EXPECT_EQ(header[at++], "Reply-To: " + p.reply_to);
  }
  if (!p.mailer.empty()) {
    EXPECT_EQ(header[at++], "X-Mailer: <" + p.mailer + ">");
  }
  for (const Text& line : extra_lines) EXPECT_EQ(header[at++], line);

  // The body.
  if (encoded_body) {
    // Every line that a line break or the end ends decodes with "\n"; a body
    // that ends at a soft line break has none after its last line.
    const std::optional<Text> decoded = DecodeBody(body);
    const Text expected = NormalisedLineEnds(p.body);
    EXPECT_TRUE(decoded == expected || decoded == expected + "\n") << ::testing::PrintToString(decoded);
  } else {
    EXPECT_EQ(body, std::vector<std::string>{p.body});
    EXPECT_TRUE(IsPlainLine(p.body));
  }
  // Properties that a message never shows.
  for (const Text* unused : {&p.xtype, &p.xsubtype}) {
    if (unused->size() > 2) {
      EXPECT_EQ(session.received.find(*unused), std::string::npos);
    }
  }
  for (const std::string& line : header) EXPECT_FALSE(line.starts_with("X-Injected"));
}

void Apply(CKorvexCtrl& control, const Properties& p) {
  control.SetDomain(p.domain);
  control.SetSourceAddress(p.source_address);
  control.SetSourceName(p.source_name);
  control.SetDestinationAddress(p.destination);
  control.SetCCDestinationAddress(p.cc);
  control.SetBCCDestinationAddress(p.bcc);
  control.SetReplyTo(p.reply_to);
  control.SetSourceMailer(p.mailer);
  control.SetSubject(p.subject);
  control.SetMailData(p.body);
  control.SetXtype(p.xtype);
  control.SetXsubtype(p.xsubtype);
}

struct TextProperty {
  const char* name;
  Text Properties::*field;
  bool refused_with_line_break;  // SendMail refuses a CR, an LF or a zero byte before connecting
};

const TextProperty kTextProperties[] = {
    {"Domain", &Properties::domain, true},
    {"SourceAddress", &Properties::source_address, true},
    {"SourceName", &Properties::source_name, false},
    {"DestinationAddress", &Properties::destination, true},
    {"CCDestinationAddress", &Properties::cc, true},
    {"BCCDestinationAddress", &Properties::bcc, true},
    {"ReplyTo", &Properties::reply_to, true},
    {"SourceMailer", &Properties::mailer, true},
    {"Subject", &Properties::subject, false},
    {"MailData", &Properties::body, false},
    {"Xtype", &Properties::xtype, false},
    {"Xsubtype", &Properties::xsubtype, false},
};

constexpr const char* kExtraLine = "Organization: Sales ";

// One send of the walk: the property holds the hostile value, the rest the
// usual values. Returns false when SendMail refused before connecting.
bool SendOne(const TextProperty& property, const Hostile& hostile, testing::Session& session, Properties& sent) {
  sent = Properties{};
  testing::ScriptedSmtpServer server({}, {"127.0.0.1", 0, 1, std::chrono::milliseconds(5000)});
  CKorvexCtrl control;
  testing::EventRecorder events;
  control.Advise(&events);
  control.SetHeaderData(-1, "Organization: Sales");
  testing::ConfigureForLoopback(control, server.port(), testing::UniformLimits(5s));
  Apply(control, sent);
  // Through the dispatch interface, as a host sets it.
  control.Put(property.name, framework::Variant::String(hostile.value));
  sent.*property.field = platform::HostToAnsi(hostile.value);
  const std::int16_t result = control.SendMail();
  if (result == 0 && events.events().empty()) {
    EXPECT_EQ(control.ErrorNo(), 0);
    // Let the server's wait for a client end now.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(server.port());
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::close(fd);
    return false;
  }
  EXPECT_EQ(result, 1);
  EXPECT_EQ(control.ErrorNo(), 0);
  session = server.session();
  return true;
}

TEST(BadInputWalk, NoTextPropertyCanAddAHeaderLineACommandOrAMessage) {
  int refused = 0;
  int sent_count = 0;
  for (const TextProperty& property : kTextProperties) {
    for (const Hostile& hostile : HostileValues()) {
      SCOPED_TRACE(std::string(property.name) + " holding " + hostile.name);
      testing::Session session;
      Properties sent;
      const Text ansi = platform::HostToAnsi(hostile.value);
      if (!SendOne(property, hostile, session, sent)) {
        ++refused;
        EXPECT_TRUE(property.refused_with_line_break && HoldsAny(ansi, std::string_view("\r\n\0", 3)))
            << "refused a value it should have sent";
        continue;
      }
      ++sent_count;
      EXPECT_FALSE(property.refused_with_line_break && HoldsAny(ansi, std::string_view("\r\n\0", 3)))
          << "sent a line break or a zero byte in an address or an unencoded header";
      ExpectExactlyWhatThePropertiesAskFor(session, sent, {kExtraLine});
    }
  }
  RecordProperty("refused_before_connecting", refused);
  RecordProperty("sent_and_checked", sent_count);
}

// A zero byte has no place in a command or a header line (RFC 5321 and 5322
// allow none): the properties that go out unencoded refuse the send before it
// connects, the encoded ones carry it as "=00", and an extra header line that
// holds one is refused when it is put.
// Every comma of a recipient list divides two elements, the empty ones
// included, nothing is trimmed, and the lists go out To, Cc, Bcc; the
// expectations are written out by hand.
TEST(BadInputWalk, RecipientListsGiveOneRcptToPerElement) {
  const struct {
    const char* to;
    const char* cc;
    const char* bcc;
    std::vector<std::string> rcpt;
  } cases[] = {
      {"a@x.test", "", "", {"RCPT TO:<a@x.test>"}},
      {"a@x.test,b@y.test", "", "", {"RCPT TO:<a@x.test>", "RCPT TO:<b@y.test>"}},
      {",a@x.test", "", "", {"RCPT TO:<>", "RCPT TO:<a@x.test>"}},
      {"a@x.test,", "", "", {"RCPT TO:<a@x.test>", "RCPT TO:<>"}},
      {"a@x.test,,b@y.test", "", "", {"RCPT TO:<a@x.test>", "RCPT TO:<>", "RCPT TO:<b@y.test>"}},
      {",", "", "", {"RCPT TO:<>", "RCPT TO:<>"}},
      {" a@x.test , b@y.test", "", "", {"RCPT TO:< a@x.test >", "RCPT TO:< b@y.test>"}},
      {"a@x.test",
       "c@z.test,d@z.test",
       "e@w.test",
       {"RCPT TO:<a@x.test>", "RCPT TO:<c@z.test>", "RCPT TO:<d@z.test>", "RCPT TO:<e@w.test>"}},
      {"", "", "e@w.test,", {"RCPT TO:<e@w.test>", "RCPT TO:<>"}},
      {"", "c@z.test", "", {"RCPT TO:<c@z.test>"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.to) + " | " + c.cc + " | " + c.bcc);
    testing::ScriptedSmtpServer server({}, {"127.0.0.1", 0, 1, std::chrono::milliseconds(5000)});
    CKorvexCtrl control;
    testing::ConfigureForLoopback(control, server.port(), testing::UniformLimits(5s));
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@a.test");
    control.SetDestinationAddress(c.to);
    control.SetCCDestinationAddress(c.cc);
    control.SetBCCDestinationAddress(c.bcc);
    ASSERT_EQ(control.SendMail(), 1);
    const testing::Session session = server.session();
    std::vector<std::string> rcpt;
    for (const std::string& command : session.commands) {
      if (command.starts_with("RCPT")) rcpt.push_back(command);
    }
    EXPECT_EQ(rcpt, c.rcpt);
  }
}

TEST(BadInputWalk, NoZeroByteReachesTheWireUnencoded) {
  const Hostile zero{"a zero byte", std::string("a\0b", 3)};
  for (const TextProperty& property : kTextProperties) {
    SCOPED_TRACE(property.name);
    testing::Session session;
    Properties sent;
    if (!SendOne(property, zero, session, sent)) continue;
    EXPECT_EQ(session.received.find('\0'), std::string::npos) << "a zero byte went out";
  }
  CKorvexCtrl control;
  try {
    control.SetHeaderData(-1, zero.value + ": x");
  } catch (const framework::AutomationError&) {
    return;
  }
  ADD_FAILURE() << "an extra header line holding a zero byte was stored";
}

// The relay's address goes to the socket library as the host gave it, its
// name as the name's A-label (or, without one, nowhere: the send is refused
// before any call), and neither anywhere else.
TEST(BadInputWalk, TheRelayNameAndAddressReachOnlyTheLookup) {
  for (const char* property : {"SMTPServer", "SmtpServerIP"}) {
    for (const Hostile& hostile : HostileValues()) {
      SCOPED_TRACE(std::string(property) + " holding " + hostile.name);
      CKorvexCtrl control;
      testing::FakeSocketLibrary library;
      library.QueueAcceptingSession(2);
      Apply(control, Properties{});
      control.SetSMTPServer("");
      control.Put(property, framework::Variant::String(hostile.value));
      control.SetTransportForTesting({&library, 25, {}});
      control.SendMail();
      Text ansi = platform::HostToAnsi(hostile.value);
      if (std::string(property) == "SMTPServer") {
        const std::optional<std::string> a_label = platform::HostNameToAscii(control.SMTPServer());
        if (!a_label) {
          EXPECT_EQ(library.call_count(), 0u);
          EXPECT_EQ(control.LastSendOutcome().refused_property, "SMTPServer");
          continue;
        }
        ansi = *a_label;
      }
      ASSERT_GE(library.calls().size(), 3u);
      const auto& lookup = library.calls()[2];
      if (std::string(property) == "SMTPServer" && !ansi.empty()) {
        EXPECT_EQ(lookup.name, "GetHostByName");
      } else {
        EXPECT_EQ(lookup.name, "InetAddr");
      }
      EXPECT_EQ(lookup.bytes, ansi);
      if (ansi.size() > 2) {
        EXPECT_EQ(library.SentBytes().find(ansi), std::string::npos);
      }
    }
  }
}

// Extra header lines: a put is refused with its documented error, or the
// line goes out as the one line it was stored as.
TEST(BadInputWalk, AnExtraHeaderLineIsRefusedAsDocumentedOrGoesOutAsOneLine) {
  for (const Hostile& hostile : HostileValues()) {
    SCOPED_TRACE(hostile.name);
    CKorvexCtrl control;
    const std::string value = "X-Note: " + hostile.value;
    std::optional<std::string> refusal;
    try {
      control.SetHeaderData(-1, value);
    } catch (const framework::AutomationError& error) {
      EXPECT_EQ(error.code(), framework::CTL_E_INVALIDPROPERTYVALUE);
      refusal = error.description();
    }
    // Trimmed at both ends first; then 8-bit is refused before line breaks,
    // and line breaks before zero bytes.
    std::string_view trimmed = value;
    while (!trimmed.empty() && (trimmed.back() == ' ' || (trimmed.back() >= '\t' && trimmed.back() <= '\r'))) {
      trimmed.remove_suffix(1);
    }
    const bool eight_bit =
        std::any_of(trimmed.begin(), trimmed.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
    const bool line_break = trimmed.find_first_of("\r\n") != std::string_view::npos;
    const bool zero_byte = trimmed.find('\0') != std::string_view::npos;
    if (eight_bit) {
      EXPECT_EQ(refusal, "String must be US-ASCII");
    } else if (line_break) {
      EXPECT_EQ(refusal, "String can not contain CR or LF characters");
    } else if (zero_byte) {
      EXPECT_EQ(refusal, "String can not contain NUL characters");
    } else {
      EXPECT_FALSE(refusal.has_value());
    }
    if (refusal) {
      EXPECT_EQ(control.HCount(), 0);
      continue;
    }
    ASSERT_EQ(control.HCount(), 1);
    const Text stored = platform::HostToAnsi(control.HeaderData(0));
    testing::ScriptedSmtpServer server;
    Properties usual;
    testing::ConfigureForLoopback(control, server.port(), testing::UniformLimits(5s));
    Apply(control, usual);
    EXPECT_EQ(control.SendMail(), 1);
    ExpectExactlyWhatThePropertiesAskFor(server.session(), usual, {stored});
  }
}

// The body part headers of attachments whose file names hold hostile bytes.
TEST(BadInputWalk, AnAttachmentNameIsRefusedOrShowsInExactlyOneContentTypeLine) {
  testing::TempDir sources;
  testing::TempDir staging;
  testing::ScopedTmpdir tmpdir(staging.path());
  const std::vector<std::string> names = {"a\rb.txt",
                                          "a\nb.txt",
                                          "x\r\nX-Injected: yes.txt",
                                          "dot\r\n.\r\nQUIT.txt",
                                          "caf\xe9.txt",
                                          "caf\xc3\xa9.txt",
                                          "q\"uote.txt",
                                          "tab\there.txt",
                                          "semi;colon=x.txt",
                                          ".dotted"};
  for (const std::string& name : names) {
    SCOPED_TRACE(::testing::PrintToString(name));
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    const std::string path = sources.WriteFile(name, "content of " + name);
    const bool added = control.AddAttachment(path, 2);
    const Text shown = CKorvexCtrl::BaseName(platform::HostToAnsi(path));
    if (HoldsAny(shown, "\r\n")) {
      EXPECT_FALSE(added);
      EXPECT_TRUE(events.events().empty());
      EXPECT_EQ(control.ACount(), 0);
      continue;
    }
    ASSERT_TRUE(added);
    testing::ScriptedSmtpServer server;
    Properties usual;
    testing::ConfigureForLoopback(control, server.port(), testing::UniformLimits(5s));
    Apply(control, usual);
    ASSERT_EQ(control.SendMail(), 1);
    const testing::Session session = server.session();
    ASSERT_EQ(session.contents.size(), 1u);
    EXPECT_FALSE(BareLineBreak(session.received).has_value());
    // The attachment's part: its delimiter line, then exactly two header lines.
    const std::vector<std::string> lines = SplitCrLf(session.contents[0]);
    // A double quote or backslash in the name is a quoted pair.
    std::string quoted_name;
    for (const char c : shown) quoted_name += (c == '"' || c == '\\') ? std::string{'\\', c} : std::string{c};
    const std::string type_line = "Content-Type: TEXT/PLAIN; charset=US-ASCII; name=\"" + quoted_name + "\"";
    const auto at = std::find(lines.begin(), lines.end(), type_line);
    ASSERT_NE(at, lines.end());
    ASSERT_LT(at + 3, lines.end());
    EXPECT_TRUE(at[-1].starts_with("----=Carpe_Diem_"));
    EXPECT_EQ(at[1], "Content-Transfer-Encoding: BASE64");
    EXPECT_EQ(at[2], "");
    EXPECT_EQ(std::find(lines.begin(), lines.end(), "X-Injected: yes.txt\""), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& line) {
                              return line.starts_with("Content-Type: TEXT/PLAIN; charset=US-ASCII; name=");
                            }),
              1);
  }
}

}  // namespace
}  // namespace korvex
