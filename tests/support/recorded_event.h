#pragma once
// One event of a send or a staging as a test records it, whether a control
// fired it to its host or the SMTP client and the writer reported it below
// the control; and what tests read from a sequence of them.

#include <string>
#include <vector>

namespace korvex::testing {

struct RecordedEvent {
  enum class Kind { kStatus, kResponse, kCommand };
  Kind kind;
  int mtype = 0;
  int progress = 0;
  std::string text;  // Response and Command only, as the host receives it (UTF-8)

  static RecordedEvent Status(int mtype, int progress) { return {Kind::kStatus, mtype, progress, {}}; }
  static RecordedEvent Response(std::string text) { return {Kind::kResponse, 0, 0, std::move(text)}; }
  static RecordedEvent Command(std::string text) { return {Kind::kCommand, 0, 0, std::move(text)}; }
  friend bool operator==(const RecordedEvent&, const RecordedEvent&) = default;
};

// For readable failures: "S1", "S0:41", "R:250 ok", "C:QUIT".
std::string ToString(const RecordedEvent& event);
std::string ToString(const std::vector<RecordedEvent>& events);

// Status codes other than Progress, in order.
std::vector<int> StepCodes(const std::vector<RecordedEvent>& events);
// The progress values of the Progress events, in order.
std::vector<int> ProgressValues(const std::vector<RecordedEvent>& events);
// The texts of the Response events, in order.
std::vector<std::string> Responses(const std::vector<RecordedEvent>& events);
// The texts of the Command events (the trace of what was sent), in order.
std::vector<std::string> Commands(const std::vector<RecordedEvent>& events);

}  // namespace korvex::testing
