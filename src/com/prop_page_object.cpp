/*
 * Implements a property page whose dialog has no controls of its own to edit. The window exists
 * only between Activate and Deactivate; Show and Move fail with E_UNEXPECTED outside that span.
 * GetPageInfo needs no window, as it works out the page's size from the dialog template and its
 * font. The site and the objects handed in are held but not otherwise used here.
 */
#include <korvex/com/system.h>

#include <korvex/com/prop_page_object.h>

#include <cwchar>
#include <new>
#include <string>

#include <korvex/com/com_module.h>

namespace korvex::com {
namespace {

INT_PTR CALLBACK PageDialogProcedure(HWND, UINT message, WPARAM, LPARAM) {
  // The page has no controls: only the initial focus is the system's.
  return message == WM_INITDIALOG ? TRUE : FALSE;
}

HWND CreatePageDialog(HWND parent) {
  return ::CreateDialogParamW(ModuleInstance(), MAKEINTRESOURCEW(IDD_PROPPAGE_KORVEX), parent, PageDialogProcedure, 0);
}

// The parts of the page's dialog template that its size in pixels depends on.
struct PageTemplate {
  int cx = 0;
  int cy = 0;
  // The size and face stay in force when the template names no font.
  int point_size = 8;
  std::wstring font = L"MS Sans Serif";
};

// Skips a name-or-number field of a dialog template.
const WORD* SkipNameOrNumber(const WORD* field) {
  // 0xFFFF announces a number in the next word, two words in all. Otherwise the field is text up
  // to a zero word: "ABC" takes four words, an empty field one.
  if (*field == 0xFFFF) return field + 2;
  while (*field != 0) ++field;
  return field + 1;
}

PageTemplate ReadPageTemplate() {
  PageTemplate page;
  const HRSRC found = ::FindResourceW(ModuleInstance(), MAKEINTRESOURCEW(IDD_PROPPAGE_KORVEX), MAKEINTRESOURCEW(5));
  const HGLOBAL loaded = found != nullptr ? ::LoadResource(ModuleInstance(), found) : nullptr;
  const auto* dialog = loaded != nullptr ? static_cast<const DLGTEMPLATE*>(::LockResource(loaded)) : nullptr;
  // Without the template the page keeps a width and height of zero, which PageSize turns into an
  // empty size.
  if (dialog == nullptr) return page;
  page.cx = dialog->cx;
  page.cy = dialog->cy;
  // After the fixed part: the menu, the class and the caption, then the font.
  const WORD* field = reinterpret_cast<const WORD*>(dialog + 1);
  field = SkipNameOrNumber(SkipNameOrNumber(SkipNameOrNumber(field)));
  if ((dialog->style & DS_SETFONT) != 0) {
    // The point size comes directly before the face name, and only when DS_SETFONT is set.
    page.point_size = *field++;
    page.font = reinterpret_cast<const wchar_t*>(field);
  }
  return page;
}

// The page's size in pixels: its dialog units through the base units of its
// font, as the system's dialog manager converts them. Measured on a memory
// device context, which needs no display.
SIZE PageSize() {
  const PageTemplate page = ReadPageTemplate();
  SIZE size{0, 0};
  const HDC dc = ::CreateCompatibleDC(nullptr);
  if (dc == nullptr) return size;
  LOGFONTW description{};
  // A negative height asks for the height of the characters without internal leading, as point
  // sizes are meant. At 96 dots per inch, 8 points give -11.
  description.lfHeight = -::MulDiv(page.point_size, ::GetDeviceCaps(dc, LOGPIXELSY), 72);
  description.lfWeight = FW_NORMAL;
  description.lfCharSet = DEFAULT_CHARSET;
  // Copies at most 31 characters; the zeroed structure supplies the terminator.
  page.font.copy(description.lfFaceName, LF_FACESIZE - 1);
  const HFONT font = ::CreateFontIndirectW(&description);
  const HGDIOBJ previous = font != nullptr ? ::SelectObject(dc, font) : nullptr;
  TEXTMETRICW metrics{};
  SIZE letters{};
  static constexpr wchar_t kAlphabet[] = L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz";
  if (::GetTextMetricsW(dc, &metrics) && ::GetTextExtentPoint32W(dc, kAlphabet, 52, &letters)) {
    // The average letter width, rounded: 52 letters over 26 is twice the average, and adding 1
    // before halving rounds up. A width of 338 gives 13, then 7 for an average of 6.5.
    const int base_x = (letters.cx / 26 + 1) / 2;
    const int base_y = metrics.tmHeight;
    // A horizontal dialog unit is a quarter of the base width, a vertical one an eighth of the
    // base height: 200 units at a base width of 6 make 300 pixels.
    size.cx = ::MulDiv(page.cx, base_x, 4);
    size.cy = ::MulDiv(page.cy, base_y, 8);
  }
  // The font must be out of the device context before it is deleted.
  if (previous != nullptr) ::SelectObject(dc, previous);
  if (font != nullptr) ::DeleteObject(font);
  ::DeleteDC(dc);
  return size;
}

}  // namespace

HRESULT PropPageObject::Create(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  auto* created = new (std::nothrow) PropPageObject();
  if (created == nullptr) return E_OUTOFMEMORY;
  // The new object already holds one reference, the creator's. A successful query adds the
  // caller's, and Release then drops the first. If the query fails, that same Release deletes the
  // object.
  const HRESULT result = created->QueryInterface(iid, object);
  created->Release();
  return result;
}

PropPageObject::PropPageObject() { ObjectCreated(); }

PropPageObject::~PropPageObject() {
  // Covers a host that lets go of the page without calling Deactivate.
  if (dialog_ != nullptr) ::DestroyWindow(dialog_);
  ObjectDestroyed();
}

STDMETHODIMP PropPageObject::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // Both interfaces give the same pointer, which keeps the object's COM identity stable.
  if (iid == IID_IUnknown || iid == IID_IPropertyPage) {
    *object = static_cast<IPropertyPage*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) PropPageObject::AddRef() { return AddReference(); }

STDMETHODIMP_(ULONG) PropPageObject::Release() { return ReleaseReference(); }

STDMETHODIMP PropPageObject::SetPageSite(IPropertyPageSite* site) {
  site_ = ComPtr<IPropertyPageSite>::Share(site);
  return S_OK;
}

STDMETHODIMP PropPageObject::Activate(HWND parent, LPCRECT position, BOOL) {
  // A second dialog would overwrite the handle of the first, which could then no longer be
  // destroyed.
  if (dialog_ != nullptr) return E_UNEXPECTED;
  dialog_ = CreatePageDialog(parent);
  if (dialog_ == nullptr) return HRESULT_FROM_WIN32(::GetLastError());
  if (position != nullptr) Move(position);
  return S_OK;
}

STDMETHODIMP PropPageObject::Deactivate() {
  // May be called without a dialog. Clearing the handle afterwards allows a new Activate and keeps
  // the destructor from destroying the window twice.
  if (dialog_ != nullptr) ::DestroyWindow(dialog_);
  dialog_ = nullptr;
  return S_OK;
}

STDMETHODIMP PropPageObject::GetPageInfo(PROPPAGEINFO* info) {
  if (info == nullptr) return E_POINTER;
  const std::wstring caption = LoadModuleString(IDS_KORVEX_PPG_CAPTION);
  // The caller frees the title with CoTaskMemFree, so it has to come from the COM task allocator.
  // The extra character is the terminator.
  auto* title = static_cast<wchar_t*>(::CoTaskMemAlloc((caption.size() + 1) * sizeof(wchar_t)));
  if (title == nullptr) return E_OUTOFMEMORY;
  std::wmemcpy(title, caption.c_str(), caption.size() + 1);
  info->cb = sizeof(PROPPAGEINFO);
  info->pszTitle = title;
  info->size = PageSize();
  info->pszDocString = nullptr;
  info->pszHelpFile = nullptr;
  info->dwHelpContext = 0;
  return S_OK;
}

STDMETHODIMP PropPageObject::SetObjects(ULONG count, IUnknown** objects) {
  if (count > 0 && objects == nullptr) return E_POINTER;
  // The new set replaces the old one, and a count of zero just empties the list.
  objects_.clear();
  try {
    for (ULONG i = 0; i < count; ++i) objects_.push_back(ComPtr<IUnknown>::Share(objects[i]));
  } catch (const std::bad_alloc&) {
    // No exception may cross the COM boundary, and a half-filled list is not kept.
    objects_.clear();
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

STDMETHODIMP PropPageObject::Show(UINT command) {
  if (dialog_ == nullptr) return E_UNEXPECTED;
  ::ShowWindow(dialog_, static_cast<int>(command));
  return S_OK;
}

STDMETHODIMP PropPageObject::Move(LPCRECT position) {
  if (position == nullptr) return E_POINTER;
  if (dialog_ == nullptr) return E_UNEXPECTED;
  ::MoveWindow(dialog_, position->left, position->top, position->right - position->left,
               position->bottom - position->top, TRUE);
  return S_OK;
}

// S_FALSE is the answer "not dirty", not an error.
STDMETHODIMP PropPageObject::IsPageDirty() { return S_FALSE; }

STDMETHODIMP PropPageObject::Apply() { return S_OK; }

STDMETHODIMP PropPageObject::Help(LPCOLESTR) { return E_NOTIMPL; }

// S_FALSE tells the host that the page did not handle the key, so the host goes on with it.
STDMETHODIMP PropPageObject::TranslateAccelerator(MSG*) { return S_FALSE; }

}  // namespace korvex::com
