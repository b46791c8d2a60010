// The message writer behind SendMail with arbitrary property texts and extra
// header lines: either the send is refused before anything is sent, or the
// dialogue carries exactly its commands and one message whose header section
// has exactly the lines the properties ask for, in order, each carrying its
// property (encoded where it must be), with no bare CR or LF anywhere and the
// end-of-data mark only at the end.
#include <korvex/control/korvex_ctrl.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include <korvex/framework/automation/automation_error.h>
#include "support/fake_socket_library.h"

namespace {

using korvex::fuzz::SplitCrLf;

// Splits at every comma, trims nothing and keeps empty elements: "a,,b" gives "a", "" and "b", and
// "a," gives "a" and "", while an empty list gives no element at all. Both the number of
// recipients the fake server is set up for and the expected RCPT lines come from here, so this
// split has to agree with the control's own.
std::vector<std::string> Elements(const std::string& list) {
  std::vector<std::string> elements;
  if (list.empty()) return elements;
  std::size_t start = 0;
  for (;;) {
    const std::size_t comma = list.find(',', start);
    elements.push_back(list.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) return elements;
    start = comma + 1;
  }
}

// The subject, or the name in the From line's comment, as it stands there.
bool Carries(std::string_view shown, const std::string& text) {
  // The space after "?Q?" belongs to the marker. The marker is 16 characters long, so the size
  // test asks for at least 18: the opening and the closing "?=" cannot overlap, and the length
  // computed below cannot wrap. Exactly 18 characters mean an empty encoded text.
  constexpr std::string_view kOpen = "=?iso-8859-1?Q? ";
  if (shown.size() >= kOpen.size() + 2 && shown.substr(0, kOpen.size()) == kOpen &&
      shown.substr(shown.size() - 2) == "?=") {
    const std::string_view encoded = shown.substr(kOpen.size(), shown.size() - kOpen.size() - 2);
    std::string expected;
    // Encoding for a header drops line feeds and keeps carriage returns, so "a\r\nb" has to decode
    // to "a\rb".
    for (const char c : text) {
      if (c != '\n') expected += c;
    }
    return korvex::fuzz::IsPlainLine(encoded) && korvex::fuzz::DecodeEscapes(encoded) == expected;
  }
  return shown == text && korvex::fuzz::IsPlainLine(shown);
}

}  // namespace

