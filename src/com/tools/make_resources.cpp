// Writes the resources of KORVEX32.OCX for windres: the type library
// KORVEXLib through the system's creation interfaces, the toolbox bitmap,
// the icons and the resource script, from the module's resources as data.
// It runs under Wine during the build.
//
//   korvex_make_resources [STEM]      writes STEM.tlb, STEM.rc and the images

#include <iostream>
#include <string>

#include <korvex/com/tools/resource_writers.h>
#include <korvex/module/korvex_resources.h>
#include <korvex/module/korvex_type_library.h>

int main(int argc, char** argv) {
  const std::string stem = argc > 1 ? argv[1] : "korvex";
  std::string error;
  if (!korvex::com::tools::WriteTypeLibrary(*korvex::KorvexTypeLibrary(), stem + ".tlb", error) ||
      !korvex::com::tools::WriteResourceFiles(korvex::KorvexResources(), stem, error)) {
    std::cerr << "korvex_make_resources: " << error << "\n";
    return 1;
  }
  return 0;
}
