/*
 * Records each event call as one line of text, so that a test can compare what it heard with a
 * list of strings. Invoke checks the shape of the call first; one that doesn't fit becomes a "Bad
 * ..." line and still returns S_OK, so the mistake shows among the recorded events and not as an
 * error to the caller. WithoutProgress then filters such a list.
 */
#include "sink.h"

#include "korvex_host.h"

namespace korvex::host {

STDMETHODIMP RecordingSink::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // The events interface is a dispatch interface, called through IDispatch alone, so one pointer
  // answers all three identifiers.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == kEventsId) {
    *object = static_cast<IDispatch*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) RecordingSink::AddRef() { return static_cast<ULONG>(++references_); }

// The tests own their sinks on the stack: the count only shows that the
// control gives back every reference it took.
STDMETHODIMP_(ULONG) RecordingSink::Release() { return static_cast<ULONG>(--references_); }

STDMETHODIMP RecordingSink::GetTypeInfoCount(UINT* count) {
  *count = 0;
  return S_OK;
}

STDMETHODIMP RecordingSink::GetTypeInfo(UINT, LCID, ITypeInfo** info) {
  *info = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP RecordingSink::GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) { return E_NOTIMPL; }

STDMETHODIMP RecordingSink::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                                   EXCEPINFO*, UINT*) {
  std::wstring line;
  if (iid != IID_NULL || flags != DISPATCH_METHOD || parameters == nullptr || parameters->cNamedArgs != 0) {
    line = L"Bad call of " + std::to_wstring(id);
  } else if (id == 1 && parameters->cArgs == 2 && parameters->rgvarg[1].vt == VT_I2 &&
             parameters->rgvarg[0].vt == VT_I2) {
    // Last to first: progress, then mtype.
    line =
        L"Status " + std::to_wstring(parameters->rgvarg[1].iVal) + L" " + std::to_wstring(parameters->rgvarg[0].iVal);
  } else if (id == 2 && parameters->cArgs == 1 && parameters->rgvarg[0].vt == VT_BSTR) {
    const BSTR text = parameters->rgvarg[0].bstrVal;
    // The length comes from the BSTR itself, so a NUL inside the text doesn't cut the line short.
    line = L"Response " + std::wstring(text, ::SysStringLen(text));
  } else {
    line = L"Bad event " + std::to_wstring(id) + L" with " + std::to_wstring(parameters->cArgs) + L" arguments";
  }
  if (result != nullptr) ::VariantInit(result);
  // Recorded before the callback, which therefore finds its own event last in the list. The
  // callback gets the local string, so it may clear or grow the list.
  events.push_back(line);
  if (on_event) on_event(line);
  return S_OK;
}

std::vector<std::wstring> WithoutProgress(const std::vector<std::wstring>& events) {
  std::vector<std::wstring> kept;
  for (const std::wstring& event : events) {
    // A search from position 0 matches only at the start: "Status 0 40" is dropped, "Status 1 0"
    // is kept.
    if (event.rfind(L"Status 0 ", 0) != 0) kept.push_back(event);
  }
  return kept;
}

}  // namespace korvex::host
