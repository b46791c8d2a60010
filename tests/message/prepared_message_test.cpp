/*
 * Feeds messages held in memory through PreparedMessage and compares the bytes a recording sender
 * collects with the exact bytes expected. The order of calls is fixed: ReadHeader comes first,
 * then optionally KeepForRereading, and then Size and Write, both given the same added fields so
 * that their results can be compared. MemoryInput decides how the bytes are split over reads and
 * whether the input can go back, which settles if a size can be told before sending. A shared
 * table of cases drives both the plain sending and the repeated readings. The last test swaps in a
 * real file that changes between two readings.
 */
#include <korvex/message/prepared_message.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace korvex::message {
namespace {

using platform::Text;

// An input in memory that hands out at most `piece` bytes a read, so that
// line ends fall across reads; it goes back only when `restartable`.
class MemoryInput final : public MessageInput {
 public:
  MemoryInput(std::string bytes, std::size_t piece, bool restartable)
      : bytes_(std::move(bytes)), piece_(piece), restartable_(restartable) {}
  std::size_t Read(char* buffer, std::size_t size) override {
    // The remaining bytes bound the count, so position_ never passes the end and the subtraction
    // cannot wrap. Once all is read the count is 0, which marks the end of the input.
    const std::size_t count = std::min({size, piece_, bytes_.size() - position_});
    std::memcpy(buffer, bytes_.data() + position_, count);
    position_ += count;
    return count;
  }
  bool Restart() override {
    if (!restartable_) return false;
    position_ = 0;
    // Counts only the restarts that took effect, so the tests can tell how many readings went back
    // to the start.
    ++restarts;
    return true;
  }
  bool CanRestart() const override { return restartable_; }
  int restarts = 0;

