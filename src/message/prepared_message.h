#pragma once
// A message prepared elsewhere (by a mail reader, git, a script) and sent as
// it stands: read once from a file or a stream, line by line, so that a
// message of any size takes the same memory. Line ends become CR LF (the
// transport doubles a leading "."); nothing else is rewritten, except that
// the Bcc and Resent-Bcc fields are left out and the fields that a message
// must have and lacks (From, Date, Message-ID) are added after the header.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/platform/file.h>
#include <korvex/platform/text.h>
#include <korvex/transport/line_sender.h>

namespace korvex::message {

// Where the bytes of a prepared message come from.
class MessageInput {
 public:
  virtual ~MessageInput() = default;
  // Up to `size` bytes into `buffer`; 0 only at the end. Raises
  // platform::FileError when the input cannot be read.
  virtual std::size_t Read(char* buffer, std::size_t size) = 0;
  // Back to the first byte, for a second reading; false when the input
  // cannot go back (a pipe, a terminal).
  virtual bool Restart() { return false; }
  // Whether Restart can succeed.
  virtual bool CanRestart() const { return false; }
};

// A file as the input. It can go back: the second reading checks that the
// file is still the one first read, with the same length.
class FileMessageInput final : public MessageInput {
 public:
  // False when the file cannot be opened; last_open_error() says why.
  bool Open(const std::string& path);
  std::optional<platform::FileErrorKind> last_open_error() const { return file_.last_open_error(); }
  std::size_t Read(char* buffer, std::size_t size) override { return file_.Read(buffer, size); }
  bool Restart() override;
  bool CanRestart() const override { return true; }

 private:
  std::string path_;
  platform::File file_;
  platform::FileIdentity identity_{};
  std::uint64_t length_ = 0;
};

// The longest line that a prepared message may hold, and the most its
// header section may take: both bound what a message keeps in memory. RFC
// 5321 allows 998 characters; relays take far longer lines, no relay one of
// a mebibyte.
inline constexpr std::size_t kLongestPreparedLine = 1 << 20;
inline constexpr std::size_t kLargestHeaderSection = 4 << 20;

// The fields that the sender adds when the message lacks them: each a
// value without its name, "" when nothing is added.
struct AddedFields {
  platform::Text from;
  platform::Text date;
  platform::Text message_id;
};

class PreparedMessage {
 public:
  explicit PreparedMessage(MessageInput& input) : input_(&input) {}
  PreparedMessage(const PreparedMessage&) = delete;
  PreparedMessage& operator=(const PreparedMessage&) = delete;
  ~PreparedMessage();

  // Reads the header section: the lines up to the first empty one, or up to
  // the first line that is no header field (which then begins the body,
  // after an empty line that the message gets). A first line "From ..." of
  // an mbox file is dropped. False, with `reason`, when the section or one
  // of its lines is beyond the bounds above. Raises platform::FileError.
  // The header is read once; a later call answers as the first did.
  bool ReadHeader(std::string& reason);

  // The names compare as ASCII without case.
  bool HasField(std::string_view name) const;
  // The value of the first field of that name, as it stands after the
  // colon (folds included); nothing when the header has none.
  std::optional<platform::Text> FieldValue(std::string_view name) const;
  // The addresses of every field of that name, in order.
  std::vector<platform::Text> Addresses(std::string_view name) const;

  // The exact number of bytes that Write sends (lines with their CR LF,
  // without doubled dots); nothing when the input cannot be read twice, or
  // when a line is too long (failure() then says so). It reads the body, so
  // Write reads the input a second time.
  std::optional<std::uint64_t> Size(const AddedFields& added);
  // Sends the header (without Bcc and Resent-Bcc), the added fields, the
  // empty line and the body, one SendLine a line. 1 sent; 0 when a send
  // failed, or when a line of the body is too long (failure() says so).
  // Raises platform::FileError.
  std::int16_t Write(transport::LineSender& sender, const AddedFields& added);
  // Why the last Write or Size stopped without a send having failed; "" else.
  const std::string& failure() const { return failure_; }

  // Makes the message readable as often as needed, for a signature that
  // reads the body before the send: an input that cannot go back (a pipe)
  // has the body not yet read copied, line by line with CR LF, to a
  // temporary file of the platform's, which every later reading reads and
  // which goes with the message. Nothing to do for an input that can go
  // back. Call after ReadHeader and before any Write or Size. False with
  // `reason` when no temporary file can be made or a line is too long;
  // raises platform::FileError when the input or the file fails.
  bool KeepForRereading(std::string& reason);
  // The temporary file that KeepForRereading made; "" when it made none.
  const std::string& kept_body_path() const { return kept_body_path_; }

 private:
  struct Field {
    platform::Text name;
    std::vector<platform::Text> lines;  // the first with the name, then its continuations
  };
  enum class Got { kLine, kEnd, kTooLong };
  bool ReadHeaderOnce(std::string& reason);
  // The next line without its line end (LF or CR LF).
  Got NextLine(platform::Text& line);
  // Positions the input at the body's first byte for a reading of the body.
  bool StartBody();
  bool IsSent(const Field& field) const;
  std::vector<platform::Text> HeaderLines(const AddedFields& added) const;

  MessageInput* input_;
  // The body copied by KeepForRereading, and the input that reads it.
  std::string kept_body_path_;
  std::optional<FileMessageInput> kept_body_;
  bool header_read_ = false;
  std::string header_refusal_;
  std::vector<Field> fields_;
  bool separated_ = false;                   // an empty line or a first body line follows the header
  std::optional<platform::Text> held_line_;  // the body's first line, read with the header
  std::uint64_t body_offset_ = 0;            // of the body's first byte, the held line's included
  bool body_read_ = false;
  // The bytes of the body as Write sends them, once a reading has gone to
  // its end: a later Size needs no reading of its own.
  std::optional<std::uint64_t> body_bytes_;
  std::string failure_;

  std::vector<char> buffer_ = std::vector<char>(64 * 1024);
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::uint64_t offset_ = 0;  // of the next unread byte of buffer_
};

}  // namespace korvex::message
