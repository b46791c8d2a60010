#pragma once
// The module's two class factories, the control's and the property page's,
// as DllGetClassObject hands them out.

#include <korvex/com/system.h>

namespace korvex::com {

// CLASS_E_CLASSNOTAVAILABLE for any class but the control and its page.
HRESULT GetClassObject(REFCLSID clsid, REFIID iid, void** object);

}  // namespace korvex::com
