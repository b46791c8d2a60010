/*
 * Stages sources as base64 in a temporary directory and checks the staged text, the byte flags,
 * the order of fired events and what is left behind when a step fails. The fixture keeps sources
 * and staged files in separate directories, points the temporary directory at the second and
 * collects the events in one recorder. Contents are checked by line layout and by an outside
 * decoder, so the expectation does not come from the encoder under test. Tests that limit the file
 * size run the staging in a child process, because signal handling and resource limits hold for a
 * whole process.
 */
#include <korvex/message/base64_staging.h>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>

#include "support/lock_holder.h"
#include "support/random_bytes.h"
#include "support/temp_dir.h"

namespace korvex::message {
namespace {

using testing::RandomBytes;
using testing::ReadWholeFile;
using testing::ScopedTmpdir;
using testing::TempDir;
using transport::StatusCode;

// The codes are kept as plain int so that an Event can be compared and printed without operators
// for StatusCode.
constexpr int kBegin = static_cast<int>(StatusCode::kEncodeBegin);
constexpr int kEnd = static_cast<int>(StatusCode::kEncodeEnd);
constexpr int kProgress = static_cast<int>(StatusCode::kProgress);

struct Event {
  int code;
  int progress;
  friend bool operator==(const Event&, const Event&) = default;
};

// GoogleTest finds this operator through the namespace of Event, so a failed comparison of event
// lists prints pairs such as code:progress instead of raw bytes.
std::ostream& operator<<(std::ostream& out, const Event& event) { return out << event.code << ":" << event.progress; }

// Stands in for the host: it keeps the events in firing order and can run a callback on each
// status. Events pile up over several stagings, so a test that compares them for more than one
// source clears the list in between.
class Recorder : public transport::TransportEvents {
 public:
  void FireStatus(StatusCode code, std::int16_t progress) override {
    events.push_back({static_cast<int>(code), progress});
    // The event is stored before the callback runs, so a callback that looks at events.size()
    // already counts the event it was called for. An empty std::function tests false and is
    // skipped.
    if (on_status) on_status();
  }
  void FireResponse(const platform::Text&) override { ADD_FAILURE() << "staging fired Response"; }

  // Drops the begin and end events and keeps the order. Element 0 is the report made before the
  // first read, so element n belongs to the nth read of 45 bytes.
  std::vector<int> ProgressValues() const {
    std::vector<int> values;
    for (const Event& event : events) {
      if (event.code == kProgress) values.push_back(event.progress);
    }
    return values;
  }

  std::vector<Event> events;
  std::function<void()> on_status;
};

// Python's base64 module is the independent decoder: it must give back the
// source exactly from the staged file with its line ends taken out.
bool PythonDecodesTo(const std::string& staged_path, const std::string& source_path) {
  // Only CR LF pairs are taken out, and validate=True rejects characters outside the alphabet, so
  // a lone CR or LF makes the decoding fail instead of being skipped. The paths stand in single
  // quotes for the shell and must not hold one themselves.
  const std::string command =
      "python3 -c 'import base64,sys; "
      "text=open(sys.argv[1],\"rb\").read().replace(b\"\\r\\n\",b\"\"); "
      "sys.exit(0 if base64.b64decode(text, validate=True)==open(sys.argv[2],\"rb\").read() else 1)' '" +
      staged_path + "' '" + source_path + "'";
  return std::system(command.c_str()) == 0;
}

// Every line ends with CR LF and every line but the last holds 60
// characters; the last holds fewer, or 60 that end in padding (43 or 44
// bytes left over).
::testing::AssertionResult HasStagedLayout(const std::string& staged) {
  std::size_t start = 0;
  std::vector<std::size_t> lengths;
  while (start < staged.size()) {
    const std::size_t end = staged.find("\r\n", start);
    if (end == std::string::npos) return ::testing::AssertionFailure() << "no CR LF at the end";
    lengths.push_back(end - start);
    start = end + 2;
  }
  // An empty source still stages as a bare CR LF, which counts as one line of length 0; a file
  // without any line is therefore a failure.
  if (lengths.empty()) return ::testing::AssertionFailure() << "no line";
  for (std::size_t i = 0; i + 1 < lengths.size(); ++i) {
    if (lengths[i] != 60) return ::testing::AssertionFailure() << "line " << i << " holds " << lengths[i];
  }
  // The character before the final CR LF tells 43 or 44 left-over bytes, which end in padding,
  // from a full group of 45. A full group must be followed by one more line, even an empty one, so
  // an unpadded last line of 60 is wrong. The size check keeps the index valid for a file that
  // holds just CR LF.
  const bool padded = staged.size() >= 3 && staged[staged.size() - 3] == '=';
  if (lengths.back() > 60 || (lengths.back() == 60 && !padded)) {
    return ::testing::AssertionFailure() << "last line holds " << lengths.back();
  }
  return ::testing::AssertionSuccess();
}

// Member order matters: staging_dir_ is declared before tmpdir_ because the constructor passes its
// path on, and destruction in reverse order ends tmpdir_ before that directory goes. With sources
// in a directory of their own, CountFiles() on staging_dir_ counts staged files alone.
class StageAttachmentTest : public ::testing::Test {
 protected:
  StageAttachmentTest() : tmpdir_(staging_dir_.path()) {}

