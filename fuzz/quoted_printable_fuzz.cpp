// Quoted-printable: body mode on arbitrary text sends lines of at most 76
// plain characters that decode to the text with its line ends normalised;
// header mode gives one plain text that decodes to the text less its line
// feeds; the safe-character test agrees with the encoder.
#include <korvex/message/quoted_printable.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_checks.h"

namespace {

class LineCollector final : public korvex::transport::LineSender {
 public:
  std::int16_t SendLine(korvex::platform::Text text) override {
    lines.push_back(std::move(text));
    return 1;
  }
  std::int16_t SendRaw(const char*, std::int16_t) override { return 1; }
  std::vector<std::string> lines;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  const std::string text(reinterpret_cast<const char*>(data), size);

  LineCollector collector;
  KORVEX_FUZZ_CHECK(message::EncodeQuotedPrintable(text, collector), "body mode failed without a failed send");
  for (const std::string& line : collector.lines) {
    KORVEX_FUZZ_CHECK(line.size() <= 76, "a line of " + std::to_string(line.size()));
    KORVEX_FUZZ_CHECK(fuzz::IsPlainLine(line), "a byte that is not plain");
    // Only a soft line break may end a line with "=": an escape is whole.
    const std::size_t equals = line.rfind('=');
    KORVEX_FUZZ_CHECK(equals == std::string::npos || equals + 1 == line.size() || equals + 3 <= line.size(),
                      "a cut escape");
  }
  const std::optional<std::string> decoded = fuzz::DecodeBodyLines(collector.lines);
  KORVEX_FUZZ_CHECK(decoded.has_value(), "a malformed escape");
  const std::string expected = fuzz::NormalisedLineEnds(text);
  // The last line is ended by the line sender's CR LF; the text may end
  // without one, or at a soft line break.
  KORVEX_FUZZ_CHECK(*decoded == expected || *decoded == expected + "\n", "decodes to something else");

  const std::string header = message::EncodeQuotedPrintable(text);
  KORVEX_FUZZ_CHECK(fuzz::IsPlainLine(header), "header mode gave a byte that is not plain");
  std::string without_line_feeds;
  for (const char c : text) {
    if (c != '\n') without_line_feeds += c;
  }
  KORVEX_FUZZ_CHECK(fuzz::DecodeEscapes(header) == without_line_feeds, "header mode decodes to something else");

  if (!message::NeedsEncoding(text)) {
    KORVEX_FUZZ_CHECK(header == text, "a text without unsafe bytes was changed");
    KORVEX_FUZZ_CHECK(text.find_first_of(" =\r\n") == std::string::npos, "an unsafe byte passed the test");
  }
  return 0;
}
