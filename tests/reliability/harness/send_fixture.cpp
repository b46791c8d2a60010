/*
 * Supplies the inputs and measurements of the reliability tests. Source data depends on nothing
 * but size and seed, so a failing run can be repeated byte for byte. StagedFileCount and
 * AttachmentListMismatch know the control's files by the "_kv" prefix and read the directory
 * afresh at each call.
 */
#include "harness/send_fixture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>

namespace korvex::testing {

std::string MixedBytes(std::size_t size, std::uint32_t seed) {
  std::string bytes(size, '\0');
  std::uint32_t state = seed * 2654435761u + 1;
  // The first 256 bytes are 0 to 255 in order whatever the seed, so a size below 256 lacks the
  // higher values. Later bytes take bits 16 to 23 of the state, because the low bits of such a
  // generator repeat quickly.
  for (std::size_t i = 0; i < size; ++i) {
    state = state * 1103515245u + 12345u;
    bytes[i] = static_cast<char>(i < 256 ? i : (state >> 16) & 0xFF);
  }
  return bytes;
}

std::string TextLines(std::size_t lines, std::uint32_t seed) {
  std::string text;
  for (std::size_t i = 0; i < lines; ++i) {
    text += "line " + std::to_string(i) + " of seed " + std::to_string(seed) + ": the quick brown fox\r\n";
  }
  return text;
}

long ResidentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) {
      std::istringstream fields(line.substr(6));
      long kilobytes = 0;
      fields >> kilobytes;
      return kilobytes;
    }
  }
  return -1;
}

bool RunningUnderValgrind() {
  const char* preload = std::getenv("LD_PRELOAD");
  return preload != nullptr && std::string(preload).find("vgpreload") != std::string::npos;
}

std::size_t StagedFileCount(const std::filesystem::path& directory) {
  std::size_t count = 0;
  std::error_code ignored;
  // With an error code passed in, a missing directory gives an empty range instead of an
  // exception, so it counts as 0.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ignored)) {
    if (entry.path().filename().string().starts_with("_kv")) ++count;
  }
  return count;
}

std::string AttachmentListMismatch(const CKorvexCtrl& control, const std::filesystem::path& staging) {
  std::set<std::string> staged;
  std::error_code ignored;
  for (const auto& entry : std::filesystem::directory_iterator(staging, ignored)) {
    if (entry.path().filename().string().starts_with("_kv")) staged.insert(entry.path().string());
  }
  const auto count = static_cast<std::size_t>(control.ACount());
  if (staged.size() != count) {
    return "ACount " + std::to_string(count) + " but " + std::to_string(staged.size()) + " staged files";
  }
  for (std::int16_t i = 0; i < control.ACount(); ++i) {
    // Paths are compared as text, so staging must be spelled the way the control reports its
    // paths.
    const std::string path = control.AttachmentPath(i);
    if (staged.count(path) == 0) return "attachment " + std::to_string(i) + " lists a missing file " + path;
  }
  return {};
}

void ConfigureForLoopback(CKorvexCtrl& control, std::uint16_t port, const smtp::WaitLimits& limits) {
  control.SetSMTPServer("");
  control.SetSmtpServerIP("127.0.0.1");
  control.SetDomain("client.test");
  control.SetSourceAddress("anna@a.test");
  control.SetSourceName("Anna");
  control.SetDestinationAddress("bert@b.test");
  control.SetCCDestinationAddress("carl@c.test");
  control.SetSubject("Report");
  control.SetMailData("Hello Bert,\r\nsee the files.\r\n");
  control.SetTransportForTesting({nullptr, port, limits});
}

// For one attachment the result is the twelve opening codes, then 15, 16, then 5, 6, 3, 4: 18 in
// all.
std::vector<int> SuccessfulStepCodes(int attachments) {
  std::vector<int> codes = {1, 2, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14};
  for (int n = 0; n < attachments; ++n) {
    codes.push_back(15);
    codes.push_back(16);
  }
  for (const int code : {5, 6, 3, 4}) codes.push_back(code);
  return codes;
}

bool IsPrefix(const std::vector<int>& prefix, const std::vector<int>& whole) {
  // The size test has to come first: std::equal with three iterators would read past the end of a
  // shorter whole.
  return prefix.size() <= whole.size() && std::equal(prefix.begin(), prefix.end(), whole.begin());
}

}  // namespace korvex::testing
