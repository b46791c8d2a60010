#pragma once
// A small harness for the host programs that test KORVEX32.OCX under Wine:
// named tests in groups, checks that report what they saw and go on, and a
// count of failures as the exit status. (GoogleTest is a library of the
// build machine; these programs are built for Windows.)

#include <windows.h>

#include <functional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace korvex::host {

struct Test {
  std::string group;  // the command line names groups: "module", "events", ...
  std::string name;
  std::function<void()> run;
};

// Registers a test when the program starts.
struct Registration {
  Registration(std::string group, std::string name, std::function<void()> run);
};

#define KORVEX_HOST_CONCAT2(a, b) a##b
#define KORVEX_HOST_CONCAT(a, b) KORVEX_HOST_CONCAT2(a, b)
#define HOST_TEST(group, name)                                                                            \
  static void name();                                                                                     \
  static const ::korvex::host::Registration KORVEX_HOST_CONCAT(registration_, name)(group, #name, &name); \
  static void name()

void Fail(const std::string& what, const char* file, int line);
bool CheckTrue(bool ok, const char* expression, const char* file, int line);

#define CHECK(condition) ::korvex::host::CheckTrue((condition), #condition, __FILE__, __LINE__)
#define CHECK_EQ(actual, expected) \
  ::korvex::host::CheckEqual((actual), (expected), #actual " == " #expected, __FILE__, __LINE__)
#define CHECK_HR(result, expected) ::korvex::host::CheckResult((result), (expected), #result, __FILE__, __LINE__)

std::string Show(long long value);
std::string Show(const std::string& value);
std::string Show(const std::wstring& value);
std::string ShowResult(HRESULT result);

template <class T>
std::string ShowValue(const T& value) {
  if constexpr (std::is_convertible_v<T, std::wstring_view>) {
    return Show(std::wstring(std::wstring_view(value)));
  } else if constexpr (std::is_convertible_v<T, std::string_view>) {
    return Show(std::string(std::string_view(value)));
  } else {
    return Show(static_cast<long long>(value));
  }
}

template <class A, class B>
bool CheckEqual(const A& actual, const B& expected, const char* expression, const char* file, int line) {
  if (actual == expected) return CheckTrue(true, expression, file, line);
  Fail(std::string(expression) + ": got " + ShowValue(actual) + ", expected " + ShowValue(expected), file, line);
  return false;
}

inline bool CheckResult(HRESULT actual, HRESULT expected, const char* expression, const char* file, int line) {
  if (actual == expected) return CheckTrue(true, expression, file, line);
  Fail(std::string(expression) + ": got " + ShowResult(actual) + ", expected " + ShowResult(expected), file, line);
  return false;
}

// UTF-16 to UTF-8, for messages and comparisons.
std::string Narrow(std::wstring_view text);
std::wstring Widen(std::string_view text);

// The program's arguments after the group names: "name=value" pairs.
std::wstring Argument(const std::string& name);

}  // namespace korvex::host
