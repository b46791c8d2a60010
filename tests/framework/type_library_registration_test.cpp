/*
 * Follows type libraries from a module's resources into the registry and back. Registration writes
 * the library under its id, version and locale with the module's path and adds its interfaces;
 * LoadRegTypeLib picks the best key and obtains the library from the loaded module at that path.
 * Each test works on a registry file of its own, and the fixture restores the default location
 * afterwards.
 */
#include <korvex/framework/automation/type_library_registration.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <korvex/framework/registry.h>
#include "support/temp_dir.h"

namespace korvex::framework {
namespace {

using korvex::testing::TempDir;

// Data of the test program, to find its file by.
const char kAnchor = 0;

constexpr Guid kLibraryId{0xA0000001, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
constexpr Guid kInterfaceId{0xA0000002, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// Belongs to no library made here; it stands for an interface that unregistering has to leave
// alone.
constexpr Guid kForeignInterfaceId{0xB0000002, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};

// Libraries from here differ only in their minor version and the help text derived from it, which
// is how the tests recognise the one they got.
std::shared_ptr<const TypeLibrary> MakeLibrary(std::uint16_t minor) {
  auto library = std::make_shared<TypeLibrary>();
  library->guid = kLibraryId;
  library->name = "TESTLib";
  library->major = 1;
  library->minor = minor;
  library->lcid = 0x0409;
  library->flags = LIBFLAG_FCONTROL;
  library->help = "Test library " + std::to_string(minor);
  TypeInfo dispatch;
  dispatch.guid = kInterfaceId;
  dispatch.name = "_DTest";
  library->types.push_back(dispatch);
  return library;
}

ResourceTable TableWith(std::uint16_t minor) {
  ResourceTable table;
  // The table stores a function and not a library, so the library is built when it is asked for.
  table.type_libraries.emplace(1, [minor] { return MakeLibrary(minor); });
  return table;
}

class TypeLibraryRegistrationTest : public ::testing::Test {
 protected:
  // dir_ already exists here, because members are built before the constructor body runs. Likewise
  // the destructor body resets the location before dir_ is destroyed.
  TypeLibraryRegistrationTest() { SetRegistryLocation((dir_.path() / "registry").string()); }
  ~TypeLibraryRegistrationTest() override { SetRegistryLocation({}); }

  RegistryTree Registry() const {
    auto tree = ReadRegistry();
    return tree ? *tree : RegistryTree();
  }

  TempDir dir_;
  const ResourceTable table_2_ = TableWith(2);
  const ResourceTable table_10_ = TableWith(10);
  // Both modules use the same anchor, so both have the test program's file as their path although
  // they carry different versions. The tables are declared before the modules, which keep pointers
  // to them.
  ModuleState module_2_{"TEST2", &table_2_, &kAnchor};
  ModuleState module_10_{"TEST10", &table_10_, &kAnchor};
};

TEST_F(TypeLibraryRegistrationTest, RegistersTheLibraryAndItsInterfacesUnderTheModuleFile) {
  ASSERT_FALSE(module_2_.path().empty());
  ASSERT_TRUE(RegisterModuleTypeLib(module_10_, kLibraryId));
  const RegistryTree registry = Registry();
  // Versions are written in hexadecimal, so 1.10 becomes "1.a". The locale is hexadecimal too and
  // loses its leading zero: 0x0409 becomes "409".
  const std::string key = "TypeLib\\" + ToString(kLibraryId) + "\\1.a";
  EXPECT_EQ(registry.GetValue(key), "Test library 10");
  EXPECT_EQ(registry.GetValue(key + "\\FLAGS"), "2");
  EXPECT_EQ(registry.GetValue(key + "\\409\\win32"), module_10_.path());
  EXPECT_FALSE(registry.KeyExists(key + "\\HELPDIR"));
  const std::string interface_key = "Interface\\" + ToString(kInterfaceId);
  EXPECT_EQ(registry.GetValue(interface_key), "_DTest");
  EXPECT_EQ(registry.GetValue(interface_key + "\\ProxyStubClsid32"), ToString(CLSID_PSDispatch));
  EXPECT_EQ(registry.GetValue(interface_key + "\\TypeLib"), ToString(kLibraryId));
  EXPECT_EQ(registry.GetValue(interface_key + "\\TypeLib", "Version"), "1.a");

  // The module has a type library, but its id is not the one asked for, so registration must fail
  // instead of storing it under the wrong id.
  EXPECT_FALSE(RegisterModuleTypeLib(module_10_, kInterfaceId)) << "the resource is another library";
}

TEST_F(TypeLibraryRegistrationTest, LoadsTheBestRegisteredVersionForTheLocale) {
  ASSERT_TRUE(RegisterModuleTypeLib(module_2_, kLibraryId));
  ASSERT_TRUE(RegisterModuleTypeLib(module_10_, kLibraryId));
  // The major version must match, while the minor one is a minimum and the highest registered
  // wins: with 1.2 and 1.10 present, a request for 1.2 loads 1.10. A request for 1.11 exceeds both
  // and finds nothing.
  const struct {
    std::uint16_t major, minor;
    std::uint32_t lcid;
    HResult result;
    std::uint16_t loaded_minor;
  } kCases[] = {
      {1, 0, 0x0409, S_OK, 10},
      {1, 2, 0x0409, S_OK, 10},
      {1, 10, 0x0409, S_OK, 10},
      {1, 11, 0x0409, TYPE_E_LIBNOTREGISTERED, 0},
      {2, 0, 0x0409, TYPE_E_LIBNOTREGISTERED, 0},
      {1, 1, 0x0809, S_OK, 10},  // the only locale there is
  };
  for (const auto& c : kCases) {
    std::shared_ptr<const TypeLibrary> library;
    EXPECT_EQ(LoadRegTypeLib(kLibraryId, c.major, c.minor, c.lcid, &library), c.result) << c.major << "." << c.minor;
    if (c.result == S_OK) {
      ASSERT_TRUE(library);
      EXPECT_EQ(library->minor, c.loaded_minor);
    } else {
      EXPECT_FALSE(library);
    }
  }
}

TEST_F(TypeLibraryRegistrationTest, PrefersTheLocaleThenItsLanguageThenTheNeutralLocale) {
  // Only the language key names a loaded module, so a load that succeeds
  // took that one and a load that fails took another.
  const std::string version_key = "TypeLib\\" + ToString(kLibraryId) + "\\1.2\\";
  const std::string missing = (dir_.path() / "missing.so").string();
  // The chained && makes the callback return false as soon as one value is refused, and then
  // nothing is written.
  ASSERT_TRUE(UpdateRegistry([&](RegistryTree& registry) {
    return registry.SetValue(version_key + "409\\win32", "", missing) &&
           registry.SetValue(version_key + "9\\win32", "", module_2_.path()) &&
           registry.SetValue(version_key + "0\\win32", "", missing);
  }));
  // The language is the low ten bits of the locale: 0x0809 & 0x3FF is 9, which leads to the key
  // "9". For 0x0411 the language would be "11", which has no key, so the search goes on to "0".
  const struct {
    std::uint32_t lcid;
    HResult result;
  } kCases[] = {
      {0x0409, TYPE_E_CANTLOADLIBRARY},  // the exact locale before its language
      {0x0809, S_OK},                    // the language
      {0x0411, TYPE_E_CANTLOADLIBRARY},  // the neutral locale before any other
  };
  for (const auto& c : kCases) {
    std::shared_ptr<const TypeLibrary> library;
    EXPECT_EQ(LoadRegTypeLib(kLibraryId, 1, 2, c.lcid, &library), c.result) << std::hex << c.lcid;
  }
}

TEST_F(TypeLibraryRegistrationTest, AModuleThatIsNotLoadedGivesNoLibrary) {
  ASSERT_TRUE(UpdateRegistry([&](RegistryTree& registry) {
    return registry.SetValue("TypeLib\\" + ToString(kLibraryId) + "\\1.2\\409\\win32", "",
                             (dir_.path() / "elsewhere.so").string());
  }));
  std::shared_ptr<const TypeLibrary> library;
  EXPECT_EQ(LoadRegTypeLib(kLibraryId, 1, 2, 0x0409, &library), TYPE_E_CANTLOADLIBRARY);
  EXPECT_EQ(LoadTypeLib((dir_.path() / "elsewhere.so").string(), &library), TYPE_E_CANTLOADLIBRARY);
  // The same call succeeds for the test program's own file, because that one is loaded and carries
  // a library.
  EXPECT_EQ(LoadTypeLib(module_2_.path(), &library), S_OK);
}

TEST_F(TypeLibraryRegistrationTest, UnregistersOneVersionOrEveryVersion) {
  ASSERT_TRUE(RegisterModuleTypeLib(module_2_, kLibraryId));
  ASSERT_TRUE(RegisterModuleTypeLib(module_10_, kLibraryId));
  // An interface key that names another library. Unregistering must compare this value before it
  // deletes an interface.
  ASSERT_TRUE(UpdateRegistry([](RegistryTree& registry) {
    return registry.SetValue("Interface\\" + ToString(kForeignInterfaceId) + "\\TypeLib", "", "{another}");
  }));
  const std::string library_key = "TypeLib\\" + ToString(kLibraryId);

  // Locale 0 removes version 1.2 although it was registered under 409.
  EXPECT_EQ(UnRegisterTypeLib(kLibraryId, 1, 2, 0), S_OK);
  EXPECT_FALSE(Registry().KeyExists(library_key + "\\1.2"));
  EXPECT_TRUE(Registry().KeyExists(library_key + "\\1.a"));
  EXPECT_TRUE(Registry().KeyExists("Interface\\" + ToString(kInterfaceId))) << "version 1.a still names it";

  ASSERT_TRUE(RegisterModuleTypeLib(module_2_, kLibraryId));
  // Takes no version and so removes both 1.2, registered again just above, and 1.a. With no
  // version left to name it, the interface key goes as well.
  EXPECT_TRUE(UnregisterModuleTypeLib(kLibraryId));
  EXPECT_FALSE(Registry().KeyExists(library_key));
  EXPECT_FALSE(Registry().KeyExists("Interface\\" + ToString(kInterfaceId)));
  EXPECT_TRUE(Registry().KeyExists("Interface\\" + ToString(kForeignInterfaceId)));
  EXPECT_TRUE(UnregisterModuleTypeLib(kLibraryId)) << "nothing registered is nothing to remove";

  ASSERT_TRUE(RegisterModuleTypeLib(module_2_, kLibraryId));
  // Names the exact locale this time. It is the only one of the only version, so removing it
  // empties the version key and then the library key.
  EXPECT_EQ(UnRegisterTypeLib(kLibraryId, 1, 2, 0x0409), S_OK);
  EXPECT_FALSE(Registry().KeyExists(library_key)) << "a library key without versions goes too";
}

TEST_F(TypeLibraryRegistrationTest, ARegistryThatCannotBeWrittenFails) {
  const std::string blocker = dir_.WriteFile("blocker", "");
  // Replaces the location set by the fixture with one below a regular file, which can be neither
  // read nor created. The fixture's destructor resets this one too.
  SetRegistryLocation((std::filesystem::path(blocker) / "registry").string());
  EXPECT_FALSE(RegisterModuleTypeLib(module_2_, kLibraryId));
  EXPECT_EQ(RegisterTypeLib(*MakeLibrary(2), module_2_.path(), {}), TYPE_E_REGISTRYACCESS);
  // Nothing was registered, yet the answer is an access error: a registry that cannot be read must
  // not pass for one without the library. LoadRegTypeLib below makes the same distinction from
  // TYPE_E_LIBNOTREGISTERED.
  EXPECT_EQ(UnRegisterTypeLib(kLibraryId, 0, 0, 0), TYPE_E_REGISTRYACCESS);
  std::shared_ptr<const TypeLibrary> library;
  EXPECT_EQ(LoadRegTypeLib(kLibraryId, 1, 0, 0, &library), TYPE_E_REGISTRYACCESS);
}

}  // namespace
}  // namespace korvex::framework
