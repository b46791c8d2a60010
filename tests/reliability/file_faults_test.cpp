// Faults of the file system around attachments: sources that cannot be read,
// a temporary directory that is missing or full, staged files that are gone
// or held by another program when the message is written. Each gives the
// documented result or automation error, leaves the attachment list and the
// staged files consistent, leaves no descriptor open, and the control works
// on afterwards.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "harness/send_fixture.h"
#include <korvex/framework/automation/automation_error.h>
#include "support/event_recorder.h"
#include "support/lock_holder.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

class FileFaultTest : public ::testing::Test {
 protected:
  FileFaultTest() : tmpdir_(staging_.path()) { control_.Advise(&events_); }

  // One attachment that is fine, so that a fault must leave it alone.
  void AddHealthyAttachment() {
    ASSERT_TRUE(control_.AddAttachment(sources_.WriteFile("healthy.txt", testing::TextLines(10, 1)), 0));
    healthy_path_ = control_.AttachmentPath(0);
    healthy_bytes_ = testing::ReadWholeFile(healthy_path_);
    events_.clear();
  }

  void ExpectHealthyAttachmentKept() {
    ASSERT_GE(control_.ACount(), 1);
    EXPECT_EQ(control_.AttachmentPath(0), healthy_path_);
    EXPECT_EQ(testing::ReadWholeFile(healthy_path_), healthy_bytes_);
    EXPECT_EQ(testing::AttachmentListMismatch(control_, staging_.path()), "");
  }

  testing::TempDir sources_;
  testing::TempDir staging_;
  testing::ScopedTmpdir tmpdir_;
  CKorvexCtrl control_;
  testing::EventRecorder events_;
  std::string healthy_path_;
  std::string healthy_bytes_;
};

