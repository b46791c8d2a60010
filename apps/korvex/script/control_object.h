#pragma once
// The control as a script holds it: one control, created through the
// module's class factory, driven by name through its dispatch interface,
// and heard through an event sink that hands its events to the script's
// event procedures (prefix + event name, as WScript.CreateObject binds
// them) and to the host's printer.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "korvex/host/control_host.h"
#include "korvex/script/object.h"
#include <korvex/transport/status_code.h>

namespace korvex::cli::script {

class Evaluator;

class ControlObject final : public Object, private framework::EventSink {
 public:
  struct Options {
    // Errors as the Windows script host turns the dispatch interface's
    // into the language's (an unknown member is 438); the straight-line
    // form shows them as the interface raised them.
    bool script_host_errors = true;
    std::string event_prefix;  // empty: no event procedures
    Evaluator* evaluator = nullptr;
    std::function<void(transport::StatusCode code, int progress)> on_status;
    std::function<void(const std::string& reply)> on_response;
    // TraceCommands set on the new control, and its Command events.
    bool trace_commands = false;
    std::function<void(const std::string& line)> on_command;
    std::function<void()> on_call;  // after every call into the control
  };

  // Raises ControlCreationError.
  ControlObject(const framework::Guid& clsid, Options options);
  // Closes a kept session (Disconnect, where the control has it) and
  // removes the attachments still listed, unless fDontRemove keeps them.
  ~ControlObject() override;

  std::string TypeName() const override { return "Korvex"; }
  Value Get(std::string_view name, std::vector<Value>& arguments) override;
  void Put(std::string_view name, std::vector<Value>& arguments, const Value& value) override;
  Value Default(std::vector<Value>& arguments) override;

  ControlHost& host() { return host_; }

  // Ends what the control holds open on the relay, once: the Disconnect of
  // a control that keeps its session, nothing for one that does not.
  void Disconnect();

 private:
  void OnEvent(framework::DispId event, std::span<const framework::Variant> arguments) override;
  [[noreturn]] void Rethrow(const framework::AutomationError& error, std::string_view name);
  framework::Variant Invoke(std::string_view name, bool put, std::vector<Value>& arguments, const Value* value);

  ControlHost host_;
  Options options_;
  bool disconnected_ = false;
};

}  // namespace korvex::cli::script
