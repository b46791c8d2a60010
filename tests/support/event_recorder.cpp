/*
 * Turns each event the control fires into a RecordedEvent, stores it and then passes the stored
 * entry to on_event.
 */
#include "support/event_recorder.h"

#include <korvex/control/korvex_ctrl.h>

namespace korvex::testing {

void EventRecorder::OnEvent(framework::DispId event, std::span<const framework::Variant> arguments) {
  if (event == dispid::kStatusEvent) {
    events_.push_back(RecordedEvent::Status(arguments[0].AsShort(), arguments[1].AsShort()));
  } else if (event == dispid::kCommandEvent) {
    events_.push_back(RecordedEvent::Command(arguments[0].AsString()));
  } else {
    // Any other event id is taken for a response.
    events_.push_back(RecordedEvent::Response(arguments[0].AsString()));
  }
  if (on_event) on_event(events_.back());
}

}  // namespace korvex::testing
