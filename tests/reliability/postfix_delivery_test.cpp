// End to end through a real mail server: the postfix stage starts a private
// Postfix on 127.0.0.1 port 25 that delivers only locally, into a Maildir,
// and names it here. The control sends on port 25 as any host's would; an
// independent parser (Python's email package) then reads what was delivered:
// the headers, the decoded body and every attachment byte for byte, for every
// attachment type code and for bodies in both forms.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/send_fixture.h"
#include <korvex/platform/text.h>
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// The recipient must contain an '@': the first test splits the address there, and without one its
// substr call for the domain would throw out_of_range. The maildir is the folder that holds new
// and cur, not one of these itself.
struct PostfixSetting {
  fs::path maildir;
  std::string recipient;  // user@domain of the local mailbox
};

// Both variables must be present, else the result is nothing and the calling test skips or fails.
// Presence is the whole check: a variable set to an empty value still yields a setting.
std::optional<PostfixSetting> Postfix() {
  const char* maildir = std::getenv("KORVEX_POSTFIX_MAILDIR");
  const char* recipient = std::getenv("KORVEX_POSTFIX_RECIPIENT");
  if (maildir == nullptr || recipient == nullptr) return std::nullopt;
  return PostfixSetting{maildir, recipient};
}

// A JSON string of 8-bit text: every byte is the character of the same code.
std::string Json(const platform::Text& text) {
  std::string json = "\"";
  for (const char c : text) {
    // Without the cast a byte such as E9 is negative where char is signed, and %04x would then
    // print ffffffe9 instead of 00e9.
    const auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      json += '\\';
      json += c;
    } else if (byte < 0x20 || byte >= 0x7F) {
      // Backslash, u and four hex digits take six characters, seven with the terminator. A byte
      // value fits in two hex digits, so the escape cannot outgrow the array.
      char escape[8];
      std::snprintf(escape, sizeof escape, "\\u%04x", byte);
      json += escape;
    } else {
      json += c;
    }
  }
  return json + "\"";
}

struct Attachment {
  std::string name;
  std::string content;
  // The code handed to AddAttachment. The expected content type is not derived from it but from
  // the code the control reports afterwards, so a row does not have to state what the control
  // makes of 0 or -1.
  std::int16_t type;
};

struct Message {
  // The key that ties a delivered message to its row: it is sent in an X-Korvex-Case header and
  // the checker selects by it, so two rows with the same id would be counted together.
  std::string id;
  std::string subject;      // host text (UTF-8)
  std::string source_name;  // host text
  std::string body;         // host text
  std::vector<Attachment> attachments;
  bool copies = false;  // Cc and Bcc copies to the same mailbox, Reply-To, X-Mailer
};

// A count of zero or less gives an empty string.
std::string Repeated(std::string_view piece, int times) {
  std::string text;
  for (int i = 0; i < times; ++i) text += piece;
  return text;
}

// Called once to send and again to look for the verdicts, so it must give the same rows both
// times. Where a letter from a to f follows a \x escape it is itself written as an escape, as in
// \xa9\x65, because a hex escape takes in every hex digit after it. The second body puts a lone
// dot on a line, a line of several hundred bytes and bare LF and CR in the way of the transfer.
std::vector<Message> Messages() {
  return {
      {"plain-typed",
       "Plain body with types 1 to 4",
       "Anna",
       "Hello,plain.body",  // only safe characters: the plain form
       {{"one.bin", testing::MixedBytes(2000, 31), 1},
        {"two.txt", testing::TextLines(30, 32), 2},
        {"three.bin", testing::MixedBytes(4500, 33), 3},
        {"four.dat", "", 4}}},
      {"encoded-typed",
       "Caf\xc3\xa9 and types 5 to 8, -1 and 0",
       "Ren\xc3\xa9\x65 M\xc3\xbcller",
       "Gr\xc3\xbc\xc3\x9f\x65 aus K\xc3\xb6ln,\r\n.a line with a dot\r\n.\r\n" +
           Repeated("long line \xc3\xa9t\xc3\xa9 ", 40) + "fin\r\nlone LF\nlone CR\rlast line",
       {{"five.bin", testing::MixedBytes(100, 34), 5},
        {"six.bin", testing::MixedBytes(5000, 35), 6},
        {"seven.bin", testing::MixedBytes(46, 36), 7},
        {"eight.bin", testing::MixedBytes(70000, 37), 8},
        {"minus-one.bin", testing::MixedBytes(3000, 38), -1},
        {"auto text.txt", testing::TextLines(10, 39), 0},
        {"auto-binary.bin", testing::MixedBytes(1000, 40), 0}}},
      {"copies",
       "Copies to Cc and Bcc \xc3\xa0 la carte",
       "Bert",
       "Seen by three,\r\nbut Bcc shows in none.",
       {},
       true},
      {"empty", "", "", "", {}},
  };
}

