#pragma once
// Type libraries in the registry: registered under their GUID by the module
// file that carries them, found again by GUID, version and locale, and
// loaded from that module.
//
// Keys written for a library (versions in hexadecimal, as "1.1"):
//
//   TypeLib\{libid}\<major>.<minor>           = the library's help string (or its name)
//   TypeLib\{libid}\<major>.<minor>\FLAGS     = the library flags, in hexadecimal
//   TypeLib\{libid}\<major>.<minor>\<lcid>\win32 = the module file
//   TypeLib\{libid}\<major>.<minor>\HELPDIR   = the help directory, when one is given
//   Interface\{iid}                           = the dispatch interface's name
//   Interface\{iid}\ProxyStubClsid, ProxyStubClsid32 = the system's dispatch marshaller
//   Interface\{iid}\TypeLib                   = {libid}, with the value Version = "<major>.<minor>"
//
// The locale key is the library's locale in hexadecimal ("409"); "win32" is
// the key of 32-bit modules on every platform, so that the registry reads
// the same everywhere.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <korvex/framework/automation/type_library.h>
#include <korvex/framework/module_state.h>
#include <korvex/framework/result.h>

namespace korvex::framework {

// S_OK; TYPE_E_REGISTRYACCESS when the registry cannot be read or written.
HResult RegisterTypeLib(const TypeLibrary& library, std::string_view module_path, std::string_view help_directory);

// Removes the registration of version major.minor and the interfaces that
// name it; version 0.0 removes every version of the library. The locale is
// not looked at: a version's registration is removed for all locales.
// S_OK, also when nothing was registered; TYPE_E_REGISTRYACCESS when the
// registry cannot be read or written.
HResult UnRegisterTypeLib(const Guid& guid, std::uint16_t major, std::uint16_t minor, std::uint32_t lcid);

// Finds the registered library with that GUID, the same major version and
// the highest minor version not below `minor`, for the locale `lcid`, else
// for its primary language, else for the neutral locale 0, else for the
// first locale it is registered for; loads it from its module. TYPE_E_LIBNOTREGISTERED when none fits;
// TYPE_E_CANTLOADLIBRARY when its module cannot give it.
HResult LoadRegTypeLib(const Guid& guid, std::uint16_t major, std::uint16_t minor, std::uint32_t lcid,
                       std::shared_ptr<const TypeLibrary>* library);

// The type library resource 1 of the loaded module whose file is `path`
// (of the first such module, when several are linked into one program).
// Only modules loaded into this process can be read. S_OK or
// TYPE_E_CANTLOADLIBRARY.
HResult LoadTypeLib(std::string_view path, std::shared_ptr<const TypeLibrary>* library);

// What a module's registration does: registers the type library resource 1
// of `module` when its GUID is `guid`, under the module's file. Without a
// help directory none is recorded. False on any failure.
bool RegisterModuleTypeLib(const ModuleState& module, const Guid& guid, std::string_view help_directory = {});
// Removes every registration of the library with that GUID.
bool UnregisterModuleTypeLib(const Guid& guid, std::uint16_t major = 0, std::uint16_t minor = 0,
                             std::uint32_t lcid = 0);

}  // namespace korvex::framework
