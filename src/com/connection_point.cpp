/*
 * Keeps the sinks of one event interface and delivers events to them through IDispatch. Advise
 * stores a counted pointer under a cookie, Fire calls the stored pointers in list order, and
 * Unadvise or the destructor gives the references back. The object has no reference count of its
 * own: AddRef and Release go to the container, which is held by plain reference and has to outlive
 * it.
 */
#include <korvex/com/connection_point.h>

#include <algorithm>

#include <korvex/com/enumerator.h>

namespace korvex::com {
namespace {

// Each copy owns one reference to its pUnk. Copy overwrites the target without releasing it, so
// the target must hold nothing; Clear leaves null, so a second Clear does nothing.
struct ConnectionCopy {
  static void Copy(CONNECTDATA& to, const CONNECTDATA& from) {
    to = from;
    if (to.pUnk != nullptr) to.pUnk->AddRef();
  }
  static void Clear(CONNECTDATA& item) {
    if (item.pUnk != nullptr) item.pUnk->Release();
    item.pUnk = nullptr;
  }
};

struct PointCopy {
  static void Copy(IConnectionPoint*& to, IConnectionPoint* const& from) {
    to = from;
    if (to != nullptr) to->AddRef();
  }
  static void Clear(IConnectionPoint*& item) {
    if (item != nullptr) item->Release();
    item = nullptr;
  }
};

using ConnectionEnumerator = Enumerator<IEnumConnections, CONNECTDATA, ConnectionCopy>;
using PointEnumerator = Enumerator<IEnumConnectionPoints, IConnectionPoint*, PointCopy>;

}  // namespace

ConnectionPoint::ConnectionPoint(IConnectionPointContainer& container, const IID& events)
    : container_(container), events_(events) {}

ConnectionPoint::~ConnectionPoint() {
  for (const Sink& sink : sinks_) sink.sink->Release();
}

void ConnectionPoint::Fire(DISPID event, DISPPARAMS& arguments) {
  // A handler may unadvise itself or others: the event goes to the sinks of
  // the moment it was fired, each held while it runs.
  std::vector<IDispatch*> targets;
  // With the room reserved, push_back cannot throw after an AddRef and leak that reference.
  targets.reserve(sinks_.size());
  for (const Sink& sink : sinks_) {
    sink.sink->AddRef();
    targets.push_back(sink.sink);
  }
  for (IDispatch* target : targets) {
    // The result is ignored, so a failing sink does not stop the loop. All targets get the same
    // argument structure, so a change made through a by-reference argument is seen by the next
    // one.
    target->Invoke(event, IID_NULL, LOCALE_USER_DEFAULT, DISPATCH_METHOD, &arguments, nullptr, nullptr, nullptr);
    target->Release();
  }
}

STDMETHODIMP ConnectionPoint::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  if (iid == IID_IUnknown || iid == IID_IConnectionPoint) {
    *object = static_cast<IConnectionPoint*>(this);
    AddRef();
    return S_OK;
  }
  *object = nullptr;
  return E_NOINTERFACE;
}

STDMETHODIMP_(ULONG) ConnectionPoint::AddRef() { return container_.AddRef(); }

STDMETHODIMP_(ULONG) ConnectionPoint::Release() { return container_.Release(); }

STDMETHODIMP ConnectionPoint::GetConnectionInterface(IID* iid) {
  if (iid == nullptr) return E_POINTER;
  *iid = events_;
  return S_OK;
}

STDMETHODIMP ConnectionPoint::GetConnectionPointContainer(IConnectionPointContainer** container) {
  if (container == nullptr) return E_POINTER;
  *container = &container_;
  container_.AddRef();
  return S_OK;
}

STDMETHODIMP ConnectionPoint::Advise(IUnknown* sink, DWORD* cookie) {
  if (cookie == nullptr) return E_POINTER;
  *cookie = 0;
  if (sink == nullptr) return E_POINTER;
  // The sink answers for the event interface itself or, as script engines
  // do, for IDispatch alone.
  IDispatch* dispatch = nullptr;
  // The second query runs only if the first fails. Whichever succeeds has already added the
  // reference the list keeps, so no AddRef follows.
  if (FAILED(sink->QueryInterface(events_, reinterpret_cast<void**>(&dispatch))) &&
      FAILED(sink->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)))) {
    return CONNECT_E_CANNOTCONNECT;
  }
  try {
    // The cookie advances only after the sink is stored. Cookies start at 1 and are not reused on
    // Unadvise: after 1 and 2, removing 1 and advising again gives 3.
    sinks_.push_back({next_cookie_, dispatch});
  } catch (const std::bad_alloc&) {
    dispatch->Release();
    return E_OUTOFMEMORY;
  }
  *cookie = next_cookie_++;
  return S_OK;
}

STDMETHODIMP ConnectionPoint::Unadvise(DWORD cookie) {
  const auto found =
      std::find_if(sinks_.begin(), sinks_.end(), [&](const Sink& sink) { return sink.cookie == cookie; });
  if (found == sinks_.end()) return CONNECT_E_NOCONNECTION;
  // The pointer is copied out because erase invalidates the iterator. Release comes last: it can
  // run the sink's own code, which then finds the list already updated.
  IDispatch* sink = found->sink;
  sinks_.erase(found);
  sink->Release();
  return S_OK;
}

STDMETHODIMP ConnectionPoint::EnumConnections(IEnumConnections** connections) {
  if (connections == nullptr) return E_POINTER;
  *connections = nullptr;
  try {
    std::vector<CONNECTDATA> items;
    // These entries borrow the pointers; counting is left to ConnectionCopy.
    for (const Sink& sink : sinks_) items.push_back({sink.sink, sink.cookie});
    *connections = new ConnectionEnumerator(IID_IEnumConnections, items);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

HRESULT EnumerateConnectionPoint(IConnectionPoint* point, IEnumConnectionPoints** points) {
  if (points == nullptr) return E_POINTER;
  *points = nullptr;
  try {
    *points = new PointEnumerator(IID_IEnumConnectionPoints, std::vector<IConnectionPoint*>{point});
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  }
  return S_OK;
}

}  // namespace korvex::com
