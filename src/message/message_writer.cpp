#include <korvex/message/message_writer.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <korvex/message/attachment_type.h>
#include <korvex/message/header_words.h>
#include <korvex/message/media_types.h>
#include <korvex/message/message_id.h>
#include <korvex/message/quoted_printable.h>
#include <korvex/message/stamps.h>
#include <korvex/platform/file.h>
#include <korvex/platform/percent_escape.h>
#include <korvex/platform/random_bytes.h>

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
// A block below the 32767 bytes that one SendRaw takes.
constexpr std::size_t kRehearsalBlockSize = 16 * kBlockSize - kBlockSize / 2;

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

// The texts of the modern style, which strict readers of today expect:
// lower-case types, a boundary with a random part, a preamble that names
// nobody, each attachment's own media type and its disposition.
constexpr std::string_view kModernPreamble = "This is a multi-part message in MIME format.\r\n";
constexpr std::string_view kModernMultipartContentType = "Content-Type: multipart/mixed; boundary=";
constexpr std::string_view kModernPlainBodyContentType = "Content-Type: text/plain; charset=us-ascii\r\n";
constexpr std::string_view kModernEncodedBodyContentType = "Content-Type: text/plain; charset=";
constexpr std::string_view kModernPlainBodyType = "text/plain";
constexpr std::string_view kModernQuotedPrintableEncoding = "Content-Transfer-Encoding: quoted-printable\r\n";
constexpr std::string_view kModernBase64Encoding = "Content-Transfer-Encoding: base64\r\n";
constexpr std::string_view kModernBoundaryPrefix = "=_korvex_";
// RFC 5322 §2.1.1's line length that a writer should keep to.
constexpr std::size_t kShortLineLimit = 78;

bool IsModern(const MessageSource& source) { return source.MessageStyle() == 1; }

// Printable US-ASCII, the space included: a text that goes in a header as it
// is. "=?" would be read as the start of an encoded word, so a text holding
// it is encoded too.
bool IsPrintableAscii(std::string_view text) {
  for (const char c : text) {
    if (c < 0x20 || c > 0x7E) return false;
  }
  return text.find("=?") == std::string_view::npos;
}

// An unstructured field's line folded before spaces so that its lines keep
// to 78 characters where a space allows it (RFC 5322 §2.2.3): unfolding
// gives the text back. A fold never leaves a line of white space alone.
Text FoldedAtSpaces(Text line) {
  if (line.size() <= kShortLineLimit) return line;
  Text folded;
  std::size_t line_start = 0;
  std::size_t last_break = Text::npos;
  for (std::size_t at = 1; at < line.size(); ++at) {
    if (line[at] == ' ' && at + 1 < line.size() && line[at + 1] != ' ' && line[at - 1] != ' ') last_break = at;
    if (at - line_start >= kShortLineLimit && last_break != Text::npos && last_break > line_start) {
      folded.append(line, line_start, last_break - line_start);
      folded += "\r\n";
      line_start = last_break;
      last_break = Text::npos;
    }
  }
  folded.append(line, line_start, Text::npos);
  return folded;
}