 private:
  std::string bytes_;
  std::size_t piece_;
  bool restartable_;
  std::size_t position_ = 0;
};

// What a sender sends without the transparency: every line with CR LF.
class LinesSent final : public transport::LineSender {
 public:
  std::int16_t SendLine(Text text) override {
    // The line is recorded before the result is decided, so a line that is refused still shows up
    // in bytes.
    bytes += text + "\r\n";
    // With fail_after at 3, three calls see 3, 2 and 1 and succeed, and the fourth sees 0 and
    // returns 0. The initial -1 only moves further from 0, so no call fails.
    return fail_after-- == 0 ? 0 : 1;
  }
  std::int16_t SendRaw(const char* data, std::int16_t count) override {
    // Raw bytes go in without a line end and do not count towards fail_after.
    bytes.append(data, static_cast<std::size_t>(count));
    return 1;
  }
  std::string bytes;
  int fail_after = -1;
};

const AddedFields kNothingAdded{};
// The values stand in the order From, Date, Message-ID. A value left empty, as in kNothingAdded,
// puts no line in the message.
const AddedFields kAllAdded{"Anna <anna@a.test>", "Fri, 25 Dec 2026 10:00:00 +0000", "<1@a.test>"};

struct Case {
  const char* name;
  std::string input;
  AddedFields added;
  std::string sent;
};

// Texts that hold a NUL are built with an explicit length, because a plain literal would end at
// the NUL. That length must change with the text: 22 bytes go in and 25 come out, one CR more for
// each of the three line ends.
const std::vector<Case>& Cases() {
  static const std::vector<Case> cases = {
      {"LF line ends become CR LF", "Subject: s\nTo: b@b.test\n\nline 1\nline 2\n", kNothingAdded,
       "Subject: s\r\nTo: b@b.test\r\n\r\nline 1\r\nline 2\r\n"},
      {"CR LF stays, a bare CR inside a line too", "Subject: s\r\n\r\na\rb\r\n", kNothingAdded,
       "Subject: s\r\n\r\na\rb\r\n"},
      {"a last line without its line end gets one", "Subject: s\n\nend", kNothingAdded, "Subject: s\r\n\r\nend\r\n"},
      {"Bcc and Resent-Bcc go, with their continuations",
       "To: b@b.test\nBcc: hidden@h.test,\n  other@h.test\nSubject: s\nresent-bcc: r@h.test\n\nbody\n", kNothingAdded,
       "To: b@b.test\r\nSubject: s\r\n\r\nbody\r\n"},
      {"added fields come after the header", "Subject: s\nTo: b@b.test\n\nbody\n", kAllAdded,
       "Subject: s\r\nTo: b@b.test\r\nFrom: Anna <anna@a.test>\r\nDate: Fri, 25 Dec 2026 10:00:00 +0000\r\n"
       "Message-ID: <1@a.test>\r\n\r\nbody\r\n"},
      {"a line that is no field begins the body, after an empty line", "Subject: s\nthis is text\nmore\n",
       kNothingAdded, "Subject: s\r\n\r\nthis is text\r\nmore\r\n"},
      {"the mbox postmark is dropped", "From anna@a.test Fri Dec 25 10:00:00 2026\nSubject: s\n\nbody\n",
       kNothingAdded, "Subject: s\r\n\r\nbody\r\n"},
      {"a header without a body", "Subject: s\nTo: b@b.test\n", kNothingAdded, "Subject: s\r\nTo: b@b.test\r\n"},
      {"the empty message gets only what is added", "", kAllAdded,
       "From: Anna <anna@a.test>\r\nDate: Fri, 25 Dec 2026 10:00:00 +0000\r\nMessage-ID: <1@a.test>\r\n"},
      {"dots and a lone dot are content: the transport stuffs them", "Subject: s\n\n.\n..x\n.\n", kNothingAdded,
       "Subject: s\r\n\r\n.\r\n..x\r\n.\r\n"},
      {"8-bit and NUL bytes go as they are", std::string("Subject: s\n\ncaf\xc3\xa9 \0 x\n", 22), kNothingAdded,
       std::string("Subject: s\r\n\r\ncaf\xc3\xa9 \0 x\r\n", 25)},
  };
  return cases;
}

TEST(PreparedMessage, SendsTheMessageAsItStandsWithCrLfAndWithoutBcc) {
  for (const Case& c : Cases()) {
    // One byte a read parts every CR from its LF, three bytes let line ends fall at varying
    // places, and 65536 hands over these short inputs whole.
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
      for (const bool restartable : {false, true}) {
        MemoryInput input(c.input, piece, restartable);
        PreparedMessage message(input);
        std::string reason;
        ASSERT_TRUE(message.ReadHeader(reason)) << c.name << ": " << reason;
        // Asked before Write on purpose: for an input that cannot go back, Size must give no value
        // and must leave the body unread, or the Write below would come up short.
        const std::optional<std::uint64_t> size = message.Size(c.added);
        LinesSent sent;
        ASSERT_EQ(message.Write(sent, c.added), 1) << c.name;
        EXPECT_EQ(sent.bytes, c.sent) << c.name << ", " << piece << " bytes a read";
        // The size declared is the size sent, measured by a reading of its own.
        if (restartable) {
          ASSERT_TRUE(size.has_value()) << c.name;
          EXPECT_EQ(*size, sent.bytes.size()) << c.name;
          // Two readings of the body cost one restart, so one of them carries on from where
          // ReadHeader stopped.
          EXPECT_EQ(input.restarts, 1) << c.name;
        } else {
          EXPECT_FALSE(size.has_value()) << c.name;
        }
      }
    }
  }
}

