#pragma once
// The control as this host holds it: created through the module's class
// factory (DllGetClassObject for the control's class ID, then the factory's
// CreateInstance), driven by name through its dispatch interface, and heard
// through event sinks advised on its connection point.
//
// Beyond dispatch it asks the object for the interfaces any C++ host of the
// module may ask for: the connection point, the persistence (the stored
// form through the framework's exchange), the account of the last send (the
// step that failed and the kind of failure, for its report) and the sender
// of a prepared message. Secrets go through dispatch, and every copy this
// host makes of one is wiped.

#include <cstdint>
#include <functional>
#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/control/control_interfaces.h>
#include <korvex/control/dispids.h>
#include <korvex/framework/automation/dispatch.h>
#include <korvex/framework/automation/events.h>
#include <korvex/framework/automation/property_exchange.h>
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

  // Puts the control's Password through dispatch; the automation values
  // that carry it are wiped on the way, and the caller wipes its own.
  void SetPassword(std::string_view password) { PutSecret("Password", password); }

  // The OAuth secrets, the same way: OAuthRefreshToken and OAuthClientSecret.
  void SetOAuthRefreshToken(std::string_view token) { PutSecret("OAuthRefreshToken", token); }
  void SetOAuthClientSecret(std::string_view secret) { PutSecret("OAuthClientSecret", secret); }
  // The refresh token that the endpoint rotated (TakeRefreshToken), once; ""
  // when none came. The caller wipes it.
  std::string TakeRefreshToken();

  // Sends a message prepared elsewhere (PreparedMessageSender): a stream
  // cannot travel through automation (SendMessageFile takes a file).
  std::int16_t SendPreparedMessage(message::PreparedMessage& prepared) {
    return prepared_sender_->SendPreparedMessage(prepared);
  }

  // The control's account of its last send.
  const SendAccount& LastSendAccount() const { return report_->LastSendAccount(); }
  // The bytes of content that the last send put on the wire (for the log).
  std::uint64_t LastContentBytes() const { return report_->LastContentBytes(); }

  // The staged files of the attachments listed now.
  std::vector<std::string> StagedFiles();

  // Removes the attachments still listed (and so their staged files),
  // unless fDontRemove asks to keep them; false when they were kept.
  bool RemoveLeftoverAttachments();

 private:
  void PutSecret(std::string_view name, std::string_view secret);

  framework::ObjectRef object_;
  framework::Dispatch* dispatch_ = nullptr;
  framework::EventSource* events_ = nullptr;
  framework::PersistentProperties* persistence_ = nullptr;
  LastSendReport* report_ = nullptr;
  PreparedMessageSender* prepared_sender_ = nullptr;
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
