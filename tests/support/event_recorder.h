#pragma once
// Records the events a control fires, in order, for tests to compare with the
// exact sequence a host must see.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "framework/automation/events.h"

namespace korvex::testing {

struct RecordedEvent {
  enum class Kind { kStatus, kResponse };
  Kind kind;
  int mtype = 0;
  int progress = 0;
  std::string text;  // Response only, as the host receives it (UTF-8)

  static RecordedEvent Status(int mtype, int progress) { return {Kind::kStatus, mtype, progress, {}}; }
  static RecordedEvent Response(std::string text) { return {Kind::kResponse, 0, 0, std::move(text)}; }
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// For readable failures: "S1", "S0:41", "R:250 ok".
std::string ToString(const RecordedEvent& event);
std::string ToString(const std::vector<RecordedEvent>& events);

class EventRecorder : public platform::EventSink {
 public:
  void OnEvent(platform::DispId event, std::span<const platform::Variant> arguments) override;

  const std::vector<RecordedEvent>& events() const { return events_; }
  void clear() { events_.clear(); }
  // Status codes other than Progress, in order.
  std::vector<int> StepCodes() const;
  // The progress values of the Progress events, in order.
  std::vector<int> ProgressValues() const;
  std::vector<std::string> Responses() const;

  // Runs inside every event, after it was recorded (to act from a handler).
  std::function<void(const RecordedEvent&)> on_event;

 private:
  std::vector<RecordedEvent> events_;
};

}  // namespace korvex::testing
