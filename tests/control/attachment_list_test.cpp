// The attachment list lives in control/attachment_list.cpp; its members are
// declared by the control.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>

#include "support/error_code_of.h"
#include "support/event_recorder.h"
#include "support/lock_holder.h"
#include "support/loopback.h"
#include "support/random_bytes.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"

namespace korvex {
namespace {

using framework::AutomationError;
using framework::Variant;
using testing::ErrorCodeOf;
using testing::EventRecorder;
using testing::RandomBytes;
using testing::ReadWholeFile;
using testing::RecordedEvent;
using testing::ScopedTmpdir;
using testing::TempDir;

// Recorded events hold the status as a plain integer, hence the casts.
constexpr int kEncodeBegin = static_cast<int>(StatusCode::kEncodeBegin);
constexpr int kEncodeEnd = static_cast<int>(StatusCode::kEncodeEnd);
constexpr int kAttachmentBegin = static_cast<int>(StatusCode::kAttachmentBegin);
constexpr int kAttachmentEnd = static_cast<int>(StatusCode::kAttachmentEnd);

// Gives each test a control that stages into a directory of its own and reports to recorder_. The
// order of the members matters: staging_dir_ must exist before tmpdir_ takes its path, and
// control_, declared last, is destroyed first, while its listener and its staged files' directory
// are still there.
class AttachmentListTest : public ::testing::Test {
 protected:
  AttachmentListTest() : tmpdir_(staging_dir_.path()) { control_.Advise(&recorder_); }

  std::string Source(const std::string& name, const std::string& content) {
    return source_dir_.WriteFile(name, content);
  }
  // Staged files have names that start with "_kv". Tests compare this count with ACount() to catch
  // a file left behind by a refused or removed entry.
  std::size_t StagedFiles() const { return staging_dir_.CountFiles("_kv"); }

