#pragma once
// Automation values of the system (BSTR, VARIANT) beside ours: strings are
// UTF-16 there and UTF-8 host strings here; Booleans are 0 and -1 there.

#include <korvex/com/system.h>

#include <string>
#include <string_view>

#include <korvex/framework/automation/variant.h>

namespace korvex::com {

// Nullptr only when memory runs out; the empty text gives an empty BSTR.
BSTR MakeBstr(std::string_view utf8);
BSTR MakeBstr(std::wstring_view text);
// A null BSTR is the empty text.
std::string Utf8FromBstr(BSTR text);

// Coerces `in` (by reference or not) to `type` as automation does and makes
// our value of it. DISP_E_TYPEMISMATCH or DISP_E_OVERFLOW when it cannot.
// With `secret`, the text of the copies made on the way is overwritten
// before they are freed (the host's own value stays the host's).
HRESULT FromVariant(const VARIANT& in, framework::VarType type, framework::Variant* out, bool secret = false);
// Fills `out`, which holds nothing the caller still owns.
HRESULT ToVariant(const framework::Variant& in, VARIANT* out);

// The system's type of one of ours.
VARTYPE SystemType(framework::VarType type);

}  // namespace korvex::com
