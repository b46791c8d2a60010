#include <korvex/com/class_factory.h>

#include <korvex/com/com_module.h>
#include <korvex/com/korvex_object.h>
#include <korvex/com/prop_page_object.h>
#include <korvex/com/reference_counted.h>

namespace korvex::com {
namespace {

using CreateFunction = HRESULT (*)(IUnknown* outer, REFIID iid, void** object);

// A factory lives as long as its references; each creates a new object on
// every request. It counts as an object of the module while it lives, so a
// host that holds a factory keeps the module loaded.
class ClassFactory final : public IClassFactory, public ReferenceCounted<ClassFactory> {
 public:
  explicit ClassFactory(CreateFunction create) : create_(create) { ObjectCreated(); }
  ~ClassFactory() { ObjectDestroyed(); }
  ClassFactory(const ClassFactory&) = delete;
  ClassFactory& operator=(const ClassFactory&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IClassFactory) {
      *object = static_cast<IClassFactory*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return AddReference(); }
  STDMETHODIMP_(ULONG) Release() override { return ReleaseReference(); }

  STDMETHODIMP CreateInstance(IUnknown* outer, REFIID iid, void** object) override {
    return create_(outer, iid, object);
  }
  STDMETHODIMP LockServer(BOOL lock) override {
    if (lock) {
      LockModule();
    } else {
      UnlockModule();
    }
    return S_OK;
  }

 private:
  CreateFunction create_;
};

}  // namespace

HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  CreateFunction create = nullptr;
  if (clsid == kControlClassId) {
    create = &KorvexObject::Create;
  } else if (clsid == kPageClassId) {
    create = &PropPageObject::Create;
  } else {
    return CLASS_E_CLASSNOTAVAILABLE;
  }
  auto* factory = new (std::nothrow) ClassFactory(create);
  if (factory == nullptr) return E_OUTOFMEMORY;
  const HRESULT result = factory->QueryInterface(iid, object);
  factory->Release();
  return result;
}

}  // namespace korvex::com
