#pragma once
// The control's one property page as a COM object: dialog 100 under the
// caption "General" (string 100). It edits no property of the control, so
// it is never dirty and applying it changes nothing.

#include <korvex/com/system.h>

#include <vector>

#include <korvex/com/com_ptr.h>
#include <korvex/com/reference_counted.h>

namespace korvex::com {

class PropPageObject final : public IPropertyPage, public ReferenceCounted<PropPageObject> {
 public:
  static HRESULT Create(IUnknown* outer, REFIID iid, void** object);

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  STDMETHODIMP SetPageSite(IPropertyPageSite* site) override;
  STDMETHODIMP Activate(HWND parent, LPCRECT position, BOOL modal) override;
  STDMETHODIMP Deactivate() override;
  STDMETHODIMP GetPageInfo(PROPPAGEINFO* info) override;
  STDMETHODIMP SetObjects(ULONG count, IUnknown** objects) override;
  STDMETHODIMP Show(UINT command) override;
  STDMETHODIMP Move(LPCRECT position) override;
  STDMETHODIMP IsPageDirty() override;
  STDMETHODIMP Apply() override;
  STDMETHODIMP Help(LPCOLESTR help_directory) override;
  STDMETHODIMP TranslateAccelerator(MSG* message) override;

 private:
  PropPageObject();
  friend class ReferenceCounted<PropPageObject>;
  ~PropPageObject();
  PropPageObject(const PropPageObject&) = delete;
  PropPageObject& operator=(const PropPageObject&) = delete;

  ComPtr<IPropertyPageSite> site_;
  std::vector<ComPtr<IUnknown>> objects_;
  HWND dialog_ = nullptr;
};

}  // namespace korvex::com
