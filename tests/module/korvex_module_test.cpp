/*
 * Drives the module from outside, as a host or a registration tool would, through its exported Dll
 * entry points. The fixture points the registry at a file in a temporary directory, so
 * registration tests call an entry point and then read the resulting tree back. Object tests fetch
 * a class factory, create controls or property pages from it and question them through their
 * interfaces. The module's count of objects and locks outlasts a single test, so each test has to
 * let go of what it creates. The last test needs no registry and compares the two export lists in
 * the source tree.
 */
#include <korvex/module/korvex_module.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/module/korvex_exports.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/module/korvex_prop_page.h>
#include <korvex/module/korvex_type_library.h>
#include <korvex/framework/registry.h>
#include "support/temp_dir.h"

namespace korvex {
namespace {

using korvex::testing::ReadWholeFile;
using korvex::testing::TempDir;
using framework::Guid;
using framework::HResult;
using framework::ObjectFactory;
using framework::ObjectRef;
using framework::RegistryTree;
using framework::ToString;

// The root keys of the control, its page and the type library. The helpers below judge from these
// keys whether something is registered.
const std::string kControlKey = "CLSID\\" + ToString(kControlClassGuid);
const std::string kPageKey = "CLSID\\" + ToString(kPropPageClassGuid);
const std::string kLibraryKey = "TypeLib\\" + ToString(kTypeLibraryGuid);

// Gives each test a registry file of its own and helpers to read it, lock keys in it and fetch
// factories.
class KorvexModuleTest : public ::testing::Test {
 protected:
  KorvexModuleTest() { framework::SetRegistryLocation(registry_file_.string()); }
  // The body runs before the members are destroyed, so the registry stops pointing into the
  // temporary directory before that directory goes.
  ~KorvexModuleTest() override { framework::SetRegistryLocation({}); }

  // Reads the file anew on each call and returns a copy, so a kept result is a snapshot that later
  // steps do not change. An unreadable registry records a failure and yields an empty tree; ASSERT
  // cannot be used here because the function returns a value.
  RegistryTree Registry() const {
    auto tree = framework::ReadRegistry();
    EXPECT_TRUE(tree.has_value());
    return tree ? *tree : RegistryTree();
  }
  // Sets the lock within a registry update, so the entry points meet it when they open the
  // registry themselves.
  static bool Lock(std::string_view key, bool locked = true) {
    return framework::UpdateRegistry([&](RegistryTree& registry) { return registry.SetLocked(key, locked); });
  }
  bool LibraryRegistered() const { return Registry().KeyExists(kLibraryKey); }
  // True only if both the class key and the ProgID key exist. False can therefore still mean that
  // one of them is left, which is why some tests check the keys one by one.
  bool ControlRegistered() const {
    return Registry().KeyExists(kControlKey) && Registry().KeyExists(std::string(kKorvexCtrlProgId));
  }
  bool PageRegistered() const { return Registry().KeyExists(kPageKey); }

  // Returns nullptr if the module refuses the class. The cast from void* relies on the entry point
  // having stored an ObjectFactory pointer. The tests do not release the result.
  static ObjectFactory* Factory(const Guid& clsid) {
    void* object = nullptr;
    if (DllGetClassObject(&clsid, &framework::IID_IClassFactory, &object) != framework::S_OK) return nullptr;
    return static_cast<ObjectFactory*>(object);
  }

