/*
 * Checks the register and unregister commands from outside, by running the binary and reading the
 * registry file it leaves. The tests that need a registry keep it in a temporary directory of
 * their own, name it by option or by environment variable, and compare text in that file, the
 * command's output and its exit status. Describe is attached to the status checks, so a failure
 * shows both output streams.
 */
#include "korvex/register/register_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "korvex_process.h"
#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

constexpr const char* kControlKey = "[CLSID\\{6F60EA0B-DDC2-44D0-BC94-A49312E10E98}]";

// Both spellings of the option are used, a separate argument and one joined by '='. After
// unregistering, the program name and the type library's id are searched for without brackets, so
// a mention left anywhere in the file fails the test.
TEST(RegisterCommandTest, RegistersAndUnregistersAsAnInstallerDoes) {
  const TempDir temp;
  const std::string registry = (temp.path() / "registry").string();

  const KorvexRun registered = RunKorvex({"register", "--registry", registry});
  ASSERT_EQ(registered.status, 0) << Describe(registered);
  EXPECT_NE(registered.out.find("Registered KORVEX.KorvexCtrl.1 {6F60EA0B-DDC2-44D0-BC94-A49312E10E98}"),
            std::string::npos)
      << registered.out;
  const std::string after_register = ReadWholeFile(registry);
  EXPECT_NE(after_register.find(kControlKey), std::string::npos) << after_register;
  EXPECT_NE(after_register.find("[KORVEX.KorvexCtrl.1]"), std::string::npos) << after_register;
  EXPECT_NE(after_register.find("[TypeLib\\{6F60EA08-DDC2-44D0-BC94-A49312E10E98}"), std::string::npos)
      << after_register;

  const KorvexRun unregistered = RunKorvex({"unregister", "--registry=" + registry});
  ASSERT_EQ(unregistered.status, 0) << Describe(unregistered);
  const std::string after_unregister = ReadWholeFile(registry);
  EXPECT_EQ(after_unregister.find(kControlKey), std::string::npos) << after_unregister;
  EXPECT_EQ(after_unregister.find("KORVEX.KorvexCtrl.1"), std::string::npos) << after_unregister;
  EXPECT_EQ(after_unregister.find("6F60EA08"), std::string::npos) << after_unregister;
}

TEST(RegisterCommandTest, UsesTheModuleLayersRegistryWithoutAnOption) {
  const TempDir temp;
  const std::string registry = (temp.path() / "from-environment").string();
  KorvexRunOptions options;
  options.environment.emplace_back("KORVEX_REGISTRY", registry);

  const KorvexRun run = RunKorvex({"register"}, options);

  ASSERT_EQ(run.status, 0) << Describe(run);
  EXPECT_NE(ReadWholeFile(registry).find(kControlKey), std::string::npos);
  EXPECT_NE(run.out.find(" in " + registry), std::string::npos) << run.out;
}

// Hosts load the module by the path that the registry holds, whatever
// directory they run in; a shell that found korvex on PATH starts it with the
// bare name "korvex".
TEST(RegisterCommandTest, RecordsTheModulesFullPathWhenStartedByItsBareName) {
  const TempDir temp;
  const std::string registry = (temp.path() / "registry").string();
  KorvexRunOptions options;
  // Changes only argv[0]; RunKorvex still starts KORVEX_CLI_BINARY, so the name alone does not
  // tell the command where the module lies.
  options.program_name = "korvex";

  const KorvexRun run = RunKorvex({"register", "--registry", registry}, options);

  ASSERT_EQ(run.status, 0) << Describe(run);
  const std::string text = ReadWholeFile(registry);
  // The '=' on the line after the key opens the value to compare, which runs to the next line
  // break.
  const std::string server_key = "[CLSID\\{6F60EA0B-DDC2-44D0-BC94-A49312E10E98}\\InprocServer32]\n=";
  const std::size_t key = text.find(server_key);
  ASSERT_NE(key, std::string::npos) << text;
  const std::size_t start = key + server_key.size();
  EXPECT_EQ(text.substr(start, text.find('\n', start) - start), std::filesystem::canonical(KORVEX_CLI_BINARY).string());
}

// The prepared file locks the CLSID key before the command runs, so registration has to fail
// there; both the exit status and the reported result code are checked.
TEST(RegisterCommandTest, ARefusedRegistryWriteIsAnIoError) {
  const TempDir temp;
  // As an administrator would lock the class keys.
  const std::string registry = temp.WriteFile("locked", "KORVEX-REGISTRY 1\n[CLSID] locked\n");

  const KorvexRun run = RunKorvex({"register", "--registry", registry});

  EXPECT_EQ(run.status, 74) << Describe(run);
  EXPECT_NE(run.err.find("DllRegisterServer failed with 0x80040201 (SELFREG_E_CLASS"), std::string::npos) << run.err;
}

// An option without its value, an operand too many and an empty value after '=' must end alike,
// with status 64.
TEST(RegisterCommandTest, UsageErrors) {
  for (const std::vector<std::string>& arguments :
       {std::vector<std::string>{"register", "--registry"}, {"unregister", "extra"}, {"register", "--registry="}}) {
    const KorvexRun run = RunKorvex(arguments);
    EXPECT_EQ(run.status, 64) << Describe(run);
  }
}

}  // namespace
}  // namespace korvex::testing