// Reads the manifest named by its first argument and matches messages to cases by X-Korvex-Case.
// The failure count runs over all cases: after a first failure no later case prints "ok". Since
// zip stops at the shorter list, the check of the part count is what catches a missing attachment.
// Bodies are compared with CR, LF and CR LF made equal and line ends at the tail dropped;
// attachments are compared byte for byte. "failures" is printed last, so a script that dies midway
// does not report zero.
constexpr const char* kChecker = R"PY(
import email, email.header, email.utils, json, os, sys

manifest = json.load(open(sys.argv[1], encoding="utf-8"))
maildir = manifest["maildir"]
messages = []
for sub in ("new", "cur"):
    folder = os.path.join(maildir, sub)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            messages.append(email.message_from_bytes(f.read()))

def decoded(value):
    # Encoded words of this mailer carry a space after "Q?": drop that one.
    text = ""
    for part, charset in email.header.decode_header(value):
        if isinstance(part, bytes):
            piece = part.decode(charset or "ascii")
            text += piece[1:] if charset and piece.startswith(" ") else piece
        else:
            text += part
    return text

def lines(text):
    return text.replace("\r\n", "\n").replace("\r", "\n").rstrip("\n")

failures = 0
def check(case, condition, what):
    global failures
    if not condition:
        failures += 1
        print("FAIL", case["id"], what)

for case in manifest["cases"]:
    mine = [m for m in messages if m.get("X-Korvex-Case", "").strip() == case["id"]]
    check(case, len(mine) == case["deliveries"], f"{len(mine)} deliveries, not {case['deliveries']}")
    delivered_to = sorted(m.get("Delivered-To", "") for m in mine)
    check(case, delivered_to == sorted(case["delivered_to"]), f"delivered to {delivered_to}")
    for m in mine:
        expected_from = case["from"] + (f" ({case['name']})" if case["name"] else "")
        check(case, decoded(m["From"]) == expected_from, f"From {m['From']!r}")
        check(case, m["To"] == case["to"], f"To {m['To']!r}")
        check(case, decoded(m["Subject"]) == case["subject"], f"Subject {m['Subject']!r}")
        check(case, m.get("Cc") == case["cc"], f"Cc {m.get('Cc')!r}")
        check(case, m.get("Bcc") is None, "a Bcc line")
        check(case, m.get("Reply-To") == case["reply_to"], f"Reply-To {m.get('Reply-To')!r}")
        check(case, m.get("X-Mailer") == case["mailer"], f"X-Mailer {m.get('X-Mailer')!r}")
        check(case, m.get("Organization", "").strip() == "Sales", "Organization")
        check(case, email.utils.parsedate_to_datetime(m["Date"]) is not None, "Date")
        check(case, m["MIME-Version"] == "1.0", "MIME-Version")
        if case["attachments"]:
            check(case, m.get_content_type() == "multipart/mixed", m.get_content_type())
            parts = m.get_payload()
            check(case, len(parts) == 1 + len(case["attachments"]), f"{len(parts)} parts")
            text = parts[0]
        else:
            check(case, not m.is_multipart(), "multipart without attachments")
            parts, text = [], m
        check(case, text.get_content_type() == "text/plain", "body type")
        check(case, text.get("Content-Transfer-Encoding", "7bit").lower() == case["body_encoding"], "body form")
        body = text.get_payload(decode=True).decode("iso-8859-1")
        check(case, lines(body) == lines(case["body"]), f"body {body[:80]!r}")
        for part, attachment in zip(parts[1:], case["attachments"]):
            where = attachment["name"]
            with open(attachment["path"], "rb") as f:
                source = f.read()
            check(case, part.get_payload(decode=True) == source, f"{where}: bytes differ")
            check(case, part["Content-Transfer-Encoding"] == "BASE64", f"{where}: transfer encoding")
            expected_type = attachment["content_type"]
            if expected_type is None:
                check(case, part["Content-Type"] is None, f"{where}: a Content-Type line")
            else:
                check(case, part.get_content_type() == expected_type, f"{where}: {part.get_content_type()}")
                check(case, part.get_param("name") == attachment["name"], f"{where}: name {part.get_param('name')!r}")
    if not failures:
        print("ok", case["id"])
