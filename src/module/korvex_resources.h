#pragma once
// The resources of the module: the type library, the toolbox bitmap, the
// icons, the property page's dialog, the strings and the version block.

#include <korvex/framework/resources.h>

namespace korvex {

inline constexpr int IDB_KORVEX = 1;    // the toolbox bitmap
inline constexpr int IDI_ABOUTDLL = 1;  // the icon group
inline constexpr int IDD_PROPPAGE_KORVEX = 100;
inline constexpr int IDS_KORVEX = 1;                // "Korvex Control"
inline constexpr int IDS_KORVEX_PPG = 2;            // "Korvex Property Page"
inline constexpr int IDS_KORVEX_PPG_CAPTION = 100;  // "General"
inline constexpr int IDR_TYPELIB = 1;
inline constexpr int VS_VERSION_INFO = 1;

const framework::ResourceTable& KorvexResources();

}  // namespace korvex
