#pragma once
// The service extensions that a relay lists in its reply to EHLO: every line
// after the first names one keyword, perhaps with parameters ("250-SIZE
// 10240000", "250 AUTH PLAIN LOGIN"). Keywords are compared without regard to
// case, as the protocol says.

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace korvex::smtp {

class EhloExtensions {
 public:
  // Reads a whole reply (all its lines, CR LF or LF between them). The first
  // line is the greeting of the relay and names no extension.
  static EhloExtensions Parse(std::string_view reply);

  bool Has(std::string_view keyword) const;
  // The words after the keyword, as the relay wrote them; empty when the
  // keyword is missing or has none.
  std::vector<std::string> Parameters(std::string_view keyword) const;
  // The SASL mechanisms of "AUTH" (and of the old form "AUTH=" that some
  // relays still send), in upper case.
  std::vector<std::string> AuthMechanisms() const;

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> extensions_;  // keyword in upper case
};

}  // namespace korvex::smtp
