/*
 * Finds the module's type library, registered or in the module file, and picks single type
 * descriptions out of it, handing callers interface pointers that they must release.
 */
#include <korvex/com/type_info.h>

#include <korvex/com/com_module.h>
#include <korvex/com/com_ptr.h>

namespace korvex::com {

HRESULT LoadKorvexTypeLib(LCID locale, ITypeLib** library) {
  if (library == nullptr) return E_POINTER;
  *library = nullptr;
  if (SUCCEEDED(::LoadRegTypeLib(kLibraryId, kVersionMajor, kVersionMinor, locale, library))) return S_OK;
  const std::wstring path = ModulePath();
  if (path.empty()) return TYPE_E_CANTLOADLIBRARY;
  // REGKIND_NONE loads the file without registering it, so asking for type information leaves the
  // registry unchanged.
  return ::LoadTypeLibEx(path.c_str(), REGKIND_NONE, library);
}

HRESULT LoadKorvexTypeInfo(const GUID& guid, LCID locale, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  ComPtr<ITypeLib> library;
  const HRESULT loaded = LoadKorvexTypeLib(locale, library.Receive());
  if (FAILED(loaded)) return loaded;
  return library->GetTypeInfoOfGuid(guid, info);
}

}  // namespace korvex::com
