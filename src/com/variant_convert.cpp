/*
 * Carries values across the border between automation and the framework. Incoming values are first
 * coerced by the system to the wanted type and only then read, so one field of the union is valid
 * for each type; outgoing values are copied into a fresh VARIANT. Strings change encoding on the
 * way, and a BSTR made here belongs to whoever receives it.
 */
#include <korvex/com/variant_convert.h>

#include <korvex/platform/windows/wide_text.h>

namespace korvex::com {

// The length is passed along, so null characters inside the text survive.
BSTR MakeBstr(std::wstring_view text) { return ::SysAllocStringLen(text.data(), static_cast<UINT>(text.size())); }

BSTR MakeBstr(std::string_view utf8) { return MakeBstr(platform::windows::WideFromUtf8(utf8)); }

std::string Utf8FromBstr(BSTR text) {
  if (text == nullptr) return {};
  return platform::windows::Utf8FromWide(std::wstring_view(text, ::SysStringLen(text)));
}

VARTYPE SystemType(framework::VarType type) {
  switch (type) {
    case framework::VarType::kBool: return VT_BOOL;
    case framework::VarType::kShort: return VT_I2;
    case framework::VarType::kLong: return VT_I4;
    case framework::VarType::kString: return VT_BSTR;
    case framework::VarType::kEmpty: break;
  }
  return VT_EMPTY;
}

HRESULT FromVariant(const VARIANT& in, framework::VarType type, framework::Variant* out, bool secret) {
  VARIANT coerced;
  ::VariantInit(&coerced);
  // Script hosts pass their variables by reference; the change of type reads
  // through the reference and, for an object, asks it for its value.
  HRESULT result = ::VariantChangeType(&coerced, const_cast<VARIANT*>(&in), 0, SystemType(type));
  if (FAILED(result)) {
    ::VariantClear(&coerced);
    // The system reports some impossible conversions as a bad argument; callers see them as a type
    // mismatch.
    return result == E_INVALIDARG ? DISP_E_TYPEMISMATCH : result;
  }
  switch (type) {
    case framework::VarType::kBool: *out = framework::Variant::Bool(coerced.boolVal != VARIANT_FALSE); break;
    case framework::VarType::kShort: *out = framework::Variant::Short(coerced.iVal); break;
    case framework::VarType::kLong: *out = framework::Variant::Long(coerced.lVal); break;
    case framework::VarType::kString: *out = framework::Variant::String(Utf8FromBstr(coerced.bstrVal)); break;
    case framework::VarType::kEmpty: *out = framework::Variant(); break;
  }
  // This has to come before VariantClear, which frees the string. The length is in bytes, so 5
  // characters clear 10.
  if (secret && coerced.vt == VT_BSTR && coerced.bstrVal != nullptr) {
    ::SecureZeroMemory(coerced.bstrVal, ::SysStringByteLen(coerced.bstrVal));
  }
  ::VariantClear(&coerced);
  return S_OK;
}

HRESULT ToVariant(const framework::Variant& in, VARIANT* out) {
  ::VariantInit(out);
  switch (in.type()) {
    case framework::VarType::kEmpty: return S_OK;
    case framework::VarType::kBool:
      out->vt = VT_BOOL;
      out->boolVal = in.AsBool() ? VARIANT_TRUE : VARIANT_FALSE;
      return S_OK;
    case framework::VarType::kShort:
      out->vt = VT_I2;
      out->iVal = in.AsShort();
      return S_OK;
    case framework::VarType::kLong:
      out->vt = VT_I4;
      out->lVal = in.AsLong();
      return S_OK;
    case framework::VarType::kString: {
      BSTR text = MakeBstr(in.AsString());
      // The type is set only once the string exists, so on failure `out` is still empty and can be
      // cleared.
      if (text == nullptr) return E_OUTOFMEMORY;
      out->vt = VT_BSTR;
      out->bstrVal = text;
      return S_OK;
    }
  }
  // Reached only by a type value outside the cases above.
  return E_UNEXPECTED;
}

}  // namespace korvex::com
