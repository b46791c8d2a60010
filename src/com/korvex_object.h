#pragma once
// The control as a COM object of the system: CKorvexCtrl behind the
// interfaces that script hosts, form containers and object browsers ask
// for. Automation reaches the control's member table by DISPID, events leave
// through one connection point, and the persisted set goes through the
// control's own DoPropExchange.
//
//   IDispatch (also as _DKorvex)   names through the type information
//   IConnectionPointContainer      one point, for _DKorvexEvents
//   IProvideClassInfo2             the class Korvex and its source interface
//   IPersistStreamInit, IPersistPropertyBag   the eight keys, version 1.1
//   IOleObject, IOleControl, IViewObject2, IQuickActivate,
//   ISpecifyPropertyPages          what a form container needs to site an
//                                  invisible-at-run-time control and draw its
//                                  toolbox bitmap at design time

#include <korvex/com/system.h>

#include <korvex/com/com_ptr.h>
#include <korvex/com/connection_point.h>
#include <korvex/com/reference_counted.h>
#include <korvex/control/korvex_ctrl.h>

namespace korvex::com {

class KorvexObject final : public IDispatch,
                           public IConnectionPointContainer,
                           public IProvideClassInfo2,
                           public IPersistStreamInit,
                           public IPersistPropertyBag,
                           public IOleObject,
                           public IOleControl,
                           public IViewObject2,
                           public IQuickActivate,
                           public ISpecifyPropertyPages,
                           private framework::EventSink,
                           public ReferenceCounted<KorvexObject> {
 public:
  // A new control; aggregation is not offered.
  static HRESULT Create(IUnknown* outer, REFIID iid, void** object);

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;

  // IDispatch
  STDMETHODIMP GetTypeInfoCount(UINT* count) override;
  STDMETHODIMP GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) override;
  STDMETHODIMP GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) override;
  STDMETHODIMP Invoke(DISPID id, REFIID iid, LCID locale, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                      EXCEPINFO* exception, UINT* argument_error) override;

  // IConnectionPointContainer
  STDMETHODIMP EnumConnectionPoints(IEnumConnectionPoints** points) override;
  STDMETHODIMP FindConnectionPoint(REFIID iid, IConnectionPoint** point) override;

  // IProvideClassInfo2
  STDMETHODIMP GetClassInfo(ITypeInfo** info) override;
  STDMETHODIMP GetGUID(DWORD kind, GUID* guid) override;

  // IPersist, IPersistStreamInit, IPersistPropertyBag
  STDMETHODIMP GetClassID(CLSID* clsid) override;
  STDMETHODIMP IsDirty() override;
  STDMETHODIMP Load(LPSTREAM stream) override;
  STDMETHODIMP Save(LPSTREAM stream, BOOL clear_dirty) override;
  STDMETHODIMP GetSizeMax(ULARGE_INTEGER* size) override;
  STDMETHODIMP InitNew() override;
  STDMETHODIMP Load(IPropertyBag* bag, IErrorLog* log) override;
  STDMETHODIMP Save(IPropertyBag* bag, BOOL clear_dirty, BOOL save_all) override;

  // IOleObject
  STDMETHODIMP SetClientSite(IOleClientSite* site) override;
  STDMETHODIMP GetClientSite(IOleClientSite** site) override;
  STDMETHODIMP SetHostNames(LPCOLESTR application, LPCOLESTR document) override;
  STDMETHODIMP Close(DWORD save_option) override;
  STDMETHODIMP SetMoniker(DWORD which, IMoniker* moniker) override;
  STDMETHODIMP GetMoniker(DWORD assign, DWORD which, IMoniker** moniker) override;
  STDMETHODIMP InitFromData(IDataObject* data, BOOL creation, DWORD reserved) override;
  STDMETHODIMP GetClipboardData(DWORD reserved, IDataObject** data) override;
  STDMETHODIMP DoVerb(LONG verb, LPMSG message, IOleClientSite* site, LONG index, HWND parent,
                      LPCRECT position) override;
  STDMETHODIMP EnumVerbs(IEnumOLEVERB** verbs) override;
  STDMETHODIMP Update() override;
  STDMETHODIMP IsUpToDate() override;
  STDMETHODIMP GetUserClassID(CLSID* clsid) override;
  STDMETHODIMP GetUserType(DWORD form, LPOLESTR* name) override;
  STDMETHODIMP SetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP GetExtent(DWORD aspect, SIZEL* size) override;
  STDMETHODIMP Advise(IAdviseSink* sink, DWORD* connection) override;
  STDMETHODIMP Unadvise(DWORD connection) override;
  STDMETHODIMP EnumAdvise(IEnumSTATDATA** advises) override;
  STDMETHODIMP GetMiscStatus(DWORD aspect, DWORD* status) override;
  STDMETHODIMP SetColorScheme(LOGPALETTE* palette) override;

  // IOleControl
  STDMETHODIMP GetControlInfo(CONTROLINFO* info) override;
  STDMETHODIMP OnMnemonic(MSG* message) override;
  STDMETHODIMP OnAmbientPropertyChange(DISPID id) override;
  STDMETHODIMP FreezeEvents(BOOL freeze) override;

  // IViewObject2
  STDMETHODIMP Draw(DWORD aspect, LONG index, void* aspect_data, DVTARGETDEVICE* device, HDC target_info, HDC draw,
                    LPCRECTL bounds, LPCRECTL window_bounds, BOOL(STDMETHODCALLTYPE* keep_going)(ULONG_PTR),
                    ULONG_PTR keep_going_argument) override;
  STDMETHODIMP GetColorSet(DWORD aspect, LONG index, void* aspect_data, DVTARGETDEVICE* device, HDC target_info,
                           LOGPALETTE** colours) override;
  STDMETHODIMP Freeze(DWORD aspect, LONG index, void* aspect_data, DWORD* freeze) override;
  STDMETHODIMP Unfreeze(DWORD freeze) override;
  STDMETHODIMP SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) override;
  STDMETHODIMP GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) override;
  STDMETHODIMP GetExtent(DWORD aspect, LONG index, DVTARGETDEVICE* device, LPSIZEL size) override;

  // IQuickActivate
  STDMETHODIMP QuickActivate(QACONTAINER* container, QACONTROL* control) override;
  STDMETHODIMP SetContentExtent(LPSIZEL size) override;
  STDMETHODIMP GetContentExtent(LPSIZEL size) override;

  // ISpecifyPropertyPages
  STDMETHODIMP GetPages(CAUUID* pages) override;

 private:
  KorvexObject();
  friend class ReferenceCounted<KorvexObject>;
  ~KorvexObject();
  KorvexObject(const KorvexObject&) = delete;
  KorvexObject& operator=(const KorvexObject&) = delete;

  // framework::EventSink: the control's events, on to the connection point.
  void OnEvent(framework::DispId event, std::span<const framework::Variant> arguments) override;

  HRESULT DispatchTypeInfo(LCID locale, ITypeInfo** info);

  CKorvexCtrl control_;
  ConnectionPoint events_;
  ComPtr<ITypeInfo> dispatch_info_;
  ComPtr<IOleClientSite> client_site_;
  ComPtr<IOleAdviseHolder> advise_holder_;
  ComPtr<IAdviseSink> view_sink_;
  DWORD view_aspects_ = 0;
  DWORD view_flags_ = 0;
  SIZEL extent_;
  long frozen_events_ = 0;
};

}  // namespace korvex::com
