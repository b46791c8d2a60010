/*
 * Takes a message that is already composed, splits its header into fields and streams its body
 * line by line to a sender, without holding the body in memory. ReadHeader comes first; it and the
 * body passes draw on the same buffer and offset through NextLine, so the first body pass goes on
 * where the header stopped. Later passes restart the input and skip to the noted body offset. An
 * input that cannot restart can be copied to a temporary file by KeepForRereading, as long as its
 * body has not been read.
 */
#include <korvex/message/prepared_message.h>

#include <algorithm>
#include <cstring>

#include <korvex/message/address_list.h>
#include <korvex/message/base64_staging.h>
#include <korvex/platform/ascii.h>

namespace korvex::message {
namespace {

using platform::Text;

// RFC 5322 §2.2: a field name is printable US-ASCII without the colon.
std::optional<Text> FieldNameOf(const Text& line) {
  // "Subject: hi" gives "Subject". "Subject : hi" gives nothing, since the space before the colon
  // is refused, and ReadHeaderOnce then takes that line as the start of the body.
  const std::size_t colon = line.find(':');
  if (colon == 0 || colon == Text::npos) return std::nullopt;
  for (std::size_t i = 0; i < colon; ++i) {
    const auto byte = static_cast<unsigned char>(line[i]);
    if (byte <= 0x20 || byte >= 0x7F) return std::nullopt;
  }
  return line.substr(0, colon);
}

std::string TooLongLine() {
  return "a line of the message is longer than " + std::to_string(kLongestPreparedLine) + " bytes";
}

bool IsContinuation(const Text& line) { return !line.empty() && (line.front() == ' ' || line.front() == '\t'); }

// Bcc recipients get the message through their RCPT TO alone: a Bcc line
// would show them to everyone.
bool IsBlindCopyField(std::string_view name) {
  return platform::EqualsIgnoringAsciiCase(name, "Bcc") || platform::EqualsIgnoringAsciiCase(name, "Resent-Bcc");
}

}  // namespace

bool FileMessageInput::Open(const std::string& path) {
  path_ = path;
  if (!file_.Open(path, platform::File::Mode::kRead)) return false;
  // Noted so that Restart can tell whether the path still leads to the same file at the same
  // length.
  identity_ = file_.Identity();
  length_ = file_.Length();
  return true;
}

// Never returns false: a file that cannot be opened again or has changed raises FileError instead,
// so such an error passes through Size and Write as an exception.
bool FileMessageInput::Restart() {
  file_ = platform::File();
  if (!file_.Open(path_, platform::File::Mode::kRead)) {
    throw platform::FileError(file_.last_open_error().value_or(platform::FileErrorKind::kNotFound), path_, 0);
  }
  // Another file under the name, or this one changed between the readings:
  // what was measured is not what would go.
  if (file_.Identity() != identity_ || file_.Length() != length_) {
    throw platform::FileError(platform::FileErrorKind::kAccessDenied, path_, 0);
  }
  return true;
}

PreparedMessage::~PreparedMessage() {
  if (kept_body_path_.empty()) return;
  // The reader goes before the file is removed, because some systems refuse to delete a file that
  // is still open.
  kept_body_.reset();
  platform::RemoveFile(kept_body_path_);
}

// A line may span several buffer fills, so it is gathered piece by piece. `any` tells a last line
// without a line end from the true end: "x\n" gives one line and then kEnd, not an extra empty
// line.
PreparedMessage::Got PreparedMessage::NextLine(Text& line) {
  line.clear();
  bool any = false;
  while (true) {
    const char* data = buffer_.data();
    if (begin_ < end_) {
      any = true;
      const void* found = std::memchr(data + begin_, '\n', end_ - begin_);
      const std::size_t stop = found != nullptr ? static_cast<std::size_t>(static_cast<const char*>(found) - data) : end_;
      line.append(data + begin_, stop - begin_);
      // Counts the bytes consumed from the input, line feed included. For "ab\r\ncd" at offset 0,
      // stop is 3, the offset becomes 4 and the line "ab\r" then loses its CR.
      offset_ += (stop - begin_) + (found != nullptr ? 1 : 0);
      begin_ = found != nullptr ? stop + 1 : end_;
      // The one byte of slack is for a CR that may still be dropped below. Checking at every piece
      // keeps input without line ends from growing the line without bound.
      if (line.size() > kLongestPreparedLine + 1) return Got::kTooLong;
      if (found != nullptr) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        return line.size() > kLongestPreparedLine ? Got::kTooLong : Got::kLine;
      }
    }
    begin_ = 0;
    end_ = input_->Read(buffer_.data(), buffer_.size());
    if (end_ == 0) {
      if (!any) return Got::kEnd;
      // The last line, without a line end: it gets one.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      return Got::kLine;
    }
  }
}