print("failures", failures)
)PY";

// Returns a piece of JSON, not a bare name: the quotes are part of the value, and null reaches the
// checker as None, meaning that the part has no Content-Type line at all. Code 3 gives
// application/octet-stream and 6 gives null; -1 seen as unsigned is 65535 and falls through to the
// last line.
const char* ContentTypeFor(std::uint16_t type) {
  if (type == 2) return "\"text/plain\"";
  if (type == 1 || (type >= 4 && type <= 7)) return "null";
  return "\"application/octet-stream\"";
}

// Sends the whole table first while it builds the manifest, then tries a foreign recipient, waits
// for the copies and runs the checker once over the Maildir.
TEST(PostfixDelivery, EveryTypeCodeAndBothBodyFormsArriveIntact) {
  const std::optional<PostfixSetting> postfix = Postfix();
  if (!postfix) {
    // FAIL returns from the test, so the skip below is reached only when the variable is unset. A
    // stage that sets it cannot pass by skipping.
    if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "the postfix stage named no Maildir";
    GTEST_SKIP() << "no Postfix here: tests/stages/postfix.sh starts one";
  }
  const std::string recipient = postfix->recipient;
  const std::string user = recipient.substr(0, recipient.find('@'));
  const std::string domain = recipient.substr(recipient.find('@'));
  const std::string cc = user + "+cc" + domain;
  const std::string bcc = user + "+bcc" + domain;
  // Must outlive the checker's run: the manifest holds the paths of the files written here, and
  // the script opens them again to compare bytes.
  testing::TempDir sources;
  testing::TempDir staging;
  // Takes the path of staging, so it is declared after it and is destroyed before it.
  testing::ScopedTmpdir tmpdir(staging.path());

  std::string cases_json;
  // Counts copies, not messages: the table gives 1 + 1 + 3 + 1 = 6, since the row with copies goes
  // to three addresses.
  int deliveries = 0;
  for (const Message& message : Messages()) {
    SCOPED_TRACE(message.id);
    // A new control for each row, so that copies, headers and attachments of one message cannot
    // carry over into the next.
    CKorvexCtrl control;
    // Users get port 25 and the system's socket library: no test seam here.
    control.SetSMTPServer("");
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@client.test");
    control.SetSourceName(message.source_name);
    control.SetDestinationAddress(recipient);
    control.SetSubject(message.subject);
    control.SetMailData(message.body);
    // Both custom lines are set with index -1 and the checker looks for both, so the second call
    // has to add a line and not replace the first.
    control.SetHeaderData(-1, "X-Korvex-Case: " + message.id);
    control.SetHeaderData(-1, "Organization: Sales");
    // The rows without copies leave these four unset, and the checker then insists that the Cc,
    // Reply-To and X-Mailer lines are absent, not merely empty.
    if (message.copies) {
      control.SetCCDestinationAddress(cc);
      control.SetBCCDestinationAddress(bcc);
      control.SetReplyTo("desk@client.test");
      // The manifest expects this value in angle brackets, as <Notifier>.
      control.SetSourceMailer("Notifier");
    }
    std::string attachments_json;
    for (const Attachment& attachment : message.attachments) {
      // All rows share this folder and the files are read back after the last send, so attachment
      // names must stay distinct across the whole table.
      const std::string path = sources.WriteFile(attachment.name, attachment.content);
      ASSERT_TRUE(control.AddAttachment(path, attachment.type));
      // The entry just added is the last one, at ACount() - 1. Its code has to be read before
      // SendMail, which is expected to leave the list empty.
      const auto stored =
          static_cast<std::uint16_t>(control.AttachmentType(static_cast<std::int16_t>(control.ACount() - 1)));
      if (!attachments_json.empty()) attachments_json += ",";
      attachments_json += "{\"name\":" + Json(attachment.name) + ",\"path\":" + Json(path) +
                          ",\"content_type\":" + ContentTypeFor(stored) + "}";
    }
    // An assertion, not an expectation: without this message the expected number of copies could
    // not be reached and the wait below would run its full 60 seconds.
    ASSERT_EQ(control.SendMail(), 1) << "ErrorNo " << control.ErrorNo();
    EXPECT_EQ(control.ErrorNo(), 0);
    EXPECT_EQ(control.ACount(), 0);

    // The manifest needs one byte per character, because Json maps bytes to characters and the
    // checker decodes bodies as ISO-8859-1. An é is two bytes as host text and has to be the
    // single byte E9 here.
    const platform::Text name = platform::HostToAnsi(message.source_name);
    const platform::Text body = platform::HostToAnsi(message.body);
    // The test's own statement of when a body goes out unencoded. The set lacks space, CR, LF and
    // '=', so "Hello,plain.body" is plain while a body with a space or a line break must arrive as
    // quoted-printable. An empty body has no character outside the set and counts as plain.
    const bool plain_body =
        body.find_first_not_of("%&'()*+,-./0123456789:;<>?ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz") ==
        platform::Text::npos;
    // The Bcc address is listed because a copy must arrive there, although the checker accepts no
    // Bcc line in any of the copies. The order does not matter: both sides are sorted before they
    // are compared.
    const std::vector<std::string> delivered_to =
        message.copies ? std::vector<std::string>{recipient, cc, bcc} : std::vector<std::string>{recipient};
    std::string delivered_json;
    for (const std::string& address : delivered_to) {
      delivered_json += (delivered_json.empty() ? "" : ",") + Json(address);
    }
    deliveries += static_cast<int>(delivered_to.size());
    if (!cases_json.empty()) cases_json += ",";
    // For cc, reply_to and mailer, null becomes None in Python, which equals the result of looking
    // up a header that is absent. An empty name makes the checker expect the bare address, without
    // parentheses.
    cases_json += "{\"id\":" + Json(message.id) + ",\"deliveries\":" + std::to_string(delivered_to.size()) +
                  ",\"delivered_to\":[" + delivered_json + "],\"from\":\"anna@client.test\",\"name\":" + Json(name) +
                  ",\"to\":" + Json(recipient) + ",\"cc\":" + (message.copies ? Json(cc) : "null") +
                  ",\"reply_to\":" + (message.copies ? "\"desk@client.test\"" : "null") +
                  ",\"mailer\":" + (message.copies ? "\"<Notifier>\"" : "null") +
                  ",\"subject\":" + Json(platform::HostToAnsi(message.subject)) + ",\"body\":" + Json(body) +
                  ",\"body_encoding\":" + (plain_body ? "\"7bit\"" : "\"quoted-printable\"") + ",\"attachments\":[" +
                  attachments_json + "]}";
  }

  // No relaying: a recipient outside the server's own domain is refused.
  {
    // This send must fail with the server's own reply code in ErrorNo. It is left out of the
    // number of deliveries, so a copy that did get through would also upset the count.
    CKorvexCtrl control;
    control.SetSMTPServer("");
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSourceAddress("anna@client.test");
    control.SetDestinationAddress("someone@elsewhere.test");
    EXPECT_EQ(control.SendMail(), 0);
    EXPECT_EQ(control.ErrorNo(), 554);
  }

  // Delivery is asynchronous: wait, within a bound, for every copy.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // Counts the whole Maildir without subtracting what was there before, so this test needs the
  // folder to be empty when it starts. A subfolder that cannot be opened counts as zero instead of
  // throwing.
  const auto delivered = [&postfix] {
    int count = 0;
    // A Maildir delivery is written in tmp and moved to new when complete, so leaving tmp out
    // means that no half-written message is counted or parsed.
    for (const char* sub : {"new", "cur"}) {
      std::error_code ignored;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(postfix->maildir / sub, ignored)) ++count;
    }
    return count;
  };
  // Stops as soon as the number is reached, looking about ten times a second. Reaching the
  // deadline is not an error here; the assertion after the loop decides.
  while (delivered() < deliveries && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(100ms);
  }
  // Equality also catches a surplus, such as a duplicate that has already arrived.
  ASSERT_EQ(delivered(), deliveries) << "not every message reached the mailbox";

  const std::string manifest = "{\"maildir\":" + Json(postfix->maildir.string()) + ",\"cases\":[" + cases_json + "]}";
  const std::string verdict = testing::RunPython(kChecker, manifest);
  std::cout << verdict;
  // "failures 0" cannot match inside "failures 10", so the plain search is exact enough. The loop
  // after it makes sure that the script reached each case.
  EXPECT_NE(verdict.find("failures 0"), std::string::npos) << verdict;
  for (const Message& message : Messages()) {
    EXPECT_NE(verdict.find("ok " + message.id), std::string::npos) << verdict;
  }
}

