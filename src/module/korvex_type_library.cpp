#include "module/korvex_type_library.h"

#include "control/korvex_ctrl.h"
#include "module/korvex_guids.h"
#include "framework/automation/type_library_registration.h"

namespace korvex {
namespace {

platform::TypeLibrary MakeLibrary() {
  platform::TypeLibrary library;
  library.guid = kTypeLibraryGuid;
  library.name = "KORVEXLib";
  library.major = kVersionMajor;
  library.minor = kVersionMinor;
  library.lcid = 0x0409;
  library.flags = platform::LIBFLAG_FCONTROL;
  library.help = "Norlith Korvex ActiveX Control module";
  library.imports.push_back({"stdole2.tlb", platform::LIBID_StdOle, 2, 0});

  platform::TypeInfo dispatch =
      platform::DispatchTypeInfo(kDispatchGuid, "_DKorvex", "Dispatch interface for Korvex Control", KorvexMembers());
  dispatch.hidden = true;
  library.types.push_back(std::move(dispatch));
  library.types.push_back(
      platform::EventTypeInfo(kEventsGuid, "_DKorvexEvents", "Event interface for Korvex Control", KorvexEvents()));

  platform::TypeInfo coclass;
  coclass.kind = platform::TypeKind::kCoClass;
  coclass.guid = kControlClassGuid;
  coclass.name = "Korvex";
  coclass.help = "Korvex Control";
  coclass.control = true;
  coclass.creatable = true;
  coclass.interfaces = {{"_DKorvex", true, false}, {"_DKorvexEvents", true, true}};
  library.types.push_back(std::move(coclass));
  return library;
}

constexpr std::string_view kIdlHeader =
    "The type library of the Korvex control module.\n"
    "Written by korvex_write_idl from the control's member table: change the\n"
    "table, never this file, and write it again.";

}  // namespace

std::shared_ptr<const platform::TypeLibrary> KorvexTypeLibrary() {
  static const std::shared_ptr<const platform::TypeLibrary> library =
      std::make_shared<const platform::TypeLibrary>(MakeLibrary());
  return library;
}

std::string KorvexIdl() { return platform::WriteIdl(*KorvexTypeLibrary(), kIdlHeader); }

platform::HResult LoadKorvexTypeLibrary(std::uint32_t lcid, std::shared_ptr<const platform::TypeLibrary>* library) {
  return platform::LoadRegTypeLib(kTypeLibraryGuid, kVersionMajor, kVersionMinor, lcid, library);
}

}  // namespace korvex
