#pragma once
// An automation error: what the host receives when a call fails with an
// exception rather than with a result (the code, its description, a help
// context). The control raises these only at its dispatch boundary.

#include <cstdint>
#include <stdexcept>
#include <string>

namespace korvex::framework {

// Codes of the control errors of automation (facility "control", 0x800A....).
inline constexpr std::uint32_t CTL_E_FILENOTFOUND = 0x800A0035;
inline constexpr std::uint32_t CTL_E_DEVICEIOERROR = 0x800A0039;
inline constexpr std::uint32_t CTL_E_DISKFULL = 0x800A003D;
inline constexpr std::uint32_t CTL_E_PERMISSIONDENIED = 0x800A0046;
inline constexpr std::uint32_t CTL_E_PATHFILEACCESSERROR = 0x800A004B;
inline constexpr std::uint32_t CTL_E_PATHNOTFOUND = 0x800A004C;
inline constexpr std::uint32_t CTL_E_INVALIDPROPERTYVALUE = 0x800A017C;
inline constexpr std::uint32_t CTL_E_INVALIDPROPERTYARRAYINDEX = 0x800A017D;
inline constexpr std::uint32_t CTL_E_SETNOTSUPPORTED = 0x800A017F;
inline constexpr std::uint32_t CTL_E_GETNOTSUPPORTED = 0x800A018A;
// The dispatch layer's own errors.
inline constexpr std::uint32_t DISP_E_MEMBERNOTFOUND = 0x80020003;
inline constexpr std::uint32_t DISP_E_TYPEMISMATCH = 0x80020005;
inline constexpr std::uint32_t DISP_E_UNKNOWNNAME = 0x80020006;
inline constexpr std::uint32_t DISP_E_BADPARAMCOUNT = 0x8002000E;
inline constexpr std::uint32_t DISP_E_OVERFLOW = 0x8002000A;

class AutomationError : public std::runtime_error {
 public:
  AutomationError(std::uint32_t code, std::string description, std::uint32_t help_context = 0)
      : std::runtime_error(description),
        code_(code),
        description_(std::move(description)),
        help_context_(help_context) {}

  std::uint32_t code() const { return code_; }
  const std::string& description() const { return description_; }
  std::uint32_t help_context() const { return help_context_; }

 private:
  std::uint32_t code_;
  std::string description_;
  std::uint32_t help_context_;
};

// The framework's description of a refused set of a get-only property.
inline constexpr const char* kSetNotSupportedText = "Property is read-only";

}  // namespace korvex::framework