// A signature reads the body before the send: an input that cannot go back
// has its body kept in a temporary file, which goes with the message, and
// every reading sends the same bytes.
TEST(PreparedMessage, KeptForRereadingEveryReadingSendsTheSameBytes) {
  testing::TempDir temp;
  // Must stand before KeepForRereading runs, so that the copy lands in the directory whose files
  // are counted.
  testing::ScopedTmpdir tmpdir(temp.path());
  for (const Case& c : Cases()) {
    for (const std::size_t piece : {std::size_t{1}, std::size_t{3}, std::size_t{65536}}) {
      for (const bool restartable : {false, true}) {
        SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(piece) + " bytes a read" +
                     (restartable ? ", restartable" : ""));
        {
          // The inner block ends the life of the message before the files are counted again, which
          // shows that its copy is gone by then.
          MemoryInput input(c.input, piece, restartable);
          PreparedMessage message(input);
          std::string reason;
          ASSERT_TRUE(message.ReadHeader(reason)) << reason;
          ASSERT_TRUE(message.KeepForRereading(reason)) << reason;
          // Only an input that cannot go back is copied.
          EXPECT_EQ(temp.CountFiles(), restartable ? 0u : 1u);
          LinesSent first;
          ASSERT_EQ(message.Write(first, c.added), 1);
          EXPECT_EQ(first.bytes, c.sent);
          // The size comes from the reading that went before, and matches.
          EXPECT_EQ(message.Size(c.added), std::optional<std::uint64_t>(c.sent.size()));
          LinesSent second;
          ASSERT_EQ(message.Write(second, c.added), 1);
          EXPECT_EQ(second.bytes, c.sent);
          // Without restarts the input itself is read through just once, and both sends are served
          // from the copy. A restartable input goes back once, for the second send.
          EXPECT_EQ(input.restarts, restartable ? 1 : 0);
        }
        EXPECT_EQ(temp.CountFiles(), 0u);
      }
    }
  }
}

TEST(PreparedMessage, KeepingForRereadingRefusesWithAReason) {
  testing::TempDir temp;
  {
    testing::ScopedTmpdir tmpdir(temp.path());
    // The line is one byte over the bound and stands in the body, so ReadHeader still succeeds and
    // the refusal comes from copying the body.
    MemoryInput input("Subject: s\n\nok\n" + std::string(kLongestPreparedLine + 1, 'x') + "\n", 65536, false);
    PreparedMessage message(input);
    std::string reason;
    ASSERT_TRUE(message.ReadHeader(reason));
    EXPECT_FALSE(message.KeepForRereading(reason));
    EXPECT_NE(reason.find("longer than"), std::string::npos) << reason;
  }
  // A copy that was given up halfway leaves no file behind either.
  EXPECT_EQ(temp.CountFiles(), 0u);
  testing::ScopedTmpdir nowhere(temp.path() / "missing");
  // The input must not be restartable here: one that can go back needs no temporary file, so the
  // missing directory would go unnoticed.
  MemoryInput input("Subject: s\n\nbody\n", 65536, false);
  PreparedMessage message(input);
  std::string reason;
  ASSERT_TRUE(message.ReadHeader(reason));
  EXPECT_FALSE(message.KeepForRereading(reason));
  EXPECT_NE(reason.find("no temporary file can be made in " + (temp.path() / "missing").string()), std::string::npos)
      << reason;
}

TEST(PreparedMessage, NamesItsFieldsAndAddresses) {
  // Seven bytes a read cut through names, folded lines and addresses, so the fields have to be
  // pieced together across reads.
  MemoryInput input(
      "From: Anna <anna@a.test>\nTO: b@b.test,\n \"C, D\" <c@c.test>\nCc: e@e.test\nto: f@f.test\n"
      "Bcc: g@g.test\nMessage-Id:  <x@a.test> \n\nbody\n",
      7, false);
  PreparedMessage message(input);
  std::string reason;
  ASSERT_TRUE(message.ReadHeader(reason));
  // Both To fields count, in the order they stand and whatever their case. The folded line belongs
  // to the first one, and the comma inside the quoted name does not split the address.
  EXPECT_EQ(message.Addresses("To"), (std::vector<Text>{"b@b.test", "c@c.test", "f@f.test"}));
  EXPECT_EQ(message.Addresses("cc"), (std::vector<Text>{"e@e.test"}));
  // Bcc can still be asked for, although Write leaves it out; this is where the hidden recipients
  // can be had.
  EXPECT_EQ(message.Addresses("Bcc"), (std::vector<Text>{"g@g.test"}));
  EXPECT_EQ(message.Addresses("From"), (std::vector<Text>{"anna@a.test"}));
  EXPECT_TRUE(message.HasField("message-id"));
  EXPECT_FALSE(message.HasField("Date"));
  // The value is everything after the colon, with its two leading spaces and the trailing one, so
  // a caller that wants the bare id has to trim it.
  EXPECT_EQ(message.FieldValue("Message-ID"), Text("  <x@a.test> "));
}