// Each new effect on its own message: texts beyond ISO-8859-1, an HTML body,
// a disposition notification asked of the reader and a delivery status
// notification asked of the relay. The sender is the local mailbox itself,
// so the relay's notice of the successful delivery arrives there too, with
// the headers of the message it reports on.
constexpr const char* kEffectsChecker = R"PY(
import email, email.header, email.policy, json, os, sys

manifest = json.load(open(sys.argv[1], encoding="utf-8"))
messages = []
for sub in ("new", "cur"):
    folder = os.path.join(manifest["maildir"], sub)
    for name in sorted(os.listdir(folder)):
        with open(os.path.join(folder, name), "rb") as f:
            messages.append(email.message_from_bytes(f.read(), policy=email.policy.default))

def case(m):
    return str(m.get("X-Korvex-Case", "")).strip()
def one(name):
    found = [m for m in messages if case(m) == name]
    print(name, "deliveries", len(found))
    return found[0] if found else None

texts = one("beyond-latin1")
if texts is not None:
    body, attachment = texts.get_payload()
    print("subject", str(texts["Subject"]).lstrip(" ") == manifest["text"])
    print("body", body.get_content().rstrip("\n") == manifest["text"], body.get_content_charset())
    print("name", attachment.get_filename() == manifest["text"] + ".txt")
