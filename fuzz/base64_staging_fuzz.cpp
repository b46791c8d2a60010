// Base64 staging of arbitrary file contents: the staged file has the lines
// of the format (60 characters and CR LF, the last line shorter, always a
// last line), decodes to the source byte for byte, reports 8-bit content
// exactly when there is some, and fires one Progress event per 45 bytes.
#include <korvex/message/base64_staging.h>

#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_checks.h"

namespace {

class EventCounter final : public korvex::transport::TransportEvents {
 public:
  void FireStatus(korvex::transport::StatusCode code, std::int16_t progress) override {
    codes.push_back(static_cast<int>(code));
    progresses.push_back(progress);
  }
  void FireResponse(const korvex::platform::Text&) override {}
  std::vector<int> codes;
  std::vector<int> progresses;
};

// Every run stages into one private directory below the temporary one (the
// fuzz stage points TMPDIR at a directory that it removes afterwards).
const std::string& Directory() {
  static const std::string directory = [] {
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base != nullptr && *base != '\0' ? base : "/tmp") + "/korvex-staging.XXXXXX";
    const char* made = ::mkdtemp(pattern.data());
    if (made == nullptr) std::abort();
    ::setenv("TMPDIR", made, 1);
    return std::string(made);
  }();
  return directory;
}

int Sextet(char c) {
  static const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const std::size_t at = kAlphabet.find(c);
  return at == std::string::npos ? -1 : static_cast<int>(at);
}

// One line of base64, padding only at the very end of the file.
bool DecodeLine(const std::string& line, bool last, std::string& out) {
  if (line.size() % 4 != 0) return false;
  for (std::size_t i = 0; i < line.size(); i += 4) {
    const bool final_quad = i + 4 == line.size();
    int values[4];
    int padding = 0;
    for (int k = 0; k < 4; ++k) {
      const char c = line[i + static_cast<std::size_t>(k)];
      if (c == '=') {
        if (!last || !final_quad || k < 2) return false;
        ++padding;
        values[k] = 0;
        continue;
      }
      if (padding > 0) return false;
      values[k] = Sextet(c);
      if (values[k] < 0) return false;
    }
    const std::uint32_t bits = (static_cast<std::uint32_t>(values[0]) << 18) |
                               (static_cast<std::uint32_t>(values[1]) << 12) |
                               (static_cast<std::uint32_t>(values[2]) << 6) | static_cast<std::uint32_t>(values[3]);
    out += static_cast<char>(bits >> 16);
    if (padding < 2) out += static_cast<char>((bits >> 8) & 0xFF);
    if (padding < 1) out += static_cast<char>(bits & 0xFF);
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string source(reinterpret_cast<const char*>(data), size);
  const std::string source_path = Directory() + "/source";
  {
    std::ofstream out(source_path, std::ios::binary | std::ios::trunc);
    out.write(source.data(), static_cast<std::streamsize>(source.size()));
  }

  EventCounter events;
  const std::optional<message::StagedFile> staged = message::StageAttachment(source_path, events);
  KORVEX_FUZZ_CHECK(staged.has_value(), "a readable source was not staged");
  std::ifstream in(staged->path, std::ios::binary);
  const std::string file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  ::unlink(staged->path.c_str());
  ::unlink(source_path.c_str());

  const std::size_t groups = size / 45;
  const std::size_t rest = size % 45;
  KORVEX_FUZZ_CHECK(file.size() == 62 * groups + 4 * ((rest + 2) / 3) + 2, "the staged size");
  KORVEX_FUZZ_CHECK(file.size() >= 2 && file.substr(file.size() - 2) == "\r\n", "no CR LF at the end");
  KORVEX_FUZZ_CHECK(!fuzz::HasBareLineBreak(file), "a bare line break");
  std::vector<std::string> lines = fuzz::SplitCrLf(file);
  lines.pop_back();  // what follows the final CR LF: nothing
  KORVEX_FUZZ_CHECK(lines.size() == groups + 1, "the number of lines");
  std::string decoded;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const bool last = i + 1 == lines.size();
    KORVEX_FUZZ_CHECK(last ? lines[i].size() <= 60 : lines[i].size() == 60,
                      "a line of " + std::to_string(lines[i].size()));
    KORVEX_FUZZ_CHECK(DecodeLine(lines[i], last, decoded), "a line that is no base64");
  }
  KORVEX_FUZZ_CHECK(decoded == source, "decodes to something else");

  bool eight_bit = false;
  for (const char c : source) eight_bit |= static_cast<unsigned char>(c) >= 0x80;
  KORVEX_FUZZ_CHECK(staged->has_8bit == eight_bit, "the 8-bit flag");

  // EncodeBegin, Progress 0, one Progress per read, Progress 100, EncodeEnd.
  KORVEX_FUZZ_CHECK(events.codes.size() == groups + 5, "the number of events");
  KORVEX_FUZZ_CHECK(events.codes.front() == 17 && events.codes.back() == 18, "the first and last events");
  for (std::size_t i = 1; i + 1 < events.codes.size(); ++i) {
    KORVEX_FUZZ_CHECK(events.codes[i] == 0, "a Status that is no Progress inside the staging");
    KORVEX_FUZZ_CHECK(events.progresses[i] >= 0 && events.progresses[i] <= 100, "a progress outside 0 to 100");
    if (i > 1) KORVEX_FUZZ_CHECK(events.progresses[i] >= events.progresses[i - 1], "progress went back");
  }
  return 0;
}
