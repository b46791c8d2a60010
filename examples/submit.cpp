// Submits one message with an attachment the way a mail program of today
// does: to the submission port 587 with STARTTLS required, the relay's
// certificate checked against a CA file, and AUTH with the user and the
// password of two environment variables (a password is never an argument:
// it would show in the process list). Every event is printed, the lines the
// control sends among them (TraceCommands), credentials hidden.
//
//   KORVEX_USER=alice KORVEX_PASSWORD=... submit RELAY FROM TO ATTACHMENT CA-FILE [PORT]

#include <cstdlib>
#include <iostream>
#include <string>

#include <korvex/control/korvex_ctrl.h>

namespace {

class PrintingSink : public korvex::framework::EventSink {
 public:
  void OnEvent(korvex::framework::DispId event, std::span<const korvex::framework::Variant> arguments) override {
    if (event == korvex::dispid::kStatusEvent) {
      const auto code = static_cast<korvex::StatusCode>(arguments[0].AsShort());
      if (code == korvex::StatusCode::kProgress) return;
      std::cout << "Status " << korvex::transport::StatusCodeName(code) << ' ' << arguments[1].AsShort() << '\n';
      return;
    }
    std::string text = arguments[0].AsString();
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    std::cout << (event == korvex::dispid::kCommandEvent ? "-> " : "<- ") << text << '\n';
  }
};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: KORVEX_USER=... KORVEX_PASSWORD=... submit RELAY FROM TO ATTACHMENT CA-FILE [PORT]\n";
    return 64;
  }
  const char* user = std::getenv("KORVEX_USER");
  const char* password = std::getenv("KORVEX_PASSWORD");
  if (user == nullptr || password == nullptr) {
    std::cerr << "submit: set KORVEX_USER and KORVEX_PASSWORD\n";
    return 64;
  }

  korvex::CKorvexCtrl control;
  PrintingSink sink;
  control.Advise(&sink);
  control.SetSMTPServer(argv[1]);
  control.SetPort(argc > 6 ? static_cast<std::uint16_t>(std::stoi(argv[6])) : 587);
  control.SetSecurity(1);  // STARTTLS, required: no credentials in the clear
  control.SetTlsCaFile(argv[5]);
  control.SetUserName(user);
  control.SetPassword(password);
  control.SetTraceCommands(true);
  control.SetMessageStyle(1);  // the layout that strict readers of today expect
  control.SetGenerateMessageId(true);
  control.SetSourceAddress(argv[2]);
  control.SetDestinationAddress(argv[3]);
  control.SetSubject("The report");
  control.SetMailData("Hello,\r\nthe report is attached.\r\n");

  if (!control.AddAttachment(argv[4], 0)) {
    std::cerr << "submit: " << control.ErrorText() << '\n';
    return 66;
  }
  if (control.SendMail() == 1) {
    std::cout << "sent\n";
    return 0;
  }
  // ErrorText names the step, ErrorNo and the relay's reply or the reason.
  std::cerr << "submit: " << control.ErrorText() << '\n';
  return 1;
}
