#pragma once
// An owning interface pointer: one reference, released when it goes. It
// needs no header of the system (T brings AddRef, Release and
// QueryInterface), so that a host program of the tests uses it too.

#include <utility>

namespace korvex::com {

template <class T>
class ComPtr {
 public:
  ComPtr() = default;
  // Takes a reference that the caller already holds.
  static ComPtr Adopt(T* pointer) {
    ComPtr owned;
    owned.pointer_ = pointer;
    return owned;
  }
  // Adds a reference of its own.
  static ComPtr Share(T* pointer) {
    if (pointer != nullptr) pointer->AddRef();
    return Adopt(pointer);
  }
  ComPtr(const ComPtr& other) : pointer_(other.pointer_) {
    if (pointer_ != nullptr) pointer_->AddRef();
  }
  ComPtr(ComPtr&& other) noexcept : pointer_(std::exchange(other.pointer_, nullptr)) {}
  ComPtr& operator=(ComPtr other) noexcept {
    std::swap(pointer_, other.pointer_);
    return *this;
  }
  ~ComPtr() { Reset(); }

  void Reset() {
    if (T* old = std::exchange(pointer_, nullptr)) old->Release();
  }
  T* get() const { return pointer_; }
  T* operator->() const { return pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }
  // For out parameters: releases what is held and hands out the slot.
  T** Receive() {
    Reset();
    return &pointer_;
  }
  void** ReceiveVoid() { return reinterpret_cast<void**>(Receive()); }
  // Hands the reference to the caller.
  T* Detach() { return std::exchange(pointer_, nullptr); }
  // The same object through its interface `iid`; empty when it has none.
  template <class U, class Iid>
  ComPtr<U> As(const Iid& iid) const {
    ComPtr<U> other;
    if (pointer_ != nullptr) pointer_->QueryInterface(iid, other.ReceiveVoid());
    return other;
  }

 private:
  T* pointer_ = nullptr;
};

}  // namespace korvex::com
