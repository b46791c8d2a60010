/*
 * Keeps one process-wide list of RuntimeClass objects, which constructors join and destructors
 * leave, and creates objects by searching it for a name. A mutex guards the list only; lookup
 * releases it before the object is made, so a constructor may itself look classes up.
 */
#include <korvex/framework/runtime_class.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace korvex::framework {
namespace {

struct KnownClasses {
  std::mutex mutex;
  std::vector<const RuntimeClass*> classes;
};

// Constructed on first use, so that classes of any start-up order find it.
KnownClasses& Known() {
  static KnownClasses known;
  return known;
}

}  // namespace

void RuntimeClass::Register() {
  KnownClasses& known = Known();
  const std::lock_guard lock(known.mutex);
  known.classes.push_back(this);
}

RuntimeClass::~RuntimeClass() {
  KnownClasses& known = Known();
  const std::lock_guard lock(known.mutex);
  // Erasing keeps the order of the rest, on which the rule that the first of two equal names wins
  // depends.
  std::erase(known.classes, this);
}

// The result keeps `this` for its later destruction, so the RuntimeClass must outlive it.
AnyObject RuntimeClass::CreateObject() const { return AnyObject(create_(), this); }

const RuntimeClass* FindRuntimeClass(std::string_view name) {
  KnownClasses& known = Known();
  const std::lock_guard lock(known.mutex);
  const auto found = std::find_if(known.classes.begin(), known.classes.end(),
                                  [name](const RuntimeClass* runtime_class) { return runtime_class->name() == name; });
  return found == known.classes.end() ? nullptr : *found;
}

AnyObject CreateObject(std::string_view name) {
  const RuntimeClass* runtime_class = FindRuntimeClass(name);
  return runtime_class == nullptr ? AnyObject() : runtime_class->CreateObject();
}

}  // namespace korvex::framework