// The expected dialogue is rebuilt from the property texts, except for the extra header lines,
// which are read back from the control. A run ends early when a forbidden byte has to refuse the
// send; otherwise the sent bytes are cut into commands, content and ending, and the content is
// walked line by line.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  FuzzedDataProvider input(data, size);
  // The texts are drawn in the order they are declared, and a change of that order changes what a
  // stored input means. Once the input is used up the remaining texts are empty, so short inputs
  // also exercise the absent properties.
  const auto text = [&input] { return input.ConsumeRandomLengthString(300); };
  const std::string domain = text(), source = text(), name = text(), to = text(), cc = text(), bcc = text(),
                    reply_to = text(), mailer = text(), subject = text(), body = text();
  const std::vector<std::string> header_puts = {text(), text(), text()};

  CKorvexCtrl control;
  // The host's strings are UTF-8: hand the 8-bit texts over as such, so the
  // control holds exactly these bytes.
  control.SetDomain(fuzz::Utf8FromLatin1(domain));
  control.SetSourceAddress(fuzz::Utf8FromLatin1(source));
  control.SetSourceName(fuzz::Utf8FromLatin1(name));
  control.SetDestinationAddress(fuzz::Utf8FromLatin1(to));
  control.SetCCDestinationAddress(fuzz::Utf8FromLatin1(cc));
  control.SetBCCDestinationAddress(fuzz::Utf8FromLatin1(bcc));
  control.SetReplyTo(fuzz::Utf8FromLatin1(reply_to));
  control.SetSourceMailer(fuzz::Utf8FromLatin1(mailer));
  control.SetSubject(fuzz::Utf8FromLatin1(subject));
  control.SetMailData(fuzz::Utf8FromLatin1(body));
  std::vector<std::string> header_lines;
  for (const std::string& put : header_puts) {
    // A refused line throws and is left out of the expectation. An accepted one is read back at
    // the last index, because the stored form is what the header must show: the put is handed over
    // as raw bytes, not through Utf8FromLatin1, and may differ from it.
    try {
      control.SetHeaderData(-1, put);
    } catch (const framework::AutomationError&) {
      continue;
    }
    header_lines.push_back(platform::HostToAnsi(control.HeaderData(static_cast<std::int16_t>(control.HCount() - 1))));
  }
  for (const std::string& line : header_lines) {
    // The explicit length of 3 keeps the zero byte in the search set; built from the bare literal,
    // the view would end before it.
    KORVEX_FUZZ_CHECK(line.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos,
                      "a stored header line with a line break or a zero byte");
    KORVEX_FUZZ_CHECK(line.find(':') != std::string::npos, "a stored header line without a colon");
  }

  std::size_t recipients = 0;
  for (const std::string* list : {&to, &cc, &bcc}) recipients += Elements(*list).size();
  testing::FakeSocketLibrary library;
  // The replies have to be queued before SendMail runs. The count includes empty and repeated
  // elements, since each gets its own RCPT command.
  library.QueueAcceptingSession(static_cast<int>(recipients));
  // With Domain empty the greeting carries the machine's name instead.
  library.set_local_names("fuzz-host.example", "[192.0.2.7]");
  control.SetSMTPServer("");
  control.SetSmtpServerIP("127.0.0.1");
  control.SetTransportForTesting({&library, 25, {}});
  const std::int16_t result = control.SendMail();

  // A CR, an LF or a zero byte in a text that goes out unencoded refuses the
  // send before it connects.
  bool forbidden_in_raw = false;
  // The name, the subject and the body are not in this list because they can be sent encoded. The
  // extra header lines were already checked as stored.
  for (const std::string* raw : {&domain, &source, &to, &cc, &bcc, &reply_to, &mailer}) {
    forbidden_in_raw |= raw->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos;
  }
  if (forbidden_in_raw) {
    KORVEX_FUZZ_CHECK(result == 0 && library.call_count() == 0,
                      "a line break or a zero byte went into a command or header");
    return 0;
  }
  // This holds for empty properties too: with no recipient at all the send still has to succeed.
  KORVEX_FUZZ_CHECK(result == 1, "a send to an accepting server failed");

  // The dialogue, byte for byte around the content.
  const std::string greeting_name = domain.empty() ? "fuzz-host.example" : domain;
  std::string before = "HELO " + greeting_name + "\r\nMAIL FROM:<" + source + ">\r\n";
  // The order is To, Cc, Bcc: "a,b" in To and "c" in Bcc give RCPT lines for a, b and c.
  for (const std::string* list : {&to, &cc, &bcc}) {
    for (const std::string& element : Elements(*list)) before += "RCPT TO:<" + element + ">\r\n";
  }
  before += "DATA\r\n";
  // Starts at the dot, so the CR LF before it stays with the content and ends its last line.
  const std::string after = ".\r\nQUIT\r\n";
  const std::string sent = library.SentBytes();
  // Has to come before the comparisons and the substr below: with fewer bytes the unsigned
  // subtractions would wrap.
  KORVEX_FUZZ_CHECK(sent.size() > before.size() + after.size(), "too little was sent");
  KORVEX_FUZZ_CHECK(sent.compare(0, before.size(), before) == 0, "the commands before the content");
  KORVEX_FUZZ_CHECK(sent.compare(sent.size() - after.size(), after.size(), after) == 0, "the end of the dialogue");
  const std::string content = sent.substr(before.size(), sent.size() - before.size() - after.size());
  KORVEX_FUZZ_CHECK(content.size() >= 2 && content.compare(content.size() - 2, 2, "\r\n") == 0,
                    "content without a last CR LF");
  KORVEX_FUZZ_CHECK(!fuzz::HasBareLineBreak(content), "a bare line break in the content");
  std::vector<std::string> lines = SplitCrLf(content);
  // Drops the empty piece after the final CR LF, so that a plain body counts as one line.
  lines.pop_back();
  for (std::string& line : lines) {
    // Tested before the leading dot is removed: a text line "." travels as ".." and only becomes
    // "." again in the next step, which restores the text that was given.
    KORVEX_FUZZ_CHECK(line != ".", "an end-of-data mark inside the content");
    if (!line.empty() && line[0] == '.') line.erase(0, 1);
  }

  // The header section.
  std::size_t at = 0;
  // Each call moves one line on, so the order of the calls below is the required order of the
  // header. The references it returns stay valid because lines is not changed any more.
  const auto next = [&]() -> const std::string& {
    KORVEX_FUZZ_CHECK(at < lines.size(), "the header ends early");
    return lines[at++];
  };
  const std::string& from = next();
  const std::string from_address = "From: " + source;
  KORVEX_FUZZ_CHECK(from.compare(0, from_address.size(), from_address) == 0, "the From line");
  if (name.empty()) {
    KORVEX_FUZZ_CHECK(from == from_address, "a From comment without a name");
  } else {
    const std::string comment = from.substr(from_address.size());
    // The shortest form, " ()", has three characters. For the name "Al" the comment is " (Al)",
    // and substr(2, 2) leaves "Al".
    KORVEX_FUZZ_CHECK(comment.size() >= 3 && comment.compare(0, 2, " (") == 0 && comment.back() == ')',
                      "the From comment");
    KORVEX_FUZZ_CHECK(Carries(std::string_view(comment).substr(2, comment.size() - 3), name), "the sender's name");
  }
  KORVEX_FUZZ_CHECK(next() == "To: " + to, "the To line");
  const std::string& subject_line = next();
  KORVEX_FUZZ_CHECK(subject_line.compare(0, 9, "Subject: ") == 0, "the Subject line");
  KORVEX_FUZZ_CHECK(Carries(std::string_view(subject_line).substr(9), subject), "the subject");
  // To and Subject appear even when empty, these three only when set. Bcc has no line of its own,
  // and one that showed up would break the sequence.
  if (!cc.empty()) KORVEX_FUZZ_CHECK(next() == "Cc: " + cc, "the Cc line");
  if (!reply_to.empty()) KORVEX_FUZZ_CHECK(next() == "Reply-To: " + reply_to, "the Reply-To line");
  if (!mailer.empty()) KORVEX_FUZZ_CHECK(next() == "X-Mailer: <" + mailer + ">", "the X-Mailer line");
  for (const std::string& line : header_lines) KORVEX_FUZZ_CHECK(next() == line, "an extra header line");
  KORVEX_FUZZ_CHECK(next().compare(0, 6, "Date: ") == 0, "the Date line");
  KORVEX_FUZZ_CHECK(next() == "MIME-Version: 1.0", "the MIME-Version line");
  const std::string& type = next();
  // The type the writer chose decides whether a transfer encoding line must follow and how the
  // body is compared.
  const bool plain = type == "Content-Type: TEXT/PLAIN; charset=US-ASCII";
  KORVEX_FUZZ_CHECK(plain || type == "Content-Type: TEXT/PLAIN; charset=\"iso-8859-1\"", "the Content-Type line");
  if (!plain) KORVEX_FUZZ_CHECK(next() == "Content-Transfer-Encoding: QUOTED-PRINTABLE", "the transfer encoding");
  KORVEX_FUZZ_CHECK(next().empty(), "no empty line after the header");

  // The body.
  const std::vector<std::string> body_lines(lines.begin() + static_cast<std::ptrdiff_t>(at), lines.end());
  if (plain) {
    // A body with a CR LF in it would split into several lines and fail here; an empty body is one
    // empty line.
    KORVEX_FUZZ_CHECK(body_lines.size() == 1 && body_lines[0] == body && fuzz::IsPlainLine(body), "the plain body");
  } else {
    const std::optional<std::string> decoded = fuzz::DecodeBodyLines(body_lines);
    const std::string expected = fuzz::NormalisedLineEnds(body);
    // The CR LF that ends the last line may decode to a line end the body lacks: "a" may come back
    // as "a\n".
    KORVEX_FUZZ_CHECK(decoded && (*decoded == expected || *decoded == expected + "\n"), "the encoded body");
  }
  return 0;
}