// Sources that cannot be staged: AddAttachment answers FALSE, fires nothing,
// lists nothing and stages nothing.
TEST_F(FileFaultTest, ASourceThatCannotBeOpenedIsRefusedWithoutAnEvent) {
  AddHealthyAttachment();
  struct Case {
    const char* name;
    std::function<std::string()> make_path;
  };
  const std::string vanished = sources_.WriteFile("vanished.bin", "soon gone");
  const std::vector<Case> cases = {
      {"a file that vanished",
       [&] {
         fs::remove(vanished);
         return vanished;
       }},
      {"a file in a missing directory", [&] { return (sources_.path() / "no-such-dir" / "a.txt").string(); }},
      {"a directory", [&] { return sources_.path().string(); }},
      {"the empty path", [] { return std::string(); }},
      {"a path holding a zero byte",
       [&] {
         const std::string real = sources_.WriteFile("real.txt", "real");
         return real + std::string(1, '\0') + ".exe";
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = c.make_path();
    const int descriptors = testing::CountOpenDescriptors();
    EXPECT_FALSE(control_.AddAttachment(path, 0));
    EXPECT_TRUE(events_.events().empty());
    EXPECT_EQ(control_.ACount(), 1);
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
    ExpectHealthyAttachmentKept();
  }
}

TEST_F(FileFaultTest, ASourceThatAnotherProgramHoldsIsRefusedAndCanBeAddedOnceReleased) {
  AddHealthyAttachment();
  const std::string path = sources_.WriteFile("held.bin", testing::MixedBytes(1000, 2));
  {
    testing::LockHolder holder(path);
    ASSERT_TRUE(holder.locked());
    EXPECT_FALSE(control_.AddAttachment(path, 0));
    EXPECT_TRUE(events_.events().empty());
    EXPECT_EQ(control_.ACount(), 1);
    ExpectHealthyAttachmentKept();
  }
  EXPECT_TRUE(control_.AddAttachment(path, 0));
  EXPECT_EQ(control_.ACount(), 2);
  EXPECT_EQ(testing::AttachmentListMismatch(control_, staging_.path()), "");
}

TEST_F(FileFaultTest, AMissingTemporaryDirectoryRefusesTheAttachmentAndLeavesNothingBehind) {
  AddHealthyAttachment();
  const std::string path = sources_.WriteFile("a.txt", "text");
  for (const fs::path& temporary : {staging_.path() / "missing", fs::path(sources_.WriteFile("plain-file", "x"))}) {
    SCOPED_TRACE(temporary.string());
    testing::ScopedTmpdir elsewhere(temporary);
    const int descriptors = testing::CountOpenDescriptors();
    EXPECT_FALSE(control_.AddAttachment(path, 0));
    EXPECT_TRUE(events_.events().empty());
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
  }
  EXPECT_FALSE(fs::exists(staging_.path() / "missing"));
  EXPECT_EQ(control_.ACount(), 1);
  ExpectHealthyAttachmentKept();
}

// A small file system of its own, mounted for the test; needs root.
class SmallTmpfs {
 public:
  SmallTmpfs(const fs::path& where, const std::string& options) : where_(where) {
    fs::create_directories(where_);
    mounted_ = ::geteuid() == 0 && ::mount("tmpfs", where_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~SmallTmpfs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  SmallTmpfs(const SmallTmpfs&) = delete;
  SmallTmpfs& operator=(const SmallTmpfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  fs::path where_;
  bool mounted_ = false;
};

TEST_F(FileFaultTest, AFullTemporaryDirectoryEndsTheStagingWithDiskFullAndDeletesThePartialFile) {
  AddHealthyAttachment();
  const fs::path small = sources_.path() / "small-tmp";
  SmallTmpfs tmpfs(small, "size=64k,mode=0700");
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  const std::string big = sources_.WriteFile("big.bin", testing::MixedBytes(200000, 3));
  {
    testing::ScopedTmpdir full(small);
    const int descriptors = testing::CountOpenDescriptors();
    try {
      control_.AddAttachment(big, 0);
      ADD_FAILURE() << "staging into a full directory did not raise";
    } catch (const framework::AutomationError& error) {
      EXPECT_EQ(error.code(), framework::CTL_E_DISKFULL);
      EXPECT_EQ(error.description(), "Disk full");
    }
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
    EXPECT_EQ(testing::StagedFileCount(small), 0u) << "the partial staged file stayed";
    // Staging began (EncodeBegin) and never ended.
    const std::vector<int> steps = events_.StepCodes();
    ASSERT_FALSE(steps.empty());
    EXPECT_EQ(steps.front(), 17);
    EXPECT_EQ(std::count(steps.begin(), steps.end(), 18), 0);
    // A file that fits is staged there all the same.
    events_.clear();
    EXPECT_TRUE(control_.AddAttachment(sources_.WriteFile("small.txt", "fits"), 0));
    EXPECT_EQ(testing::StagedFileCount(small), 1u);
    EXPECT_TRUE(control_.RemoveAttachment(1));
  }
  EXPECT_EQ(control_.ACount(), 1);
  ExpectHealthyAttachmentKept();
}

TEST_F(FileFaultTest, ATemporaryDirectoryWithoutRoomForANewNameRefusesTheAttachment) {
  AddHealthyAttachment();
  const fs::path small = sources_.path() / "no-inodes";
  SmallTmpfs tmpfs(small, "size=64k,nr_inodes=3,mode=0700");
  if (!tmpfs.mounted()) GTEST_SKIP() << "mounting a tmpfs needs root";
  // Use up the inodes the file system has.
  for (int i = 0; i < 8; ++i) std::ofstream(small / ("filler" + std::to_string(i))) << "x";
  testing::ScopedTmpdir full(small);
  const int descriptors = testing::CountOpenDescriptors();
  EXPECT_FALSE(control_.AddAttachment(sources_.WriteFile("a.txt", "text"), 0));
  EXPECT_TRUE(events_.events().empty());
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
  EXPECT_EQ(testing::StagedFileCount(small), 0u);
  EXPECT_EQ(control_.ACount(), 1);
  ExpectHealthyAttachmentKept();
}

// A staged file that is gone or held by another program when the message is
// written: SendMail ends with the automation error, ErrorNo stays 0, the
// list is unchanged, no message is delivered and nothing stays open.
TEST_F(FileFaultTest, AStagedFileThatIsGoneOrHeldEndsTheSendWithAnAutomationError) {
  struct Case {
    const char* name;
    int broken;  // which of the two attachments
    enum class Fault { kDeleted, kHeld, kReplacedByDirectory } fault;
    std::uint32_t code;
  };
  const Case cases[] = {
      {"first deleted", 0, Case::Fault::kDeleted, framework::CTL_E_FILENOTFOUND},
      {"second deleted", 1, Case::Fault::kDeleted, framework::CTL_E_FILENOTFOUND},
      {"first held", 0, Case::Fault::kHeld, framework::CTL_E_PERMISSIONDENIED},
      {"second held", 1, Case::Fault::kHeld, framework::CTL_E_PERMISSIONDENIED},
      {"second replaced by a directory", 1, Case::Fault::kReplacedByDirectory, framework::CTL_E_PERMISSIONDENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CKorvexCtrl control;
    testing::EventRecorder events;
    control.Advise(&events);
    ASSERT_TRUE(control.AddAttachment(sources_.WriteFile("one.bin", testing::MixedBytes(3000, 4)), 0));
    ASSERT_TRUE(control.AddAttachment(sources_.WriteFile("two.txt", testing::TextLines(20, 5)), 0));
    const std::string broken_path = control.AttachmentPath(static_cast<std::int16_t>(c.broken));
    const std::string other_path = control.AttachmentPath(static_cast<std::int16_t>(1 - c.broken));
    const std::string other_bytes = testing::ReadWholeFile(other_path);
    std::optional<testing::LockHolder> holder;
    if (c.fault == Case::Fault::kHeld) {
      holder.emplace(broken_path);
      ASSERT_TRUE(holder->locked());
    } else {
      fs::remove(broken_path);
      if (c.fault == Case::Fault::kReplacedByDirectory) fs::create_directory(broken_path);
    }
    events.clear();
    const int descriptors = testing::CountOpenDescriptors();
    {
      testing::ScriptedSmtpServer server;
      testing::ConfigureForLoopback(control, server.port(), testing::UniformLimits(5s));
      try {
        control.SendMail();
        ADD_FAILURE() << "the send did not raise";
      } catch (const framework::AutomationError& error) {
        EXPECT_EQ(error.code(), c.code) << error.description();
      }
      EXPECT_EQ(control.ErrorNo(), 0);
      // No end-of-data mark went out: nothing was delivered.
      EXPECT_TRUE(server.session().contents.empty());
    }
    EXPECT_EQ(testing::CountOpenDescriptors(), descriptors);
    // AttachmentBegin and Progress 0 of the broken attachment were the last events.
    const auto& heard = events.events();
    ASSERT_GE(heard.size(), 2u);
    EXPECT_EQ(heard[heard.size() - 2], testing::RecordedEvent::Status(15, c.broken + 1));
    EXPECT_EQ(heard.back(), testing::RecordedEvent::Status(0, 0));
    EXPECT_EQ(control.ACount(), 2);
    EXPECT_EQ(testing::ReadWholeFile(other_path), other_bytes);

    // The host takes the broken attachment away and the next send goes out.
    holder.reset();
    if (c.fault == Case::Fault::kReplacedByDirectory) fs::remove(broken_path);
    EXPECT_TRUE(control.RemoveAttachment(static_cast<std::int16_t>(c.broken)));
    {
      testing::ScriptedSmtpServer server;
      testing::ConfigureForLoopback(control, server.port(), testing::UniformLimits(5s));
      EXPECT_EQ(control.SendMail(), 1);
      const testing::Session session = server.session();
      ASSERT_EQ(session.contents.size(), 1u);
      EXPECT_NE(session.contents[0].find(other_bytes), std::string::npos);
    }
    EXPECT_EQ(control.ACount(), 0);
    EXPECT_EQ(testing::StagedFileCount(staging_.path()), 0u);
  }
}

}  // namespace
}  // namespace korvex
