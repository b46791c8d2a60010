#pragma once
// Class factories as the framework keeps them: one per creatable class of a
// module, found by class ID, creating a new object of its run-time class on
// every request, and updating the registry for its class.
//
// The module counts every object a factory created while any reference to
// it lives, and every server lock; both keep the module from unloading.

#include <memory>
#include <string>
#include <string_view>

#include <korvex/framework/guid.h>
#include <korvex/framework/module_state.h>
#include <korvex/framework/result.h>
#include <korvex/framework/runtime_class.h>

namespace korvex::framework {

// A shared reference to an object that a factory created, as a host holds
// an interface pointer: the object lives, and counts as live in its module,
// until the last reference to it goes.
class ObjectRef {
 public:
  ObjectRef() = default;

  explicit operator bool() const { return holder_ != nullptr; }
  const RuntimeClass* runtime_class() const { return holder_ ? holder_->object.runtime_class() : nullptr; }
  template <class T>
  T* As() const {
    return holder_ ? holder_->object.As<T>() : nullptr;
  }
  Dispatch* dispatch() const { return holder_ ? holder_->object.dispatch() : nullptr; }
  // The object's interface I (framework::EventSource, a module's typed
  // interface), as a host asks an object for one of its interfaces;
  // nullptr when the object has none such.
  template <class I>
  I* Query() const {
    Dispatch* object = dispatch();
    return object != nullptr ? dynamic_cast<I*>(object) : nullptr;
  }
  void Release() { holder_.reset(); }

 private:
  friend class ObjectFactory;

  struct Holder {
    Holder(AnyObject created, ModuleState& owner);
    ~Holder();
    Holder(const Holder&) = delete;
    Holder& operator=(const Holder&) = delete;
    AnyObject object;
    ModuleState& module;
  };
  std::shared_ptr<Holder> holder_;
};

class ObjectFactory {
 public:
  // Joins the module's factories; `prog_id` may be empty.
  ObjectFactory(ModuleState& module, const Guid& clsid, const RuntimeClass& runtime_class, std::string_view prog_id);
  virtual ~ObjectFactory();
  ObjectFactory(const ObjectFactory&) = delete;
  ObjectFactory& operator=(const ObjectFactory&) = delete;

  const Guid& clsid() const { return clsid_; }
  const RuntimeClass& runtime_class() const { return runtime_class_; }
  const std::string& prog_id() const { return prog_id_; }
  ModuleState& module() const { return module_; }

  // A new object: S_OK; E_POINTER for no out reference; E_OUTOFMEMORY or
  // E_FAIL when the object's constructor fails.
  HResult CreateInstance(ObjectRef* object);
  // Every lock keeps the module loaded until it is unlocked; an unlock
  // without a lock gives E_UNEXPECTED.
  HResult LockServer(bool lock);

  // Registers (true) or unregisters (false) the class; false on failure.
  virtual bool UpdateRegistry(bool register_class) = 0;

  // Updates the registry through every factory of the module, in the order
  // they were made; stops at the first failure and answers false.
  static bool UpdateRegistryAll(ModuleState& module, bool register_class);

 private:
  ModuleState& module_;
  Guid clsid_;
  const RuntimeClass& runtime_class_;
  std::string prog_id_;
};

// What a module's class object export does: the factory for `clsid`
// through `*object` (as an IClassFactory or IUnknown request);
// CLASS_E_CLASSNOTAVAILABLE when the module has no such class, E_NOINTERFACE
// for another interface, E_POINTER for no out pointer.
HResult GetClassObject(ModuleState& module, const Guid& clsid, const Guid& iid, void** object);
// S_OK when no object or lock of the module lives, S_FALSE otherwise.
HResult CanUnloadNow(const ModuleState& module);

}  // namespace korvex::framework
