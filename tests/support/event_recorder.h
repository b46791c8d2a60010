#pragma once
// Records the events a control fires, in order, for tests to compare with the
// exact sequence a host must see.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <korvex/framework/automation/events.h>
#include "support/recorded_event.h"

namespace korvex::testing {

class EventRecorder : public framework::EventSink {
 public:
  void OnEvent(framework::DispId event, std::span<const framework::Variant> arguments) override;

  const std::vector<RecordedEvent>& events() const { return events_; }
  void clear() { events_.clear(); }
  std::vector<int> StepCodes() const { return testing::StepCodes(events_); }
  std::vector<int> ProgressValues() const { return testing::ProgressValues(events_); }
  std::vector<std::string> Responses() const { return testing::Responses(events_); }
  std::vector<std::string> Commands() const { return testing::Commands(events_); }

  // Runs inside every event, after it was recorded (to act from a handler).
  std::function<void(const RecordedEvent&)> on_event;

 private:
  std::vector<RecordedEvent> events_;
};

}  // namespace korvex::testing
