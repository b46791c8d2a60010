#include <korvex/framework/object_factory.h>

#include <algorithm>
#include <new>

namespace korvex::framework {

ObjectRef::Holder::Holder(AnyObject created, ModuleState& owner) : object(std::move(created)), module(owner) {
  module.AddObject();
}

ObjectRef::Holder::~Holder() {
  // The object goes first: it is live until its destruction is over.
  object.reset();
  module.ReleaseObject();
}

ObjectFactory::ObjectFactory(ModuleState& module, const Guid& clsid, const RuntimeClass& runtime_class,
                             std::string_view prog_id)
    : module_(module), clsid_(clsid), runtime_class_(runtime_class), prog_id_(prog_id) {
  module_.factories_.push_back(this);
}

ObjectFactory::~ObjectFactory() { std::erase(module_.factories_, this); }

HResult ObjectFactory::CreateInstance(ObjectRef* object) {
  if (object == nullptr) return E_POINTER;
  object->Release();
  try {
    object->holder_ = std::make_shared<ObjectRef::Holder>(runtime_class_.CreateObject(), module_);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (...) {
    return E_FAIL;
  }
  return S_OK;
}

HResult ObjectFactory::LockServer(bool lock) {
  if (lock) {
    module_.Lock();
    return S_OK;
  }
  // An unlock without a lock is the caller's fault; it must not let another
  // caller's lock count for nothing.
  return module_.Unlock() ? S_OK : E_UNEXPECTED;
}

bool ObjectFactory::UpdateRegistryAll(ModuleState& module, bool register_class) {
  // A copy: an update must not see the list change under it.
  const std::vector<ObjectFactory*> factories = module.factories();
  return std::all_of(factories.begin(), factories.end(),
                     [register_class](ObjectFactory* factory) { return factory->UpdateRegistry(register_class); });
}

HResult GetClassObject(ModuleState& module, const Guid& clsid, const Guid& iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  ObjectFactory* factory = module.FindFactory(clsid);
  if (factory == nullptr) return CLASS_E_CLASSNOTAVAILABLE;
  if (iid != IID_IClassFactory && iid != IID_IUnknown) return E_NOINTERFACE;
  *object = factory;
  return S_OK;
}

HResult CanUnloadNow(const ModuleState& module) { return module.CanUnloadNow() ? S_OK : S_FALSE; }

}  // namespace korvex::framework
