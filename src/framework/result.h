#pragma once
// Result codes of the module's entry points and of the framework layers
// under them, with the values that callers of an in-process server expect.

#include <cstdint>

namespace korvex::framework {

using HResult = std::int32_t;

constexpr HResult MakeHResult(std::uint32_t code) { return static_cast<HResult>(code); }
constexpr bool Succeeded(HResult result) { return result >= 0; }
constexpr bool Failed(HResult result) { return result < 0; }

inline constexpr HResult S_OK = 0;
inline constexpr HResult S_FALSE = 1;
inline constexpr HResult E_UNEXPECTED = MakeHResult(0x8000FFFF);
inline constexpr HResult E_NOINTERFACE = MakeHResult(0x80004002);
inline constexpr HResult E_POINTER = MakeHResult(0x80004003);
inline constexpr HResult E_FAIL = MakeHResult(0x80004005);
inline constexpr HResult E_OUTOFMEMORY = MakeHResult(0x8007000E);
inline constexpr HResult E_INVALIDARG = MakeHResult(0x80070057);
inline constexpr HResult CLASS_E_CLASSNOTAVAILABLE = MakeHResult(0x80040111);
inline constexpr HResult SELFREG_E_TYPELIB = MakeHResult(0x80040200);
inline constexpr HResult SELFREG_E_CLASS = MakeHResult(0x80040201);
// Type library registration and loading.
inline constexpr HResult TYPE_E_REGISTRYACCESS = MakeHResult(0x8002801C);
inline constexpr HResult TYPE_E_LIBNOTREGISTERED = MakeHResult(0x8002801D);
inline constexpr HResult TYPE_E_CANTLOADLIBRARY = MakeHResult(0x80029C4A);

}  // namespace korvex::framework
