/*
 * Drives class factories that share one ModuleState. A factory joins its module's list on
 * construction and leaves it on destruction; the module counts living objects and server locks,
 * and CanUnloadNow answers S_OK once both counts are back at zero. Class lookup and the registry
 * walk both go through that same list.
 */
#include <korvex/framework/object_factory.h>

#include <gtest/gtest.h>

#include <vector>

namespace korvex::framework {
namespace {

struct Gadget {
  int value = 3;
};

struct Broken {
  Broken() { throw std::runtime_error("cannot"); }
};

// A constructor template cannot be given its type argument explicitly, so std::type_identity
// carries the type to be created.
const RuntimeClass kGadgetClass("TestGadget", std::type_identity<Gadget>{});
const RuntimeClass kBrokenClass("TestBroken", std::type_identity<Broken>{});

// Data of the test program, to find its file by.
const char kAnchor = 0;

constexpr Guid kGadgetId{0x11111111, 1, 1, {1, 1, 1, 1, 1, 1, 1, 1}};
constexpr Guid kBrokenId{0x22222222, 2, 2, {2, 2, 2, 2, 2, 2, 2, 2}};

// Replaces the registry work with a log entry and a fixed answer, so the walk over the factories
// can be observed alone. The log is held by reference and must outlive the factory.
class RecordingFactory final : public ObjectFactory {
 public:
  RecordingFactory(ModuleState& module, const Guid& clsid, const RuntimeClass& runtime_class, bool succeeds,
                   std::vector<std::string>& log)
      : ObjectFactory(module, clsid, runtime_class, "Test.Object.1"), succeeds_(succeeds), log_(log) {}
  bool UpdateRegistry(bool register_class) override {
    log_.push_back(std::string(runtime_class().name()) + (register_class ? " register" : " unregister"));
    return succeeds_;
  }

 private:
  bool succeeds_;
  std::vector<std::string>& log_;
};

class ObjectFactoryTest : public ::testing::Test {
 protected:
  // Declaration order matters here: the factories use module_ and log_, so both must be built
  // before them and destroyed after them. Declaring gadgets_ before broken_ also fixes the order
  // in which the walk visits them.
  ModuleState module_{"TEST", nullptr, &kAnchor};
  std::vector<std::string> log_;
  RecordingFactory gadgets_{module_, kGadgetId, kGadgetClass, true, log_};
  RecordingFactory broken_{module_, kBrokenId, kBrokenClass, false, log_};
};

TEST_F(ObjectFactoryTest, ObjectsCountWhileAnyReferenceLives) {
  EXPECT_EQ(CanUnloadNow(module_), S_OK);
  ObjectRef first;
  ASSERT_EQ(gadgets_.CreateInstance(&first), S_OK);
  ASSERT_NE(first.As<Gadget>(), nullptr);
  EXPECT_EQ(first.As<Gadget>()->value, 3);
  ObjectRef second;
  ASSERT_EQ(gadgets_.CreateInstance(&second), S_OK);
  EXPECT_NE(first.As<Gadget>(), second.As<Gadget>()) << "a new object for every request";
  EXPECT_EQ(module_.objects(), 2);

  // A copy is another reference to the same object, so two objects now have three references.
  // Releasing first and second ends only the second object, which leaves a count of 1.
  ObjectRef copy = first;
  first.Release();
  second.Release();
  EXPECT_EQ(module_.objects(), 1);
  EXPECT_EQ(CanUnloadNow(module_), S_FALSE);
  copy.Release();
  EXPECT_EQ(CanUnloadNow(module_), S_OK);
}

TEST_F(ObjectFactoryTest, LocksKeepTheModuleAndCannotGoBelowNone) {
  EXPECT_EQ(gadgets_.LockServer(true), S_OK);
  EXPECT_EQ(broken_.LockServer(true), S_OK);
  EXPECT_EQ(CanUnloadNow(module_), S_FALSE);
  // Locks belong to the module and not to the factory that took them: gadgets_ gives back the one
  // taken through broken_. The count goes 2, 1, 0, and a further unlock is refused.
  EXPECT_EQ(gadgets_.LockServer(false), S_OK);
  EXPECT_EQ(CanUnloadNow(module_), S_FALSE);
  EXPECT_EQ(gadgets_.LockServer(false), S_OK);
  EXPECT_EQ(CanUnloadNow(module_), S_OK);
  EXPECT_EQ(gadgets_.LockServer(false), E_UNEXPECTED);
  // Had the refused unlock moved the count to -1, this lock would bring it to 0 and the module
  // would look free to unload.
  EXPECT_EQ(gadgets_.LockServer(true), S_OK);
  EXPECT_EQ(CanUnloadNow(module_), S_FALSE) << "a stray unlock did not cancel this lock";
  EXPECT_EQ(gadgets_.LockServer(false), S_OK);
}

TEST_F(ObjectFactoryTest, AFailingConstructorCreatesNothingAndCountsNothing) {
  ObjectRef object;
  EXPECT_EQ(broken_.CreateInstance(&object), E_FAIL);
  EXPECT_FALSE(object);
  EXPECT_EQ(CanUnloadNow(module_), S_OK);
  EXPECT_EQ(gadgets_.CreateInstance(nullptr), E_POINTER);
}

TEST_F(ObjectFactoryTest, HandsOutTheFactoryOfAClassOnly) {
  const struct {
    Guid clsid;
    Guid iid;
    HResult result;
    ObjectFactory* factory;
  } kCases[] = {
      {kGadgetId, IID_IClassFactory, S_OK, &gadgets_},
      {kGadgetId, IID_IUnknown, S_OK, &gadgets_},
      {kBrokenId, IID_IClassFactory, S_OK, &broken_},
      {kGadgetId, IID_IDispatch, E_NOINTERFACE, nullptr},
      {GUID_NULL, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE, nullptr},
      {IID_IClassFactory, IID_IClassFactory, CLASS_E_CLASSNOTAVAILABLE, nullptr},
  };
  for (const auto& c : kCases) {
    void* object = &log_;  // anything but null, to see it cleared
    EXPECT_EQ(GetClassObject(module_, c.clsid, c.iid, &object), c.result) << ToString(c.clsid);
    EXPECT_EQ(object, c.factory) << ToString(c.clsid);
  }
  EXPECT_EQ(GetClassObject(module_, kGadgetId, IID_IClassFactory, nullptr), E_POINTER);
}

TEST_F(ObjectFactoryTest, UpdatesTheRegistryThroughEveryFactoryUntilOneFails) {
  EXPECT_FALSE(ObjectFactory::UpdateRegistryAll(module_, true));
  EXPECT_EQ(log_, (std::vector<std::string>{"TestGadget register", "TestBroken register"}));
  log_.clear();
  {
    // Joins the same module behind broken_, so a walk that went on after the failure would add a
    // third log entry.
    RecordingFactory later(module_, kGadgetId, kGadgetClass, true, log_);
    EXPECT_FALSE(ObjectFactory::UpdateRegistryAll(module_, false));
  }
  EXPECT_EQ(log_, (std::vector<std::string>{"TestGadget unregister", "TestBroken unregister"}))
      << "the failure stops the walk before the last factory";
  EXPECT_EQ(module_.factories().size(), 2u) << "a destroyed factory leaves its module";
}

}  // namespace
}  // namespace korvex::framework
