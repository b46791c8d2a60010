// The extra header lines of the control: HCount, HeaderData, RemoveHeaderData
// and RemoveAllHeaderData (declared in korvex_ctrl.h, built in header_list.cpp).
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <korvex/framework/automation/automation_error.h>
#include "support/scripted_smtp_server.h"

namespace korvex {
namespace {

using framework::AutomationError;

constexpr const char* kNotUsAscii = "String must be US-ASCII";
constexpr const char* kLineBreak = "String can not contain CR or LF characters";
constexpr const char* kFieldName = "Field name can not be empty or contain spaces or control characters";

// Reads the list back through the public getters, so a count that ran ahead of the stored lines
// would end in the "Invalid index" error instead of a shorter result.
std::vector<std::string> Lines(const CKorvexCtrl& control) {
  std::vector<std::string> lines;
  for (std::int16_t i = 0; i < control.HCount(); ++i) lines.push_back(control.HeaderData(i));
  return lines;
}

// The stored form is built in steps: white space goes from both ends, a colon is added if the text
// has none, and one space ends the line. So "Organization" becomes "Organization: ", while "a:b:c"
// already has a colon and gains only the space. Tabs and control characters inside the value stay.
TEST(HeaderListTest, PutNormalises) {
  struct Case {
    std::string text;
    std::string stored;
  };
  const Case cases[] = {
      {"X-Custom: value", "X-Custom: value "},
      {"Organization", "Organization: "},
      {"a:b:c", "a:b:c "},
      // A trailing line break is trimmed, not refused.
      {"  \t X-Tag: v \r\n", "X-Tag: v "},
      {"\r\nX-Lead: v", "X-Lead: v "},
      {"X-Tab:\tkept", "X-Tab:\tkept "},
      {"X-Ctl: a\x01\x7F"
       "b",
       "X-Ctl: a\x01\x7F"
       "b "},
      {"\v\fX-Odd:\v\f", "X-Odd: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CKorvexCtrl control;
    // The list is still empty, so index 0 names no line yet and the put appends.
    control.SetHeaderData(0, c.text);
    EXPECT_EQ(control.HCount(), 1);
    EXPECT_EQ(control.HeaderData(0), c.stored);
    EXPECT_TRUE(control.IsModified());
  }
}

// The rows also fix the order of the checks, since a text can fail several: US-ASCII comes before
// line breaks, and line breaks before NUL. The rows with a zero byte pass a length, because a
// string built from a plain literal would end at that byte.
TEST(HeaderListTest, PutRefusals) {
  struct Case {
    std::string text;
    const char* description;
  };
  const Case cases[] = {
      {"A: 1\r\nB: 2", kLineBreak},
      {"A: 1\nB: 2", kLineBreak},
      {"A: 1\rB: 2", kLineBreak},
      {"Caf\xC3\xA9: x", kNotUsAscii},
      // The first check wins when a text fails both.
      {"Caf\xC3\xA9: x\r\nB: 2", kNotUsAscii},
      // A character the 8-bit text cannot hold is no more US-ASCII than one it can.
      {"X-Day: \xE6\x97\xA5", kNotUsAscii},
      // Bytes that are no UTF-8 arrive as they are.
      {"X-Raw: \xE9", kNotUsAscii},
      // A zero byte would cut the line for readers that take C strings.
      {std::string("X-Zero: a\0b", 11), "String can not contain NUL characters"},
      {std::string("X-Zero: a\0b\r\nB: 2", 15), kLineBreak},
      // A name that is no field name would end the header for strict readers.
      {"", kFieldName},
      {"    ", kFieldName},
      {": value", kFieldName},
      {"Hello World", kFieldName},
      {"Hello World: x", kFieldName},
      {"X-Tag : v", kFieldName},
      {"X\tTab: v", kFieldName},
      {"X\x01Ctl: v", kFieldName},
      {"X\x7F"
       "Del: v",
       kFieldName},
      {"X\x7F"
       "Del",
       kFieldName},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    CKorvexCtrl control;
    // With a line already at index 0, the refused put is a replacement, so the test can show that
    // the old line survives it.
    control.SetHeaderData(0, "Kept: 1");
    // The put above has set the flag; it must be cleared, or the check after the refusal could not
    // tell which put had set it.
    control.SetModifiedFlag(false);
    try {
      control.SetHeaderData(0, c.text);
      FAIL() << "accepted";
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.code(), framework::CTL_E_INVALIDPROPERTYVALUE);
      EXPECT_EQ(error.description(), c.description);
    }
    EXPECT_EQ(Lines(control), std::vector<std::string>{"Kept: 1 "});
    EXPECT_FALSE(control.IsModified());
  }
}

// An index replaces only from 0 to the count less one; one equal to the count, beyond it or
// negative appends. With A and B stored, 1 gives A, New, while 2 and -1 both give A, B, New.
TEST(HeaderListTest, PutReplacesAtAValidIndexAndAppendsOtherwise) {
  struct Case {
    std::int16_t index;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {5, {"A: ", "B: ", "New: "}},      {2, {"A: ", "B: ", "New: "}}, {-1, {"A: ", "B: ", "New: "}},
      {-32768, {"A: ", "B: ", "New: "}}, {1, {"A: ", "New: "}},        {0, {"New: ", "B: "}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.index);
    CKorvexCtrl control;
    control.SetHeaderData(0, "A");
    control.SetHeaderData(0 + 1, "B");
    control.SetHeaderData(c.index, "New");
    EXPECT_EQ(Lines(control), c.lines);
  }
}

TEST(HeaderListTest, GetAndRemoveOutsideTheList) {
  CKorvexCtrl control;
  control.SetHeaderData(0, "A: 1");
  control.SetHeaderData(1, "B: 2");
  control.SetModifiedFlag(false);
  // Two lines are stored, so 2 is the first index past the end. A get there throws, whereas a
  // removal only returns false and leaves the list alone.
  for (const std::int16_t index : {std::int16_t{2}, std::int16_t{-1}, std::int16_t{32767}}) {
    SCOPED_TRACE(index);
    try {
      control.HeaderData(index);
      FAIL() << "no error";
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.code(), framework::CTL_E_INVALIDPROPERTYARRAYINDEX);
      EXPECT_EQ(error.description(), "Invalid index");
    }
    EXPECT_FALSE(control.RemoveHeaderData(index));
  }
  EXPECT_EQ(control.HCount(), 2);
  EXPECT_TRUE(control.RemoveHeaderData(0));
  // Removing a line moves the later ones down: B was at index 1 and is now at 0.
  EXPECT_EQ(Lines(control), std::vector<std::string>{"B: 2 "});
  EXPECT_TRUE(control.RemoveAllHeaderData());
  EXPECT_EQ(control.HCount(), 0);
  // Clearing an already empty list still counts as success.
  EXPECT_TRUE(control.RemoveAllHeaderData());
  // Only a put marks the control modified.
  EXPECT_FALSE(control.IsModified());
}

TEST(HeaderListTest, ThroughTheDispatchInterface) {
  using framework::InvokeKind;
  using framework::Variant;
  CKorvexCtrl control;
  // The index goes first and the new value last, the order in which the put takes its arguments.
  const Variant put[] = {Variant::Short(0), Variant::String("X-Via: dispatch")};
  control.Invoke(dispid::kHeaderData, InvokeKind::kPropertyPut, put);
  const Variant index[] = {Variant::Short(0)};
  EXPECT_EQ(control.Invoke(dispid::kHeaderData, InvokeKind::kPropertyGet, index).AsString(), "X-Via: dispatch ");
  EXPECT_EQ(control.Invoke(dispid::kHCount, InvokeKind::kPropertyGet, {}).AsShort(), 1);
  // This empties the list, so the call after it also shows that removing everything from an empty
  // list returns true through dispatch.
  EXPECT_TRUE(control.Invoke(dispid::kRemoveHeaderData, InvokeKind::kMethod, index).AsBool());
  EXPECT_TRUE(control.Invoke(dispid::kRemoveAllHeaderData, InvokeKind::kMethod, {}).AsBool());
}

TEST(HeaderListTest, ListIsFullAt32767Lines) {
  CKorvexCtrl control;
  // An index of -1 is never valid, so each put appends and the list grows by one line per pass.
  for (std::size_t i = 0; i < kMaxListLength; ++i) control.SetHeaderData(-1, "X-N: 1");
  // This is the largest value the 16-bit count can hold; one more line could not be counted or
  // reached by index.
  ASSERT_EQ(control.HCount(), 32767);
  control.SetModifiedFlag(false);
  // Both indexes ask for an append, which a full list must refuse without changing its lines or
  // the modified flag.
  for (const std::int16_t index : {std::int16_t{-1}, std::int16_t{-32768}}) {
    try {
      control.SetHeaderData(index, "X-One-Too-Many: 1");
      FAIL() << "appended beyond 32767";
    } catch (const AutomationError& error) {
      EXPECT_EQ(error.code(), framework::CTL_E_INVALIDPROPERTYVALUE);
      EXPECT_EQ(error.description(), "Too many header lines: at most 32767");
    }
  }
  EXPECT_EQ(control.HCount(), 32767);
  EXPECT_FALSE(control.IsModified());
  // A full list still takes replacements, and a line made free again.
  control.SetHeaderData(32766, "X-Last: 1");
  EXPECT_EQ(control.HeaderData(32766), "X-Last: 1 ");
  // The removal leaves 32766 lines, so the append that follows fits and brings the count back to
  // 32767.
  EXPECT_TRUE(control.RemoveHeaderData(0));
  control.SetHeaderData(-1, "X-Again: 1");
  EXPECT_EQ(control.HCount(), 32767);
}

TEST(HeaderListTest, EveryMessageCarriesTheSameLines) {
  // Each send is expected to open a session of its own, so the server has to take two.
  testing::ScriptedSmtpServer server({}, {.sessions = 2, .idle_limit = std::chrono::seconds(10)});
  ASSERT_TRUE(server.listening());
  CKorvexCtrl control;
  smtp::WaitLimits limits;
  // Each of these waits gets the same bound, so a stalled dialogue ends as a failed send instead
  // of hanging the test.
  limits.connect = limits.greeting = limits.helo = limits.mail_from = limits.rcpt_to = limits.data_initiation =
      limits.end_of_data = limits.quit = limits.send_stall = std::chrono::seconds(10);
  control.SetTransportForTesting({nullptr, server.port(), limits});
  control.SetSmtpServerIP("127.0.0.1");
  control.SetDomain("client.test");
  control.SetSourceAddress("anna@example.org");
  control.SetDestinationAddress("bert@example.org");
  control.SetSourceMailer("Notifier");
  control.SetMailData("Hello");
  control.SetHeaderData(0, "Organization: Sales");
  control.SetHeaderData(1, "X-Priority: 1");

  ASSERT_EQ(control.SendMail(), 1);
  ASSERT_EQ(control.SendMail(), 1);
  // Both sessions must have ended before their contents are read.
  server.Wait();
  const auto sessions = server.sessions();
  ASSERT_EQ(sessions.size(), 2u);
  for (const auto& session : sessions) {
    ASSERT_EQ(session.contents.size(), 1u);
    // One unbroken match proves the place and the order: the extra lines stand between X-Mailer
    // and Date, in list order, and each keeps its stored trailing space before the line break.
    EXPECT_NE(session.contents[0].find("X-Mailer: <Notifier>\r\nOrganization: Sales \r\nX-Priority: 1 \r\nDate: "),
              std::string::npos)
        << session.contents[0];
  }
  // Sending reads the list without using it up, which is why the second message could carry the
  // same lines.
  EXPECT_EQ(Lines(control), (std::vector<std::string>{"Organization: Sales ", "X-Priority: 1 "}));
}

}  // namespace
}  // namespace korvex
