/*
 * Covers the registry at two levels. RegistryTree is the in-memory tree of keys, values and locks,
 * with Serialize and Parse as its text form; UpdateRegistry reads the file into such a tree, lets
 * a callback change it and writes it back if the callback agrees and something changed. The file
 * tests share a process-wide location, so they set it through ScopedRegistry.
 */
#include <korvex/framework/registry.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace korvex::framework {
namespace {

using korvex::testing::ReadWholeFile;
using korvex::testing::TempDir;

// Points the registry at a file of the test and back at the default after.
class ScopedRegistry {
 public:
  // Declare it after the TempDir: destruction runs in reverse, so the location is reset before the
  // directory object goes. The reset also happens when an ASSERT leaves the test early.
  explicit ScopedRegistry(const std::filesystem::path& file) { SetRegistryLocation(file.string()); }
  ~ScopedRegistry() { SetRegistryLocation({}); }
};

TEST(RegistryTreeTest, WritesTheDocumentedForm) {
  RegistryTree tree;
  ASSERT_TRUE(tree.SetValue("CLSID\\{X}", "", "Korvex Control"));
  ASSERT_TRUE(tree.SetValue("CLSID\\{X}\\InprocServer32", "ThreadingModel", "Apartment"));
  ASSERT_TRUE(tree.SetValue("CLSID\\{X}\\InprocServer32", "", "/opt/k.so"));
  ASSERT_TRUE(tree.CreateKey("CLSID\\{X}\\Control"));
  ASSERT_TRUE(tree.SetLocked("TypeLib", true));
  // Added last yet written first, because keys are written in sorted order and not in order of
  // insertion. The '=' in the name becomes %3D, since a plain one would end the name; '%' itself
  // becomes %25 and the line break %0D%0A, while quotes stay as they are.
  ASSERT_TRUE(tree.SetValue("A", "odd=name", "100% \"sure\"\r\n"));
  EXPECT_EQ(tree.Serialize(),
            "KORVEX-REGISTRY 1\n"
            "[A]\n"
            "odd%3Dname=100%25 \"sure\"%0D%0A\n"
            "[CLSID]\n"
            "[CLSID\\{X}]\n"
            "=Korvex Control\n"
            "[CLSID\\{X}\\Control]\n"
            "[CLSID\\{X}\\InprocServer32]\n"
            "=/opt/k.so\n"
            "ThreadingModel=Apartment\n"
            "[TypeLib] locked\n");
}

TEST(RegistryTreeTest, EveryNameAndValueSurvivesTheRoundTrip) {
  RegistryTree tree;
  std::string all_bytes;
  // Starts at 1; the zero byte is covered by the "Root" value below.
  for (int byte = 1; byte < 256; ++byte) all_bytes += static_cast<char>(byte);
  const std::string no_separator = [&] {
    std::string text = all_bytes;
    // A backslash separates key names, so it cannot be part of one. Value names and values may
    // contain it and get the full set.
    std::erase(text, '\\');
    return text;
  }();
  ASSERT_TRUE(tree.SetValue(no_separator, all_bytes, all_bytes));
  ASSERT_TRUE(tree.SetValue("[x]\\=y=", "", ""));
  // The explicit length of 10 keeps the part after the zero byte, where construction from the bare
  // literal would stop at "nul".
  ASSERT_TRUE(tree.SetValue("Root", "", std::string("nul\0inside", 10)));
  ASSERT_TRUE(tree.CreateKey("Empty\\Deeper\\Deepest"));
  ASSERT_TRUE(tree.SetLocked("Empty\\Deeper", true));
  ASSERT_TRUE(tree.SetValue("", "at the root", "1"));

  const auto parsed = RegistryTree::Parse(tree.Serialize());
  ASSERT_TRUE(parsed.has_value());
  EXPECT_TRUE(*parsed == tree);
  // The getters are checked besides the equality, which would also hold if both trees had lost the
  // same data.
  EXPECT_EQ(parsed->GetValue(no_separator, all_bytes), all_bytes);
  EXPECT_EQ(parsed->GetValue("Root"), std::string("nul\0inside", 10));
  EXPECT_TRUE(parsed->KeyExists("Empty\\Deeper\\Deepest"));
  EXPECT_TRUE(parsed->IsLocked("Empty\\Deeper"));
  EXPECT_EQ(parsed->GetValue("", "at the root"), "1");
}

TEST(RegistryTreeTest, RefusesTextThatIsNoRegistry) {
  // Apart from the empty text, each case departs from the form in the one way its first field
  // names, so that a refusal can be put down to it. The escaped separator is refused because no
  // key name can contain a backslash, even though the escape itself is well formed.
  const struct {
    const char* why;
    std::string text;
  } kCases[] = {
      {"empty", ""},
      {"no signature", "[A]\n=1\n"},
      {"another version", "KORVEX-REGISTRY 2\n"},
      {"value before a section", "KORVEX-REGISTRY 1\n=1\n"},
      {"line without =", "KORVEX-REGISTRY 1\n[A]\nvalue\n"},
      {"open section", "KORVEX-REGISTRY 1\n[A\n"},
      {"unknown mark", "KORVEX-REGISTRY 1\n[A] readonly\n"},
      {"empty name in a path", "KORVEX-REGISTRY 1\n[A\\\\B]\n"},
      {"short escape", "KORVEX-REGISTRY 1\n[A]\n=%4\n"},
      {"bad escape", "KORVEX-REGISTRY 1\n[A]\n=%G0\n"},
      {"unescaped control byte", "KORVEX-REGISTRY 1\n[A]\n=a\tb\n"},
      {"escaped separator in a key name", "KORVEX-REGISTRY 1\n[A%5CB]\n"},
  };
  for (const auto& c : kCases) {
    EXPECT_FALSE(RegistryTree::Parse(c.text).has_value()) << c.why;
  }
  // Blank lines are skipped, even between a section and its value.
  EXPECT_TRUE(RegistryTree::Parse("KORVEX-REGISTRY 1\n\n[A]\n\n=1\n").has_value());
}

TEST(RegistryTreeTest, NamesIgnoreCaseAndKeepTheirFirstSpelling) {
  RegistryTree tree;
  ASSERT_TRUE(tree.SetValue("CLSID\\{abc}", "Name", "1"));
  // Finds the key and value of the line before despite the different case, so it replaces the data
  // with "2" and leaves both spellings alone. The name lists below have one entry each, which
  // shows that no second key or value arose.
  ASSERT_TRUE(tree.SetValue("clsid\\{ABC}", "NAME", "2"));
  EXPECT_EQ(tree.GetValue("Clsid\\{Abc}", "name"), "2");
  EXPECT_EQ(tree.SubKeyNames(""), std::vector<std::string>{"CLSID"});
  EXPECT_EQ(tree.SubKeyNames("CLSID"), std::vector<std::string>{"{abc}"});
  EXPECT_EQ(tree.ValueNames("CLSID\\{abc}"), std::vector<std::string>{"Name"});
}

TEST(RegistryTreeTest, DeletesTreesAndValues) {
  RegistryTree tree;
  ASSERT_TRUE(tree.SetValue("A\\B\\C", "", "1"));
  ASSERT_TRUE(tree.SetValue("A", "v", "2"));
  EXPECT_TRUE(tree.DeleteTree("A\\B"));
  EXPECT_FALSE(tree.KeyExists("A\\B"));
  EXPECT_TRUE(tree.KeyExists("A"));
  // The result tells whether the path is now absent, not whether anything was removed. Malformed
  // paths are different: an empty name, as in "A\\\\B" or after a trailing separator, makes the
  // call fail.
  EXPECT_TRUE(tree.DeleteTree("A\\B")) << "a key that is gone is gone";
  EXPECT_TRUE(tree.DeleteTree("Never\\There"));
  EXPECT_TRUE(tree.DeleteValue("A", "v"));
  EXPECT_FALSE(tree.GetValue("A", "v").has_value());
  EXPECT_FALSE(tree.DeleteTree("A\\\\B")) << "no key path";
  EXPECT_FALSE(tree.SetValue("A\\", "", "1"));
}

TEST(RegistryTreeTest, LockedKeysRefuseEveryChangeBelowThem) {
  RegistryTree tree;
  ASSERT_TRUE(tree.SetValue("CLSID\\{X}", "", "old"));
  ASSERT_TRUE(tree.SetValue("Other", "", "free"));
  ASSERT_TRUE(tree.SetLocked("CLSID", true));
  // A full copy to compare with after the refusals. It would reveal parents created too early: for
  // "CLSID\\{Y}\\Deep" the lock on CLSID has to be noticed before {Y} is added.
  const RegistryTree before = tree;

  EXPECT_FALSE(tree.SetValue("CLSID\\{X}", "", "new"));
  EXPECT_FALSE(tree.SetValue("CLSID", "", "new"));
  EXPECT_FALSE(tree.SetValue("CLSID\\{Y}\\Deep", "", "new"));
  EXPECT_FALSE(tree.CreateKey("CLSID\\{Y}"));
  EXPECT_FALSE(tree.DeleteTree("CLSID\\{X}"));
  EXPECT_FALSE(tree.DeleteTree("CLSID"));
  EXPECT_FALSE(tree.DeleteValue("CLSID\\{X}", ""));
  EXPECT_TRUE(tree == before) << "a refused change leaves nothing behind";

  // Calls that change nothing are no writes.
  EXPECT_TRUE(tree.SetValue("CLSID\\{X}", "", "old"));
  EXPECT_TRUE(tree.CreateKey("CLSID\\{X}"));
  EXPECT_TRUE(tree.DeleteTree("CLSID\\{Absent}"));
  EXPECT_TRUE(tree.DeleteValue("CLSID\\{X}", "absent"));
  EXPECT_TRUE(tree.SetValue("Other", "", "changed"));

  // A lock below a key protects it from a delete of the whole tree.
  ASSERT_TRUE(tree.SetLocked("CLSID", false));
  ASSERT_TRUE(tree.SetLocked("CLSID\\{X}", true));
  EXPECT_FALSE(tree.DeleteTree("CLSID"));
  // The empty path is the root, so this would remove the whole tree, including the locked key two
  // levels down.
  EXPECT_FALSE(tree.DeleteTree(""));
  // A lock covers its own key and what lies below it, not its siblings.
  EXPECT_TRUE(tree.SetValue("CLSID\\{Y}", "", "beside the lock"));
}

TEST(RegistryFileTest, UpdatesAreReadBackAndWrittenWhole) {
  const TempDir dir;
  // Neither "new" nor "directory" exists yet, so the first update has to create both before it can
  // write.
  const auto file = dir.path() / "new" / "directory" / "registry";
  const ScopedRegistry scoped(file);
  EXPECT_EQ(RegistryLocation(), file.string());

  const auto empty = ReadRegistry();
  ASSERT_TRUE(empty.has_value()) << "a missing file is an empty registry";
  EXPECT_TRUE(*empty == RegistryTree());

  ASSERT_TRUE(UpdateRegistry([](RegistryTree& tree) { return tree.SetValue("K", "", "v"); }));
  EXPECT_EQ(ReadWholeFile(file), "KORVEX-REGISTRY 1\n[K]\n=v\n");
  // Adds to what the first update stored: K still has its value afterwards, so the callback is
  // handed the tree from the file and not an empty one.
  ASSERT_TRUE(UpdateRegistry([](RegistryTree& tree) { return tree.SetValue("K\\L", "n", "w"); }));
  const auto read = ReadRegistry();
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->GetValue("K"), "v");
  EXPECT_EQ(read->GetValue("K\\L", "n"), "w");
  EXPECT_EQ(
      std::distance(std::filesystem::directory_iterator(file.parent_path()), std::filesystem::directory_iterator()), 1)
      << "no temporary file is left beside the registry";
}

