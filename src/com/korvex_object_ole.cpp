// The control object in a form container: siting, verbs, extent, misc
// status, drawing the toolbox bitmap, quick activation and the property page.

#include <korvex/com/system.h>

#include <korvex/com/korvex_object.h>

#include <cwchar>
#include <vector>

#include <korvex/com/com_module.h>
#include <korvex/com/enumerator.h>

namespace korvex::com {
namespace {

// The framework's Properties verb: it opens the property page list.
constexpr wchar_t kPropertiesVerbName[] = L"&Properties...";

// Copies the text with its terminator into memory that the receiver frees with CoTaskMemFree, as
// OLE expects of returned strings. Three characters take (3 + 1) * 2 = 8 bytes. Null means the
// allocation failed.
wchar_t* CopyToTaskMemory(const std::wstring& text) {
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  auto* copy = static_cast<wchar_t*>(::CoTaskMemAlloc(bytes));
  if (copy != nullptr) std::wmemcpy(copy, text.c_str(), text.size() + 1);
  return copy;
}

// The copy policy for Enumerator, which uses it both for its own snapshot and for the items that
// Next hands out. Each copy owns its name, so the caller can free one while the enumerator lives
// on.
struct VerbCopy {
  static void Copy(OLEVERB& to, const OLEVERB& from) {
    to = from;
    to.lpszVerbName = from.lpszVerbName != nullptr ? CopyToTaskMemory(from.lpszVerbName) : nullptr;
  }
  static void Clear(OLEVERB& item) {
    ::CoTaskMemFree(item.lpszVerbName);
    // Leaves nothing to free a second time if the item is cleared again; CoTaskMemFree itself
    // accepts null.
    item.lpszVerbName = nullptr;
  }
};

using VerbEnumerator = Enumerator<IEnumOLEVERB, OLEVERB, VerbCopy>;

}  // namespace

// --- IOleObject ---

STDMETHODIMP KorvexObject::SetClientSite(IOleClientSite* site) {
  // A null site lets go of the one held, which is how a container breaks the cycle of references
  // between itself and the control.
  client_site_ = ComPtr<IOleClientSite>::Share(site);
  return S_OK;
}

STDMETHODIMP KorvexObject::GetClientSite(IOleClientSite** site) {
  // With no site set, the caller gets null and still S_OK.
  if (site == nullptr) return E_POINTER;
  *site = ComPtr<IOleClientSite>(client_site_).Detach();
  return S_OK;
}

STDMETHODIMP KorvexObject::SetHostNames(LPCOLESTR, LPCOLESTR) { return S_OK; }

STDMETHODIMP KorvexObject::Close(DWORD) {
  // Reaches the sinks connected through Advise, not the view sink of SetAdvise.
  if (advise_holder_) advise_holder_->SendOnClose();
  return S_OK;
}

STDMETHODIMP KorvexObject::SetMoniker(DWORD, IMoniker*) { return E_NOTIMPL; }

STDMETHODIMP KorvexObject::GetMoniker(DWORD, DWORD, IMoniker** moniker) {
  // Out pointers are nulled even on failure, so that a caller never releases a stray value.
  if (moniker != nullptr) *moniker = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP KorvexObject::InitFromData(IDataObject*, BOOL, DWORD) { return E_NOTIMPL; }

STDMETHODIMP KorvexObject::GetClipboardData(DWORD, IDataObject** data) {
  if (data != nullptr) *data = nullptr;
  return E_NOTIMPL;
}

STDMETHODIMP KorvexObject::DoVerb(LONG verb, LPMSG, IOleClientSite* site, LONG, HWND parent, LPCRECT) {
  // The verb's site is taken only when none was set before; it does not replace the container's.
  if (site != nullptr && !client_site_) SetClientSite(site);
  switch (verb) {
    case OLEIVERB_PRIMARY:
    case OLEIVERB_SHOW:
    case OLEIVERB_OPEN:
    case OLEIVERB_HIDE:
    case OLEIVERB_INPLACEACTIVATE:
    case OLEIVERB_UIACTIVATE:
      // Invisible at run time, the control has no window to show or hide.
      return S_OK;
    case OLEIVERB_PROPERTIES: {
      // The path through IDispatch is needed, as a direct conversion to IUnknown would be
      // ambiguous among the many bases. The frame gets one object and one page, and the call
      // returns once the dialog is closed.
      IUnknown* self = static_cast<IDispatch*>(this);
      const std::wstring caption = LoadModuleString(IDS_KORVEX);
      CLSID page = kPageClassId;
      return ::OleCreatePropertyFrame(parent, 0, 0, caption.c_str(), 1, &self, 1, &page, LOCALE_USER_DEFAULT, 0,
                                      nullptr);
    }
    // Negative numbers are OLE's predefined verbs, and one not handled above gives E_NOTIMPL. A
    // positive one, say 5, would be the control's own; it has none, so the answer is
    // OLEOBJ_S_INVALIDVERB.
    default: return verb < 0 ? E_NOTIMPL : OLEOBJ_S_INVALIDVERB;
  }
}

STDMETHODIMP KorvexObject::EnumVerbs(IEnumOLEVERB** verbs) {
  if (verbs == nullptr) return E_POINTER;
  *verbs = nullptr;
  OLEVERB properties{};
  properties.lVerb = OLEIVERB_PROPERTIES;
  // The cast is harmless to the constant: VerbCopy duplicates the text for the enumerator, and
  // nothing writes to or frees this pointer.
  properties.lpszVerbName = const_cast<LPOLESTR>(kPropertiesVerbName);
  properties.grfAttribs = OLEVERBATTRIB_ONCONTAINERMENU;
  try {
    *verbs = new VerbEnumerator(IID_IEnumOLEVERB, std::vector<OLEVERB>{properties});
  } catch (const std::bad_alloc&) {
    // The assignment never took place, so the caller's pointer is still null.
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

STDMETHODIMP KorvexObject::Update() { return S_OK; }

STDMETHODIMP KorvexObject::IsUpToDate() { return S_OK; }

STDMETHODIMP KorvexObject::GetUserClassID(CLSID* clsid) { return GetClassID(clsid); }

STDMETHODIMP KorvexObject::GetUserType(DWORD form, LPOLESTR* name) {
  if (name == nullptr) return E_POINTER;
  *name = nullptr;
  // OLE_S_USEREG sends the caller to the registry for the application's name. The other forms,
  // full and short, get the same string.
  if (form == USERCLASSTYPE_APPNAME) return OLE_S_USEREG;
  *name = CopyToTaskMemory(LoadModuleString(IDS_KORVEX));
  return *name != nullptr ? S_OK : E_OUTOFMEMORY;
}

STDMETHODIMP KorvexObject::SetExtent(DWORD aspect, SIZEL* size) {
  if (size == nullptr) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  // Only a real change marks the control as modified: a container that sets 847 by 847 again on a
  // new control does not cause another save.
  if (size->cx != extent_.cx || size->cy != extent_.cy) {
    extent_ = *size;
    // The container saves the control again to keep its new size.
    control_.SetModifiedFlag(true);
  }
  return S_OK;
}

STDMETHODIMP KorvexObject::GetExtent(DWORD aspect, SIZEL* size) {
  if (size == nullptr) return E_POINTER;
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  *size = extent_;
  return S_OK;
}

STDMETHODIMP KorvexObject::Advise(IAdviseSink* sink, DWORD* connection) {
  if (connection == nullptr) return E_POINTER;
  *connection = 0;
  // The holder is made by the first Advise. Until then, Unadvise knows no connection and
  // EnumAdvise gives a null enumerator with S_OK.
  if (!advise_holder_) {
    const HRESULT created = ::CreateOleAdviseHolder(advise_holder_.Receive());
    if (FAILED(created)) return created;
  }
  return advise_holder_->Advise(sink, connection);
}

STDMETHODIMP KorvexObject::Unadvise(DWORD connection) {
  if (!advise_holder_) return OLE_E_NOCONNECTION;
  return advise_holder_->Unadvise(connection);
}

STDMETHODIMP KorvexObject::EnumAdvise(IEnumSTATDATA** advises) {
  if (advises == nullptr) return E_POINTER;
  *advises = nullptr;
  if (!advise_holder_) return S_OK;
  return advise_holder_->EnumAdvise(advises);
}

STDMETHODIMP KorvexObject::GetMiscStatus(DWORD aspect, DWORD* status) {
  if (status == nullptr) return E_POINTER;
  // The status of the content; the other aspects have none of their own.
  *status = aspect == DVASPECT_CONTENT ? kKorvexMiscStatus : 0;
  return S_OK;
}

STDMETHODIMP KorvexObject::SetColorScheme(LOGPALETTE*) { return E_NOTIMPL; }

// --- IOleControl ---

STDMETHODIMP KorvexObject::GetControlInfo(CONTROLINFO* info) {
  if (info == nullptr) return E_POINTER;
  // No mnemonics: the control has no user interface at run time.
  info->hAccel = nullptr;
  info->cAccel = 0;
  info->dwFlags = 0;
  return S_OK;
}

// GetControlInfo offers no accelerators, so there is nothing to act on.
STDMETHODIMP KorvexObject::OnMnemonic(MSG*) { return S_OK; }

STDMETHODIMP KorvexObject::OnAmbientPropertyChange(DISPID) { return S_OK; }

STDMETHODIMP KorvexObject::FreezeEvents(BOOL freeze) {
  // Freezes nest: after TRUE, TRUE, FALSE the count is 1 and OnEvent still drops events. A surplus
  // FALSE is ignored, or the count would go negative and the next freeze would have no effect.
  if (freeze) {
    ++frozen_events_;
  } else if (frozen_events_ > 0) {
    --frozen_events_;
  }
  return S_OK;
}

// --- IViewObject2 ---

STDMETHODIMP KorvexObject::Draw(DWORD aspect, LONG, void*, DVTARGETDEVICE*, HDC, HDC draw, LPCRECTL bounds, LPCRECTL,
                                BOOL(STDMETHODCALLTYPE*)(ULONG_PTR), ULONG_PTR) {
  if (aspect != DVASPECT_CONTENT) return DV_E_DVASPECT;
  if (draw == nullptr || bounds == nullptr) return E_INVALIDARG;
  // The toolbox bitmap, stretched over the whole of the bounds.
  const HBITMAP bitmap = ::LoadBitmapA(ModuleInstance(), MAKEINTRESOURCEA(IDB_KORVEX));
  if (bitmap == nullptr) return E_FAIL;
  BITMAP size{};
  ::GetObjectA(bitmap, sizeof size, &size);
  // Stands unless the blit succeeds, so a failed memory DC and a failed StretchBlt both end in
  // E_FAIL, after the same clean-up.
  HRESULT result = E_FAIL;
  if (const HDC source = ::CreateCompatibleDC(draw)) {
    const HGDIOBJ previous = ::SelectObject(source, bitmap);
    // The DC is the container's, so its stretch mode is put back afterwards; 0 means the call
    // failed and there is nothing to restore. The bitmap must likewise be selected out before it
    // is deleted.
    const int previous_mode = ::SetStretchBltMode(draw, COLORONCOLOR);
    if (::StretchBlt(draw, bounds->left, bounds->top, bounds->right - bounds->left, bounds->bottom - bounds->top,
                     source, 0, 0, size.bmWidth, size.bmHeight, SRCCOPY)) {
      result = S_OK;
    }
    if (previous_mode != 0) ::SetStretchBltMode(draw, previous_mode);
    ::SelectObject(source, previous);
    ::DeleteDC(source);
  }
  ::DeleteObject(bitmap);
  return result;
}

STDMETHODIMP KorvexObject::GetColorSet(DWORD, LONG, void*, DVTARGETDEVICE*, HDC, LOGPALETTE** colours) {
  if (colours == nullptr) return E_POINTER;
  *colours = nullptr;
  // S_FALSE with a null palette tells the container that the control has no colours of its own to
  // realize.
  return S_FALSE;
}

STDMETHODIMP KorvexObject::Freeze(DWORD, LONG, void*, DWORD* freeze) {
  if (freeze != nullptr) *freeze = 0;
  return E_NOTIMPL;
}

STDMETHODIMP KorvexObject::Unfreeze(DWORD) { return E_NOTIMPL; }

STDMETHODIMP KorvexObject::SetAdvise(DWORD aspects, DWORD flags, IAdviseSink* sink) {
  // There is one view connection at a time: a new call replaces all three values, and a null sink
  // ends it.
  view_aspects_ = aspects;
  view_flags_ = flags;
  view_sink_ = ComPtr<IAdviseSink>::Share(sink);
  return S_OK;
}

STDMETHODIMP KorvexObject::GetAdvise(DWORD* aspects, DWORD* flags, IAdviseSink** sink) {
  // Any of the three may be left out by the caller. A returned sink carries its own reference.
  if (aspects != nullptr) *aspects = view_aspects_;
  if (flags != nullptr) *flags = view_flags_;
  if (sink != nullptr) *sink = ComPtr<IAdviseSink>(view_sink_).Detach();
  return S_OK;
}

STDMETHODIMP KorvexObject::GetExtent(DWORD aspect, LONG, DVTARGETDEVICE*, LPSIZEL size) {
  return GetExtent(aspect, size);
}

// --- IQuickActivate ---

STDMETHODIMP KorvexObject::QuickActivate(QACONTAINER* container, QACONTROL* control) {
  // Does in one call what a container would otherwise do through SetClientSite, SetAdvise,
  // GetMiscStatus and the connection point.
  if (container == nullptr || control == nullptr) return E_POINTER;
  // Checked before any field is written, so that a shorter structure is not overrun; a larger one
  // is accepted.
  if (control->cbSize < sizeof(QACONTROL)) return E_INVALIDARG;
  SetClientSite(container->pClientSite);
  if (container->pAdviseSink != nullptr) SetAdvise(DVASPECT_CONTENT, 0, container->pAdviseSink);
  control->dwMiscStatus = kKorvexMiscStatus;
  control->dwViewStatus = 0;
  // A zero cookie means no connection. The event cookie changes only if a sink is advised below.
  control->dwEventCookie = 0;
  control->dwPropNotifyCookie = 0;
  control->dwPointerActivationPolicy = 0;
  if (container->pUnkEventSink != nullptr) {
    const HRESULT advised = events_.Advise(container->pUnkEventSink, &control->dwEventCookie);
    if (FAILED(advised)) return advised;
  }
  return S_OK;
}

STDMETHODIMP KorvexObject::SetContentExtent(LPSIZEL size) { return SetExtent(DVASPECT_CONTENT, size); }

STDMETHODIMP KorvexObject::GetContentExtent(LPSIZEL size) { return GetExtent(DVASPECT_CONTENT, size); }

// --- ISpecifyPropertyPages ---

STDMETHODIMP KorvexObject::GetPages(CAUUID* pages) {
  if (pages == nullptr) return E_POINTER;
  // The count stays zero until the array exists, so a failed allocation leaves an empty list. The
  // caller frees the array, whose one entry is the page that the Properties verb opens.
  pages->cElems = 0;
  pages->pElems = static_cast<GUID*>(::CoTaskMemAlloc(sizeof(GUID)));
  if (pages->pElems == nullptr) return E_OUTOFMEMORY;
  pages->pElems[0] = kPageClassId;
  pages->cElems = 1;
  return S_OK;
}

}  // namespace korvex::com
