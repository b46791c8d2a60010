#pragma once
// The type information of KORVEXLib: the registered library 1.1 for the
// caller's locale, or, when the module is used without registration, the
// library resource of the module file itself.

#include <korvex/com/system.h>

namespace korvex::com {

HRESULT LoadKorvexTypeLib(LCID locale, ITypeLib** library);
// The description of `guid` (_DKorvex, _DKorvexEvents or the class Korvex).
HRESULT LoadKorvexTypeInfo(const GUID& guid, LCID locale, ITypeInfo** info);

}  // namespace korvex::com