TEST(RegistryFileTest, ARefusedChangeWritesNothing) {
  const TempDir dir;
  const auto file = dir.path() / "registry";
  const ScopedRegistry scoped(file);
  EXPECT_FALSE(UpdateRegistry([](RegistryTree& tree) {
    // Succeeds on the tree in memory, but the false returned next discards that tree. Returning
    // false is how a callback abandons a half-made change.
    tree.SetValue("Half", "", "done");
    return false;
  }));
  EXPECT_FALSE(std::filesystem::exists(file));
}

TEST(RegistryFileTest, AFileThatIsNoRegistryIsNeitherReadNorOverwritten) {
  const TempDir dir;
  const std::string file = dir.WriteFile("registry", "something else\n");
  const ScopedRegistry scoped(file);
  // Unlike a missing file, an unparsable one is not an empty registry. Treating it as empty would
  // let the update below replace foreign content.
  EXPECT_FALSE(ReadRegistry().has_value());
  EXPECT_FALSE(UpdateRegistry([](RegistryTree& tree) { return tree.SetValue("K", "", "v"); }));
  EXPECT_EQ(ReadWholeFile(file), "something else\n");
}

TEST(RegistryFileTest, ALocationThatCannotBeWrittenFailsUpdates) {
  const TempDir dir;
  // A regular file where a directory should be: no user, root included,
  // can create the registry below it.
  const std::string blocker = dir.WriteFile("blocker", "");
  const ScopedRegistry scoped(std::filesystem::path(blocker) / "registry");
  // The path runs through a regular file, which is an error and not the missing file that would
  // read as empty.
  EXPECT_FALSE(ReadRegistry().has_value());
  EXPECT_FALSE(UpdateRegistry([](RegistryTree& tree) { return tree.SetValue("K", "", "v"); }));
}