  TempDir source_dir_;
  TempDir staging_dir_;
  ScopedTmpdir tmpdir_;
  EventRecorder recorder_;
  CKorvexCtrl control_;
};

TEST_F(AttachmentListTest, ANewControlHasNoAttachments) {
  EXPECT_EQ(control_.ACount(), 0);
  EXPECT_EQ(ErrorCodeOf([&] { control_.AttachmentName(0); }), framework::CTL_E_INVALIDPROPERTYARRAYINDEX);
  // ErrorCodeOf yields only the code, so the description needs a catch of its own.
  try {
    control_.AttachmentPath(0);
    FAIL() << "no error raised";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.description(), "Invalid index");
  }
}

// AttachmentMediaType: "" until the host names one, a type/subtype of token
// characters or "" taken, anything else refused and the old one kept.
TEST_F(AttachmentListTest, AMediaTypeIsTypeSlashSubtypeOrEmpty) {
  // The value is a good one, so the error can only come from the index: the list is still empty.
  EXPECT_EQ(ErrorCodeOf([&] { control_.SetAttachmentMediaType(0, "application/pdf"); }),
            framework::CTL_E_INVALIDPROPERTYARRAYINDEX);
  ASSERT_TRUE(control_.AddAttachment(Source("a.bin", "x"), 3));
  EXPECT_EQ(control_.AttachmentMediaType(0), "");
  for (const char* good : {"application/pdf", "application/vnd.ms-excel", "text/x-c++", ""}) {
    control_.SetAttachmentMediaType(0, good);
    // Reads back by property name, the way a host does, and not through the C++ getter.
    const Variant index[] = {Variant::Short(0)};
    EXPECT_EQ(control_.Get("AttachmentMediaType", index).AsString(), good);
  }
  // Sets the value that each refused one below has to leave in place.
  control_.Put("AttachmentMediaType", Variant::Short(0), Variant::String("image/png"));
  // Among these are a parameter after the subtype, a second slash, a space, a line end that would
  // start a header of its own, and bytes beyond ASCII.
  for (const char* bad : {"pdf", "/pdf", "application/", "text/plain; charset=utf-8", "a/b/c", "text/pla in",
                          "text/plain\r\nBcc: x@y", "t\xC3\xA9xt/plain"}) {
    EXPECT_EQ(ErrorCodeOf([&] { control_.SetAttachmentMediaType(0, bad); }), framework::CTL_E_INVALIDPROPERTYVALUE)
        << bad;
  }
  EXPECT_EQ(control_.AttachmentMediaType(0), "image/png");
  EXPECT_EQ(ErrorCodeOf([&] { control_.AttachmentMediaType(1); }), framework::CTL_E_INVALIDPROPERTYARRAYINDEX);
}

TEST_F(AttachmentListTest, AddingStagesTheFileListsItAndFiresTheStagingEvents) {
  const std::string source = Source("report.txt", std::string(90, 'r'));
  EXPECT_EQ(control_.Call("AddAttachment", std::array{Variant::String(source), Variant::Short(0)}),
            Variant::Bool(true));
  // The order and the number of events are both fixed: begin, five progress events with status 0
  // and a percentage, then end. The repeated 100 is expected, so a change that merges equal steps
  // fails here.
  const std::vector<RecordedEvent> expected = {RecordedEvent::Status(kEncodeBegin, 0), RecordedEvent::Status(0, 0),
                                               RecordedEvent::Status(0, 50),           RecordedEvent::Status(0, 100),
                                               RecordedEvent::Status(0, 100),          RecordedEvent::Status(0, 100),
                                               RecordedEvent::Status(kEncodeEnd, 0)};
  EXPECT_EQ(recorder_.events(), expected) << testing::ToString(recorder_.events());

  ASSERT_EQ(control_.ACount(), 1);
  EXPECT_EQ(control_.AttachmentName(0), "report.txt");
  const std::filesystem::path staged(control_.AttachmentPath(0));
  EXPECT_EQ(staged.parent_path(), staging_dir_.path());
  EXPECT_TRUE(staged.filename().string().starts_with("_kv")) << staged;
  struct stat info {};
  ASSERT_EQ(::stat(staged.c_str(), &info), 0);
  // Only the owner may read or write the staged copy, whatever the source's mode is.
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  // The staged file holds the encoded form, not the 90 source bytes: base64 makes 90 / 3 * 4 = 120
  // characters of them, and 6 more bytes come on top.
  EXPECT_EQ(ReadWholeFile(staged).size(), 126u);
  // Adding to the list does not mark the control as modified.
  EXPECT_FALSE(control_.IsModified());
  EXPECT_EQ(control_.ErrorNo(), 0);
}

TEST_F(AttachmentListTest, TypeCodesAreStoredAndReadBackAsSigned) {
  // Control characters are still 7-bit, so type 0 becomes 2 for this file.
  const std::string seven_bit = Source("plain.txt", "Hello\x01\x7F");
  // A zero byte is no text, whatever the other bytes are.
  const std::string zero_byte = Source("zero.bin", std::string("Hello\0\x01\x7F", 8));
  const std::string eight_bit = Source("accent.txt", "caf\xE9");
  // The only 8-bit byte is the last of 101, so the choice between 2 and 3 must look at the whole
  // file.
  const std::string last_byte_128 = Source("tail.bin", std::string(100, 'a') + "\x80");
  // The file is held by reference, so the path strings above have to outlive the table.
  struct Case {
    const std::string& file;
    std::int16_t type;
    std::int16_t stored;
  };
  // Only type 0 is worked out from the content: 2 for 7-bit text, 3 for a file with an 8-bit or a
  // zero byte. Other codes are kept even where the content disagrees, as with eight_bit and 2, and
  // -1 has to come back as -1, not as 65535.
  const Case cases[] = {
      {seven_bit, 0, 2}, {eight_bit, 0, 3}, {last_byte_128, 0, 3}, {eight_bit, 2, 2},
      {seven_bit, 3, 3}, {seven_bit, 5, 5}, {seven_bit, -1, -1},   {seven_bit, 1, 1},
      {seven_bit, 8, 8}, {zero_byte, 0, 3}, {zero_byte, 2, 2},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(control_.AddAttachment(c.file, c.type));
    // An add appends, so the newest entry is at ACount() - 1; the list keeps growing through the
    // loop.
    const auto index = static_cast<std::int16_t>(control_.ACount() - 1);
    EXPECT_EQ(control_.AttachmentType(index), c.stored) << c.file << " type " << c.type;
    EXPECT_EQ(control_.Get("AttachmentType", std::array{Variant::Short(index)}), Variant::Short(c.stored));
  }
}

TEST_F(AttachmentListTest, SourcesThatCannotBeStagedAnswerFalseWithoutEvents) {
  const std::string locked = Source("locked.txt", "held by another program");
  testing::LockHolder holder(locked);
  ASSERT_TRUE(holder.locked());
  // One good entry goes in first, so that the checks at the end show it survives the refusals; its
  // events are then cleared.
  ASSERT_TRUE(control_.AddAttachment(Source("first.txt", "one"), 0));
  recorder_.clear();

  const std::string cases[] = {
      (source_dir_.path() / "missing.txt").string(),
      locked,
      source_dir_.path().string(),
      // The name would go into the part's header with its line end.
      Source("evil\r\nname.txt", "x"),
      Source("new\nline", "x"),
      // The system would open "first.txt", and the message show another name.
      Source("first.txt", "one") + std::string(1, '\0') + ".exe",
  };
  for (const std::string& file : cases) {
    EXPECT_FALSE(control_.AddAttachment(file, 0)) << file;
  }
  // These sources are turned down before staging starts, so not even kEncodeBegin is fired.
  EXPECT_TRUE(recorder_.events().empty()) << testing::ToString(recorder_.events());
  EXPECT_EQ(control_.ACount(), 1);
  EXPECT_EQ(StagedFiles(), 1u);
}

// A refused file says why in ErrorText, as a failed send does; the next
// add that succeeds empties it again.
TEST_F(AttachmentListTest, ARefusedFileSaysWhyInErrorText) {
  const std::string locked = Source("locked.txt", "held by another program");
  testing::LockHolder holder(locked);
  ASSERT_TRUE(holder.locked());
  const std::string fifo = (source_dir_.path() / "a-pipe").string();
  // Opening a pipe that has no writer normally blocks. The control has to notice what it is
  // without waiting, or this test would hang.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string missing = (source_dir_.path() / "missing.pdf").string();
  const std::string directory = source_dir_.path().string();
  const std::string line_break = Source("evil\r\nname.txt", "x");
  const struct {
    std::string file;
    std::string reason;
  } cases[] = {
      {missing, "the file does not exist"},
      {directory, "it is a directory, not a file"},
      {fifo, "the file is not readable (permission denied, or not a regular file)"},
      {locked, "the file is held by another program"},
      {line_break, "the file name holds a line break"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(control_.AddAttachment(c.file, 0)) << c.file;
    // The text repeats the path exactly as the caller gave it, line break included.
    EXPECT_EQ(control_.ErrorText(), "AddAttachment " + c.file + " failed: " + c.reason);
    // The reason appears in ErrorText alone; ErrorNo stays 0 for a refused file.
    EXPECT_EQ(control_.ErrorNo(), 0);
  }
  {
    // Staging itself fails: the temporary directory is gone.
    ScopedTmpdir gone(source_dir_.path() / "no-such-directory");
    // A temporary directory that can't be used answers false, unlike the read error below, which
    // raises.
    EXPECT_FALSE(control_.AddAttachment(Source("fine.txt", "fine"), 0));
    EXPECT_EQ(control_.ErrorText(), "AddAttachment " + (source_dir_.path() / "fine.txt").string() +
                                        " failed: staging failed: no staged file can be made in " +
                                        (source_dir_.path() / "no-such-directory/").string());
  }
  // Here the caller gets both: the exception, and the reason in ErrorText.
  EXPECT_THROW(control_.AddAttachment("/proc/self/mem", 0), AutomationError);
  EXPECT_EQ(control_.ErrorText(), "AddAttachment /proc/self/mem failed: staging failed: Device I/O error");
  // The inner ScopedTmpdir has ended with its block, so the same file can now be staged, and the
  // success empties the text.
  EXPECT_TRUE(control_.AddAttachment(Source("fine.txt", "fine"), 0));
  EXPECT_EQ(control_.ErrorText(), "");
  EXPECT_EQ(control_.Get("ErrorText").AsString(), "");
  EXPECT_EQ(control_.ACount(), 1);
}

TEST_F(AttachmentListTest, TheSameFileAddedTwiceIsStagedTwice) {
  const std::string source = Source("twice.bin", RandomBytes(5000, 1));
  ASSERT_TRUE(control_.AddAttachment(source, 0));
  ASSERT_TRUE(control_.AddAttachment(source, 0));
  ASSERT_EQ(control_.ACount(), 2);
  // Each entry owns a staged file of its own, so removing one can't take the other's content away.
  EXPECT_NE(control_.AttachmentPath(0), control_.AttachmentPath(1));
  EXPECT_EQ(ReadWholeFile(control_.AttachmentPath(0)), ReadWholeFile(control_.AttachmentPath(1)));
  EXPECT_EQ(control_.AttachmentName(1), "twice.bin");
}

TEST_F(AttachmentListTest, AReadErrorWhileStagingRaisesAndLeavesTheListAlone) {
  ASSERT_TRUE(control_.AddAttachment(Source("first.txt", "one"), 0));
  recorder_.clear();
  // /proc/self/mem opens as a regular file, and its first read fails.
  try {
    control_.Call("AddAttachment", std::array{Variant::String("/proc/self/mem"), Variant::Short(0)});
    FAIL() << "no error raised";
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.code(), framework::CTL_E_DEVICEIOERROR);
    EXPECT_EQ(error.description(), "Device I/O error");
  }
  // S17 is kEncodeBegin and S0:0 the first progress event. The failed read comes next, so no
  // kEncodeEnd follows: a host can't count on an end for each begin.
  EXPECT_EQ(testing::ToString(recorder_.events()), "S17 | S0:0");
  EXPECT_EQ(control_.ACount(), 1);
  // Still only first.txt's copy: the staged file begun for the failed source has been deleted.
  EXPECT_EQ(StagedFiles(), 1u);
  // The control is usable again afterwards.
  EXPECT_TRUE(control_.AddAttachment(Source("second.txt", "two"), 0));
}

TEST_F(AttachmentListTest, AnAddFromAStagingEventHandlerAnswersFalse) {
  const std::string source = Source("outer.txt", "outer");
  const std::string inner = Source("inner.txt", "inner");
  std::vector<bool> nested_results;
  // The handler calls back into the control that is in the middle of an add. The nested call must
  // be refused before it fires kEncodeBegin, or the handler would call itself again.
  recorder_.on_event = [&](const RecordedEvent& event) {
    if (event.mtype == kEncodeBegin) nested_results.push_back(control_.AddAttachment(inner, 0));
  };
  EXPECT_TRUE(control_.AddAttachment(source, 0));
  // Exactly one result shows that the nested add fired no begin event.
  EXPECT_EQ(nested_results, std::vector<bool>{false});
  ASSERT_EQ(control_.ACount(), 1);
  EXPECT_EQ(control_.AttachmentName(0), "outer.txt");
  EXPECT_EQ(StagedFiles(), 1u);
}

TEST_F(AttachmentListTest, NoMoreThan32767Attachments) {
  const std::string source = Source("small.txt", "x");
  // Without this the recorder would store several events for each of the 32767 adds.
  control_.Unadvise(&recorder_);
  for (int i = 0; i < 32767; ++i) ASSERT_TRUE(control_.AddAttachment(source, 0)) << i;
  EXPECT_EQ(control_.ACount(), 32767);
  // 32767 is the largest 16-bit signed number, the type that indexes have here, and the last valid
  // index is 32766. One more add is refused and leaves no staged file.
  EXPECT_FALSE(control_.AddAttachment(source, 0));
  EXPECT_EQ(control_.ACount(), 32767);
  EXPECT_EQ(StagedFiles(), 32767u);
  EXPECT_EQ(control_.AttachmentName(32766), "small.txt");
  EXPECT_TRUE(control_.RemoveAllAttachments());
  EXPECT_EQ(control_.ACount(), 0);
  EXPECT_EQ(StagedFiles(), 0u);
}

TEST(BaseNameTest, TheNameFollowsTheLastSeparator) {
  // Backslash, slash and colon all separate, and the last of them decides: in
  // "/home/anna\\odd:name" that is the colon. A path that ends in a separator has an empty name.
  const struct {
    const char* path;
    const char* name;
  } cases[] = {
      {"C:\\docs\\report.txt", "report.txt"},
      {"C:report.txt", "report.txt"},
      {"report.txt", "report.txt"},
      {"\\report.txt", "report.txt"},
      // Here paths are written with "/": it separates too.
      {"C:/docs/report.txt", "report.txt"},
      {"docs/report.txt", "report.txt"},
      {"/home/anna/docs/report.txt", "report.txt"},
      {"/home/anna\\odd:name", "name"},
      {"dir\\sub/", ""},
      {"C:", ""},
      {"", ""},
      {"caf\xE9.txt", "caf\xE9.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CKorvexCtrl::BaseName(c.path), c.name) << c.path;
}

TEST_F(AttachmentListTest, TheShownNameIsTheBaseNameInHostText) {
  // The host's UTF-8 "é" is one 8-bit character in the name, and UTF-8 again
  // when read back.
  const std::string source = Source("r\xC3\xA9sum\xC3\xA9.txt", "cv");
  ASSERT_TRUE(control_.AddAttachment(source, 0));
  EXPECT_EQ(control_.AttachmentName(0), "r\xC3\xA9sum\xC3\xA9.txt");
}

// Adds a list of three whose middle entry has type 3 and the others 2, so a test can tell which
// entry moved.
class RemovalTest : public AttachmentListTest {
 protected:
  // A failed ASSERT_TRUE in here leaves only this helper; the calling test goes on.
  void AddThree() {
    for (const char* name : {"a.txt", "b.bin", "c.txt"}) {
      ASSERT_TRUE(control_.AddAttachment(Source(name, name), name[0] == 'b' ? 3 : 2));
    }
  }
};

TEST_F(RemovalTest, RemovingIndex1OfThreeDeletesItsStagedFileAndMovesTheLastDown) {
  AddThree();
  // Both paths are read before the removal, because index 1 names another file afterwards.
  const std::string second = control_.AttachmentPath(1);
  const std::string third = control_.AttachmentPath(2);
  EXPECT_TRUE(control_.RemoveAttachment(1));
  EXPECT_FALSE(std::filesystem::exists(second));
  EXPECT_EQ(control_.ACount(), 2);
  // The entry moves down with its staged file under the same path; nothing is staged again or
  // renamed.
  EXPECT_EQ(control_.AttachmentPath(1), third);
  EXPECT_EQ(control_.AttachmentName(1), "c.txt");
  // 2 is the type of c.txt; a 3 would mean that b.bin's type had stayed behind.
  EXPECT_EQ(control_.AttachmentType(1), 2);
  EXPECT_EQ(control_.AttachmentName(0), "a.txt");
  EXPECT_EQ(StagedFiles(), 2u);
}

TEST_F(RemovalTest, IndexesOutsideTheListChangeNothing) {
  AddThree();
  // One past the end, one before the start, and both ends of the 16-bit range. Removal answers
  // false for them, while the getters raise an error.
  for (const std::int16_t index : {std::int16_t{3}, std::int16_t{-1}, std::int16_t{32767}, std::int16_t{-32768}}) {
    EXPECT_FALSE(control_.RemoveAttachment(index)) << index;
    const std::array arguments{Variant::Short(index)};
    for (const char* getter : {"AttachmentType", "AttachmentName", "AttachmentPath"}) {
      EXPECT_EQ(ErrorCodeOf([&] { control_.Get(getter, arguments); }), framework::CTL_E_INVALIDPROPERTYARRAYINDEX)
          << getter << " " << index;
    }
  }
  EXPECT_EQ(control_.ACount(), 3);
  EXPECT_EQ(StagedFiles(), 3u);
}

TEST_F(RemovalTest, AStagedFileDeletedBySomeoneElseStillLetsTheElementGo) {
  AddThree();
  // Deletes the staged file behind the control's back; the removal must still succeed, or the
  // entry could not be got rid of.
  ASSERT_TRUE(std::filesystem::remove(control_.AttachmentPath(0)));
  EXPECT_TRUE(control_.RemoveAttachment(0));
  EXPECT_EQ(control_.ACount(), 2);
  EXPECT_EQ(control_.AttachmentName(0), "b.bin");
}

TEST_F(RemovalTest, RemoveAllEmptiesTheListAndAnswersTrueEvenWhenEmpty) {
  AddThree();
  EXPECT_EQ(control_.Call("RemoveAllAttachments"), Variant::Bool(true));
  EXPECT_EQ(control_.ACount(), 0);
  EXPECT_EQ(StagedFiles(), 0u);
  // An empty list is no failure: a host may clear it without asking for the count first.
  EXPECT_EQ(control_.Call("RemoveAllAttachments"), Variant::Bool(true));
  EXPECT_FALSE(control_.IsModified());
}

// A control that goes with attachments listed takes their staged files along,
// also after a failed send; only fDontRemove keeps them.
TEST_F(RemovalTest, StagedFilesGoWithTheControlUnlessKept) {
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "fDontRemove TRUE" : "fDontRemove FALSE");
    // Declared outside the block, since it is checked after the control has been destroyed.
    std::string staged;
    {
      // A control of its own, as the fixture's lives until the test ends and its destructor could
      // not be observed here.
      CKorvexCtrl control;
      control.SetfDontRemove(keep);
      ASSERT_TRUE(control.AddAttachment(Source("a.txt", "a"), 0));
      ASSERT_TRUE(control.AddAttachment(Source("b.bin", RandomBytes(3000, 4)), 0));
      staged = control.AttachmentPath(1);
      // A send that fails leaves the list as it was.
      control.SetTransportForTesting({nullptr, testing::ClosedPort(), {}});
      control.SetSmtpServerIP("127.0.0.1");
      control.SetSourceAddress("anna@example.org");
      control.SetDestinationAddress("bert@example.org");
      // Nothing listens on the port, so the send answers 0, and both entries stay listed for
      // another try.
      EXPECT_EQ(control.SendMail(), 0);
      EXPECT_EQ(control.ACount(), 2);
    }
    EXPECT_EQ(StagedFiles(), keep ? 2u : 0u);
    EXPECT_EQ(std::filesystem::exists(staged), keep);
    // Kept files are left to the caller, so each round clears the directory itself and the count
    // doesn't depend on the order of the rounds.
    for (const auto& entry : std::filesystem::directory_iterator(staging_dir_.path())) {
      std::filesystem::remove(entry.path());
    }
  }
}

// Python's email package parses the message and checks every attachment part
// against its source file; it prints one line per attachment part.
std::string CheckParts(const std::string& content, const std::vector<std::string>& sources) {
  // Each path goes between single quotes as it is, so the sources must have paths without a quote
  // or a backslash.
  std::string script = "import email, sys\nsources = [";
  for (const std::string& source : sources) script += "'" + source + "', ";
  // Only parts with a name parameter count as attachments, which leaves out the message text. They
  // are paired with the sources in order, and zip stops at the shorter list, so a missing part
  // shows up as a missing line in the output.
  script += R"(]
with open(sys.argv[1], 'rb') as f:
    message = email.message_from_bytes(f.read())
attachments = [part for part in message.walk() if part.get_param('name') is not None]
for part, path in zip(attachments, sources):
    same = part.get_payload(decode=True) == open(path, 'rb').read()
    print(part.get_param('name'), part.get_content_type(),
          part['Content-Transfer-Encoding'].lower(), 'same' if same else 'different')
)";
  return testing::RunPython(script, content);
}

