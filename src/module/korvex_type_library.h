#pragma once
// The type library KORVEXLib, made from the control's member table: the
// type library resource of the module, the source of the IDL file and what
// LoadRegTypeLib hands the control once the library is registered.

#include <cstdint>
#include <memory>
#include <string>

#include <korvex/framework/automation/type_library.h>
#include <korvex/framework/result.h>

namespace korvex {

std::shared_ptr<const framework::TypeLibrary> KorvexTypeLibrary();

// The IDL source of KORVEXLib; src/module/korvex.idl holds it, written by
// the korvex_write_idl tool.
std::string KorvexIdl();

// The control's type information: the registered KORVEXLib 1.1, by its
// GUID, for the locale the caller asks for.
framework::HResult LoadKorvexTypeLibrary(std::uint32_t lcid, std::shared_ptr<const framework::TypeLibrary>* library);

}  // namespace korvex