html = one("html")
if html is not None:
    print("html", html.get_content_type(), html.get_content().rstrip("\n") == manifest["html"])
receipt = one("return-receipt")
if receipt is not None:
    print("disposition", str(receipt["Disposition-Notification-To"]) == manifest["sender"])
dsn = one("delivery-receipt")
reports = [m for m in messages if m.get_content_type() == "multipart/report"]
for report in reports:
    parts = report.get_payload()
    status = str(parts[1]) if len(parts) > 1 else ""
    returned = str(parts[2]) if len(parts) > 2 else ""
    if "X-Korvex-Case: delivery-receipt" in returned:
        print("report", report.get_param("report-type"), "Action: delivered" in status,
              "rfc822-headers" in parts[2].get_content_type())
)PY";

// Each effect gets a message of its own; the checker's printed findings are then compared as one
// text.
TEST(PostfixDelivery, EachNewEffectIsAcceptedAndTheDeliveryReceiptComesBack) {
  const std::optional<PostfixSetting> postfix = Postfix();
  if (!postfix) {
    if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "the postfix stage named no Maildir";
    GTEST_SKIP() << "no Postfix here: tests/stages/postfix.sh starts one";
  }
  const std::string mailbox = postfix->recipient;
  // Holds UTF-8 sequences of two, three and four bytes. The first accented letter exists in
  // ISO-8859-1 and the rest do not; the four-byte character lies beyond U+FFFF and so needs two
  // units in UTF-16.
  const std::string text = "Zo\xC3\xAB \xE2\x82\xAC \xF0\x9F\x98\x80 \xE6\x97\xA5\xE6\x9C\xAC";
  const std::string html = "<html><body><p>Hello <b>Bert</b></p></body></html>";
  testing::TempDir sources;
  testing::TempDir staging;
  testing::ScopedTmpdir tmpdir(staging.path());
  // Messages of the test before may still lie in the mailbox, so the wait below counts from this
  // baseline and not from zero.
  int before = 0;
  for (const char* sub : {"new", "cur"}) {
    std::error_code ignored;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator(postfix->maildir / sub, ignored)) ++before;
  }

  // The id is sent as X-Korvex-Case and has to match the name that the checker script asks for;
  // set makes the settings in which this message differs from the others.
  struct Effect {
    const char* id;
    std::function<void(CKorvexCtrl&)> set;
  };
  // The first two functions hold references to the locals above, so the list must not outlive
  // them. Its size enters the expected count, but a new row also needs its lines in the checker
  // and in the compared output.
  const std::vector<Effect> effects = {
      {"beyond-latin1",
       [&](CKorvexCtrl& c) {
         c.SetSourceName(text);
         c.SetSubject(text);
         c.SetMailData(text);
         // Inside a lambda the assertion returns from the lambda alone: a failure is recorded, yet
         // the caller goes on to send the message without its attachment.
         ASSERT_TRUE(c.AddAttachment(sources.WriteFile(text + ".txt", "hello\r\n"), 0));
       }},
      {"html", [&](CKorvexCtrl& c) { c.SetXtype("text"), c.SetXsubtype("html"), c.SetMailData(html); }},
      {"return-receipt", [](CKorvexCtrl& c) { c.SetReturnReceipt(true); }},
      {"delivery-receipt", [](CKorvexCtrl& c) { c.SetDeliveryReceipt(true); }},
  };
  for (const Effect& effect : effects) {
    SCOPED_TRACE(effect.id);
    CKorvexCtrl control;
    control.SetSMTPServer("");
    control.SetSmtpServerIP("127.0.0.1");
    control.SetDomain("client.test");
    control.SetSourceAddress(mailbox);
    control.SetDestinationAddress(mailbox);
    control.SetHeaderData(-1, std::string("X-Korvex-Case: ") + effect.id);
    // Runs after the common settings, so an effect can override them.
    effect.set(control);
    ASSERT_EQ(control.SendMail(), 1) << control.ErrorText();
    EXPECT_EQ(control.ErrorText(), "");
    // True for the last effect alone. The check shows whether the receipt was really requested,
    // which a successful send does not say by itself; without it, a missing notice would surface
    // only as a count that is one short.
    if (control.DeliveryReceipt()) {
      EXPECT_EQ(control.LastSendOutcome().dialogue.delivery_receipt,
                smtp::DialogueOutcome::DeliveryReceipt::kRequested);
    }
  }

  // Four messages and the notice of the one delivery that asked for it.
  const int expected = before + static_cast<int>(effects.size()) + 1;
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  int delivered = 0;
  // The body runs first, so there is a count to test even when everything has already arrived. It
  // is set back to zero on each pass because the folders are counted afresh.
  do {
    std::this_thread::sleep_for(100ms);
    delivered = 0;
    for (const char* sub : {"new", "cur"}) {
      std::error_code ignored;
      for ([[maybe_unused]] const auto& entry : fs::directory_iterator(postfix->maildir / sub, ignored)) ++delivered;
    }
  } while (delivered < expected && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(delivered, expected) << "not every message and notice reached the mailbox";

  // The text goes in raw, not through Json, which would turn each of its UTF-8 bytes into a
  // character of its own. That works because it contains no quote, backslash or control character
  // and the script opens the manifest as UTF-8.
  const std::string manifest = "{\"maildir\":" + Json(postfix->maildir.string()) + ",\"text\":\"" + text +
                               "\",\"html\":" + Json(html) + ",\"sender\":" + Json(mailbox) + "}";
  const std::string verdict = testing::RunPython(kEffectsChecker, manifest);
  std::cout << verdict;
  // Comparing the whole output pins the counts too: a second copy or a second notice would change
  // it. The notice carries the case header only inside its returned part, so it is not counted as
  // a delivery of "delivery-receipt". In the report line the first True stands for a status of
  // delivered, the second for a returned part that holds headers only.
  EXPECT_EQ(verdict,
            "beyond-latin1 deliveries 1\nsubject True\nbody True utf-8\nname True\n"
            "html deliveries 1\nhtml text/html True\n"
            "return-receipt deliveries 1\ndisposition True\n"
            "delivery-receipt deliveries 1\nreport delivery-status True True\n");
}