// Sets all that a send needs on each call, so a test can send twice from one control, to a
// different server each time.
class SendWithAttachmentsTest : public AttachmentListTest {
 protected:
  std::int16_t Send(testing::ScriptedSmtpServer& server) {
    // The scripted server picks its port at run time, so it is handed over through the transport,
    // with the loopback address set below.
    control_.SetTransportForTesting({nullptr, server.port(), {}});
    control_.SetSMTPServer("");
    control_.SetSmtpServerIP("127.0.0.1");
    control_.SetDomain("client.example");
    control_.SetSourceAddress("anna@example.org");
    control_.SetDestinationAddress("bert@example.org");
    control_.SetSubject("Two files");
    control_.SetMailData("See the files.");
    return control_.SendMail();
  }
};

TEST_F(SendWithAttachmentsTest, PartsDecodeToTheSourcesAndStagedFilesGoUnlessKept) {
  const std::string text = Source("notes.txt", "line one\r\nline two\r\n");
  const std::string binary = Source("data.bin", RandomBytes(10000, 9));
  for (const bool keep : {false, true}) {
    SCOPED_TRACE(keep ? "fDontRemove TRUE" : "fDontRemove FALSE");
    control_.SetfDontRemove(keep);
    // Type 0 lets the content decide: the text becomes 2 and is sent as text/plain, the random
    // bytes become 3 and go as application/octet-stream.
    ASSERT_TRUE(control_.AddAttachment(text, 0));
    ASSERT_TRUE(control_.AddAttachment(binary, 0));
    // Copied before the send, because a successful one empties the list unless fDontRemove is set.
    const std::vector<std::string> staged = {control_.AttachmentPath(0), control_.AttachmentPath(1)};
    // Drops the staging events, leaving only those of the send to be compared.
    recorder_.clear();

    testing::ScriptedSmtpServer server({testing::Reaction::Reply("220 test ready\r\n")});
    ASSERT_EQ(Send(server), 1);
    // The session is read only after the server has finished, so that it is complete.
    server.Wait();
    const testing::Session session = server.session();
    ASSERT_EQ(session.contents.size(), 1u);
    EXPECT_EQ(CheckParts(session.contents[0], {text, binary}),
              "notes.txt text/plain base64 same\n"
              "data.bin application/octet-stream base64 same\n");

    std::vector<RecordedEvent> attachment_steps;
    for (const RecordedEvent& event : recorder_.events()) {
      if (event.mtype == kAttachmentBegin || event.mtype == kAttachmentEnd) attachment_steps.push_back(event);
    }
    // These events number the attachments from 1, while the list's indexes start at 0.
    const std::vector<RecordedEvent> expected_steps = {
        RecordedEvent::Status(kAttachmentBegin, 1), RecordedEvent::Status(kAttachmentEnd, 1),
        RecordedEvent::Status(kAttachmentBegin, 2), RecordedEvent::Status(kAttachmentEnd, 2)};
    EXPECT_EQ(attachment_steps, expected_steps);

    if (keep) {
      // With fDontRemove set, both the entries and their files outlast a successful send.
      EXPECT_EQ(control_.ACount(), 2);
      for (const std::string& path : staged) EXPECT_TRUE(std::filesystem::exists(path)) << path;
      // The next message carries the same attachments from the same files.
      testing::ScriptedSmtpServer again({testing::Reaction::Reply("220 test ready\r\n")});
      ASSERT_EQ(Send(again), 1);
      again.Wait();
      EXPECT_EQ(CheckParts(again.session().contents.at(0), {text, binary}),
                "notes.txt text/plain base64 same\n"
                "data.bin application/octet-stream base64 same\n");
      // fDontRemove doesn't hold back an explicit removal: the staged files go here too, and the
      // count below is 0 in both rounds.
      EXPECT_TRUE(control_.RemoveAllAttachments());
    } else {
      EXPECT_EQ(control_.ACount(), 0);
      for (const std::string& path : staged) EXPECT_FALSE(std::filesystem::exists(path)) << path;
    }
    EXPECT_EQ(StagedFiles(), 0u);
  }
}

