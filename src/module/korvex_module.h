#pragma once
// CKorvexModule: the module of the control. It owns the module's state (its
// resources, its two class factories, its count of live objects and
// locks), answers the four entry points, and gives the control class what
// containers ask of it: class ID, user type name, misc status and pages.

#include <cstdint>
#include <span>
#include <string_view>

#include <korvex/framework/guid.h>
#include <korvex/framework/module_state.h>
#include <korvex/framework/object_factory.h>
#include <korvex/framework/result.h>
#include <korvex/framework/runtime_class.h>
#include <korvex/platform/text.h>

namespace korvex {

inline constexpr std::string_view kKorvexCtrlProgId = "KORVEX.KorvexCtrl.1";
inline constexpr std::string_view kKorvexPropPageProgId = "KORVEX.KorvexPropPage.1";

// How containers treat the control: invisible at run time, and so drawn
// only at design time.
inline constexpr std::uint32_t OLEMISC_RECOMPOSEONRESIZE = 0x1;
inline constexpr std::uint32_t OLEMISC_CANTLINKINSIDE = 0x10;
inline constexpr std::uint32_t OLEMISC_INSIDEOUT = 0x80;
inline constexpr std::uint32_t OLEMISC_ACTIVATEWHENVISIBLE = 0x100;
inline constexpr std::uint32_t OLEMISC_INVISIBLEATRUNTIME = 0x400;
inline constexpr std::uint32_t OLEMISC_SETCLIENTSITEFIRST = 0x20000;
inline constexpr std::uint32_t kKorvexMiscStatus = OLEMISC_SETCLIENTSITEFIRST | OLEMISC_INVISIBLEATRUNTIME |
                                                   OLEMISC_ACTIVATEWHENVISIBLE | OLEMISC_INSIDEOUT |
                                                   OLEMISC_CANTLINKINSIDE | OLEMISC_RECOMPOSEONRESIZE;

class CKorvexModule {
 public:
  CKorvexModule();
  CKorvexModule(const CKorvexModule&) = delete;
  CKorvexModule& operator=(const CKorvexModule&) = delete;

  framework::ModuleState& state() { return state_; }

  // The entry points; each runs in the module's state.
  framework::HResult CanUnloadNow();
  framework::HResult GetClassObject(const framework::Guid& clsid, const framework::Guid& iid, void** object);
  // 0; SELFREG_E_TYPELIB when the type library step fails (and nothing more
  // is tried); SELFREG_E_CLASS when a class step fails, the type library
  // step staying done.
  framework::HResult RegisterServer();
  framework::HResult UnregisterServer();

 private:
  framework::ModuleState state_;
};

// The one module object, made when the module loads.
CKorvexModule& TheKorvexModule();

// The control's and the page's run-time classes, "CKorvexCtrl" and
// "CKorvexPropPage", which their factories create.
const framework::RuntimeClass& KorvexCtrlClass();
const framework::RuntimeClass& KorvexPropPageClass();

// What the control class tells the framework and its containers.
const framework::Guid& KorvexClassId();
platform::Text KorvexUserTypeName();
std::uint32_t KorvexMiscStatus();
std::span<const framework::Guid> KorvexPropertyPages();

}  // namespace korvex
