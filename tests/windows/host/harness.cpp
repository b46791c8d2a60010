/*
 * Collects the tests that Registration objects add before main starts, and runs those whose group
 * is on the command line. The checks report through Fail, which reads the shared pointer to the
 * running test and raises the shared failure count; main compares that count before and after each
 * test to print its verdict. The lists sit inside functions so that they exist on first use,
 * whatever order the test files are initialised in.
 */
#include "harness.h"

#include <objbase.h>
#include <shellapi.h>

#include <cstdio>
#include <map>
#include <set>

namespace korvex::host {
namespace {

std::vector<Test>& Tests() {
  static std::vector<Test> tests;
  return tests;
}

std::map<std::string, std::wstring>& Arguments() {
  static std::map<std::string, std::wstring> arguments;
  return arguments;
}

// Fail raises only failures, so a check followed by an explicit Fail counts as one check and two
// failures.
int failures = 0;
int checks = 0;
const Test* current = nullptr;

}  // namespace

Registration::Registration(std::string group, std::string name, std::function<void()> run) {
  Tests().push_back({std::move(group), std::move(name), std::move(run)});
}

void Fail(const std::string& what, const char* file, int line) {
  ++failures;
  std::printf("FAIL %s.%s (%s:%d): %s\n", current != nullptr ? current->group.c_str() : "?",
              current != nullptr ? current->name.c_str() : "?", file, line, what.c_str());
  // Flushing keeps the message even if the test crashes right after.
  std::fflush(stdout);
}

bool CheckTrue(bool ok, const char* expression, const char* file, int line) {
  ++checks;
  if (!ok) Fail(std::string(expression) + " is false", file, line);
  return ok;
}

std::string Show(long long value) { return std::to_string(value); }

std::string Show(const std::string& value) { return "\"" + value + "\""; }

std::string Show(const std::wstring& value) { return "\"" + Narrow(value) + "\""; }

std::string ShowResult(HRESULT result) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08lX", static_cast<unsigned long>(result));
  return text;
}

// The first call measures and the second converts. The length is passed, so no terminator is
// counted; empty text returns early because the Windows call treats a zero length as an error.
std::string Narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size =
      ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(size), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
  return out;
}

std::wstring Widen(std::string_view text) {
  if (text.empty()) return {};
  const int size = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size);
  return out;
}

// An argument that was not given reads the same as one given empty.
std::wstring Argument(const std::string& name) {
  const auto found = Arguments().find(name);
  return found == Arguments().end() ? std::wstring() : found->second;
}

}  // namespace korvex::host

// host_test GROUP... [name=value...]: runs the tests of the groups named.
int main() {
  using namespace korvex::host;
  int count = 0;
  // The wide command line keeps characters that main's own narrow arguments could lose.
  wchar_t** arguments = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  std::set<std::string> groups;
  for (int i = 1; i < count; ++i) {
    const std::string argument = Narrow(arguments[i]);
    const std::size_t equals = argument.find('=');
    if (equals == std::string::npos) {
      groups.insert(argument);
    } else {
      // Only the first "=" splits, so "a=b=c" sets a to "b=c"; a repeated name keeps its last
      // value.
      Arguments()[argument.substr(0, equals)] = Widen(argument.substr(equals + 1));
    }
  }
  ::LocalFree(arguments);

  // The control is registered without a threading model: its objects live
  // in the main single-threaded apartment, which is this thread.
  ::CoInitialize(nullptr);
  int run = 0;
  for (const Test& test : Tests()) {
    if (groups.count(test.group) == 0) continue;
    current = &test;
    const int failures_before = failures;
    test.run();
    std::printf("%s %s.%s\n", failures == failures_before ? "ok  " : "FAILED", test.group.c_str(), test.name.c_str());
    std::fflush(stdout);
    ++run;
  }
  current = nullptr;
  ::CoUninitialize();
  std::printf("%d tests, %d checks, %d failures\n", run, checks, failures);
  if (run == 0) {
    std::printf("no test in the groups named\n");
    // A mistyped group must not pass as success.
    return 2;
  }
  return failures == 0 ? 0 : 1;
}