// With Domain at its default (empty), HELO carries the machine's name or the
// local address literal; the stage's Postfix insists on a valid HELO name.
// Last in the file: its messages arrive while no other test counts them.
TEST(PostfixDelivery, AnEmptyDomainGreetsWithANameThatPostfixAccepts) {
  const std::optional<PostfixSetting> postfix = Postfix();
  if (!postfix) {
    if (std::getenv("KORVEX_REQUIRE_REAL_SERVERS") != nullptr) FAIL() << "the postfix stage named no Maildir";
    GTEST_SKIP() << "no Postfix here: tests/stages/postfix.sh starts one";
  }
  // The same message is sent with both greetings, since the name has to be acceptable in either.
  // SetDomain is deliberately not called in this loop.
  for (const bool extended : {false, true}) {
    SCOPED_TRACE(extended ? "EHLO" : "HELO");
    CKorvexCtrl control;
    control.SetSMTPServer("");
    control.SetSmtpServerIP("127.0.0.1");
    control.SetSourceAddress(postfix->recipient);
    control.SetDestinationAddress(postfix->recipient);
    control.SetSubject("no domain");
    control.SetMailData("greeted by name");
    control.SetHeaderData(-1, "X-Korvex-Case: no-domain");
    // A delivery receipt opens the session with EHLO.
    control.SetDeliveryReceipt(extended);
    // An expectation, so that the EHLO round still runs when the HELO round fails. Acceptance by
    // the server is all that is checked; nothing waits for these messages to reach the mailbox.
    EXPECT_EQ(control.SendMail(), 1) << "ErrorNo " << control.ErrorNo() << ": " << control.ErrorText();
  }
}

}  // namespace
}  // namespace korvex
