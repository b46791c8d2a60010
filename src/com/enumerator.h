#pragma once
// The enumerators that the OLE interfaces hand out (connection points,
// connections, verbs): a snapshot of the items, taken when it is made, with
// a copy policy that adds the references or copies the texts the caller
// then owns.

#include <korvex/com/system.h>

#include <new>
#include <vector>

#include <korvex/com/com_module.h>
#include <korvex/com/reference_counted.h>

namespace korvex::com {

// Policy: static void Copy(Item& to, const Item& from); static void Clear(Item&).
template <class Interface, class Item, class Policy>
class Enumerator final : public Interface, public ReferenceCounted<Enumerator<Interface, Item, Policy>> {
 public:
  Enumerator(const IID& iid, const std::vector<Item>& items, ULONG position = 0) : iid_(iid), position_(position) {
    items_.resize(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) Policy::Copy(items_[i], items[i]);
    ObjectCreated();
  }
  ~Enumerator() {
    for (Item& item : items_) Policy::Clear(item);
    ObjectDestroyed();
  }
  Enumerator(const Enumerator&) = delete;
  Enumerator& operator=(const Enumerator&) = delete;

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (object == nullptr) return E_POINTER;
    if (iid == IID_IUnknown || iid == iid_) {
      *object = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  STDMETHODIMP_(ULONG) AddRef() override { return this->AddReference(); }
  STDMETHODIMP_(ULONG) Release() override { return this->ReleaseReference(); }

  STDMETHODIMP Next(ULONG count, Item* items, ULONG* fetched) override {
    if (items == nullptr || (count > 1 && fetched == nullptr)) return E_POINTER;
    ULONG done = 0;
    while (done < count && position_ < items_.size()) Policy::Copy(items[done++], items_[position_++]);
    if (fetched != nullptr) *fetched = done;
    return done == count ? S_OK : S_FALSE;
  }
  STDMETHODIMP Skip(ULONG count) override {
    const ULONG left = static_cast<ULONG>(items_.size()) - position_;
    position_ += count < left ? count : left;
    return count <= left ? S_OK : S_FALSE;
  }
  STDMETHODIMP Reset() override {
    position_ = 0;
    return S_OK;
  }
  STDMETHODIMP Clone(Interface** clone) override {
    if (clone == nullptr) return E_POINTER;
    *clone = new (std::nothrow) Enumerator(iid_, items_, position_);
    return *clone != nullptr ? S_OK : E_OUTOFMEMORY;
  }

 private:
  const IID iid_;
  std::vector<Item> items_;
  ULONG position_;
};

}  // namespace korvex::com