// A display name as an RFC 5322 quoted string.
Text QuotedPhrase(std::string_view name) {
  Text quoted = "\"";
  for (const char c : name) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

// The boundary of a modern message: a fixed part that quoted-printable and
// base64 text cannot hold ("=_"), then 128 random bits, so that no content
// can hold it by chance. Without the system's random bits, the process's
// counter and clock stand in for them.
Text ModernBoundary() {
  std::array<unsigned char, 16> bits{};
  if (!platform::SystemRandomBytes(bits.data(), bits.size())) return Text(kModernBoundaryPrefix) + NextBoundary();
  static constexpr char kDigits[] = "0123456789abcdef";
  Text boundary(kModernBoundaryPrefix);
  for (const unsigned char byte : bits) {
    boundary += kDigits[byte >> 4];
    boundary += kDigits[byte & 0x0F];
  }
  return boundary;
}

// The media type of an attachment's part in the modern style: the one the
// host named, else the one its name gives; a text the host called text (type 2) with a name of no known
// type is text/plain. A composite type cannot be base64 (RFC 2046 §5), so a
// message or multipart goes as octets.
Text ModernMediaType(const AttachmentEntry& attachment) {
  Text type = attachment.media_type.empty() ? MediaTypeOf(attachment.name) : attachment.media_type;
  if (type == kDefaultMediaType && PartContentTypeOf(attachment.type) == PartContentType::kText) return "text/plain";
  if (type.starts_with("message/") || type.starts_with("multipart/")) return Text(kDefaultMediaType);
  return type;
}

// `prefix` (which ends with ";") and the parameter `attribute` holding the
// attachment's name: a quoted string for a name of printable US-ASCII, else
// RFC 2231's charset form; continued over lines (RFC 2231 §3) when one line
// of 78 characters cannot hold it.
Text WithNameParameter(std::string_view prefix, std::string_view attribute, const AttachmentEntry& attachment) {
  const std::string_view name = attachment.name;
  const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return c >= 0x20 && c <= 0x7E; });
  Text line(prefix);
  if (ascii) {
    line += ' ';
    line += attribute;
    line += '=';
    line += QuotedName(name);
  } else {
    line += ' ';
    line += attribute;
    line += "*=";
    line += attachment.name_charset == platform::Charset::kUtf8 ? "utf-8''" : "iso-8859-1''";
    platform::AppendPercentEscaped(line, name, [](unsigned char byte) { return !IsAttributeChar(byte); });
  }
  if (line.size() <= kShortLineLimit) return line;
  line.assign(prefix);
  for (const Text& segment : ParameterContinuations(attribute, name, attachment.name_charset)) {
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
        counter_(dynamic_cast<MessageSizeCounter*>(&sender)),
        modern_(IsModern(source)) {}

  std::int16_t Write() {
    if (!measuring()) source_.SetLastMessageId({});
    if (!WriteHeader()) return 0;
    // Taken once: a host that adds an attachment from an event handler while
    // the body goes out cannot give a single-part message attachment parts.
    const bool multipart = source_.AttachmentCount() > 0;
    if (multipart && counter_ != nullptr) counter_->DropRecord();
    if (multipart && !WriteMultipartFrame()) return 0;
    if (!WriteBody(multipart)) return 0;
    if (!multipart) {
      if (counter_ != nullptr) counter_->Finish();
      return 1;
    }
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

  // Tells the source the message's date or id; a measuring run only notes
  // where a sending run would.
  void Tell(RecordedMessage::Notice::Kind kind, Text value) {
    if (measuring()) {
      counter_->Notice(kind, value);
    } else if (kind == RecordedMessage::Notice::Kind::kMailTime) {
      source_.SetMailTime(std::move(value));
    } else {
      source_.SetLastMessageId(std::move(value));
    }
  }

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
    if (!Send(modern_ ? ModernFromLine() : FromLine())) return false;
    // An empty To line is an address list without an address, which a
    // strict reader takes for a defect; the modern style leaves it out.
    const Text to = source_.DestinationAddress();
    if ((!modern_ || !to.empty()) && !Send("To: " + to)) return false;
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
      // The modern style drops the space that the list put after each line.
      if (modern_ && !line->empty() && line->back() == ' ') line->pop_back();
      if (!Send(std::move(*line))) return false;
      if (given_id) {
        message_id_given = true;
        Tell(RecordedMessage::Notice::Kind::kMessageId, std::move(*given_id));
      }
    }
    Text date = Stamp(&MessageStamps::date, [] { return MakeDateText(); });
    Tell(RecordedMessage::Notice::Kind::kMailTime, date);
    if (!Send("Date: " + std::move(date))) return false;
    // The modern style always carries one.
    if (!message_id_given && (source_.GenerateMessageId() || modern_) && !SendGeneratedMessageId()) return false;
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
    Tell(RecordedMessage::Notice::Kind::kMessageId, std::move(*id));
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

  // The modern From line: the name as a quoted string, or as encoded words
  // where it needs them, then the address in angle brackets; readers of today
  // show a name in the comment form without the name.
  Text ModernFromLine() const {
    const Text address = source_.SourceAddress();
    const platform::WireText name_text = source_.SourceNameText();
    const Text& name = name_text.bytes;
    Text line = "From: ";
    if (name.empty() || address.empty()) return line + address;
    const Text angle = address.front() == '<' && address.back() == '>' ? address : "<" + address + ">";
    if (IsPrintableAscii(name)) {
      line += QuotedPhrase(name);
    } else {
      line += FoldedEncodedWords(name, name_text.charset, kEncodedWordLineLimit - line.size());
    }
    const std::size_t last_line = line.rfind('\n');
    const std::size_t last_length = line.size() - (last_line == Text::npos ? 0 : last_line + 1);
    line += last_length + 1 + angle.size() > kShortLineLimit ? Text(kFold) : Text(" ");
    return line + angle;
  }

  bool SendIfPresent(std::string_view label, const Text& value) { return value.empty() || Send(Text(label) + value); }

  bool WriteMultipartFrame() {
    // The writer's own copy, taken under the lock: the shared text changes
    // with the next boundary, which a control on another thread may make.
    if (modern_) {
      boundary_ = Stamp(&MessageStamps::boundary, [] { return ModernBoundary(); });
      return Send(Text(kModernMultipartContentType) + Quoted(boundary_) + "\r\n") && Send(Text(kModernPreamble)) &&
             Send(Delimiter());
    }
    boundary_ = Stamp(&MessageStamps::boundary, [] { return NextBoundary(); });
    if (!Send(Text(kMultipartContentType) + Quoted(boundary_) + "\r\n")) return false;
    Text preamble(kPreambleSentences);
    preamble += " Bugs to ";
    preamble += kBugReportContact;
    preamble += "\r\n";
    if (!Send(std::move(preamble))) return false;
    return Send(Delimiter());
  }

  bool WriteBody(bool multipart) {
    if (modern_) return WriteModernBody(multipart);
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

  // The body in the modern style. Quoted-printable escapes a space that would
  // end a line, which readers drop. The line break before a delimiter
  // belongs to the delimiter, so the first part gets one more: its text ends
  // with a line break, as that of a single-part message does.
  bool WriteModernBody(bool multipart) {
    const platform::WireText body_text = source_.MailDataText();
    const Text& body = body_text.bytes;
    const Text body_type = source_.BodyType();
    if (!NeedsEncoding(body)) {
      if (!Send(WithBodyType(Text(kModernPlainBodyContentType), body_type, kModernPlainBodyType)) || !Send(body)) {
        return false;
      }
    } else {
      const std::string_view charset =
          body_text.charset == platform::Charset::kUtf8 ? kUtf8BodyCharset : kEncodedBodyCharset;
      if (!Send(WithBodyType(Text(kModernEncodedBodyContentType), body_type, kModernPlainBodyType) + Quoted(charset)) ||
          !Send(Text(kModernQuotedPrintableEncoding)) || !EncodeQuotedPrintable(body, sender_, true)) {
        return false;
      }
    }
    return !multipart || Send({});
  }

  // The stored Content-Type text with the host's text type in place of TEXT/PLAIN.
  static Text WithBodyType(Text content_type, const Text& body_type, std::string_view plain = kPlainBodyType) {
    if (body_type.empty()) return content_type;
    return content_type.replace(content_type.find(plain), plain.size(), body_type);
  }

  bool WriteAttachmentParts() {
    // Counted again after the body, and every entry fetched with a check.
    const std::size_t count = source_.AttachmentCount();
    for (std::size_t index = 0; index < count; ++index) {
      const std::optional<AttachmentEntry> attachment = source_.Attachment(index);
      if (!attachment) break;
      if (!Send(Delimiter())) return false;
      if (modern_) {
        // The type that the name gives, and the name again as the file name
        // that readers offer to save it under.
        if (!Send(WithNameParameter("Content-Type: " + ModernMediaType(*attachment) + ";", "name", *attachment)) ||
            !Send(WithNameParameter("Content-Disposition: attachment;", "filename", *attachment)) ||
            !Send(Text(kModernBase64Encoding))) {
          return false;
        }
      } else {
        if (auto content_type = AttachmentContentType(*attachment)) {
          if (!Send(std::move(*content_type))) return false;
        }
        if (!Send(Text(kBase64Encoding))) return false;
      }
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
    // The rehearsal of a signed message only hashes: it reads in blocks as
    // large as one SendRaw takes: a fifteenth of the reads of the send.
    if (rehearsal()) {
      std::vector<char> large(kRehearsalBlockSize);
      for (std::size_t read; (read = file.Read(large.data(), large.size())) > 0;) {
        sender_.SendRaw(large.data(), static_cast<std::int16_t>(read));
      }
      events_.FireStatus(StatusCode::kProgress, 100);
      events_.FireStatus(StatusCode::kAttachmentEnd, number);
      file.Close();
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
  const bool modern_;  // taken once: one message is written in one style
  Text boundary_;
};

}  // namespace

std::int16_t SendSubject(MessageSource& source, transport::LineSender& sender) {
  constexpr std::string_view kSubject = "Subject: ";
  const platform::WireText subject_text = source.SubjectText();
  const Text& subject = subject_text.bytes;
  if (IsModern(source)) {
    // Printable US-ASCII as it is, folded at its spaces; anything else as
    // encoded words with no raw space, folded between whole characters.
    if (IsPrintableAscii(subject)) {
      Text line = FoldedAtSpaces(Text(kSubject) + subject);
      std::size_t longest = 0;
      for (std::size_t start = 0; start <= line.size();) {
        std::size_t end = line.find("\r\n", start);
        if (end == Text::npos) end = line.size();
        longest = std::max(longest, end - start);
        start = end + 2;
      }
      if (longest <= kHeaderLineLimit) return sender.SendLine(std::move(line));
    }
    return sender.SendLine(Text(kSubject) +
                           FoldedEncodedWords(subject, subject_text.charset, kEncodedWordLineLimit - kSubject.size()));
  }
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
