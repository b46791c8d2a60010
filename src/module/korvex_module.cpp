#include <korvex/module/korvex_module.h>

#include <array>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/module/korvex_prop_page.h>
#include <korvex/module/korvex_resources.h>
#include <korvex/framework/automation/type_library_registration.h>
#include <korvex/framework/class_registration.h>

namespace korvex {
namespace {

// Any data of the module does to find the module's file.
const char kModuleAnchor = 0;

class CKorvexCtrlFactory final : public framework::ObjectFactory {
 public:
  using ObjectFactory::ObjectFactory;
  bool UpdateRegistry(bool register_class) override {
    if (!register_class) return framework::UnregisterClass(clsid(), kKorvexCtrlProgId);
    // Flags 0: not insertable, and no threading model, so that every control
    // lives in the process's main single-threaded apartment.
    return framework::RegisterControlClass(module(), clsid(), kKorvexCtrlProgId, IDS_KORVEX, IDB_KORVEX, 0,
                                          kKorvexMiscStatus, kTypeLibraryGuid, kVersionMajor, kVersionMinor);
  }
};

class CKorvexPropPageFactory final : public framework::ObjectFactory {
 public:
  using ObjectFactory::ObjectFactory;
  bool UpdateRegistry(bool register_class) override {
    // The page is found by its class ID alone: no ProgID is registered.
    if (!register_class) return framework::UnregisterClass(clsid(), {});
    return framework::RegisterPropertyPageClass(module(), clsid(), IDS_KORVEX_PPG);
  }
};

// Defined in this order in one file, so each is made before what uses it.
const framework::RuntimeClass kKorvexCtrlClass("CKorvexCtrl", std::type_identity<CKorvexCtrl>{});
const framework::RuntimeClass kKorvexPropPageClass("CKorvexPropPage", std::type_identity<CKorvexPropPage>{});
CKorvexModule the_module;
CKorvexCtrlFactory control_factory(the_module.state(), kControlClassGuid, kKorvexCtrlClass, kKorvexCtrlProgId);
CKorvexPropPageFactory page_factory(the_module.state(), kPropPageClassGuid, kKorvexPropPageClass,
                                    kKorvexPropPageProgId);

constexpr std::array<framework::Guid, 1> kPropertyPages = {kPropPageClassGuid};

}  // namespace

CKorvexModule::CKorvexModule() : state_("KORVEX", &KorvexResources(), &kModuleAnchor) {}

framework::HResult CKorvexModule::CanUnloadNow() {
  const framework::ModuleStateScope scope(state_);
  return framework::CanUnloadNow(state_);
}

framework::HResult CKorvexModule::GetClassObject(const framework::Guid& clsid, const framework::Guid& iid, void** object) {
  const framework::ModuleStateScope scope(state_);
  return framework::GetClassObject(state_, clsid, iid, object);
}

framework::HResult CKorvexModule::RegisterServer() {
  const framework::ModuleStateScope scope(state_);
  if (!framework::RegisterModuleTypeLib(state_, kTypeLibraryGuid)) return framework::SELFREG_E_TYPELIB;
  if (!framework::ObjectFactory::UpdateRegistryAll(state_, true)) return framework::SELFREG_E_CLASS;
  return framework::S_OK;
}

framework::HResult CKorvexModule::UnregisterServer() {
  const framework::ModuleStateScope scope(state_);
  // The GUID alone: every version and locale of the library goes.
  if (!framework::UnregisterModuleTypeLib(kTypeLibraryGuid, 0, 0, 0)) return framework::SELFREG_E_TYPELIB;
  if (!framework::ObjectFactory::UpdateRegistryAll(state_, false)) return framework::SELFREG_E_CLASS;
  return framework::S_OK;
}

CKorvexModule& TheKorvexModule() { return the_module; }

const framework::RuntimeClass& KorvexCtrlClass() { return kKorvexCtrlClass; }
const framework::RuntimeClass& KorvexPropPageClass() { return kKorvexPropPageClass; }

const framework::Guid& KorvexClassId() { return kControlClassGuid; }
platform::Text KorvexUserTypeName() { return KorvexResources().strings.at(IDS_KORVEX); }
std::uint32_t KorvexMiscStatus() { return kKorvexMiscStatus; }
std::span<const framework::Guid> KorvexPropertyPages() { return kPropertyPages; }

}  // namespace korvex
