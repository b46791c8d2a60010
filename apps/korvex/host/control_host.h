#pragma once
// The control as this host holds it: created through the module's class
// factory (DllGetClassObject for the control's class ID, then the factory's
// CreateInstance), driven by name through its dispatch interface, and heard
// through event sinks advised on it.
//
// Beyond the dispatch interface it uses the control's C++ face for what a
// container does and automation does not carry: the event connection, the
// stored property form, the control's account of the last send (the step
// that failed and the kind of failure, for its report) and the one test seam
// that only `demo` uses.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <vector>

#include <korvex/framework/automation/dispatch.h>
#include <korvex/framework/automation/events.h>
#include <korvex/control/korvex_ctrl.h>
#include <korvex/framework/guid.h>
#include <korvex/framework/object_factory.h>
#include <korvex/transport/status_code.h>

namespace korvex::cli {

// Raised when the module does not hand out a control.
class ControlCreationError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ControlHost {
 public:
  // Raises ControlCreationError. `clsid`: the class that the module is asked
  // for (a ProgID that the registry names may lead to another).
  ControlHost();
  explicit ControlHost(const framework::Guid& clsid);
  ~ControlHost();
  ControlHost(const ControlHost&) = delete;
  ControlHost& operator=(const ControlHost&) = delete;

  framework::Dispatch& dispatch() { return *dispatch_; }

  // The control's connection point: `sink` hears every event until the host
  // goes.
  void Advise(framework::EventSink* sink);

  // The control's persistence, as a container saves and loads it: the
  // persisted properties in the control's stored form. Load raises
  // framework::PropertySetFormatError for a stream that holds no set.
  void SaveProperties(std::ostream& out);
  void LoadProperties(std::istream& in);

  // Sets the control's Password straight through its typed accessor, so
  // that no copy of it lingers in an automation value.
  void SetPassword(std::string_view password);

  // The OAuth secrets, the same way: OAuthRefreshToken and OAuthClientSecret.
  void SetOAuthRefreshToken(std::string_view token);
  void SetOAuthClientSecret(std::string_view secret);
  // The refresh token that the endpoint rotated (TakeRefreshToken), once; ""
  // when none came. The caller wipes it.
  std::string TakeRefreshToken();

  // Sends a message prepared elsewhere through the control's C++ face: a
  // stream cannot travel through automation (SendMessageFile takes a file).
  std::int16_t SendPreparedMessage(message::PreparedMessage& prepared) {
    return control_->SendPreparedMessage(prepared);
  }

  // The control's account of its last SendMail.
  const SendAccount& LastSendAccount() const { return control_->LastSendOutcome().account; }
  // The bytes of content that the last send put on the wire (for the log).
  std::uint64_t LastContentBytes() const { return control_->LastSendOutcome().dialogue.content_bytes; }

  // The control's test seam: connect to `port` in place of 25. Only the
  // demo uses it, when it cannot listen on port 25 itself.
  void UseRelayPort(std::uint16_t port);

  // The staged files of the attachments listed now.
  std::vector<std::string> StagedFiles();

  // Removes the attachments still listed (and so their staged files),
  // unless fDontRemove asks to keep them; false when they were kept.
  bool RemoveLeftoverAttachments();

 private:
  framework::ObjectRef object_;
  framework::Dispatch* dispatch_ = nullptr;
  CKorvexCtrl* control_ = nullptr;
  std::vector<framework::EventSink*> sinks_;
};

// Removes the leftover attachments of a host when it goes, on every way out
// of a command: the control leaves staged files behind when a send fails
// before the message was written, and a command-line host that exits would
// orphan them.
class AttachmentCleanup {
 public:
  explicit AttachmentCleanup(ControlHost& host) : host_(host) {}
  ~AttachmentCleanup();
  AttachmentCleanup(const AttachmentCleanup&) = delete;
  AttachmentCleanup& operator=(const AttachmentCleanup&) = delete;

 private:
  ControlHost& host_;
};

// An event sink that hands the events to functions.
class EventCallbacks final : public framework::EventSink {
 public:
  std::function<void(transport::StatusCode code, int progress)> on_status;
  std::function<void(const std::string& reply)> on_response;
  // The Command event: a line the control sends (TraceCommands True).
  std::function<void(const std::string& line)> on_command;

  void OnEvent(framework::DispId event, std::span<const framework::Variant> arguments) override;
};

}  // namespace korvex::cli
