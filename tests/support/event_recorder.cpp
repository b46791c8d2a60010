#include "support/event_recorder.h"

#include "control/korvex_ctrl.h"

namespace korvex::testing {

std::string ToString(const RecordedEvent& event) {
  if (event.kind == RecordedEvent::Kind::kResponse) return "R:" + event.text;
  std::string text = "S" + std::to_string(event.mtype);
  if (event.mtype == 0 || event.progress != 0) text += ":" + std::to_string(event.progress);
  return text;
}

std::string ToString(const std::vector<RecordedEvent>& events) {
  std::string text;
  for (const RecordedEvent& event : events) {
    if (!text.empty()) text += " | ";
    text += ToString(event);
  }
  return text;
}

void EventRecorder::OnEvent(platform::DispId event, std::span<const platform::Variant> arguments) {
  if (event == dispid::kStatusEvent) {
    events_.push_back(RecordedEvent::Status(arguments[0].AsShort(), arguments[1].AsShort()));
  } else {
    events_.push_back(RecordedEvent::Response(arguments[0].AsString()));
  }
  if (on_event) on_event(events_.back());
}

std::vector<int> EventRecorder::StepCodes() const {
  std::vector<int> codes;
  for (const RecordedEvent& event : events_) {
    if (event.kind == RecordedEvent::Kind::kStatus && event.mtype != 0) codes.push_back(event.mtype);
  }
  return codes;
}

std::vector<int> EventRecorder::ProgressValues() const {
  std::vector<int> values;
  for (const RecordedEvent& event : events_) {
    if (event.kind == RecordedEvent::Kind::kStatus && event.mtype == 0) values.push_back(event.progress);
  }
  return values;
}

std::vector<std::string> EventRecorder::Responses() const {
  std::vector<std::string> texts;
  for (const RecordedEvent& event : events_) {
    if (event.kind == RecordedEvent::Kind::kResponse) texts.push_back(event.text);
  }
  return texts;
}

}  // namespace korvex::testing
