#pragma once
// The reference count of a COM object of ours: it starts at the creator's
// one reference, and the object deletes itself when the last one goes.
// `Object` derives from ReferenceCounted<Object> publicly, which exposes
// nothing (the members are protected), and befriends it when its destructor
// is private; its AddRef and Release return AddReference() and
// ReleaseReference().

#include <korvex/com/system.h>

namespace korvex::com {

template <class Object>
class ReferenceCounted {
 protected:
  ReferenceCounted() = default;
  ~ReferenceCounted() = default;

  ULONG AddReference() { return static_cast<ULONG>(::InterlockedIncrement(&references_)); }
  ULONG ReleaseReference() {
    const LONG left = ::InterlockedDecrement(&references_);
    if (left == 0) delete static_cast<Object*>(this);
    return static_cast<ULONG>(left);
  }

 private:
  LONG references_ = 1;
};

}  // namespace korvex::com
