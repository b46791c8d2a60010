// The script host's language: any bytes either fail to parse with a
// SyntaxError that names a line of the input, or parse and run to one of
// the ends a script can have (done, an error that stops it, WScript.Quit,
// the time limit), without a crash, a leak or undefined behaviour. The
// script gets WScript (its output kept in memory) and no object factory:
// nothing it runs reaches the network or the file system.

#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>
#include <string_view>

#include "fuzz_checks.h"
#include "korvex/script/evaluator.h"
#include "korvex/script/host_objects.h"
#include "korvex/script/parser.h"

using namespace korvex::cli::script;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view source(reinterpret_cast<const char*>(data), size);
  Program program;
  try {
    program = ParseProgram(source);
  } catch (const SyntaxError& error) {
    int lines = 1;
    for (const char c : source) lines += c == '\n' ? 1 : 0;
    for (std::size_t i = 0; i < source.size(); ++i) {
      if (source[i] == '\r' && (i + 1 >= source.size() || source[i + 1] != '\n')) ++lines;
    }
    KORVEX_FUZZ_CHECK(error.line() >= 1 && error.line() <= lines, error.message());
    KORVEX_FUZZ_CHECK(!error.message().empty(), "a syntax error without a message");
    return 0;
  }
  // The same text parses to the same program.
  KORVEX_FUZZ_CHECK(ParseProgram(source).statements.size() == program.statements.size(), "a second parse differs");

  std::ostringstream out, err;
  Evaluator::Options options;
  options.line_form = !program.creates_objects;
  options.deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  Evaluator evaluator(program, out, options);
  evaluator.AddGlobalObject("WScript", std::make_shared<WScriptObject>(
                                           evaluator, ScriptIdentity{"fuzz.vbs", "/fuzz.vbs", {"a", "/n:v"}}, out, err));
  try {
    evaluator.Run();
  } catch (const ScriptFailure& failure) {
    KORVEX_FUZZ_CHECK(failure.line >= 1, "an error without its line");
  } catch (const QuitRequest&) {
  } catch (const TimeLimitReached&) {
  }
  return 0;
}
