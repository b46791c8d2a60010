#pragma once
// The connection point of an event interface: sinks advise on it, and every
// event goes synchronously to every sink advised when it was fired, in the
// order they advised. Its references are those of its container.

#include <korvex/com/system.h>

#include <vector>

namespace korvex::com {

class ConnectionPoint final : public IConnectionPoint {
 public:
  ConnectionPoint(IConnectionPointContainer& container, const IID& events);
  ~ConnectionPoint();
  ConnectionPoint(const ConnectionPoint&) = delete;
  ConnectionPoint& operator=(const ConnectionPoint&) = delete;

  // Invokes `event` on every sink; a sink's failure does not keep the
  // event from the others.
  void Fire(DISPID event, DISPPARAMS& arguments);
  bool HasSinks() const { return !sinks_.empty(); }

  // IUnknown
  STDMETHODIMP QueryInterface(REFIID iid, void** object) override;
  STDMETHODIMP_(ULONG) AddRef() override;
  STDMETHODIMP_(ULONG) Release() override;
  // IConnectionPoint
  STDMETHODIMP GetConnectionInterface(IID* iid) override;
  STDMETHODIMP GetConnectionPointContainer(IConnectionPointContainer** container) override;
  STDMETHODIMP Advise(IUnknown* sink, DWORD* cookie) override;
  STDMETHODIMP Unadvise(DWORD cookie) override;
  STDMETHODIMP EnumConnections(IEnumConnections** connections) override;

 private:
  struct Sink {
    DWORD cookie;
    IDispatch* sink;
  };
  IConnectionPointContainer& container_;
  const IID events_;
  std::vector<Sink> sinks_;
  DWORD next_cookie_ = 1;
};

// The enumerator of the container's connection points (it has one).
HRESULT EnumerateConnectionPoint(IConnectionPoint* point, IEnumConnectionPoints** points);

}  // namespace korvex::com
