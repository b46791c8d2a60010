#include "korvex/host/control_host.h"

#include <algorithm>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/module/korvex_exports.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/platform/ascii.h>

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
  control_ = object_.As<CKorvexCtrl>();
  if (dispatch_ == nullptr || control_ == nullptr) {
    throw ControlCreationError("the object that the control's class factory created is no Korvex control");
  }
}

ControlHost::~ControlHost() {
  for (framework::EventSink* sink : sinks_) control_->Unadvise(sink);
}

void ControlHost::Advise(framework::EventSink* sink) {
  control_->Advise(sink);
  sinks_.push_back(sink);
}

void ControlHost::SaveProperties(std::ostream& out) { control_->SaveProperties(out); }

void ControlHost::LoadProperties(std::istream& in) { control_->LoadProperties(in); }

void ControlHost::SetPassword(std::string_view password) { control_->SetPassword(password); }
void ControlHost::SetOAuthRefreshToken(std::string_view token) { control_->SetOAuthRefreshToken(token); }
void ControlHost::SetOAuthClientSecret(std::string_view secret) { control_->SetOAuthClientSecret(secret); }
std::string ControlHost::TakeRefreshToken() { return control_->TakeRefreshToken(); }

void ControlHost::UseRelayPort(std::uint16_t port) {
  CKorvexCtrl::TransportSettings settings;
  settings.port = port;
  control_->SetTransportForTesting(settings);
}

std::vector<std::string> ControlHost::StagedFiles() {
  std::vector<std::string> paths;
  const int count = dispatch_->Get("ACount").AsShort();
  for (int i = 0; i < count; ++i) {
    const framework::Variant index[] = {framework::Variant::Short(static_cast<std::int16_t>(i))};
    paths.push_back(dispatch_->Get("AttachmentPath", index).AsString());
  }
  return paths;
}

bool ControlHost::RemoveLeftoverAttachments() {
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
  if (event == dispid::kStatusEvent && arguments.size() == 2) {
    if (on_status) on_status(static_cast<transport::StatusCode>(arguments[0].AsShort()), arguments[1].AsShort());
  } else if (event == dispid::kResponseEvent && arguments.size() == 1) {
    if (on_response) on_response(arguments[0].AsString());
  } else if (event == dispid::kCommandEvent && arguments.size() == 1) {
    if (on_command) on_command(arguments[0].AsString());
  }
}

}  // namespace korvex::cli
