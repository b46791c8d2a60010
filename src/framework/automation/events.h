#pragma once
// Events of an automation object reach the host through one sink, fired
// synchronously from inside the call that causes them.

#include <span>

#include <korvex/framework/automation/member_table.h>
#include <korvex/framework/automation/variant.h>

namespace korvex::framework {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // `arguments` in declaration order of the event's parameters.
  virtual void OnEvent(DispId event, std::span<const Variant> arguments) = 0;
};

// The connection point of an object that fires events: every advised sink
// hears every event, in the order advised, until it is unadvised.
class EventSource {
 public:
  virtual ~EventSource() = default;
  virtual void Advise(EventSink* sink) = 0;
  virtual void Unadvise(EventSink* sink) = 0;
};

}  // namespace korvex::framework
