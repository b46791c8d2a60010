#include "module/korvex_module.h"

#include <array>

#include "control/korvex_ctrl.h"
#include "module/korvex_guids.h"
#include "module/korvex_prop_page.h"
#include "module/korvex_resources.h"
#include "framework/automation/type_library_registration.h"
#include "framework/class_registration.h"

namespace korvex {
namespace {

// Any data of the module does to find the module's file.
const char kModuleAnchor = 0;

class CKorvexCtrlFactory final : public platform::ObjectFactory {
 public:
  using ObjectFactory::ObjectFactory;
  bool UpdateRegistry(bool register_class) override {
    if (!register_class) return platform::UnregisterClass(clsid(), kKorvexCtrlProgId);
    // Flags 0: not insertable, and no threading model, so that every control
    // lives in the process's main single-threaded apartment.
    return platform::RegisterControlClass(module(), clsid(), kKorvexCtrlProgId, IDS_KORVEX, IDB_KORVEX, 0,
                                          kKorvexMiscStatus, kTypeLibraryGuid, kVersionMajor, kVersionMinor);
  }
};

class CKorvexPropPageFactory final : public platform::ObjectFactory {
 public:
  using ObjectFactory::ObjectFactory;
  bool UpdateRegistry(bool register_class) override {
    // The page is found by its class ID alone: no ProgID is registered.
    if (!register_class) return platform::UnregisterClass(clsid(), {});
    return platform::RegisterPropertyPageClass(module(), clsid(), IDS_KORVEX_PPG);
  }
};

// Defined in this order in one file, so each is made before what uses it.
const platform::RuntimeClass kKorvexCtrlClass("CKorvexCtrl", std::type_identity<CKorvexCtrl>{});
const platform::RuntimeClass kKorvexPropPageClass("CKorvexPropPage", std::type_identity<CKorvexPropPage>{});
CKorvexModule the_module;
CKorvexCtrlFactory control_factory(the_module.state(), kControlClassGuid, kKorvexCtrlClass, kKorvexCtrlProgId);
CKorvexPropPageFactory page_factory(the_module.state(), kPropPageClassGuid, kKorvexPropPageClass,
                                    kKorvexPropPageProgId);

constexpr std::array<platform::Guid, 1> kPropertyPages = {kPropPageClassGuid};

}  // namespace

CKorvexModule::CKorvexModule() : state_("KORVEX", &KorvexResources(), &kModuleAnchor) {}

platform::HResult CKorvexModule::CanUnloadNow() {
  const platform::ModuleStateScope scope(state_);
  return platform::CanUnloadNow(state_);
}

platform::HResult CKorvexModule::GetClassObject(const platform::Guid& clsid, const platform::Guid& iid, void** object) {
  const platform::ModuleStateScope scope(state_);
  return platform::GetClassObject(state_, clsid, iid, object);
}

platform::HResult CKorvexModule::RegisterServer() {
  const platform::ModuleStateScope scope(state_);
  if (!platform::RegisterModuleTypeLib(state_, kTypeLibraryGuid)) return platform::SELFREG_E_TYPELIB;
  if (!platform::ObjectFactory::UpdateRegistryAll(state_, true)) return platform::SELFREG_E_CLASS;
  return platform::S_OK;
}

platform::HResult CKorvexModule::UnregisterServer() {
  const platform::ModuleStateScope scope(state_);
  // The GUID alone: every version and locale of the library goes.
  if (!platform::UnregisterModuleTypeLib(kTypeLibraryGuid, 0, 0, 0)) return platform::SELFREG_E_TYPELIB;
  if (!platform::ObjectFactory::UpdateRegistryAll(state_, false)) return platform::SELFREG_E_CLASS;
  return platform::S_OK;
}

CKorvexModule& TheKorvexModule() { return the_module; }

const platform::RuntimeClass& KorvexCtrlClass() { return kKorvexCtrlClass; }
const platform::RuntimeClass& KorvexPropPageClass() { return kKorvexPropPageClass; }

const platform::Guid& KorvexClassId() { return kControlClassGuid; }
platform::Text KorvexUserTypeName() { return KorvexResources().strings.at(IDS_KORVEX); }
std::uint32_t KorvexMiscStatus() { return kKorvexMiscStatus; }
std::span<const platform::Guid> KorvexPropertyPages() { return kPropertyPages; }

}  // namespace korvex