bool PreparedMessage::ReadHeader(std::string& reason) {
  // Once: a host that has read the header for the envelope hands the
  // message on to the control, which asks again.
  if (header_read_) {
    // The kept refusal doubles as the result: an empty text means the header was read.
    reason = header_refusal_;
    return header_refusal_.empty();
  }
  header_read_ = true;
  const bool read = ReadHeaderOnce(header_refusal_);
  reason = header_refusal_;
  return read;
}

bool PreparedMessage::ReadHeaderOnce(std::string& reason) {
  std::size_t section = 0;
  Text line;
  bool first = true;
  while (true) {
    // Taken before the line is read, so that the body can be said to begin at this line if it
    // proves to be no field.
    const std::uint64_t line_offset = offset_;
    const Got got = NextLine(line);
    if (got == Got::kEnd) {
      body_offset_ = offset_;
      return true;
    }
    // Each line counts with two bytes for CR LF, whatever line end the input had.
    section += line.size() + 2;
    if (got == Got::kTooLong || section > kLargestHeaderSection) {
      reason = got == Got::kTooLong ? "a header line is longer than " + std::to_string(kLongestPreparedLine) + " bytes"
                                    : "the header is larger than " + std::to_string(kLargestHeaderSection) + " bytes";
      return false;
    }
    // The postmark of an mbox file names the envelope, not the message.
    if (first && line.starts_with("From ")) {
      // Left in, this line would end the header at once, since the space after "From" makes it no
      // field name.
      first = false;
      continue;
    }
    first = false;
    if (line.empty()) {
      separated_ = true;
      body_offset_ = offset_;
      return true;
    }
    // An indented line before any field continues nothing; FieldNameOf refuses its leading blank,
    // so the body begins there.
    if (IsContinuation(line) && !fields_.empty()) {
      fields_.back().lines.push_back(line);
      continue;
    }
    if (std::optional<Text> name = FieldNameOf(line)) {
      fields_.push_back({std::move(*name), {line}});
      continue;
    }
    // No field: the body begins here, and an empty line comes before it.
    separated_ = true;
    // The line is already consumed, so the first body pass takes it from here. The offset points
    // at its start, so a later pass reads it from the input instead.
    held_line_ = line;
    body_offset_ = line_offset;
    return true;
  }
}

bool PreparedMessage::HasField(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [name](const Field& field) { return platform::EqualsIgnoringAsciiCase(field.name, name); });
}

// Only the first field of that name counts. Folded lines stay joined by CR LF, and the blank after
// the colon stays in the value.
std::optional<Text> PreparedMessage::FieldValue(std::string_view name) const {
  for (const Field& field : fields_) {
    if (!platform::EqualsIgnoringAsciiCase(field.name, name)) continue;
    Text value = field.lines.front().substr(field.name.size() + 1);
    for (std::size_t i = 1; i < field.lines.size(); ++i) value += "\r\n" + field.lines[i];
    return value;
  }
  return std::nullopt;
}

// Unlike FieldValue, gathers from every field of that name, and unfolds with a space before the
// list is parsed.
std::vector<Text> PreparedMessage::Addresses(std::string_view name) const {
  std::vector<Text> addresses;
  for (const Field& field : fields_) {
    if (!platform::EqualsIgnoringAsciiCase(field.name, name)) continue;
    Text value = field.lines.front().substr(field.name.size() + 1);
    for (std::size_t i = 1; i < field.lines.size(); ++i) value += " " + field.lines[i];
    for (Text& address : AddressesOfList(value)) addresses.push_back(std::move(address));
  }
  return addresses;
}

bool PreparedMessage::IsSent(const Field& field) const { return !IsBlindCopyField(field.name); }

std::vector<Text> PreparedMessage::HeaderLines(const AddedFields& added) const {
  std::vector<Text> lines;
  for (const Field& field : fields_) {
    if (!IsSent(field)) continue;
    lines.insert(lines.end(), field.lines.begin(), field.lines.end());
  }
  if (!added.from.empty()) lines.push_back("From: " + added.from);
  if (!added.date.empty()) lines.push_back("Date: " + added.date);
  if (!added.message_id.empty()) lines.push_back("Message-ID: " + added.message_id);
  // The empty line that ends the header is made here and is not part of the body, so neither the
  // body count nor the kept file includes it.
  if (separated_) lines.emplace_back();
  return lines;
}