  TempDir dir_;
  // Has to stay below dir_, since members are initialised in order of declaration and this one
  // uses the directory's path.
  std::filesystem::path registry_file_ = dir_.path() / "registry";
};

TEST_F(KorvexModuleTest, RegisterThenUnregisterLeavesTheRegistryAsItWas) {
  // Someone else's entries, which neither step may touch.
  ASSERT_TRUE(framework::UpdateRegistry([](RegistryTree& registry) {
    // The empty TypeLib key is there to catch an unregistration that also removes a parent key
    // once nothing is left under it.
    return registry.SetValue("CLSID\\{00000000-1111-2222-3333-444444444444}", "", "Other") &&
           registry.SetValue("Interface\\{00000000-1111-2222-3333-555555555555}\\TypeLib", "", "{x}") &&
           registry.CreateKey("TypeLib");
  }));
  // Taken after the foreign entries are written, so the comparison at the end covers them too.
  const RegistryTree before = Registry();

  EXPECT_EQ(DllRegisterServer(), 0);
  EXPECT_TRUE(LibraryRegistered());
  EXPECT_TRUE(ControlRegistered());
  EXPECT_TRUE(PageRegistered());
  EXPECT_EQ(DllRegisterServer(), 0) << "registering again changes nothing";

  EXPECT_EQ(DllUnregisterServer(), 0);
  EXPECT_FALSE(LibraryRegistered());
  // Checks both keys separately, because ControlRegistered() would turn false as soon as one of
  // them was gone.
  EXPECT_FALSE(Registry().KeyExists(kControlKey));
  EXPECT_FALSE(Registry().KeyExists(std::string(kKorvexCtrlProgId)));
  EXPECT_FALSE(PageRegistered());
  EXPECT_FALSE(Registry().KeyExists("Interface\\" + ToString(kDispatchGuid)));
  EXPECT_FALSE(Registry().KeyExists("Interface\\" + ToString(kEventsGuid)));
  // Compares whole trees, so a leftover key that no line above names is found as well. On failure
  // the raw file is printed.
  EXPECT_TRUE(Registry() == before) << ReadWholeFile(registry_file_);
  EXPECT_EQ(DllUnregisterServer(), 0) << "unregistering what is not registered succeeds";
}

TEST_F(KorvexModuleTest, TheControlIsRegisteredWithItsTypeLibraryVersionAndMiscStatus) {
  ASSERT_EQ(DllRegisterServer(), 0);
  const RegistryTree registry = Registry();
  const std::string module_file = TheKorvexModule().state().path();
  // An empty path would make the file entries below compare against almost nothing, so the test
  // ends here in that case.
  ASSERT_FALSE(module_file.empty());

  // An empty name means the key's default value. A value of nullopt means that the entry must not
  // exist, as for ThreadingModel. The 409 in the type library's path is the language id 0x0409 in
  // hexadecimal without its leading zero.
  const struct {
    std::string key;
    std::string name;
    std::optional<std::string> value;
  } kValues[] = {
      {kControlKey, "", "Korvex Control"},
      {kControlKey + "\\MiscStatus\\1", "", "132497"},
      {kControlKey + "\\MiscStatus", "", "0"},
      {kControlKey + "\\ToolboxBitmap32", "", module_file + ", 1"},
      {kControlKey + "\\Version", "", "1.1"},
      {kControlKey + "\\TypeLib", "", "{6F60EA08-DDC2-44D0-BC94-A49312E10E98}"},
      {kControlKey + "\\ProgID", "", "KORVEX.KorvexCtrl.1"},
      {kControlKey + "\\InprocServer32", "", module_file},
      {kControlKey + "\\InprocServer32", "ThreadingModel", std::nullopt},
      {"KORVEX.KorvexCtrl.1", "", "Korvex Control"},
      {"KORVEX.KorvexCtrl.1\\CLSID", "", "{6F60EA0B-DDC2-44D0-BC94-A49312E10E98}"},
      {kPageKey, "", "Korvex Property Page"},
      {kPageKey + "\\InprocServer32", "", module_file},
      {kLibraryKey + "\\1.1", "", "Norlith Korvex ActiveX Control module"},
      {kLibraryKey + "\\1.1\\409\\win32", "", module_file},
      {kLibraryKey + "\\1.1\\FLAGS", "", "2"},
      {"Interface\\" + ToString(kDispatchGuid), "", "_DKorvex"},
      {"Interface\\" + ToString(kEventsGuid), "", "_DKorvexEvents"},
  };
  for (const auto& v : kValues) EXPECT_EQ(registry.GetValue(v.key, v.name), v.value) << v.key << " " << v.name;
  EXPECT_TRUE(registry.KeyExists(kControlKey + "\\Control"));
  EXPECT_FALSE(registry.KeyExists(kControlKey + "\\Insertable"));
  EXPECT_FALSE(registry.KeyExists("KORVEX.KorvexCtrl.1\\Insertable"));
  // The page's factory does carry a ProgID, but registration must write it neither below the class
  // key nor as a key of its own.
  EXPECT_FALSE(registry.KeyExists(kPageKey + "\\ProgID"));
  EXPECT_FALSE(registry.KeyExists(std::string(kKorvexPropPageProgId))) << "no ProgID for the page";
  // The same number that the registry holds in decimal under MiscStatus\1: 0x20591 is 131072 +
  // 1425 = 132497.
  EXPECT_EQ(KorvexMiscStatus(), 0x20591u);
}

// The type library goes first, then the control, then the page. A failed step leaves nothing of
// itself behind, while an earlier one stays: with CLSID locked the library remains registered, but
// with Interface locked not even the library's own key is left.
TEST_F(KorvexModuleTest, RegistrationStopsAtTheFirstStepThatCannotBeWritten) {
  const struct {
    const char* locked;
    HResult result;
    bool library, control, page;
  } kCases[] = {
      {"TypeLib", framework::SELFREG_E_TYPELIB, false, false, false},
      {"Interface", framework::SELFREG_E_TYPELIB, false, false, false},
      {"CLSID", framework::SELFREG_E_CLASS, true, false, false},
      {"KORVEX.KorvexCtrl.1", framework::SELFREG_E_CLASS, true, false, false},
  };
  for (const auto& c : kCases) {
    // Starts each case from an empty registry; the lock of the case before is stored in the file
    // and goes with it.
    std::filesystem::remove(registry_file_);
    ASSERT_TRUE(Lock(c.locked));
    EXPECT_EQ(DllRegisterServer(), c.result) << c.locked;
    EXPECT_EQ(LibraryRegistered(), c.library) << c.locked;
    // Looks at the class key alone. With the ProgID locked, ControlRegistered() would be false
    // even if the class key had been left behind.
    EXPECT_EQ(Registry().KeyExists(kControlKey), c.control) << c.locked;
    EXPECT_EQ(PageRegistered(), c.page) << c.locked;
  }
}

// Removal also begins with the type library. If that fails, the classes stay untouched; if the
// classes fail, the library is already gone.
TEST_F(KorvexModuleTest, UnregistrationStopsAtTheFirstStepThatCannotBeWritten) {
  const struct {
    const char* locked;
    HResult result;
    bool library_left, classes_left;
  } kCases[] = {
      {"TypeLib", framework::SELFREG_E_TYPELIB, true, true},
      {"CLSID", framework::SELFREG_E_CLASS, false, true},
  };
  for (const auto& c : kCases) {
    std::filesystem::remove(registry_file_);
    ASSERT_EQ(DllRegisterServer(), 0);
    // Locked only after registering, since the lock would otherwise make the registration fail.
    ASSERT_TRUE(Lock(c.locked));
    EXPECT_EQ(DllUnregisterServer(), c.result) << c.locked;
    EXPECT_EQ(LibraryRegistered(), c.library_left) << c.locked;
    // Needs both keys, so with CLSID locked this also shows that the ProgID was not removed ahead
    // of the class key.
    EXPECT_EQ(ControlRegistered(), c.classes_left) << c.locked;
  }
}

TEST_F(KorvexModuleTest, ARegistryFileThatCannotBeWrittenFailsTheFirstStep) {
  // A plain file stands where a directory is needed, so the registry cannot be created below it,
  // even by a user whom permission bits would not stop.
  const std::string blocker = dir_.WriteFile("blocker", "");
  framework::SetRegistryLocation((std::filesystem::path(blocker) / "registry").string());
  EXPECT_EQ(DllRegisterServer(), framework::SELFREG_E_TYPELIB);
  EXPECT_EQ(DllUnregisterServer(), framework::SELFREG_E_TYPELIB);

  // Content that does not parse must fail the step too, and the file must keep its bytes instead
  // of being replaced by a new registry.
  const std::string not_a_registry = dir_.WriteFile("garbage", "not a registry\n");
  framework::SetRegistryLocation(not_a_registry);
  EXPECT_EQ(DllRegisterServer(), framework::SELFREG_E_TYPELIB);
  EXPECT_EQ(ReadWholeFile(not_a_registry), "not a registry\n");
}

TEST_F(KorvexModuleTest, GivesOutTheFactoriesOfTheControlAndOfItsPageOnly) {
  const Guid kUnknown{0x12345678, 0x9ABC, 0xDEF0, {1, 2, 3, 4, 5, 6, 7, 8}};
  // The first three are identifiers that the module does use, but for interfaces and the library,
  // not for classes that can be created.
  const Guid kNotClasses[] = {kDispatchGuid, kTypeLibraryGuid, kEventsGuid, kUnknown, framework::GUID_NULL};
  for (const Guid& clsid : kNotClasses) {
    // Starts as a non-null pointer, so the check for nullptr below proves that the failing call
    // clears it.
    void* object = &dir_;
    EXPECT_EQ(DllGetClassObject(&clsid, &framework::IID_IClassFactory, &object), framework::CLASS_E_CLASSNOTAVAILABLE)
        << ToString(clsid);
    EXPECT_EQ(object, nullptr);
  }

  ObjectFactory* controls = Factory(kControlClassGuid);
  ASSERT_NE(controls, nullptr);
  EXPECT_EQ(controls->prog_id(), "KORVEX.KorvexCtrl.1");
  EXPECT_EQ(controls->runtime_class().name(), "CKorvexCtrl");
  ObjectRef control;
  ASSERT_EQ(controls->CreateInstance(&control), framework::S_OK);
  ASSERT_NE(control.As<CKorvexCtrl>(), nullptr);
  EXPECT_EQ(control.As<CKorvexCtrl>()->ACount(), 0);
  ASSERT_NE(control.dispatch(), nullptr);
  // Reads the property by name through the dispatch interface and expects the same zero as the
  // direct call above, held as a Short.
  EXPECT_EQ(control.dispatch()->Get("ACount"), framework::Variant::Short(0));

  ObjectFactory* pages = Factory(kPropPageClassGuid);
  ASSERT_NE(pages, nullptr);
  EXPECT_EQ(pages->prog_id(), "KORVEX.KorvexPropPage.1");
  ObjectRef page;
  ASSERT_EQ(pages->CreateInstance(&page), framework::S_OK);
  ASSERT_NE(page.As<CKorvexPropPage>(), nullptr);
  EXPECT_EQ(page.As<CKorvexPropPage>()->caption(), "General");
  // The page offers no dispatch interface, unlike the control.
  EXPECT_EQ(page.dispatch(), nullptr);

  void* object = nullptr;
  EXPECT_EQ(DllGetClassObject(&kControlClassGuid, &framework::IID_IUnknown, &object), framework::S_OK);
  // Asking for IUnknown leads to the very factory that was handed out for IClassFactory.
  EXPECT_EQ(object, controls);
  // The class is known here and only the interface is not, so the code differs from the one for an
  // unknown class.
  EXPECT_EQ(DllGetClassObject(&kControlClassGuid, &framework::IID_IDispatch, &object), framework::E_NOINTERFACE);
  EXPECT_EQ(DllGetClassObject(&kControlClassGuid, &framework::IID_IClassFactory, nullptr), framework::E_POINTER);
  EXPECT_EQ(DllGetClassObject(nullptr, &framework::IID_IClassFactory, &object), framework::E_POINTER);
}

// A host that holds the control through the module asks the object for
// its interfaces; the class's private ones stay out of reach.
TEST_F(KorvexModuleTest, TheControlAnswersForTheInterfacesOfItsHosts) {
  ObjectFactory* controls = Factory(kControlClassGuid);
  ASSERT_NE(controls, nullptr);
  ObjectRef object;
  ASSERT_EQ(controls->CreateInstance(&object), framework::S_OK);
  CKorvexCtrl* control = object.As<CKorvexCtrl>();
  ASSERT_NE(control, nullptr);
  EXPECT_EQ(object.Query<framework::Dispatch>(), object.dispatch());
  // Each base of the control may sit at its own address within the object. The static_cast gives
  // the address of that base, so the test fails if Query returns a pointer to another part.
  EXPECT_EQ(object.Query<framework::EventSource>(), static_cast<framework::EventSource*>(control));
  EXPECT_EQ(object.Query<framework::PersistentProperties>(), static_cast<framework::PersistentProperties*>(control));
  EXPECT_EQ(object.Query<LastSendReport>(), static_cast<LastSendReport*>(control));
  EXPECT_EQ(object.Query<PreparedMessageSender>(), static_cast<PreparedMessageSender*>(control));
  EXPECT_EQ(object.Query<transport::TransportEvents>(), nullptr) << "a private base is no interface";

  // Through the connection point a sink hears the events.
  struct Recorder final : framework::EventSink {
    // Keeps only the event ids, in the order of their arrival.
    std::vector<framework::DispId> events;
    void OnEvent(framework::DispId event, std::span<const framework::Variant>) override { events.push_back(event); }
  } recorder;
  object.Query<framework::EventSource>()->Advise(&recorder);
  const std::filesystem::path file = dir_.path() / "a.txt";
  // The temporary stream closes at the end of the statement, so the text is on disk before the
  // control attaches the file.
  std::ofstream(file) << "attached\n";
  const framework::Variant arguments[] = {framework::Variant::String(file.string()), framework::Variant::Short(0)};
  EXPECT_TRUE(object.dispatch()->Call("AddAttachment", arguments).AsBool());
  // The recorder is declared after the object and so is destroyed first; it has to be withdrawn
  // before that. This also keeps the events of the later removal out of the list.
  object.Query<framework::EventSource>()->Unadvise(&recorder);
  // Needed beside the next check, because all_of is true for an empty list.
  EXPECT_FALSE(recorder.events.empty());
  EXPECT_TRUE(std::ranges::all_of(recorder.events, [](framework::DispId id) { return id == dispid::kStatusEvent; }));
  object.dispatch()->Call("RemoveAllAttachments");

  // Through the persistence the stored form is the control's own.
  object.dispatch()->Put("SourceAddress", framework::Variant::String("stored@example.org"));
  std::ostringstream through_interface;
  framework::SaveProperties(*object.Query<framework::PersistentProperties>(), through_interface);
  std::ostringstream through_class;
  control->SaveProperties(through_class);
  EXPECT_EQ(through_interface.str(), through_class.str());
  EXPECT_NE(through_interface.str().find("SourceAddress=stored@example.org\n"), std::string::npos) << through_interface.str();
  // A second control that starts without the address must get it from the saved text alone.
  ObjectRef other;
  ASSERT_EQ(controls->CreateInstance(&other), framework::S_OK);
  std::istringstream in(through_interface.str());
  framework::LoadProperties(*other.Query<framework::PersistentProperties>(), in);
  EXPECT_EQ(other.dispatch()->Get("SourceAddress").AsString(), "stored@example.org");

  ObjectFactory* pages = Factory(kPropPageClassGuid);
  ASSERT_NE(pages, nullptr);
  ObjectRef page;
  ASSERT_EQ(pages->CreateInstance(&page), framework::S_OK);
  EXPECT_EQ(page.Query<framework::EventSource>(), nullptr);
}

TEST_F(KorvexModuleTest, CanUnloadOnlyWhenNoObjectOrLockLives) {
  // Checked first, so that an object or lock left over from an earlier test shows up here and not
  // as a puzzling failure further down.
  ASSERT_EQ(DllCanUnloadNow(), framework::S_OK);
  ObjectFactory* controls = Factory(kControlClassGuid);
  ObjectFactory* pages = Factory(kPropPageClassGuid);
  ASSERT_NE(controls, nullptr);
  ASSERT_NE(pages, nullptr);
  {
    ObjectRef control;
    ASSERT_EQ(controls->CreateInstance(&control), framework::S_OK);
    EXPECT_EQ(DllCanUnloadNow(), framework::S_FALSE);
    // A second reference to the same control. Releasing the first must not free the module; this
    // one ends with the block, and then it may unload.
    const ObjectRef held_by_host = control;
    control.Release();
    EXPECT_EQ(DllCanUnloadNow(), framework::S_FALSE) << "another reference keeps the control";
  }
  // Both factory pointers are still held here, so holding a factory does not keep the module
  // loaded; only its objects and locks do.
  EXPECT_EQ(DllCanUnloadNow(), framework::S_OK);
  {
    ObjectRef page;
    ASSERT_EQ(pages->CreateInstance(&page), framework::S_OK);
    EXPECT_EQ(DllCanUnloadNow(), framework::S_FALSE);
  }
  EXPECT_EQ(DllCanUnloadNow(), framework::S_OK);

  // No object lives at this point, so the lock alone has to keep the module loaded.
  EXPECT_EQ(controls->LockServer(true), framework::S_OK);
  EXPECT_EQ(DllCanUnloadNow(), framework::S_FALSE);
  EXPECT_EQ(controls->LockServer(false), framework::S_OK);
  EXPECT_EQ(DllCanUnloadNow(), framework::S_OK);
}

TEST_F(KorvexModuleTest, TheClassesAreKnownByTheirRunTimeNames) {
  framework::AnyObject control = framework::CreateObject("CKorvexCtrl");
  ASSERT_NE(control.As<CKorvexCtrl>(), nullptr);
  // Compares addresses: the lookup by name has to find the class object itself, not an equal one.
  EXPECT_EQ(&KorvexCtrlClass(), framework::FindRuntimeClass("CKorvexCtrl"));
  framework::AnyObject page = framework::CreateObject("CKorvexPropPage");
  ASSERT_NE(page.As<CKorvexPropPage>(), nullptr);
  // Both objects are still alive here, but they were made by name and not by a factory, so the
  // module may unload all the same.
  EXPECT_EQ(DllCanUnloadNow(), framework::S_OK) << "only objects of the factories count";
}

TEST_F(KorvexModuleTest, TheControlClassAnswersForItsContainers) {
  EXPECT_EQ(KorvexClassId(), kControlClassGuid);
  EXPECT_EQ(KorvexUserTypeName(), "Korvex Control");
  // Stops the test on a wrong size, because the next line reads element 0.
  ASSERT_EQ(KorvexPropertyPages().size(), 1u);
  EXPECT_EQ(KorvexPropertyPages()[0], kPropPageClassGuid);
}

TEST_F(KorvexModuleTest, TheControlLoadsItsTypeLibraryOnceRegistered) {
  std::shared_ptr<const framework::TypeLibrary> library;
  // Nothing has been registered in this test's fresh registry yet, so the load has to fail first.
  EXPECT_EQ(LoadKorvexTypeLibrary(0x0409, &library), framework::TYPE_E_LIBNOTREGISTERED);
  ASSERT_EQ(DllRegisterServer(), 0);
  // Registration writes the library under 409, yet the neutral id 0 and 0x0407 have to find it as
  // well.
  for (const std::uint32_t lcid : {0x0409u, 0x0000u, 0x0407u}) {
    EXPECT_EQ(LoadKorvexTypeLibrary(lcid, &library), framework::S_OK) << lcid;
    // Compares shared pointers, so each load must return the one library object and not a copy.
    EXPECT_EQ(library, KorvexTypeLibrary());
  }
}

// The export description of the Windows build and the export list of the
// shared library name the same four entry points.
TEST(KorvexExportsTest, TheExportDescriptionsRecordTheOrdinals) {
  const std::string def = ReadWholeFile(std::filesystem::path(KORVEX_SOURCE_DIR) / "src/module/korvex32.def");
  std::map<std::string, int> ordinals;
  // Takes only whole lines of the form "DllCanUnloadNow @1 PRIVATE", which gives the pair
  // DllCanUnloadNow and 1. An entry without PRIVATE is skipped and then shows up as missing from
  // the map below.
  const std::regex line(R"(^\s*(\w+)\s+@(\d+)\s+PRIVATE\s*$)");
  std::istringstream lines(def);
  for (std::string text; std::getline(lines, text);) {
    std::smatch match;
    if (std::regex_match(text, match, line)) ordinals[match[1]] = std::stoi(match[2]);
  }
  EXPECT_EQ(
      ordinals,
      (std::map<std::string, int>{
          {"DllCanUnloadNow", 1}, {"DllGetClassObject", 2}, {"DllRegisterServer", 3}, {"DllUnregisterServer", 4}}));
  const std::string map = ReadWholeFile(std::filesystem::path(KORVEX_SOURCE_DIR) / "src/module/korvex32.map");
  for (const auto& [name, ordinal] : ordinals) {
    // The four spaces and the semicolon belong to the search text, so a longer name that merely
    // contains this one does not count.
    EXPECT_NE(map.find("    " + name + ";"), std::string::npos) << name;
  }
  EXPECT_NE(map.find("local:\n    *;"), std::string::npos) << "nothing else is exported";
}

}  // namespace
}  // namespace korvex
