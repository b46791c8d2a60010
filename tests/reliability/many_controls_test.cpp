// Many controls at once, as a server host makes them: one control per
// request, on many threads. Each thread has its own control and its own
// scripted relay and sends one message after another, each with an
// attachment. Every message must arrive whole and as its own (its subject,
// its attachment, a boundary of its own that frames it), the process's
// boundary counter must give every message its own step, and no descriptor
// or staged file may be left. Under ThreadSanitizer (tests/stages/tsan.sh)
// the same run proves that nothing the controls share races.
#include <korvex/control/korvex_ctrl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "harness/send_fixture.h"
#include "support/scripted_smtp_server.h"
#include "support/temp_dir.h"
#include "support/uniform_limits.h"

namespace korvex {
namespace {

using namespace std::chrono_literals;

constexpr int kThreads = 32;
constexpr int kSendsPerThread = 50;

// What one send of one thread put into the control, and what the relay must
// have received for it.
struct Expected {
  std::string subject;
  std::string staged;  // the staged file's bytes: the attachment's part carries exactly these
};

// The one boundary the message declares, or nothing.
std::optional<std::string> DeclaredBoundary(const std::string& content) {
  const std::string declaration = "Content-Type: MULTIPART/MIXED; Boundary = \"";
  const std::size_t at = content.find(declaration);
  if (at == std::string::npos) return std::nullopt;
  const std::size_t begin = at + declaration.size();
  const std::size_t end = content.find('"', begin);
  if (end == std::string::npos) return std::nullopt;
  return content.substr(begin, end - begin);
}

std::size_t Count(const std::string& text, const std::string& part) {
  std::size_t count = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// Empty when the content is the message of `expected`, whole; else what is wrong.
std::string CheckMessage(const std::string& content, const Expected& expected) {
  if (Count(content, "\r\nSubject: " + expected.subject + "\r\n") != 1) return "not its subject";
  if (Count(content, "\r\nDate: ") != 1) return "no single Date line";
  const std::optional<std::string> boundary = DeclaredBoundary(content);
  if (!boundary) return "no boundary declared";
  const std::string delimiter = "\r\n--" + *boundary + "\r\n";
  if (Count(content, delimiter) != 2) return "not two delimiters of its own boundary";
  // The relay keeps the content up to the end-of-data mark, whose CR LF
  // ends the closing delimiter's line.
  if (!content.ends_with("\r\n--" + *boundary + "--\r\n")) return "not closed by its own boundary";
  const std::string part_end = expected.staged + "--" + *boundary + "--\r\n";
  if (!content.ends_with(part_end)) return "not its attachment";
  if (Count(content, "Carpe_Diem") != 4) return "another message's boundary inside";
  return {};
}

TEST(ManyControls, ThirtyTwoThreadsSendFiftyMessagesEachWithAnAttachment) {
  testing::TempDir staging;
  testing::ScopedTmpdir tmpdir(staging.path());
  testing::TempDir sources;
  const int descriptors_before = testing::CountOpenDescriptors();

  std::vector<std::string> source_paths;
  for (int thread = 0; thread < kThreads; ++thread) {
    // Distinct bytes for every thread, text for some and binary for others.
    const std::string content = thread % 2 == 0
                                    ? testing::TextLines(40 + thread, static_cast<std::uint32_t>(thread))
                                    : testing::MixedBytes(3000 + 97 * thread, static_cast<std::uint32_t>(thread));
    source_paths.push_back(sources.WriteFile("source" + std::to_string(thread) + ".bin", content));
  }

  std::vector<std::vector<Expected>> expected(kThreads);
  std::vector<std::vector<testing::Session>> received(kThreads);
  std::vector<std::string> failures(kThreads);
  std::vector<std::thread> threads;
  for (int thread = 0; thread < kThreads; ++thread) {
    threads.emplace_back([&, thread] {
      testing::ScriptedSmtpServer::Options options;
      options.sessions = kSendsPerThread;
      testing::ScriptedSmtpServer relay({}, options);
      if (!relay.listening()) {
        failures[thread] = "no relay";
        return;
      }
      CKorvexCtrl control;
      testing::ConfigureForLoopback(control, relay.port(), testing::UniformLimits(30s));
      for (int send = 0; send < kSendsPerThread; ++send) {
        const std::string subject = "thread-" + std::to_string(thread) + "-send-" + std::to_string(send);
        control.SetSubject(subject);
        if (!control.AddAttachment(source_paths[thread], 0)) {
          failures[thread] = subject + ": not staged";
          return;
        }
        expected[thread].push_back({subject, testing::ReadWholeFile(control.AttachmentPath(0))});
        if (control.SendMail() != 1) {
          failures[thread] = subject + ": ErrorNo " + std::to_string(control.ErrorNo());
          return;
        }
        if (control.ACount() != 0) {
          failures[thread] = subject + ": the attachment stayed listed";
          return;
        }
      }
      relay.Wait();
      received[thread] = relay.sessions();
    });
  }
  for (std::thread& thread : threads) thread.join();

  std::map<std::string, int> boundaries;
  for (int thread = 0; thread < kThreads; ++thread) {
    SCOPED_TRACE("thread " + std::to_string(thread));
    ASSERT_EQ(failures[thread], "");
    ASSERT_EQ(received[thread].size(), static_cast<std::size_t>(kSendsPerThread));
    for (int send = 0; send < kSendsPerThread; ++send) {
      const testing::Session& session = received[thread][send];
      ASSERT_EQ(session.contents.size(), 1u) << "send " << send;
      EXPECT_EQ(CheckMessage(session.contents[0], expected[thread][send]), "") << "send " << send;
      if (const auto boundary = DeclaredBoundary(session.contents[0])) ++boundaries[*boundary];
    }
  }
  // The counter has 75 steps: 1600 messages use each about equally often.
  std::map<char, int> steps;
  for (const auto& [boundary, count] : boundaries) steps[boundary[43]] += count;
  EXPECT_EQ(steps.size(), 75u);
  for (const auto& [step, count] : steps) {
    EXPECT_GE(count, kThreads * kSendsPerThread / 75) << "step " << step;
    EXPECT_LE(count, kThreads * kSendsPerThread / 75 + 1) << "step " << step;
  }
  EXPECT_EQ(testing::StagedFileCount(staging.path()), 0u);
  EXPECT_EQ(testing::CountOpenDescriptors(), descriptors_before);
}

}  // namespace
}  // namespace korvex
