#pragma once
// A globally unique identifier as the system's class and interface
// identities use it, and the identities of the system's own interfaces that
// the module answers for.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace korvex::framework {

struct Guid {
  std::uint32_t data1 = 0;
  std::uint16_t data2 = 0;
  std::uint16_t data3 = 0;
  std::array<std::uint8_t, 8> data4{};

  friend bool operator==(const Guid&, const Guid&) = default;
  friend auto operator<=>(const Guid&, const Guid&) = default;
};

// The registry form: "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}", capital digits.
std::string ToString(const Guid& guid);
// Braces are required, digits of either case; nothing for any other text.
std::optional<Guid> ParseGuid(std::string_view text);

inline constexpr Guid GUID_NULL{};
inline constexpr Guid IID_IUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid IID_IClassFactory{0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
inline constexpr Guid IID_IDispatch{0x00020400, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The system's marshaller for dispatch interfaces.
inline constexpr Guid CLSID_PSDispatch{0x00020420, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
// The standard OLE Automation type library that every type library imports.
inline constexpr Guid LIBID_StdOle{0x00020430, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

}  // namespace korvex::framework
