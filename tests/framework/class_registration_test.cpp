/*
 * Checks what registering and unregistering a control or property page class does to the registry.
 * The fixture points the registry at a path in its own temporary directory, so each test starts
 * without entries and leaves none for the next. Tests call the registration functions, then read
 * the tree back as a fresh snapshot and compare keys, values or whole trees.
 */
#include <korvex/framework/class_registration.h>

#include <gtest/gtest.h>

#include <korvex/framework/registry.h>
#include "support/temp_dir.h"

namespace korvex::framework {
namespace {

using korvex::testing::TempDir;

// Data of the test program, to find its file by.
const char kAnchor = 0;

constexpr Guid kClassId{0xC0000001, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr Guid kOtherClassId{0xC0000002, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
constexpr Guid kLibraryId{0xC0000003, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};

class ClassRegistrationTest : public ::testing::Test {
 protected:
  ClassRegistrationTest() {
    SetRegistryLocation((dir_.path() / "registry").string());
    // Only id 7 has a string, so a test that passes 8 gets the missing type name.
    table_.strings.emplace(7, "Test Control");
  }
  // Resets the location while dir_ still exists: the body of a destructor runs before the members
  // are destroyed.
  ~ClassRegistrationTest() override { SetRegistryLocation({}); }

  RegistryTree Registry() const {
    auto tree = ReadRegistry();
    return tree ? *tree : RegistryTree();
  }

  TempDir dir_;
  ResourceTable table_;
  ModuleState module_{"TEST", &table_, &kAnchor};
};

TEST_F(ClassRegistrationTest, TheFlagsAddInsertableKeysAndAThreadingModel) {
  const std::string key = "CLSID\\" + ToString(kClassId);
  const struct {
    unsigned flags;
    bool insertable;
    std::optional<std::string> threading_model;
  } kCases[] = {
      {0, false, std::nullopt},
      {kRegInsertable, true, std::nullopt},
      {kRegApartmentThreading, false, "Apartment"},
  };
  // Each row undoes its registration, so an Insertable key from the second row cannot carry over
  // to the third, which expects none.
  for (const auto& c : kCases) {
    ASSERT_TRUE(RegisterControlClass(module_, kClassId, "Test.Control.1", 7, 3, c.flags, 0x20591, kLibraryId, 2, 5));
    const RegistryTree registry = Registry();
    EXPECT_EQ(registry.GetValue(key + "\\InprocServer32", "ThreadingModel"), c.threading_model);
    EXPECT_EQ(registry.KeyExists(key + "\\Insertable"), c.insertable);
    EXPECT_EQ(registry.KeyExists("Test.Control.1\\Insertable"), c.insertable);
    EXPECT_EQ(registry.GetValue(key + "\\Version"), "2.5");
    EXPECT_EQ(registry.GetValue(key + "\\ToolboxBitmap32"), module_.path() + ", 3");
    ASSERT_TRUE(UnregisterClass(kClassId, "Test.Control.1"));
    EXPECT_TRUE(Registry() == RegistryTree() ||
                (!Registry().KeyExists(key) && !Registry().KeyExists("Test.Control.1")));
  }
}

// The ProgID points to kOtherClassId, while kClassId has only a property page entry. Unregistering
// kClassId under that ProgID still succeeds and removes its own key, but has to keep the ProgID.
TEST_F(ClassRegistrationTest, AProgIdOfAnotherClassIsLeftAlone) {
  ASSERT_TRUE(RegisterControlClass(module_, kOtherClassId, "Test.Control.1", 7, 1, 0, 0, kLibraryId, 1, 0));
  ASSERT_TRUE(RegisterPropertyPageClass(module_, kClassId, 7));
  EXPECT_TRUE(UnregisterClass(kClassId, "Test.Control.1"));
  EXPECT_FALSE(Registry().KeyExists("CLSID\\" + ToString(kClassId)));
  EXPECT_EQ(Registry().GetValue("Test.Control.1\\CLSID"), ToString(kOtherClassId));
}

TEST_F(ClassRegistrationTest, AMissingTypeNameRegistersNothing) {
  EXPECT_FALSE(RegisterControlClass(module_, kClassId, "Test.Control.1", 8, 1, 0, 0, kLibraryId, 1, 0));
  EXPECT_FALSE(RegisterPropertyPageClass(module_, kClassId, 8));
  EXPECT_TRUE(Registry() == RegistryTree());
}

TEST_F(ClassRegistrationTest, ARefusedKeyLeavesTheWholeRegistrationUndone) {
  ASSERT_TRUE(UpdateRegistry([](RegistryTree& registry) { return registry.SetLocked("CLSID", true); }));
  // Taken after the lock, so the comparison shows only what the failed registration did.
  const RegistryTree before = Registry();
  EXPECT_FALSE(RegisterControlClass(module_, kClassId, "Test.Control.1", 7, 1, 0, 0, kLibraryId, 1, 0));
  EXPECT_TRUE(Registry() == before) << "the ProgID, written first, is not left behind";
}

}  // namespace
}  // namespace korvex::framework
