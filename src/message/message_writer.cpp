#include <korvex/message/message_writer.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include <korvex/message/attachment_type.h>
#include <korvex/message/header_words.h>
#include <korvex/message/message_id.h>
#include <korvex/message/quoted_printable.h>
#include <korvex/message/stamps.h>
#include <korvex/platform/file.h>
#include <korvex/platform/percent_escape.h>

namespace korvex::message {
namespace {

using platform::Text;
using transport::StatusCode;

// Where the preamble sends its readers with their reports.
constexpr std::string_view kBugReportContact = "support@korvex-mail.org (https://korvex-mail.org/)";

constexpr std::string_view kPreambleSentences =
    "This message is in MIME format. The first part should be readable text, while the "
    "remaining parts are likely unreadable without MIME-aware tools.";

// The layout texts that end with CR LF give the empty lines of the layout,
// since SendLine appends CR LF to every text once more.
constexpr std::string_view kEncodedWordBegin = "=?iso-8859-1?Q? ";
constexpr std::string_view kUtf8EncodedWordBegin = "=?utf-8?Q? ";
constexpr std::string_view kMultipartContentType = "Content-Type: MULTIPART/MIXED; Boundary = ";
constexpr std::string_view kPlainBodyContentType = "Content-Type: TEXT/PLAIN; charset=US-ASCII\r\n";
constexpr std::string_view kEncodedBodyContentType = "Content-Type: TEXT/PLAIN; charset=";
constexpr std::string_view kEncodedBodyCharset = "iso-8859-1";
constexpr std::string_view kUtf8BodyCharset = "utf-8";
constexpr std::string_view kPlainBodyType = "TEXT/PLAIN";
constexpr std::string_view kDispositionNotificationTo = "Disposition-Notification-To: ";
constexpr std::string_view kQuotedPrintableEncoding = "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n";
constexpr std::string_view kTextAttachmentContentType = "Content-Type: TEXT/PLAIN; charset=US-ASCII; name=";
constexpr std::string_view kBinaryAttachmentContentType =
    "Content-Type: APPLICATION/OCTET-STREAM; charset=US-ASCII; name=";
constexpr std::string_view kBase64Encoding = "Content-Transfer-Encoding: BASE64\r\n";

constexpr std::size_t kBlockSize = 2048;

Text Quoted(std::string_view text) {
  Text quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

// An attachment's name as a quoted string: a double quote or a backslash in
// it is written as a quoted pair, so that a name cannot end the quotes early
// and append parameters of its own (a file named `a"; name="b.exe` would
// show as b.exe). The boundary and the charset keep their plain quotes.
Text QuotedName(std::string_view name) {
  Text quoted;
  quoted.reserve(name.size() + 2);
  quoted += '"';
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Bytes that stand as themselves in an extended parameter value; every other
// byte is "%" and two hexadecimal digits.
bool IsAttributeChar(unsigned char byte) {
  return (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') ||
         std::string_view("!#$&+-.^_`|~").find(static_cast<char>(byte)) != std::string_view::npos;
}

// The name parameter of an attachment's Content-Type line. A name in
// ISO-8859-1 stands in a quoted string as it always has. A name beyond it
// is an extended parameter with its charset, which readers decode back to the
// exact name; an encoded word is not allowed inside a quoted parameter, and
// many readers show it as it stands.
Text NameParameter(const AttachmentEntry& attachment) {
  if (attachment.name_charset == platform::Charset::kLatin1) return "name=" + QuotedName(attachment.name);
  Text parameter = "name*=utf-8''";
  platform::AppendPercentEscaped(parameter, attachment.name, [](unsigned char byte) { return !IsAttributeChar(byte); });
  return parameter;
}

// The Content-Type line of an attachment's part, when its type code gives one.
// A name that would make the line longer than a line may be goes out as
// RFC 2231 continuations, one segment a line, in the name's charset.
std::optional<Text> AttachmentContentType(const AttachmentEntry& attachment) {
  // The stored prefixes end with "name=", which the parameter brings itself.
  constexpr std::size_t kNameLength = 5;
  std::string_view prefix;
  switch (PartContentTypeOf(attachment.type)) {
    case PartContentType::kText: prefix = kTextAttachmentContentType; break;
    case PartContentType::kBinary: prefix = kBinaryAttachmentContentType; break;
    case PartContentType::kNone: return std::nullopt;
  }
  prefix.remove_suffix(kNameLength);
  Text line = Text(prefix) + NameParameter(attachment);
  if (line.size() <= kHeaderLineLimit) return line;
  // The prefix ends with "; ": its space gives way to the fold.
  line.assign(prefix.substr(0, prefix.size() - 1));
  for (const Text& segment : ParameterContinuations("name", attachment.name, attachment.name_charset)) {
    if (line.back() != ';') line += ';';
    line += kFold;
    line += segment;
  }
  return line;
}

std::string_view EncodedWordBegin(platform::Charset charset) {
  return charset == platform::Charset::kUtf8 ? kUtf8EncodedWordBegin : kEncodedWordBegin;
}

// The text that folded encoded words carry: a text that one word would have
// carried keeps the space that stands after "Q?" there, so that readers
// decode the same text from either form.
Text AsFolded(const Text& text) { return NeedsEncoding(text) ? " " + text : text; }

// True when the header line `line` that holds the one encoded word `word`
// must be folded: a line beyond RFC 5322's limit, or a word in UTF-8 beyond
// RFC 2047's. An ISO-8859-1 text keeps its one word up to the line's limit,
// as it always has.
bool Overlong(const Text& line, const Text& word, platform::Charset charset) {
  return line.size() > kHeaderLineLimit || (charset == platform::Charset::kUtf8 && word.size() > kEncodedWordLimit);
}

// The share of the staged file sent so far, as the Progress event reports it:
// the division first, in double precision, truncated toward zero.
std::int16_t StreamedPercentage(std::uint64_t position, std::uint64_t length) {
  if (length == 0) return 0;
  const double percentage = static_cast<double>(position) / static_cast<double>(length) * 100.0;
  return static_cast<std::int16_t>(std::clamp(percentage, 0.0, 100.0));
}

class Writer {
 public:
  Writer(MessageSource& source, transport::LineSender& sender, transport::TransportEvents& events,
         MessageStamps* stamps)
      : source_(source),
        sender_(sender),
        events_(events),
        stamps_(stamps),
        counter_(dynamic_cast<MessageSizeCounter*>(&sender)) {}

  std::int16_t Write() {
    if (!measuring()) source_.SetLastMessageId({});
    if (!WriteHeader()) return 0;
    // Taken once: a host that adds an attachment from an event handler while
    // the body goes out cannot give a single-part message attachment parts.
    const bool multipart = source_.AttachmentCount() > 0;
    if (multipart && !WriteMultipartFrame()) return 0;
    if (!WriteBody()) return 0;
    if (!multipart) return 1;
    if (!WriteAttachmentParts()) return 0;
    if (!Send(Text("--") + boundary_ + "--")) return 0;
    if (!measuring() && !rehearsal() && !source_.DontRemove()) source_.RemoveAllAttachments();
    return 1;
  }

 private:
  bool Send(Text line) { return sender_.SendLine(std::move(line)) != 0; }
  // A run that only counts the bytes changes nothing of the source.
  bool measuring() const { return counter_ != nullptr; }
  bool rehearsal() const { return stamps_ != nullptr && stamps_->rehearsal; }

  // A file whose length changed since the rehearsal would make the
  // signature wrong: it is the file error of a swapped staged file.
  void CheckStagedLength(std::size_t index, std::uint64_t length, const Text& staged_path) {
    if (stamps_ == nullptr || measuring()) return;
    if (stamps_->rehearsal) {
      if (stamps_->staged_lengths.size() <= index) stamps_->staged_lengths.resize(index + 1);
      stamps_->staged_lengths[index] = length;
      return;
    }
    if (stamps_->staged_lengths.empty()) return;  // no rehearsal: nothing to compare with
    if (index >= stamps_->staged_lengths.size() || stamps_->staged_lengths[index] != length) {
      throw platform::FileError(platform::FileErrorKind::kAccessDenied, staged_path, 0);
    }
  }

  // The stamp that an earlier run made, or a new one, kept for a later run.
  template <typename Make>
  Text Stamp(std::optional<Text> MessageStamps::*field, Make make) {
    if (stamps_ == nullptr) return make();
    std::optional<Text>& kept = stamps_->*field;
    if (!kept) kept = make();
    return *kept;
  }

  bool WriteHeader() {
    if (!Send(FromLine())) return false;
    if (!Send("To: " + source_.DestinationAddress())) return false;
    if (SendSubject(source_, sender_) == 0) return false;
    // No Bcc line: every recipient would read the blind-copy recipients in
    // it. They get the message through their own RCPT TO commands.
    if (!SendIfPresent("Cc: ", source_.CCDestinationAddress())) return false;
    if (!SendIfPresent("Reply-To: ", source_.ReplyTo())) return false;
    if (source_.ReturnReceipt() && !SendIfPresent(kDispositionNotificationTo, source_.SourceAddress())) {
      return false;
    }
    const Text mailer = source_.SourceMailer();
    if (!mailer.empty() && !Send("X-Mailer: <" + mailer + ">")) return false;
    // Counted again before every line, and fetched with a check, so that a
    // handler that removes lines during the send shortens the list safely.
    // A Message-ID among them is the message's: none is added after it.
    bool message_id_given = false;
    for (std::size_t index = 0; index < source_.HeaderLineCount(); ++index) {
      std::optional<Text> line = source_.HeaderLine(index);
      if (!line) break;
      std::optional<Text> given_id = message_id_given ? std::nullopt : MessageIdOfHeaderLine(*line);
      if (!Send(std::move(*line))) return false;
      if (given_id) {
        message_id_given = true;
        if (!measuring()) source_.SetLastMessageId(std::move(*given_id));
      }
    }
    Text date = Stamp(&MessageStamps::date, [] { return MakeDateText(); });
    if (!measuring()) source_.SetMailTime(date);
    if (!Send("Date: " + std::move(date))) return false;
    if (!message_id_given && source_.GenerateMessageId() && !SendGeneratedMessageId()) return false;
    return Send("MIME-Version: 1.0");
  }

  bool SendGeneratedMessageId() {
    std::optional<Text> id;
    if (stamps_ != nullptr && stamps_->message_id_made) {
      id = stamps_->message_id;
    } else {
      id = MakeMessageId(MessageIdDomain(source_.SourceAddress(), source_.Domain()));
      if (stamps_ != nullptr) {
        stamps_->message_id_made = true;
        stamps_->message_id = id;
      }
    }
    // Without the system's random bits there is no id that cannot repeat:
    // the message goes without one rather than with a guessable one.
    if (!id) return true;
    if (!Send("Message-ID: " + *id)) return false;
    if (!measuring()) source_.SetLastMessageId(std::move(*id));
    return true;
  }

  Text FromLine() const {
    Text line = "From: " + source_.SourceAddress();
    const platform::WireText name_text = source_.SourceNameText();
    const Text& name = name_text.bytes;
    if (name.empty()) return line;
    const Text address_line = line;
    line += " (";
    if (NeedsEncoding(name)) {
      const Text word = Text(EncodedWordBegin(name_text.charset)) + EncodeQuotedPrintable(name) + "?=";
      line += word;
      line += ')';
      if (!Overlong(line, word, name_text.charset)) return line;
    } else {
      line += name;
      line += ')';
      if (line.size() <= kHeaderLineLimit) return line;
    }
    // Folded into encoded words inside the comment; a long address puts the
    // comment on a line of its own.
    line = address_line;
    std::size_t room = kEncodedWordLineLimit - std::min(kEncodedWordLineLimit, line.size() + 2);
    if (room < kEncodedWordLimit / 2) {
      line += kFold;
      room = kEncodedWordLineLimit - 2;
    } else {
      line += ' ';
    }
    return line + "(" + FoldedEncodedWords(AsFolded(name), name_text.charset, room) + ")";
  }

  bool SendIfPresent(std::string_view label, const Text& value) { return value.empty() || Send(Text(label) + value); }

  bool WriteMultipartFrame() {
    // The writer's own copy, taken under the lock: the shared text changes
    // with the next boundary, which a control on another thread may make.
    boundary_ = Stamp(&MessageStamps::boundary, [] { return NextBoundary(); });
    if (!Send(Text(kMultipartContentType) + Quoted(boundary_) + "\r\n")) return false;
    Text preamble(kPreambleSentences);
    preamble += " Bugs to ";
    preamble += kBugReportContact;
    preamble += "\r\n";
    if (!Send(std::move(preamble))) return false;
    return Send(Delimiter());
  }

  bool WriteBody() {
    const platform::WireText body_text = source_.MailDataText();
    const Text& body = body_text.bytes;
    const Text body_type = source_.BodyType();
    if (!NeedsEncoding(body)) {
      return Send(WithBodyType(Text(kPlainBodyContentType), body_type)) && Send(body);
    }
    const std::string_view charset =
        body_text.charset == platform::Charset::kUtf8 ? kUtf8BodyCharset : kEncodedBodyCharset;
    return Send(WithBodyType(Text(kEncodedBodyContentType), body_type) + Quoted(charset)) &&
           Send(Text(kQuotedPrintableEncoding)) && EncodeQuotedPrintable(body, sender_);
  }

  // The stored Content-Type text with the host's text type in place of TEXT/PLAIN.
  static Text WithBodyType(Text content_type, const Text& body_type) {
    if (body_type.empty()) return content_type;
    return content_type.replace(content_type.find(kPlainBodyType), kPlainBodyType.size(), body_type);
  }

  bool WriteAttachmentParts() {
    // Counted again after the body, and every entry fetched with a check.
    const std::size_t count = source_.AttachmentCount();
    for (std::size_t index = 0; index < count; ++index) {
      const std::optional<AttachmentEntry> attachment = source_.Attachment(index);
      if (!attachment) break;
      if (!Send(Delimiter())) return false;
      if (auto content_type = AttachmentContentType(*attachment)) {
        if (!Send(std::move(*content_type))) return false;
      }
      if (!Send(Text(kBase64Encoding))) return false;
      if (!StreamStagedFile(*attachment, index)) {
        return false;
      }
    }
    return true;
  }

  // Copies the staged file unchanged in blocks of 2048 bytes, one SendRaw
  // each; a length that is a multiple of the block gives a last, empty block.
  // A file that cannot be opened or read raises platform::FileError; so does
  // a symbolic link in its place, or another file than the one staged: in a
  // temporary directory that others can write, a file put there by someone
  // else would go on the wire as the content of the message.
  bool StreamStagedFile(const AttachmentEntry& attachment, std::size_t index) {
    const auto number = static_cast<std::int16_t>(index + 1);
    const Text& staged_path = attachment.staged_path;
    events_.FireStatus(StatusCode::kAttachmentBegin, number);
    events_.FireStatus(StatusCode::kProgress, 0);
    platform::File file;
    if (!file.Open(staged_path, platform::File::Mode::kRead, platform::File::Links::kRefuse)) {
      throw platform::FileError(file.last_open_error().value_or(platform::FileErrorKind::kNotFound), staged_path, 0);
    }
    if (attachment.identity && file.Identity() != *attachment.identity) {
      throw platform::FileError(platform::FileErrorKind::kAccessDenied, staged_path, 0);
    }
    const std::uint64_t length = file.Length();
    CheckStagedLength(index, length, staged_path);
    // A measuring run takes the staged file's length: its bytes go out unchanged.
    if (counter_ != nullptr) {
      counter_->CountBytes(length);
      return true;
    }
    std::array<char, kBlockSize> block;
    std::size_t count = 0;
    do {
      count = file.Read(block.data(), block.size());
      // On a failed send the file is closed by its destructor, which raises nothing.
      if (sender_.SendRaw(block.data(), static_cast<std::int16_t>(count)) == 0) return false;
      events_.FireStatus(StatusCode::kProgress, StreamedPercentage(file.Position(), length));
    } while (count == block.size());
    events_.FireStatus(StatusCode::kProgress, 100);
    events_.FireStatus(StatusCode::kAttachmentEnd, number);
    file.Close();
    return true;
  }

  Text Delimiter() const { return "--" + boundary_; }

  MessageSource& source_;
  transport::LineSender& sender_;
  transport::TransportEvents& events_;
  MessageStamps* stamps_;
  MessageSizeCounter* counter_;
  Text boundary_;
};

}  // namespace

std::int16_t SendSubject(MessageSource& source, transport::LineSender& sender) {
  constexpr std::string_view kSubject = "Subject: ";
  const platform::WireText subject_text = source.SubjectText();
  const Text& subject = subject_text.bytes;
  if (!NeedsEncoding(subject)) {
    Text line = Text(kSubject) + subject;
    if (line.size() <= kHeaderLineLimit) return sender.SendLine(std::move(line));
  } else {
    const Text word = Text(EncodedWordBegin(subject_text.charset)) + EncodeQuotedPrintable(subject) + "?=";
    Text line = Text(kSubject) + word;
    if (!Overlong(line, word, subject_text.charset)) return sender.SendLine(std::move(line));
  }
  return sender.SendLine(Text(kSubject) + FoldedEncodedWords(AsFolded(subject), subject_text.charset,
                                                             kEncodedWordLineLimit - kSubject.size()));
}

std::int16_t MessageWriter(MessageSource& source, transport::LineSender& sender, transport::TransportEvents& events,
                           MessageStamps* stamps) {
  return Writer(source, sender, events, stamps).Write();
}

}  // namespace korvex::message