TEST(PreparedMessage, ALineBeyondTheBoundStopsTheMessageWithAReason) {
  const std::string long_line(kLongestPreparedLine + 1, 'x');
  {
    MemoryInput input("Subject: " + long_line + "\n\nbody\n", 65536, false);
    PreparedMessage message(input);
    std::string reason;
    // A header line over the bound already fails in ReadHeader, before anything can be sent.
    EXPECT_FALSE(message.ReadHeader(reason));
    EXPECT_NE(reason.find("header line is longer than"), std::string::npos) << reason;
  }
  MemoryInput input("Subject: s\n\nok\n" + long_line + "\n", 65536, false);
  PreparedMessage message(input);
  std::string reason;
  ASSERT_TRUE(message.ReadHeader(reason));
  LinesSent sent;
  // Here the header is within bounds, so the long line is met only while sending; Write then
  // returns 0 and failure() holds the reason.
  EXPECT_EQ(message.Write(sent, kNothingAdded), 0);
  EXPECT_NE(message.failure().find("longer than"), std::string::npos);
  // The lines before the long one have gone out by then, and no part of the long one has. On a
  // mismatch only the byte count is printed.
  EXPECT_TRUE(sent.bytes == "Subject: s\r\n\r\nok\r\n") << sent.bytes.size() << " bytes sent";
}

TEST(PreparedMessage, AFailedSendStopsTheMessage) {
  MemoryInput input("Subject: s\n\na\nb\nc\n", 65536, false);
  PreparedMessage message(input);
  std::string reason;
  ASSERT_TRUE(message.ReadHeader(reason));
  LinesSent sent;
  // The header line, the empty line and "a" go through and "b" is refused; "b" is in the recorded
  // bytes, while "c" is never offered.
  sent.fail_after = 3;
  EXPECT_EQ(message.Write(sent, kNothingAdded), 0);
  // An empty failure() beside a result of 0 tells that the sender refused, not that the message
  // could not be read.
  EXPECT_TRUE(message.failure().empty());
  EXPECT_EQ(sent.bytes, "Subject: s\r\n\r\na\r\nb\r\n");
}

TEST(FileMessageInput, TheSecondReadingRefusesAFileThatChanged) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "message.eml").string();
  // The unnamed stream closes at the end of the statement, so the bytes are in the file before it
  // is opened for reading. Binary mode keeps the LF line ends as written.
  std::ofstream(path, std::ios::binary) << "Subject: s\n\nbody\n";
  FileMessageInput input;
  ASSERT_TRUE(input.Open(path));
  PreparedMessage message(input);
  std::string reason;
  ASSERT_TRUE(message.ReadHeader(reason));
  std::ofstream(path, std::ios::binary | std::ios::app) << "appended\n";
  // The first reading measures; the second, which sends, finds the change.
  EXPECT_TRUE(message.Size(kNothingAdded).has_value());
  LinesSent sent;
  // A changed file is reported by an exception, not by a result of 0 as with a line that is too
  // long.
  EXPECT_THROW(message.Write(sent, kNothingAdded), platform::FileError);

  FileMessageInput missing;
  // A file that cannot be opened does not throw: Open returns false and the kind of error is kept
  // for last_open_error().
  EXPECT_FALSE(missing.Open((dir.path() / "none.eml").string()));
  EXPECT_EQ(missing.last_open_error(), platform::FileErrorKind::kNotFound);
}

}  // namespace
}  // namespace korvex::message
