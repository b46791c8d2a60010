/*
 * Describes the control to automation as one library: a dispatch interface, an event interface and
 * the coclass that joins them. The members come from the control's own tables, and both the
 * module's resource and the IDL text are made from KorvexTypeLibrary, so they agree.
 * LoadKorvexTypeLibrary takes the other way, through the registration, and so depends on the
 * library having been registered under this GUID and version.
 */
#include <korvex/module/korvex_type_library.h>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/framework/automation/type_library_registration.h>

namespace korvex {
namespace {

framework::TypeLibrary MakeLibrary() {
  framework::TypeLibrary library;
  library.guid = kTypeLibraryGuid;
  library.name = "KORVEXLib";
  library.major = kVersionMajor;
  library.minor = kVersionMinor;
  library.lcid = 0x0409;
  library.flags = framework::LIBFLAG_FCONTROL;
  library.help = "Norlith Korvex ActiveX Control module";
  library.imports.push_back({"stdole2.tlb", framework::LIBID_StdOle, 2, 0});

  framework::TypeInfo dispatch =
      framework::DispatchTypeInfo(kDispatchGuid, "_DKorvex", "Dispatch interface for Korvex Control", KorvexMembers());
  dispatch.hidden = true;
  library.types.push_back(std::move(dispatch));
  library.types.push_back(
      framework::EventTypeInfo(kEventsGuid, "_DKorvexEvents", "Event interface for Korvex Control", KorvexEvents()));

  framework::TypeInfo coclass;
  coclass.kind = framework::TypeKind::kCoClass;
  coclass.guid = kControlClassGuid;
  coclass.name = "Korvex";
  coclass.help = "Korvex Control";
  coclass.control = true;
  coclass.creatable = true;
  // The coclass refers to its interfaces by name, so these strings must match the names given to
  // the two types above.
  coclass.interfaces = {{"_DKorvex", true, false}, {"_DKorvexEvents", true, true}};
  library.types.push_back(std::move(coclass));
  return library;
}

constexpr std::string_view kIdlHeader =
    "The type library of the Korvex control module.\n"
    "Written by korvex_write_idl from the control's member table: change the\n"
    "table, never this file, and write it again.";

}  // namespace

std::shared_ptr<const framework::TypeLibrary> KorvexTypeLibrary() {
  // Built on the first call; later calls share the same object, which this static pointer keeps
  // alive.
  static const std::shared_ptr<const framework::TypeLibrary> library =
      std::make_shared<const framework::TypeLibrary>(MakeLibrary());
  return library;
}

std::string KorvexIdl() { return framework::WriteIdl(*KorvexTypeLibrary(), kIdlHeader); }

framework::HResult LoadKorvexTypeLibrary(std::uint32_t lcid, std::shared_ptr<const framework::TypeLibrary>* library) {
  return framework::LoadRegTypeLib(kTypeLibraryGuid, kVersionMajor, kVersionMinor, lcid, library);
}

}  // namespace korvex
