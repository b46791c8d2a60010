#pragma once
// The system's headers, for every file of the COM layer: include this
// first. The core's headers come before them because several constants of
// the core bear names that the system's headers define as macros (S_OK,
// DISP_E_MEMBERNOTFOUND, CTL_E_SETNOTSUPPORTED, DISPID_ABOUTBOX, WS_CHILD);
// parsed first, they keep their meaning, and after this point the names are
// the system's.

#include <korvex/control/korvex_ctrl.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/module/korvex_module.h>
#include <korvex/module/korvex_resources.h>
#include <korvex/framework/automation/type_library.h>

#include <windows.h>

#include <objidl.h>
#include <oaidl.h>
#include <ocidl.h>
#include <ole2.h>
#include <oleauto.h>
#include <olectl.h>
#include <unknwn.h>