  std::string Source(const std::string& content) {
    // The running number gives each source its own name, so a later case does not overwrite an
    // earlier source.
    return source_dir_.WriteFile("source" + std::to_string(++sources_), content);
  }

  TempDir source_dir_;
  TempDir staging_dir_;
  ScopedTmpdir tmpdir_;
  Recorder recorder_;
  int sources_ = 0;
};

// Expected sizes from 62 per full group, 4 per started group of 3 in the rest,
// and the final CR LF; progress values worked out by hand from position over
// length times 100.
TEST_F(StageAttachmentTest, StagedFileSizeAndProgressFollowTheGroupsOf45) {
  struct Case {
    std::size_t length;
    std::size_t staged_size;
    std::vector<int> progress;
  };
  // For 46 bytes, one full group gives 62 characters, the one byte left gives 4 and the final CR
  // LF 2, so 68. Its reads end at 45 and 46: 45 / 46 is 97.8 percent, cut to 97, then 100. The
  // outer values are the opening 0 and the closing 100. An empty source still reports one read, as
  // 0.
  const Case cases[] = {
      {0, 2, {0, 0, 100}},          {1, 6, {0, 100, 100}},       {2, 6, {0, 100, 100}},
      {3, 6, {0, 100, 100}},        {43, 62, {0, 100, 100}},     {44, 62, {0, 100, 100}},
      {45, 64, {0, 100, 100, 100}}, {46, 68, {0, 97, 100, 100}}, {90, 126, {0, 50, 100, 100, 100}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("length " + std::to_string(c.length));
    recorder_.events.clear();
    const std::string source = Source(RandomBytes(c.length, static_cast<unsigned>(c.length)));
    const std::optional<StagedFile> staged = StageAttachment(source, recorder_);
    ASSERT_TRUE(staged.has_value());
    const std::string content = ReadWholeFile(staged->path);
    EXPECT_EQ(content.size(), c.staged_size);
    EXPECT_TRUE(HasStagedLayout(content));
    EXPECT_TRUE(PythonDecodesTo(staged->path, source));
    EXPECT_EQ(recorder_.ProgressValues(), c.progress);
    // Guards front() and back(), which must not be called on an empty vector.
    ASSERT_GE(recorder_.events.size(), 2u);
    EXPECT_EQ(recorder_.events.front(), (Event{kBegin, 0}));
    EXPECT_EQ(recorder_.events.back(), (Event{kEnd, 0}));
  }
}

TEST_F(StageAttachmentTest, StagedTextIsExact) {
  struct Case {
    std::string source;
    std::string staged;
  };
  // The bytes FB EF BE split into four groups of six bits, each 62, which is "+"; three bytes of
  // FF give four times 63, which is "/". The zero bytes need a string built with a length, since a
  // literal would end at the first one.
  const Case cases[] = {
      {"", "\r\n"},
      {"a", "YQ==\r\n"},
      {"ab", "YWI=\r\n"},
      {"abc", "YWJj\r\n"},
      {"foobar", "Zm9vYmFy\r\n"},
      {"\xFB\xEF\xBE\xFF\xFF\xFF", "++++////\r\n"},
      {std::string(3, '\0'), "AAAA\r\n"},
      // 45 bytes make a full line and an empty one; the 46th starts a new line.
      {"The quick brown fox jumps over the lazy dog. 0",
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4g\r\nMA==\r\n"},
      {"The quick brown fox jumps over the lazy dog. ",
       "VGhlIHF1aWNrIGJyb3duIGZveCBqdW1wcyBvdmVyIHRoZSBsYXp5IGRvZy4g\r\n\r\n"},
  };
  for (const Case& c : cases) {
    const std::string source = Source(c.source);
    const std::optional<StagedFile> staged = StageAttachment(source, recorder_);
    ASSERT_TRUE(staged.has_value());
    EXPECT_EQ(ReadWholeFile(staged->path), c.staged) << c.source;
  }
}

TEST_F(StageAttachmentTest, EventsOfA90ByteSource) {
  const std::optional<StagedFile> staged = StageAttachment(Source(std::string(90, 'x')), recorder_);
  ASSERT_TRUE(staged.has_value());
  // The reads end at 45 and 90 bytes, giving 50 and 100. A third read finds nothing and repeats
  // 100, and the closing report adds the last 100.
  const std::vector<Event> expected = {{kBegin, 0},      {kProgress, 0},   {kProgress, 50}, {kProgress, 100},
                                       {kProgress, 100}, {kProgress, 100}, {kEnd, 0}};
  EXPECT_EQ(recorder_.events, expected);
}

TEST_F(StageAttachmentTest, ProgressDividesFirstInDoublePrecision) {
  // 855 / 1500 is 0.57, and 0.57 * 100 is just below 57 in double precision:
  // hosts that compute the same way see 56, where 855 * 100 / 1500 gives 57.
  const std::optional<StagedFile> staged = StageAttachment(Source(std::string(1500, 'y')), recorder_);
  ASSERT_TRUE(staged.has_value());
  const std::vector<int> progress = recorder_.ProgressValues();
  // 1500 bytes make 33 full groups, so 36 values. Element 19 follows the read that ends at 19 * 45
  // = 855, and element 20 the one at 900, where 0.6 * 100 gives 60.
  ASSERT_EQ(progress.size(), 1500u / 45 + 3);
  EXPECT_EQ(progress[19], 56);
  EXPECT_EQ(progress[20], 60);
}

// Large sources, also around the sizes in which the encoder reads its source.
TEST_F(StageAttachmentTest, LargeSourcesDecodeBackWithOneProgressPerGroup) {
  // 92160 is 2048 groups of 45, so the list has one group less, exactly one such block, one byte
  // more and two blocks. The last length leaves 3 bytes after 23302 groups.
  const std::size_t lengths[] = {92115, 92160, 92161, 184320, 1048576 + 17};
  for (const std::size_t length : lengths) {
    SCOPED_TRACE("length " + std::to_string(length));
    recorder_.events.clear();
    const std::string source = Source(RandomBytes(length, static_cast<unsigned>(length)));
    const std::optional<StagedFile> staged = StageAttachment(source, recorder_);
    ASSERT_TRUE(staged.has_value());
    const std::size_t groups = length / 45;
    const std::size_t rest = length % 45;
    const std::string content = ReadWholeFile(staged->path);
    EXPECT_EQ(content.size(), 62 * groups + 4 * ((rest + 2) / 3) + 2);
    EXPECT_TRUE(HasStagedLayout(content));
    EXPECT_TRUE(PythonDecodesTo(staged->path, source));

    const std::vector<int> progress = recorder_.ProgressValues();
    // The opening 0, one value for each full group, one for the short or empty read after them,
    // and the closing 100.
    ASSERT_EQ(progress.size(), groups + 3);
    EXPECT_EQ(progress.front(), 0);
    for (std::size_t read = 1; read <= groups + 1; ++read) {
      // The cap covers the last read: it ends at the source's length, whether it brought fewer
      // than 45 bytes or none.
      const std::size_t position = std::min(read * 45, length);
      const auto expected = static_cast<int>(static_cast<double>(position) / static_cast<double>(length) * 100.0);
      // Stops at the first difference, since one wrong position could otherwise print thousands of
      // failures.
      if (progress[read] != expected) {
        ADD_FAILURE() << "read " << read << ": " << progress[read] << " instead of " << expected;
        break;
      }
    }
    EXPECT_EQ(progress.back(), 100);
  }
}

TEST_F(StageAttachmentTest, EightBitFlagMeansSomeByteOf128OrMoreAndZeroFlagSomeByteOf0) {
  struct Case {
    const char* name;
    std::string source;
    bool has_8bit;
    bool has_zero_byte = false;
  };
  std::string seven_bit_large = RandomBytes(300000, 7);
  for (char& byte : seven_bit_large) byte = static_cast<char>(byte & 0x7F);
  std::string one_late_8bit_byte = seven_bit_large;
  // Lies in the third block of 92160 bytes, so a flag taken from the first block alone would miss
  // it.
  one_late_8bit_byte[250001] = static_cast<char>(0x80);
  // Random 7-bit bytes hold zero bytes; a large text holds none but the one put in.
  std::string text_large = seven_bit_large;
  for (char& byte : text_large) byte = byte == 0 ? 'z' : byte;
  std::string one_late_zero_byte = text_large;
  // This is the very last byte, among the 30 that remain after 6666 full groups, so the scan must
  // cover the short last line too.
  one_late_zero_byte[299999] = '\0';
  const Case cases[] = {
      {"empty", "", false},
      {"plain text", "Hello\r\nworld\r\n", false},
      {"zero and control bytes", std::string("\x00\x01\x07\x1B\x1F\x7F\x00", 7), false, true},
      {"control bytes", std::string("\x01\x07\x1B\x1F\x7F"), false},
      {"last byte 128", std::string("abcdef") + "\x80", true},
      {"last byte 255", std::string(45, 'a') + "\xFF", true},
      {"first byte 233", "\xE9t\xE9", true},
      {"large 7-bit", seven_bit_large, false, true},
      {"large with one byte of 128 far in", one_late_8bit_byte, true, true},
      {"large text", text_large, false},
      {"large with one zero byte in the last block", one_late_zero_byte, false, true},
      {"8-bit and zero", std::string("\xE9\0", 2), true, true},
  };
  for (const Case& c : cases) {
    const std::optional<StagedFile> staged = StageAttachment(Source(c.source), recorder_);
    ASSERT_TRUE(staged.has_value()) << c.name;
    EXPECT_EQ(staged->has_8bit, c.has_8bit) << c.name;
    EXPECT_EQ(staged->has_zero_byte, c.has_zero_byte) << c.name;
  }
}

TEST_F(StageAttachmentTest, StagedFilesAreOwnerOnlyInTheTemporaryDirectoryAndDistinct) {
  const std::string source = Source("same content twice");
  const std::optional<StagedFile> first = StageAttachment(source, recorder_);
  const std::optional<StagedFile> second = StageAttachment(source, recorder_);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(second.has_value());
  // Staging the same source twice must not reuse or overwrite the first staged file.
  EXPECT_NE(first->path, second->path);
  EXPECT_EQ(ReadWholeFile(first->path), ReadWholeFile(second->path));
  for (const StagedFile* staged : {&*first, &*second}) {
    const std::filesystem::path path(staged->path);
    EXPECT_EQ(path.parent_path(), staging_dir_.path());
    EXPECT_TRUE(path.filename().string().starts_with(kStagedFilePrefix)) << staged->path;
    struct stat info {};
    ASSERT_EQ(::stat(staged->path.c_str(), &info), 0);
    // The mask removes the file type bits from st_mode and leaves the permissions: read and write
    // for the owner, nothing for group and others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
  }
  EXPECT_EQ(staging_dir_.CountFiles(), 2u);
}

TEST_F(StageAttachmentTest, SourcesThatCannotBeStagedGiveNothingAndFireNoEvent) {
  const std::string locked_source = Source("held elsewhere");
  testing::LockHolder holder(locked_source);
  // Without this check, a lock that was never taken would make the locked case fail for a
  // misleading reason.
  ASSERT_TRUE(holder.locked());
  const std::string cases[] = {
      (source_dir_.path() / "missing.txt").string(),
      locked_source,
      source_dir_.path().string(),
  };
  for (const std::string& path : cases) {
    EXPECT_FALSE(StageAttachment(path, recorder_).has_value()) << path;
  }
  // Not even the begin event may fire, so a host never sees a begin for a source that was refused.
  EXPECT_TRUE(recorder_.events.empty());
  EXPECT_EQ(staging_dir_.CountFiles(), 0u);
}

TEST_F(StageAttachmentTest, NoTemporaryDirectoryGivesNothingAndReleasesTheSource) {
  const std::string source = Source("content");
  {
    // Replaces the fixture's temporary directory for this block alone, with a path under it that
    // was never created.
    ScopedTmpdir missing(staging_dir_.path() / "does-not-exist");
    EXPECT_FALSE(StageAttachment(source, recorder_).has_value());
  }
  EXPECT_TRUE(recorder_.events.empty());
  platform::File reopened;
  EXPECT_TRUE(reopened.Open(source, platform::File::Mode::kRead));
}

TEST_F(StageAttachmentTest, AReadErrorWhileEncodingRaisesAndLeavesNoStagedFile) {
  // /proc/self/mem opens as a regular file, and its first read fails.
  try {
    StageAttachment("/proc/self/mem", recorder_);
    FAIL() << "no error raised";
  } catch (const platform::FileError& error) {
    EXPECT_EQ(error.kind(), platform::FileErrorKind::kIo);
  }
  // The failure comes with the first read, after the begin event and the opening progress. No end
  // event follows, because the error leaves the staging by exception.
  const std::vector<Event> expected = {{kBegin, 0}, {kProgress, 0}};
  EXPECT_EQ(recorder_.events, expected);
  EXPECT_EQ(staging_dir_.CountFiles(), 0u);
}

// Runs in a child: a file size limit makes the writes of the staged file fail.
// 0 when the staging raised, left no staged file and fired no EncodeEnd.
int StageBeyondAFileSizeLimit(const std::string& source, const TempDir& staging_dir) {
  // By default SIGXFSZ ends the process when a write passes the limit. Ignored, it lets the write
  // fail with an error that the staging can raise.
  std::signal(SIGXFSZ, SIG_IGN);
  // 500000 source bytes would need 688892 bytes staged, so a limit of 200000 is reached well
  // before the end.
  const rlimit limit{200000, 200000};
  ::setrlimit(RLIMIT_FSIZE, &limit);
  Recorder recorder;
  try {
    StageAttachment(source, recorder);
  } catch (const platform::FileError&) {
    const bool ended = !recorder.events.empty() && recorder.events.back().code == kEnd;
    // 3 means the error was raised but a staged file or an end event was found; 4 below means that
    // nothing was raised.
    return staging_dir.CountFiles() == 0 && !ended ? 0 : 3;
  }
  return 4;
}

TEST_F(StageAttachmentTest, AWriteErrorWhileEncodingRaisesAndLeavesNoStagedFile) {
  const std::string source = Source(RandomBytes(500000, 3));
  // EXPECT_EXIT runs the statement in a child, so the limit and the ignored signal do not reach
  // later tests. std::_Exit passes the result on as exit status without running exit handlers.
  EXPECT_EXIT(std::_Exit(StageBeyondAFileSizeLimit(source, staging_dir_)), ::testing::ExitedWithCode(0), "");
}

// Runs in a child: stages `source` once without a limit, then again with the
// staged file's size limited to `limit` bytes, so that one of its writes
// fails part way. 0 when the limited staging raised, fired the same events as
// the free one up to where it stopped, and no Progress beyond the share of
// the source whose lines are in the file.
int StageUnderAFileSizeLimit(const std::string& source, std::uint64_t length, rlim_t limit) {
  Recorder free_run;
  const std::optional<StagedFile> staged = StageAttachment(source, free_run);
  // Removing the first result lets the parent's count start from an empty directory. The codes
  // from 10 to 14 differ so that the exit status tells which check failed.
  if (!staged || !platform::RemoveFile(staged->path)) return 10;
  std::signal(SIGXFSZ, SIG_IGN);
  const rlimit file_size{limit, limit};
  if (::setrlimit(RLIMIT_FSIZE, &file_size) != 0) return 11;
  Recorder limited;
  try {
    StageAttachment(source, limited);
    return 12;
  } catch (const platform::FileError&) {}
  const std::vector<Event>& fired = limited.events;
  // The size check comes first because std::equal with three iterators reads as many elements from
  // the second list as the first one has.
  if (fired.size() >= free_run.events.size() || !std::equal(fired.begin(), fired.end(), free_run.events.begin())) {
    return 13;
  }
  // Dividing first counts whole lines only: a limit of 100000 holds 1612 lines of 62, the text of
  // 72540 source bytes. Of 500000 that is 14.5 percent, so no progress above 14 may have fired.
  const std::uint64_t in_file = std::min<std::uint64_t>(limit / 62 * 45, length);
  const auto percent_in_file = static_cast<int>(static_cast<double>(in_file) / static_cast<double>(length) * 100.0);
  for (const int progress : limited.ProgressValues()) {
    if (progress > percent_in_file) return 14;
  }
  return 0;
}

TEST_F(StageAttachmentTest, AFailedWriteReportsNoProgressBeyondWhatTheStagedFileHolds) {
  // A block of 2048 groups is 126,976 bytes of the staged file; the last,
  // shorter block waits in the file's buffer until the staging flushes it.
  struct Case {
    const char* name;
    std::uint64_t length;
    rlim_t limit;
  };
  // The last row stages to 137782 bytes: the first block of 126976 fits under 130000, and the rest
  // fails at the flush. Progress may then reach 94 at most, from 2096 whole lines.
  const Case cases[] = {
      {"nothing fits", 500000, 0},
      {"the first block fails part way", 500000, 100000},
      {"the first block fits exactly, the second fails at once", 500000, 126976},
      {"the second block fails part way", 500000, 200000},
      {"the buffered last block fails", 100000, 130000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string source = Source(RandomBytes(c.length, 9));
    EXPECT_EXIT(std::_Exit(StageUnderAFileSizeLimit(source, c.length, c.limit)), ::testing::ExitedWithCode(0), "");
  }
}

TEST_F(StageAttachmentTest, AHandlerThatThrowsLeavesNoStagedFileAndReleasesTheSource) {
  const std::string source = Source(std::string(1000, 'z'));
  recorder_.on_status = [this] {
    // The fifth event is the progress of the third read, at 135 of 1000 bytes, so the exception
    // arrives while source and staged file are both in use.
    if (recorder_.events.size() == 5) throw std::runtime_error("host handler failed");
  };
  EXPECT_THROW(StageAttachment(source, recorder_), std::runtime_error);
  EXPECT_EQ(staging_dir_.CountFiles(), 0u);
  platform::File reopened;
  EXPECT_TRUE(reopened.Open(source, platform::File::Mode::kRead));
}

}  // namespace
}  // namespace korvex::message