bool PreparedMessage::StartBody() {
  if (!body_read_) {
    body_read_ = true;
    return true;
  }
  // A second reading: from the first byte again, past the header.
  if (!input_->Restart()) return false;
  begin_ = end_ = 0;
  offset_ = 0;
  std::uint64_t skip = body_offset_;
  // Reads are capped at what is left to skip, so the input stops exactly at the body: with a 4096
  // byte buffer, 10000 bytes go as 4096, 4096 and 1808.
  while (skip > 0) {
    const std::size_t count =
        input_->Read(buffer_.data(), static_cast<std::size_t>(std::min<std::uint64_t>(skip, buffer_.size())));
    if (count == 0) break;
    skip -= count;
    offset_ += count;
  }
  // The input delivers this line again; kept, it would go out twice.
  held_line_.reset();
  return true;
}

// Without a result, failure_ tells the cases apart: empty when the message cannot be read again,
// set when a body line is too long.
std::optional<std::uint64_t> PreparedMessage::Size(const AddedFields& added) {
  failure_.clear();
  // Measured only where the message can be read once more to be sent.
  if (!input_->CanRestart()) return std::nullopt;
  std::uint64_t header_bytes = 0;
  for (const Text& line : HeaderLines(added)) header_bytes += line.size() + 2;
  // The body is counted once, but the header each time, since the added fields may differ between
  // calls.
  if (body_bytes_) return header_bytes + *body_bytes_;
  if (!StartBody()) return std::nullopt;
  std::uint64_t bytes = 0;
  if (held_line_) bytes += held_line_->size() + 2;
  Text line;
  while (true) {
    const Got got = NextLine(line);
    if (got == Got::kEnd) {
      body_bytes_ = bytes;
      return header_bytes + bytes;
    }
    if (got == Got::kTooLong) {
      failure_ = TooLongLine();
      return std::nullopt;
    }
    bytes += line.size() + 2;
  }
}

// On 0, an empty failure_ means that the sender failed; otherwise it names what is wrong with the
// message. The header lines have already gone out when a body error shows.
std::int16_t PreparedMessage::Write(transport::LineSender& sender, const AddedFields& added) {
  failure_.clear();
  for (Text& line : HeaderLines(added)) {
    if (sender.SendLine(std::move(line)) == 0) return 0;
  }
  if (!StartBody()) {
    failure_ = "the message cannot be read a second time";
    return 0;
  }
  std::uint64_t bytes = 0;
  if (held_line_) {
    bytes += held_line_->size() + 2;
    if (sender.SendLine(*held_line_) == 0) return 0;
  }
  Text line;
  while (true) {
    const Got got = NextLine(line);
    if (got == Got::kEnd) {
      body_bytes_ = bytes;
      return 1;
    }
    if (got == Got::kTooLong) {
      failure_ = TooLongLine();
      return 0;
    }
    bytes += line.size() + 2;
    if (sender.SendLine(line) == 0) return 0;
  }
}

bool PreparedMessage::KeepForRereading(std::string& reason) {
  if (input_->CanRestart()) return true;
  if (body_read_) {
    reason = "the message has been read already";
    return false;
  }
  const std::optional<std::string> directory = platform::TempDirectory();
  if (!directory) {
    reason = "the system names no temporary directory to keep it in";
    return false;
  }
  // Written through the descriptor that created it (owner-only), so that
  // the file read back is the file written.
  platform::File kept;
  std::optional<std::string> path = platform::CreateTempFile(*directory, kStagedFilePrefix, kept);
  if (!path) {
    reason = "no temporary file can be made in " + *directory + " to keep it in";
    return false;
  }
  // Noted before anything is written, so that the destructor removes the file even when the
  // copying fails.
  kept_body_path_ = std::move(*path);
  // The lines as Write sends them: their own line ends need no second look.
  const auto keep = [&kept](const Text& line) {
    kept.Write(line.data(), line.size());
    kept.Write("\r\n", 2);
  };
  // Set before copying: a copy that breaks off has used up part of the input, and a later call
  // must be refused.
  body_read_ = true;
  if (held_line_) keep(*held_line_);
  Text line;
  for (Got got; (got = NextLine(line)) != Got::kEnd;) {
    if (got == Got::kTooLong) {
      reason = TooLongLine();
      return false;
    }
    keep(line);
  }
  // Writing must be finished first, because Open notes the length that Restart later compares.
  kept.Close();
  kept_body_.emplace();
  if (!kept_body_->Open(kept_body_path_)) {
    throw platform::FileError(kept_body_->last_open_error().value_or(platform::FileErrorKind::kIo), kept_body_path_, 0);
  }
  // The kept file holds the body alone, from its first byte.
  input_ = &*kept_body_;
  // The held line is now the first line of the kept file. With the offsets at zero and body_read_
  // cleared, the next pass reads the kept file from its start without a restart.
  held_line_.reset();
  body_offset_ = 0;
  begin_ = end_ = 0;
  offset_ = 0;
  body_read_ = false;
  return true;
}

}  // namespace korvex::message
