/*
 * Tests the table of runtime classes and the objects made from it. Constructing a RuntimeClass
 * enters its name for FindRuntimeClass and CreateObject, and destroying it removes the name; the
 * resulting AnyObject owns its object, remembers its class and offers a dispatch interface when
 * the type has one.
 */
#include <korvex/framework/runtime_class.h>

#include <gtest/gtest.h>

namespace korvex::framework {
namespace {

// Counts constructions minus destructions, so the tests can tell a moved owner (still 1) from a
// copied object (2) or a leaked one.
int live_widgets = 0;

struct Widget {
  Widget() { ++live_widgets; }
  ~Widget() { --live_widgets; }
  int value = 7;
};

class Automated final : public Dispatch {
 public:
  std::span<const Member> Members() const override { return {}; }
  std::span<const EventMember> Events() const override { return {}; }
  Variant Invoke(DispId, InvokeKind, std::span<const Variant>) override { return Variant::Short(5); }
};

struct Failing {
  Failing() { throw std::runtime_error("no"); }
};

const RuntimeClass kWidgetClass("TestWidget", std::type_identity<Widget>{});
const RuntimeClass kAutomatedClass("TestAutomated", std::type_identity<Automated>{});
const RuntimeClass kFailingClass("TestFailing", std::type_identity<Failing>{});

TEST(RuntimeClassTest, CreatesObjectsByClassName) {
  EXPECT_EQ(FindRuntimeClass("TestWidget"), &kWidgetClass);
  {
    AnyObject object = CreateObject("TestWidget");
    ASSERT_TRUE(object);
    EXPECT_EQ(object.runtime_class(), &kWidgetClass);
    ASSERT_NE(object.As<Widget>(), nullptr);
    EXPECT_EQ(object.As<Widget>()->value, 7);
    EXPECT_EQ(object.As<Automated>(), nullptr) << "another class is not this one";
    EXPECT_EQ(object.dispatch(), nullptr);
    EXPECT_EQ(live_widgets, 1);

    AnyObject moved = std::move(object);
    // The source must be empty after the move; otherwise two owners would destroy one widget.
    EXPECT_FALSE(object);
    EXPECT_EQ(live_widgets, 1);
  }
  EXPECT_EQ(live_widgets, 0) << "the owner destroys the object";
}

TEST(RuntimeClassTest, AutomationObjectsShowTheirDispatchInterface) {
  AnyObject object = kAutomatedClass.CreateObject();
  ASSERT_NE(object.dispatch(), nullptr);
  EXPECT_EQ(object.dispatch()->Invoke(1, InvokeKind::kMethod, {}), Variant::Short(5));
}

TEST(RuntimeClassTest, UnknownNamesCreateNothingAndFailuresPassThrough) {
  // Lookup is exact: a change of case or a trailing space already makes another name.
  for (const char* name : {"", "testwidget", "TestWidget ", "Nothing"}) {
    EXPECT_EQ(FindRuntimeClass(name), nullptr) << name;
    EXPECT_FALSE(CreateObject(name)) << name;
  }
  EXPECT_THROW(CreateObject("TestFailing"), std::runtime_error);
}

TEST(RuntimeClassTest, AClassIsForgottenWithItsInformation) {
  {
    // Uses Widget a second time under another name, so one C++ type may back several classes. If
    // the entry outlived this object, the lookup below would return a dangling pointer.
    const RuntimeClass scoped("TestScoped", std::type_identity<Widget>{});
    EXPECT_EQ(FindRuntimeClass("TestScoped"), &scoped);
  }
  EXPECT_EQ(FindRuntimeClass("TestScoped"), nullptr);
}

}  // namespace
}  // namespace korvex::framework
