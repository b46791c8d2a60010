#pragma once
// The five identities of the module. They differ only in their first field,
// which counts up by one from the type library to the property page; keep
// them so, and never change one that has been shipped.

#include <korvex/framework/guid.h>

namespace korvex {

inline constexpr framework::Guid kTypeLibraryGuid{
    0x6F60EA08, 0xDDC2, 0x44D0, {0xBC, 0x94, 0xA4, 0x93, 0x12, 0xE1, 0x0E, 0x98}};
inline constexpr framework::Guid kDispatchGuid{
    0x6F60EA09, 0xDDC2, 0x44D0, {0xBC, 0x94, 0xA4, 0x93, 0x12, 0xE1, 0x0E, 0x98}};
inline constexpr framework::Guid kEventsGuid{
    0x6F60EA0A, 0xDDC2, 0x44D0, {0xBC, 0x94, 0xA4, 0x93, 0x12, 0xE1, 0x0E, 0x98}};
inline constexpr framework::Guid kControlClassGuid{
    0x6F60EA0B, 0xDDC2, 0x44D0, {0xBC, 0x94, 0xA4, 0x93, 0x12, 0xE1, 0x0E, 0x98}};
inline constexpr framework::Guid kPropPageClassGuid{
    0x6F60EA0C, 0xDDC2, 0x44D0, {0xBC, 0x94, 0xA4, 0x93, 0x12, 0xE1, 0x0E, 0x98}};

// The version of the type library and of the control class.
inline constexpr std::uint16_t kVersionMajor = 1;
inline constexpr std::uint16_t kVersionMinor = 1;

}  // namespace korvex
