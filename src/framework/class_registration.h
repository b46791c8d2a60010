#pragma once
// The registry entries of a module's classes, as the framework writes them
// for a control and for a property page, and removes them again.
//
// A control class (all under the class root of the registry):
//
//   <ProgID>                           = the type name
//   <ProgID>\CLSID                     = {clsid}
//   <ProgID>\Insertable                  (only with kRegInsertable)
//   CLSID\{clsid}                      = the type name
//   CLSID\{clsid}\ProgID               = <ProgID>
//   CLSID\{clsid}\InprocServer32       = the module file; ThreadingModel = "Apartment"
//                                        only with kRegApartmentThreading
//   CLSID\{clsid}\Control                (empty key: the class is a control)
//   CLSID\{clsid}\Insertable             (only with kRegInsertable)
//   CLSID\{clsid}\MiscStatus           = "0"
//   CLSID\{clsid}\MiscStatus\1         = the misc status of the content aspect, decimal
//   CLSID\{clsid}\ToolboxBitmap32      = "<module file>, <bitmap resource number>"
//   CLSID\{clsid}\TypeLib              = {libid}
//   CLSID\{clsid}\Version              = "<major>.<minor>", decimal
//
// A property page class:
//
//   CLSID\{clsid}                      = the type name
//   CLSID\{clsid}\InprocServer32       = the module file
//
// Each registration is one update of the registry: it is written whole or
// not at all.

#include <cstdint>
#include <string_view>

#include <korvex/framework/guid.h>
#include <korvex/framework/module_state.h>

namespace korvex::framework {

inline constexpr unsigned kRegInsertable = 0x1;
inline constexpr unsigned kRegApartmentThreading = 0x2;

// The type name is the module's string resource `type_name_id`. False when
// the module has no such string, no known file, or the registry cannot be
// written.
bool RegisterControlClass(const ModuleState& module, const Guid& clsid, std::string_view prog_id, int type_name_id,
                          int bitmap_id, unsigned flags, std::uint32_t misc_status, const Guid& type_library,
                          std::uint16_t major, std::uint16_t minor);
bool RegisterPropertyPageClass(const ModuleState& module, const Guid& clsid, int type_name_id);

// Removes the class's key and, when `prog_id` is given and names this class,
// the ProgID's key; a ProgID that names another class is left alone. True
// when they are gone afterwards, also when they never were there.
bool UnregisterClass(const Guid& clsid, std::string_view prog_id);

}  // namespace korvex::framework
