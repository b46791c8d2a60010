#pragma once
// The build-time writers of the module's resources: the type library file
// (through the system's creation interfaces, so this runs on Windows or
// under Wine) and the bitmap, icon and resource script that windres turns
// into the module's resources, all from the module's resources as data.

#include <string>

#include <korvex/framework/automation/type_library.h>

namespace korvex::framework {
struct ResourceTable;
}

namespace korvex::com::tools {

// False with the failing step in `error`.
bool WriteTypeLibrary(const framework::TypeLibrary& library, const std::string& file, std::string& error);

// Writes <stem>.bmp, <stem>.ico and <stem>.rc beside each other; the script
// names "<stem>.tlb" as type library 1.
bool WriteResourceFiles(const framework::ResourceTable& resources, const std::string& stem, std::string& error);

}  // namespace korvex::com::tools
