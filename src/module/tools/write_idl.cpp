// Writes the IDL source of KORVEXLib, generated from the control's member
// table, to the file named on the command line (or to standard output).

#include <fstream>
#include <iostream>

#include <korvex/module/korvex_type_library.h>

int main(int argc, char** argv) {
  const std::string idl = korvex::KorvexIdl();
  if (argc < 2) {
    std::cout << idl;
    return std::cout ? 0 : 1;
  }
  std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
  out << idl;
  out.close();
  if (!out) {
    std::cerr << "korvex_write_idl: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
