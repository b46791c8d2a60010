/*
 * Turns recorded events into short text for failure messages and picks single kinds out of a
 * sequence. A status with mtype 0 is progress and one with another mtype is a step; StepCodes and
 * ProgressValues split on that rule, so no status lands in both.
 */
#include "support/recorded_event.h"

namespace korvex::testing {

std::string ToString(const RecordedEvent& event) {
  if (event.kind == RecordedEvent::Kind::kResponse) return "R:" + event.text;
  if (event.kind == RecordedEvent::Kind::kCommand) return "C:" + event.text;
  std::string text = "S" + std::to_string(event.mtype);
  // Progress shows its value even when it is 0, as "S0:0"; a step shows it only when it is not 0,
  // so mtype 3 gives "S3" or, with progress 7, "S3:7".
  if (event.mtype == 0 || event.progress != 0) text += ":" + std::to_string(event.progress);
  return text;
}

std::string ToString(const std::vector<RecordedEvent>& events) {
  std::string text;
  for (const RecordedEvent& event : events) {
    // No event turns into empty text, so an empty string here means that this is the first one.
    if (!text.empty()) text += " | ";
    text += ToString(event);
  }
  return text;
}

std::vector<int> StepCodes(const std::vector<RecordedEvent>& events) {
  std::vector<int> codes;
  for (const RecordedEvent& event : events) {
    if (event.kind == RecordedEvent::Kind::kStatus && event.mtype != 0) codes.push_back(event.mtype);
  }
  return codes;
}

std::vector<int> ProgressValues(const std::vector<RecordedEvent>& events) {
  std::vector<int> values;
  for (const RecordedEvent& event : events) {
    if (event.kind == RecordedEvent::Kind::kStatus && event.mtype == 0) values.push_back(event.progress);
  }
  return values;
}

std::vector<std::string> Responses(const std::vector<RecordedEvent>& events) {
  std::vector<std::string> texts;
  for (const RecordedEvent& event : events) {
    if (event.kind == RecordedEvent::Kind::kResponse) texts.push_back(event.text);
  }
  return texts;
}

std::vector<std::string> Commands(const std::vector<RecordedEvent>& events) {
  std::vector<std::string> texts;
  for (const RecordedEvent& event : events) {
    if (event.kind == RecordedEvent::Kind::kCommand) texts.push_back(event.text);
  }
  return texts;
}

}  // namespace korvex::testing
