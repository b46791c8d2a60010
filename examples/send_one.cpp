// Sends one message through the control to the relay named on the command
// line, printing every event as the control fires it.
//
//   send_one RELAY FROM TO [SUBJECT [BODY]]

#include <cstdio>
#include <iostream>
#include <string>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/platform/windows_socket_errors.h>

namespace {

// Prints the control's events as they arrive, dropping progress reports so that the status lines
// and replies stay readable.
class PrintingSink : public korvex::framework::EventSink {
 public:
  void OnEvent(korvex::framework::DispId event, std::span<const korvex::framework::Variant> arguments) override {
    if (event == korvex::dispid::kStatusEvent) {
      const auto code = static_cast<korvex::StatusCode>(arguments[0].AsShort());
      if (code == korvex::StatusCode::kProgress) return;
      std::cout << "Status   " << korvex::transport::StatusCodeName(code) << ' ' << arguments[1].AsShort() << '\n';
    } else {
      // Every event other than kStatusEvent lands here and is labelled a response. main leaves
      // TraceCommands unset; with it on, command events would need a branch of their own, as in
      // submit.cpp. The text is copied so its trailing line ends can be stripped, leaving one
      // newline per reply.
      std::string reply = arguments[0].AsString();
      while (!reply.empty() && (reply.back() == '\n' || reply.back() == '\r')) reply.pop_back();
      std::cout << "Response " << reply << '\n';
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  // argc counts the program name, so 4 means that RELAY, FROM and TO are all present.
  if (argc < 4) {
    std::cerr << "usage: send_one RELAY FROM TO [SUBJECT [BODY]]\n";
    return 64;
  }
  korvex::CKorvexCtrl control;
  PrintingSink sink;
  control.Advise(&sink);
  control.SetSMTPServer(argv[1]);
  control.SetDomain("localhost");
  control.SetSourceAddress(argv[2]);
  control.SetDestinationAddress(argv[3]);
  // The optional arguments are positional: with argc 5 the subject is argv[4] and the body keeps
  // its default, so a body can't be given without a subject.
  control.SetSubject(argc > 4 ? argv[4] : "A message from Korvex");
  control.SetMailData(argc > 5 ? argv[5] : "Hello from Korvex.");
  control.SetSourceMailer("Korvex send_one");

  // Only 1 counts as success; any other result goes on to the error report and exit status 1.
  const int result = control.SendMail();
  if (result == 1) {
    std::cout << "sent\n";
    return 0;
  }
  const int error = control.ErrorNo();
  const auto info = korvex::platform::wsa::Describe(error);
  std::cerr << "send failed: ErrorNo " << error;
  // With an empty name the number is printed alone.
  if (!info.name.empty()) std::cerr << " (" << info.name << ": " << info.text << ")";
  std::cerr << '\n';
  return 1;
}
