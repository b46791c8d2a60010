/*
 * Creates the control through the module's class factory and stands between it and the
 * command-line host. The constructor obtains every interface that the other methods use or throws,
 * so they need no null checks. Secrets pass through variants that are wiped on leaving. Two
 * helpers complete it: AttachmentCleanup removes staged files at the end of a scope, and
 * EventCallbacks turns numbered events into calls of named callbacks.
 */
#include "korvex/host/control_host.h"

#include <algorithm>

#include <korvex/module/korvex_exports.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/platform/ascii.h>
#include <korvex/platform/secret_text.h>

namespace korvex::cli {
ControlHost::ControlHost() : ControlHost(kControlClassGuid) {}

ControlHost::ControlHost(const framework::Guid& clsid) {
  void* class_object = nullptr;
  const framework::HResult got = DllGetClassObject(&clsid, &framework::IID_IClassFactory, &class_object);
  if (framework::Failed(got) || class_object == nullptr) {
    throw ControlCreationError("the module hands out no class factory for the control (DllGetClassObject: " +
                               platform::HexCode(static_cast<std::uint32_t>(got)) + ")");
  }
  auto* factory = static_cast<framework::ObjectFactory*>(class_object);
  const framework::HResult created = factory->CreateInstance(&object_);
  if (framework::Failed(created) || !object_) {
    throw ControlCreationError("the control's class factory creates no control (" +
                               platform::HexCode(static_cast<std::uint32_t>(created)) + ")");
  }
  dispatch_ = object_.dispatch();
  events_ = object_.Query<framework::EventSource>();
  persistence_ = object_.Query<framework::PersistentProperties>();
  report_ = object_.Query<LastSendReport>();
  prepared_sender_ = object_.Query<PreparedMessageSender>();
  // One missing interface is enough to refuse the object here, instead of failing at a later call.
  if (dispatch_ == nullptr || events_ == nullptr || persistence_ == nullptr || report_ == nullptr ||
      prepared_sender_ == nullptr) {
    throw ControlCreationError("the object that the control's class factory created is no Korvex control");
  }
}

ControlHost::~ControlHost() {
  for (framework::EventSink* sink : sinks_) events_->Unadvise(sink);
}

void ControlHost::Advise(framework::EventSink* sink) {
  events_->Advise(sink);
  // Only the pointer is kept, for the Unadvise in the destructor; the host does not own the sink.
  sinks_.push_back(sink);
}

void ControlHost::SaveProperties(std::ostream& out) { framework::SaveProperties(*persistence_, out); }

void ControlHost::LoadProperties(std::istream& in) { framework::LoadProperties(*persistence_, in); }

void ControlHost::PutSecret(std::string_view name, std::string_view secret) {
  std::string copy(secret);
  framework::Variant value = framework::Variant::String(std::move(copy));
  // A moved-from string may still hold its characters, short ones above all, so the local copy is
  // wiped as well.
  platform::WipeText(copy);
  // Its destructor wipes the variant on every way out, also when Put throws.
  struct Wiped {
    framework::Variant& value;
    ~Wiped() { value.Wipe(); }
  } wiped{value};
  dispatch_->Put(name, value);
}

std::string ControlHost::TakeRefreshToken() {
  framework::Variant taken = dispatch_->Call("TakeRefreshToken");
  struct Wiped {
    framework::Variant& value;
    ~Wiped() { value.Wipe(); }
  } wiped{taken};
  // The returned string is made before the local objects are destroyed, so the wipe clears the
  // variant and not the caller's copy.
  return taken.AsString();
}

std::vector<std::string> ControlHost::StagedFiles() {
  std::vector<std::string> paths;
  const int count = dispatch_->Get("ACount").AsShort();
  // Indexes start at 0: a count of 3 asks for 0, 1 and 2.
  for (int i = 0; i < count; ++i) {
    const framework::Variant index[] = {framework::Variant::Short(static_cast<std::int16_t>(i))};
    paths.push_back(dispatch_->Get("AttachmentPath", index).AsString());
  }
  return paths;
}

bool ControlHost::RemoveLeftoverAttachments() {
  // With fDontRemove set nothing is removed, and the result is true only if no attachment is left.
  if (dispatch_->Get("fDontRemove").AsBool()) return dispatch_->Get("ACount").AsShort() == 0;
  dispatch_->Call("RemoveAllAttachments");
  return true;
}

AttachmentCleanup::~AttachmentCleanup() {
  try {
    host_.RemoveLeftoverAttachments();
  } catch (...) {
    // A staged file left behind is no reason to fail on the way out.
  }
}

void EventCallbacks::OnEvent(framework::DispId event, std::span<const framework::Variant> arguments) {
  // An event is passed on only when both its id and its number of arguments fit; others, and those
  // whose callback is unset, are dropped silently.
  if (event == dispid::kStatusEvent && arguments.size() == 2) {
    if (on_status) on_status(static_cast<transport::StatusCode>(arguments[0].AsShort()), arguments[1].AsShort());
  } else if (event == dispid::kResponseEvent && arguments.size() == 1) {
    if (on_response) on_response(arguments[0].AsString());
  } else if (event == dispid::kCommandEvent && arguments.size() == 1) {
    if (on_command) on_command(arguments[0].AsString());
  }
}

}  // namespace korvex::cli