TEST(RegistryFileTest, AChangeThatChangesNothingNeedsNoWrite) {
  const TempDir dir;
  const auto file = dir.path() / "registry";
  const ScopedRegistry scoped(file);
  ASSERT_TRUE(UpdateRegistry([](RegistryTree& tree) { return tree.SetValue("K", "", "v"); }));
  const auto written = std::filesystem::last_write_time(file);
  // Puts the time stamp an hour back, so that a rewrite shows even if it falls within the same
  // tick of the file clock as the first write.
  std::filesystem::last_write_time(file, written - std::chrono::hours(1));
  // Both calls succeed without changing anything: the value is already "v" and the key "None" does
  // not exist. The update therefore reports success but must not touch the file.
  EXPECT_TRUE(
      UpdateRegistry([](RegistryTree& tree) { return tree.SetValue("K", "", "v") && tree.DeleteTree("None"); }));
  EXPECT_EQ(std::filesystem::last_write_time(file), written - std::chrono::hours(1));
}

TEST(RegistryFileTest, WithoutAChoiceTheEnvironmentNamesTheFile) {
  SetRegistryLocation({});
  const char* chosen = std::getenv("KORVEX_REGISTRY");
  // A variable that is set but empty counts as not set.
  if (chosen != nullptr && *chosen != '\0') {
    EXPECT_EQ(RegistryLocation(), chosen);
  } else {
    EXPECT_TRUE(RegistryLocation().ends_with("/korvex/registry")) << RegistryLocation();
  }
}

}  // namespace
}  // namespace korvex::framework