TEST_F(SendWithAttachmentsTest, AnAddFromASendEventHandlerAnswersFalse) {
  ASSERT_TRUE(control_.AddAttachment(Source("one.txt", "one"), 0));
  const std::string late = Source("late.txt", "late");
  std::vector<bool> nested_results;
  recorder_.on_event = [&](const RecordedEvent& event) {
    // One attachment is sent, so this runs once, while the send is reading the list that the
    // nested add would change.
    if (event.mtype == kAttachmentBegin) nested_results.push_back(control_.AddAttachment(late, 0));
  };
  testing::ScriptedSmtpServer server({testing::Reaction::Reply("220 test ready\r\n")});
  // Keeps the list after the send; otherwise it would be emptied and the counts below could not
  // show whether late.txt had got in.
  control_.SetfDontRemove(true);
  ASSERT_EQ(Send(server), 1);
  server.Wait();
  EXPECT_EQ(nested_results, std::vector<bool>{false});
  EXPECT_EQ(control_.ACount(), 1);
  EXPECT_EQ(StagedFiles(), 1u);
}

// The list itself refuses an entry that no message could carry, whoever
// hands it over: a name with a line end, or a type still to be chosen.
TEST(AttachmentListEntries, TheListRefusesAnEntryNoMessageCouldCarry) {
  // AddAttachment turns type 0 into 2 or 3 before an entry is listed, so a 0 that arrives here was
  // never settled.
  const struct {
    const char* name;
    platform::Text file_name;
    std::uint16_t type;
    bool listed;
  } cases[] = {
      {"a plain name and a text type", "notes.txt", 2, true},
      {"a CR in the name", "notes\r.txt", 2, false},
      {"an LF in the name", "notes.txt\nX-Injected: 1", 3, false},
      {"the type still to be chosen", "notes.txt", 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AttachmentList list;
    // The path names no existing file, and the first row is listed all the same: the list judges
    // the name and the type, not the staged file.
    EXPECT_EQ(list.Add({"/nonexistent/_kv-staged", c.file_name, c.type}), c.listed);
    EXPECT_EQ(list.size(), c.listed ? 1u : 0u);
    // NameRefusal looks at the name alone. In the last row it finds nothing wrong with
    // "notes.txt", though the entry is refused for its type.
    EXPECT_EQ(AttachmentList::NameRefusal(c.file_name).has_value(),
              c.file_name.find_first_of("\r\n") != platform::Text::npos);
  }
}

}  // namespace
}  // namespace korvex
