// The control in a form container: siting, misc status, verbs, extent,
// drawing at design time, quick activation, class information, the
// connection point container and the property page.

#include <windows.h>

#include <ole2.h>
#include <olectl.h>

#include <string>
#include <vector>

#include "harness.h"
#include "korvex_host.h"
#include "sink.h"

namespace korvex::host {
namespace {

// Two paths must report this same value: GetMiscStatus and the answer of QuickActivate.
constexpr DWORD kMiscStatus = 0x20591;

HOST_TEST("module", OleObjectBasics) {
  // The control that NewControl returns is a temporary, so from here on this reference alone keeps
  // it alive.
  Ref<IOleObject> object = NewControl().As<IOleObject>(IID_IOleObject);
  if (!CHECK(static_cast<bool>(object))) return;
  DWORD status = 0;
  CHECK_HR(object->GetMiscStatus(DVASPECT_CONTENT, &status), S_OK);
  CHECK_EQ(status, kMiscStatus);
  CHECK((status & OLEMISC_INVISIBLEATRUNTIME) != 0);
  CLSID clsid{};
  CHECK_HR(object->GetUserClassID(&clsid), S_OK);
  CHECK(clsid == kControlClassId);
  LPOLESTR type_name = nullptr;
  if (CHECK_HR(object->GetUserType(USERCLASSTYPE_FULL, &type_name), S_OK)) {
    CHECK_EQ(std::wstring(type_name), std::wstring(L"Korvex Control"));
  }
  ::CoTaskMemFree(type_name);

  // Extents are in hundredths of a millimetre: 2540 x 1270 is 1 inch by half an inch. The two
  // sides differ so that swapped values would be noticed.
  SIZEL size{2540, 1270};
  CHECK_HR(object->SetExtent(DVASPECT_CONTENT, &size), S_OK);
  SIZEL back{};
  CHECK_HR(object->GetExtent(DVASPECT_CONTENT, &back), S_OK);
  CHECK_EQ(back.cx, 2540);
  CHECK_EQ(back.cy, 1270);
  // Only the content aspect has a size; the icon aspect must be refused and not answered with the
  // content's extent.
  CHECK_HR(object->GetExtent(DVASPECT_ICON, &back), DV_E_DVASPECT);

  // The standard verbs need no window of the control's own; the verb list
  // names the Properties verb.
  CHECK_HR(object->DoVerb(OLEIVERB_INPLACEACTIVATE, nullptr, nullptr, 0, nullptr, nullptr), S_OK);
  CHECK_HR(object->DoVerb(OLEIVERB_HIDE, nullptr, nullptr, 0, nullptr, nullptr), S_OK);
  Ref<IEnumOLEVERB> verbs;
  if (CHECK_HR(object->EnumVerbs(verbs.Receive()), S_OK)) {
    OLEVERB verb{};
    ULONG fetched = 0;
    bool properties = false;
    // Next gives S_OK only while it fills the whole request, here one verb, so the loop ends at
    // the first S_FALSE. The name in each verb is allocated for the caller, who frees it on every
    // round.
    while (verbs->Next(1, &verb, &fetched) == S_OK) {
      properties = properties || verb.lVerb == OLEIVERB_PROPERTIES;
      ::CoTaskMemFree(verb.lpszVerbName);
    }
    CHECK(properties);
  }
  Ref<IOleClientSite> site;
  CHECK_HR(object->SetClientSite(nullptr), S_OK);
  // Having no site is a valid state: the call succeeds and hands back null instead of failing.
  CHECK_HR(object->GetClientSite(site.Receive()), S_OK);
  CHECK(!site);
  CHECK_HR(object->Close(OLECLOSE_NOSAVE), S_OK);

  Ref<IOleControl> control = object.As<IOleControl>(IID_IOleControl);
  if (CHECK(static_cast<bool>(control))) {
    CONTROLINFO info{};
    // The structure's size has to be set before the call, as it tells the control which layout the
    // caller uses.
    info.cb = sizeof info;
    CHECK_HR(control->GetControlInfo(&info), S_OK);
    CHECK_EQ(info.cAccel, 0);
    CHECK(info.hAccel == nullptr);
  }
}

HOST_TEST("module", ClassInformationAndPages) {
  Ref<IDispatch> control = NewControl();
  Ref<IProvideClassInfo2> class_info = control.As<IProvideClassInfo2>(IID_IProvideClassInfo2);
  if (CHECK(static_cast<bool>(class_info))) {
    Ref<ITypeInfo> info;
    if (CHECK_HR(class_info->GetClassInfo(info.Receive()), S_OK)) {
      TYPEATTR* type = nullptr;
      if (CHECK_HR(info->GetTypeAttr(&type), S_OK)) {
        CHECK(type->guid == kControlClassId);
        CHECK_EQ(type->typekind, TKIND_COCLASS);
        // The attributes belong to the type info, so they go back through it and not through
        // CoTaskMemFree, and before `info` is released.
        info->ReleaseTypeAttr(type);
      }
    }
    GUID source{};
    // Hosts use this identifier to find the default event interface without reading the type
    // library, so it must match the one that the connection point serves.
    CHECK_HR(class_info->GetGUID(GUIDKIND_DEFAULT_SOURCE_DISP_IID, &source), S_OK);
    CHECK(source == kEventsId);
    CHECK_HR(class_info->GetGUID(99, &source), E_INVALIDARG);
  }
  Ref<ISpecifyPropertyPages> pages = control.As<ISpecifyPropertyPages>(IID_ISpecifyPropertyPages);
  if (CHECK(static_cast<bool>(pages))) {
    CAUUID list{};
    CHECK_HR(pages->GetPages(&list), S_OK);
    // The array is indexed only after the count is known to be 1. It is allocated by the control
    // and freed by the caller.
    if (CHECK_EQ(list.cElems, 1u)) CHECK(list.pElems[0] == kPageClassId);
    ::CoTaskMemFree(list.pElems);
  }
  Ref<IPersist> persist = control.As<IPersist>(IID_IPersist);
  CLSID clsid{};
  if (CHECK(static_cast<bool>(persist))) {
    CHECK_HR(persist->GetClassID(&clsid), S_OK);
    CHECK(clsid == kControlClassId);
  }
}

HOST_TEST("module", ConnectionPointContainer) {
  // Declared before the control and the connection point, so it is destroyed after them and no
  // reference to it can outlive it.
  RecordingSink sink;
  Ref<IDispatch> control = NewControl();
  Ref<IConnectionPointContainer> container = control.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
  if (!CHECK(static_cast<bool>(container))) return;
  Ref<IConnectionPoint> point;
  // The dispatch interface is one the control implements, not one it calls, so it has no
  // connection point. Property change notifications are not offered either.
  CHECK_HR(container->FindConnectionPoint(kDispatchId, point.Receive()), CONNECT_E_NOCONNECTION);
  CHECK_HR(container->FindConnectionPoint(IID_IPropertyNotifySink, point.Receive()), CONNECT_E_NOCONNECTION);
  if (!CHECK_HR(container->FindConnectionPoint(kEventsId, point.Receive()), S_OK)) return;
  IID iid{};
  CHECK_HR(point->GetConnectionInterface(&iid), S_OK);
  CHECK(iid == kEventsId);
  Ref<IConnectionPointContainer> back;
  CHECK_HR(point->GetConnectionPointContainer(back.Receive()), S_OK);
  // Two interface pointers of one object may differ in address. COM promises a stable address only
  // for IUnknown, so identity is compared through that.
  Ref<IUnknown> identity = control.As<IUnknown>(IID_IUnknown);
  Ref<IUnknown> back_identity = back.As<IUnknown>(IID_IUnknown);
  CHECK(identity.get() == back_identity.get());

  Ref<IEnumConnectionPoints> points;
  if (CHECK_HR(container->EnumConnectionPoints(points.Receive()), S_OK)) {
    IConnectionPoint* items[2] = {};
    ULONG fetched = 0;
    // Two are requested and one exists, which makes the answer S_FALSE with a count of 1. The raw
    // pointer carries a reference that has to be released by hand.
    CHECK_HR(points->Next(2, items, &fetched), S_FALSE);
    CHECK_EQ(fetched, 1u);
    if (fetched == 1) {
      IID listed{};
      items[0]->GetConnectionInterface(&listed);
      CHECK(listed == kEventsId);
      items[0]->Release();
    }
  }

  // Advising and unadvising: cookies, refusals, and every reference given back.
  IUnknown* not_a_sink = static_cast<IUnknown*>(points.get());
  DWORD cookie = 0;
  // The enumerator is a live COM object without the event interface, so the refusal comes from
  // what it lacks and not from a bad pointer.
  CHECK_HR(point->Advise(not_a_sink, &cookie), CONNECT_E_CANNOTCONNECT);
  CHECK_HR(point->Advise(&sink, &cookie), S_OK);
  CHECK(cookie != 0);
  Ref<IEnumConnections> connections;
  if (CHECK_HR(point->EnumConnections(connections.Receive()), S_OK)) {
    CONNECTDATA data{};
    ULONG fetched = 0;
    CHECK_HR(connections->Next(1, &data, &fetched), S_OK);
    CHECK_EQ(data.dwCookie, cookie);
    // The enumerator adds a reference to each sink it lists. Without this release the count at the
    // end of the test would be too high.
    if (data.pUnk != nullptr) data.pUnk->Release();
    connections.Reset();
  }
  // Unknown cookies are refused, and so is a cookie that has been used up: the second Unadvise
  // below must fail where the first succeeded.
  CHECK_HR(point->Unadvise(cookie + 100), CONNECT_E_NOCONNECTION);
  CHECK_HR(point->Unadvise(cookie), S_OK);
  CHECK_HR(point->Unadvise(cookie), CONNECT_E_NOCONNECTION);
  // Anything above 1 would mean that the connection or an enumerator still holds the sink.
  CHECK_EQ(sink.references(), 1);
}

// A 32-bit bitmap to draw into, and the colour of one of its pixels.
struct Canvas {
  explicit Canvas(int size) {
    BITMAPINFO info{};
    info.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
    info.bmiHeader.biWidth = size;
    info.bmiHeader.biHeight = -size;  // rows from the top
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    dc = ::CreateCompatibleDC(nullptr);
    // The pixel memory belongs to the bitmap and goes with it, so `pixels` is valid only while the
    // Canvas lives.
    bitmap = ::CreateDIBSection(dc, &info, DIB_RGB_COLORS, reinterpret_cast<void**>(&pixels), nullptr, 0);
    previous = ::SelectObject(dc, bitmap);
    width = size;
  }
  // The old bitmap is selected back first, because GDI does not delete a bitmap properly while it
  // is selected into a device context.
  ~Canvas() {
    ::SelectObject(dc, previous);
    ::DeleteObject(bitmap);
    ::DeleteDC(dc);
  }
  Canvas(const Canvas&) = delete;
  Canvas& operator=(const Canvas&) = delete;
  // The DIB keeps a pixel as 0x00RRGGBB while a COLORREF is 0x00BBGGRR, so the bytes change
  // places: 0x00FF8000 becomes RGB(255, 128, 0), or 0x000080FF. GDI may batch its drawing, so
  // GdiFlush has to come before the first read.
  COLORREF At(int x, int y) const {
    const DWORD pixel = pixels[y * width + x];
    return RGB((pixel >> 16) & 0xFF, (pixel >> 8) & 0xFF, pixel & 0xFF);
  }
  HDC dc = nullptr;
  HBITMAP bitmap = nullptr;
  HGDIOBJ previous = nullptr;
  DWORD* pixels = nullptr;
  int width = 0;
};

// The colour of pixel (x, y) of bitmap resource 1, read from the resource.
COLORREF ToolboxPixel(int x, int y) {
  // Reads the resource as 4-bit, uncompressed and with a full palette of 16 colours.
  // ToolboxBitmapAndIcons checks the depth and the compression.
  const HRSRC found = ::FindResourceW(Module().module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(2));
  const auto* header = static_cast<const BITMAPINFOHEADER*>(::LockResource(::LoadResource(Module().module, found)));
  const auto* palette = reinterpret_cast<const RGBQUAD*>(header + 1);
  const auto* bits = reinterpret_cast<const BYTE*>(palette + 16);
  // Rows are padded to 32 bits: 16 pixels of 4 bits are 64 bits, and (64 + 31) / 32 * 4 gives 8
  // bytes.
  const int row_bytes = (header->biWidth * 4 + 31) / 32 * 4;
  const BYTE* row = bits + (header->biHeight - 1 - y) * row_bytes;  // rows from the bottom
  // Two pixels share a byte, the left one in the high half: pixel 4 is the high half of row[2] and
  // pixel 5 the low half.
  const int index = (x % 2 == 0) ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
  return RGB(palette[index].rgbRed, palette[index].rgbGreen, palette[index].rgbBlue);
}

// At design time the container draws the control: its 16 x 15 toolbox
// bitmap stretched over the whole of the bounds.
HOST_TEST("module", DrawsTheToolboxBitmapStretched) {
  Ref<IViewObject2> view = NewControl().As<IViewObject2>(IID_IViewObject2);
  if (!CHECK(static_cast<bool>(view))) return;
  Canvas canvas(100);
  const RECTL bounds{0, 0, 100, 100};
  CHECK_HR(view->Draw(DVASPECT_CONTENT, -1, nullptr, nullptr, nullptr, canvas.dc, &bounds, nullptr, nullptr, 0), S_OK);
  ::GdiFlush();
  int compared = 0;
  for (int y = 0; y < 15; ++y) {
    for (int x = 0; x < 16; ++x) {
      // The middle of the area that pixel (x, y) covers.
      const int at_x = (2 * x + 1) * 100 / 32;
      // For the last row, y = 14, this is 29 * 100 / 30 = 96, inside its band from 93.3 to 100.
      // Sampling the middle keeps the test clear of the band edges, where rounding in the stretch
      // decides which source pixel wins.
      const int at_y = (2 * y + 1) * 100 / 30;
      if (!CHECK_EQ(canvas.At(at_x, at_y), ToolboxPixel(x, y))) {
        // CHECK_EQ shows only two colour numbers, so this adds the position. The test stops at the
        // first mismatch, as a wrong drawing would otherwise report up to 240 of them.
        Fail("pixel " + std::to_string(x) + "," + std::to_string(y), __FILE__, __LINE__);
        return;
      }
      ++compared;
    }
  }
  CHECK_EQ(compared, 240);
  // The far corner must carry the last source pixel, which shows that the drawing reaches the
  // right and bottom edges of the bounds.
  CHECK_EQ(canvas.At(99, 99), ToolboxPixel(15, 14));
  CHECK_HR(view->Draw(DVASPECT_ICON, -1, nullptr, nullptr, nullptr, canvas.dc, &bounds, nullptr, nullptr, 0),
           DV_E_DVASPECT);
  SIZEL size{};
  // No extent was set on this control, so this is its initial size.
  CHECK_HR(view->GetExtent(DVASPECT_CONTENT, -1, nullptr, &size), S_OK);
  CHECK(size.cx > 0 && size.cy > 0);
}

HOST_TEST("module", QuickActivationAdvisesTheEventSink) {
  // The sink outlives the control, which holds it until it goes.
  RecordingSink sink;
  Ref<IDispatch> control = NewControl();
  Ref<IQuickActivate> quick = control.As<IQuickActivate>(IID_IQuickActivate);
  if (!CHECK(static_cast<bool>(quick))) return;
  QACONTAINER container{};
  container.cbSize = sizeof container;
  // The sink is handed over in the container's structure, and the control makes the connection
  // itself and returns its cookie in `answer`.
  container.pUnkEventSink = &sink;
  QACONTROL answer{};
  answer.cbSize = sizeof answer;
  CHECK_HR(quick->QuickActivate(&container, &answer), S_OK);
  CHECK_EQ(answer.dwMiscStatus, kMiscStatus);
  CHECK(answer.dwEventCookie != 0);
  SIZEL size{1000, 500};
  CHECK_HR(quick->SetContentExtent(&size), S_OK);
  SIZEL back{};
  CHECK_HR(quick->GetContentExtent(&back), S_OK);
  CHECK_EQ(back.cx, 1000);

  // The sink hears the staging events of an attachment.
  const std::wstring file = PathArgument("text");
  VARIANT added = CallMethod(control.get(), L"AddAttachment", {Bstr(file), I2(0)});
  CHECK_EQ(added.boolVal, VARIANT_TRUE);
  // After filtering, exactly these two events must remain, in this order. The raw list must be
  // longer than two, so at least one event was filtered out.
  const std::vector<std::wstring> expected = {L"Status 17 0", L"Status 18 0"};
  CHECK(WithoutProgress(sink.events) == expected);
  CHECK(sink.events.size() > 2);
  VARIANT removed = CallMethod(control.get(), L"RemoveAllAttachments");
  CHECK_EQ(removed.boolVal, VARIANT_TRUE);

  Ref<IConnectionPointContainer> points = control.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
  Ref<IConnectionPoint> point;
  if (points && SUCCEEDED(points->FindConnectionPoint(kEventsId, point.Receive()))) {
    // The cookie from QuickActivate must work at the ordinary connection point, which shows that
    // both ways lead to the same connection. It also makes the control give the sink back before
    // the count is checked.
    CHECK_HR(point->Unadvise(answer.dwEventCookie), S_OK);
  }
  CHECK_EQ(sink.references(), 1);
}

// While the container holds the events frozen, none reaches the sink.
HOST_TEST("module", FrozenEventsAreNotFired) {
  RecordingSink sink;
  Ref<IDispatch> control = NewControl();
  Ref<IQuickActivate> quick = control.As<IQuickActivate>(IID_IQuickActivate);
  Ref<IOleControl> ole = control.As<IOleControl>(IID_IOleControl);
  if (!CHECK(quick && ole)) return;
  QACONTAINER container{};
  container.cbSize = sizeof container;
  container.pUnkEventSink = &sink;
  QACONTROL answer{};
  answer.cbSize = sizeof answer;
  // The sink is connected before the events are frozen, so the silence checked below comes from
  // the freeze and not from a missing connection.
  CHECK_HR(quick->QuickActivate(&container, &answer), S_OK);
  CHECK_HR(ole->FreezeEvents(TRUE), S_OK);
  VARIANT added = CallMethod(control.get(), L"AddAttachment", {Bstr(PathArgument("text")), I2(0)});
  CHECK_EQ(added.boolVal, VARIANT_TRUE);
  // The same AddAttachment call produces events in the quick activation test, and here it still
  // has to succeed.
  CHECK(sink.events.empty());
  CHECK_HR(ole->FreezeEvents(FALSE), S_OK);
  VARIANT removed = CallMethod(control.get(), L"RemoveAllAttachments");
  CHECK_EQ(removed.boolVal, VARIANT_TRUE);
  Ref<IConnectionPointContainer> points = control.As<IConnectionPointContainer>(IID_IConnectionPointContainer);
  Ref<IConnectionPoint> point;
  if (points && SUCCEEDED(points->FindConnectionPoint(kEventsId, point.Receive())))
    point->Unadvise(answer.dwEventCookie);
}

HOST_TEST("module", PropertyPage) {
  Ref<IClassFactory> factory;
  Ref<IPropertyPage> page;
  if (!CHECK_HR(Module().get_class_object(kPageClassId, IID_IClassFactory, factory.ReceiveVoid()), S_OK) ||
      !CHECK_HR(factory->CreateInstance(nullptr, IID_IPropertyPage, page.ReceiveVoid()), S_OK)) {
    return;
  }
  PROPPAGEINFO info{};
  info.cb = sizeof info;
  if (CHECK_HR(page->GetPageInfo(&info), S_OK)) {
    CHECK_EQ(std::wstring(info.pszTitle), std::wstring(L"General"));
    // 250 x 62 dialog units: wider than high, by their proportion in the
    // units of the page's font.
    CHECK(info.size.cx > 0 && info.size.cy > 0);
    // A dialog unit is a quarter of the font's average width across and an eighth of its height
    // down. With a base of 6 x 13 pixels, 250 x 62 units are about 375 x 101 pixels, well over
    // twice as wide as high.
    CHECK(info.size.cx > 2 * info.size.cy);
    ::CoTaskMemFree(info.pszTitle);
    ::CoTaskMemFree(info.pszDocString);
    ::CoTaskMemFree(info.pszHelpFile);
  }
  Ref<IDispatch> control = NewControl();
  // The array only borrows the pointer; `control` keeps the reference for the length of the call.
  IUnknown* objects[] = {control.get()};
  CHECK_HR(page->SetObjects(1, objects), S_OK);
  // Taking an object must not mark the page as changed, and Apply with nothing changed must still
  // succeed.
  CHECK_HR(page->IsPageDirty(), S_FALSE);
  CHECK_HR(page->Apply(), S_OK);
  // A count of 0 tells the page to let go of the objects it was given.
  CHECK_HR(page->SetObjects(0, nullptr), S_OK);
}

}  // namespace
}  // namespace korvex::host
