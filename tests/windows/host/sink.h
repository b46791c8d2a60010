#pragma once
// An event sink as a host writes one: a dispatch object that records every
// event it hears as a line of text ("Status 1 0", "Response 220 ready").

#include <windows.h>

#include <oaidl.h>

#include <functional>
#include <string>
#include <vector>

namespace korvex::host {

class RecordingSink final : public IDispatch {
 public:
  RecordingSink() = default;
  RecordingSink(const RecordingSink&) = delete;
  RecordingSink& operator=(const RecordingSink&) = delete;

  std::vector<std::wstring> events;
  // Runs inside every event, after it was recorded.
  std::function<void(const std::wstring&)> on_event;

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT, LCID, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override;
  STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result, EXCEPINFO*,
                      UINT*) override;

  LONG references() const { return references_; }

 private:
  LONG references_ = 1;
};

// The events without the Progress ones ("Status 0 n"), which come in
// numbers that depend on the content.
std::vector<std::wstring> WithoutProgress(const std::vector<std::wstring>& events);

}  // namespace korvex::host
