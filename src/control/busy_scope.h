#pragma once
// Marks the control busy for the length of a send or a staging. Both fire
// events into the host, which may call back into the control; the flag stays
// set until the operation has ended, however it ends.

namespace korvex {

class BusyScope {
 public:
  explicit BusyScope(bool& busy) : busy_(busy) { busy_ = true; }
  ~BusyScope() { busy_ = false; }
  BusyScope(const BusyScope&) = delete;
  BusyScope& operator=(const BusyScope&) = delete;

 private:
  bool& busy_;
};

}  // namespace korvex
