/*
 * Sends a sample message through the control to a capture relay on loopback and prints both sides
 * of the exchange. RunDemoCommand writes a notes file into a temporary directory, starts the
 * relay, fills in the control's properties, adds the file, sends, and then collects what the relay
 * recorded. Events reach the callbacks during the control's calls and feed a tracker, from which
 * the exit status is judged at the end. The order of the local objects matters: they are destroyed
 * backwards, the attachment cleanup before the host, then the relay, and the directory last.
 */
#include "korvex/demo/demo_command.h"

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <ostream>
#include <random>

#include "korvex/demo/capture_relay.h"
#include "korvex/host/control_host.h"
#include "korvex/console/event_lines.h"
#include "korvex/host/exit_status.h"
#include "korvex/send/send_report.h"
#include <korvex/framework/automation/automation_error.h>

namespace korvex::cli {
namespace {

using framework::Variant;
using transport::StatusCode;

constexpr const char* kRelayAddress = "127.0.0.1";
// The .example domain is reserved for documentation, so none of these three names can be a real
// mailbox.
constexpr const char* kSender = "sender@korvex.example";
constexpr const char* kRecipient = "recipient@korvex.example";
constexpr const char* kCopyRecipient = "copy@korvex.example";

constexpr const char* kNotes =
    "Korvex demo notes\n"
    "=================\n"
    "\n"
    "This file was staged when the demo added it: the control encoded it\n"
    "in base64 into a file of its own in the temporary directory, and the\n"
    "message writer copied that staged file into the message unchanged.\n";

// A directory of the demo's own in the temporary directory, removed with
// everything in it.
class DemoDirectory {
 public:
  // Tries up to 16 random names. create_directory returns false for a directory that already
  // exists, so path_ is set only to one that this call made, and the destructor cannot delete
  // somebody else's. When all tries fail, the exception ends in the last handler of
  // RunDemoCommand.
  DemoDirectory() {
    std::random_device random;
    const std::filesystem::path base = std::filesystem::temp_directory_path();
    for (int attempt = 0; attempt < 16; ++attempt) {
      const std::filesystem::path candidate = base / ("korvex-demo-" + std::to_string(random()));
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) {
        path_ = candidate;
        return;
      }
    }
    throw std::runtime_error("cannot make a directory in " + base.string());
  }
  ~DemoDirectory() {
    std::error_code error;
    // The overload with an error code reports a failure instead of throwing, which would end the
    // program from within a destructor.
    std::filesystem::remove_all(path_, error);
  }
  DemoDirectory(const DemoDirectory&) = delete;
  DemoDirectory& operator=(const DemoDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// The message as text for a terminal: its CR LF line ends become new lines.
void PrintMessage(std::ostream& out, const std::string& message) {
  std::size_t start = 0;
  while (start < message.size()) {
    std::size_t end = message.find("\r\n", start);
    // A last line without CR LF runs to the end of the message; start then lands two past the size
    // and the loop stops. With "A\r\nB\r\n" the starts are 0, 3 and 6, which prints two lines and
    // no empty third.
    if (end == std::string::npos) end = message.size();
    out << "  | " << message.substr(start, end - start) << '\n';
    start = end + 2;
  }
}

// Tries port 25 first and then port 0, which lets the system choose. On success use_seam tells the
// caller whether the control has to be given another port; a null result means that both attempts
// failed.
std::unique_ptr<CaptureRelay> StartRelay(std::ostream& out, bool& use_seam) {
  cli::TcpListener::OpenError error = cli::TcpListener::OpenError::kNone;
  std::unique_ptr<CaptureRelay> relay = CaptureRelay::Start(kRelayAddress, 25, &error);
  if (relay) {
    use_seam = false;
    out << "The capture relay listens on " << kRelayAddress << " port 25.\n";
    return relay;
  }
  // Kept aside because the second Start writes to the same variable, while the text below explains
  // why the first one failed.
  const cli::TcpListener::OpenError on_25 = error;
  relay = CaptureRelay::Start(kRelayAddress, 0, &error);
  if (!relay) return nullptr;
  use_seam = true;
  out << "The capture relay listens on " << kRelayAddress << " port " << relay->port() << ": port 25 "
      << (on_25 == cli::TcpListener::OpenError::kAddressInUse ? "is taken by another server" : "needs root")
      << ", so the demo points the\ncontrol at this port through its test seam (every other use of the control "
         "gets port 25).\n";
  return relay;
}

}  // namespace

int RunDemoCommand(std::span<const std::string> arguments, std::ostream& out, std::ostream& err) {
  // Both ways through the body return, so only the first argument is ever looked at, and the demo
  // runs only when there is none.
  for (const std::string& argument : arguments) {
    if (argument == "--help" || argument == "-h") {
      out << DemoHelp();
      return ToInt(ExitStatus::kOk);
    }
    err << "korvex demo: unknown argument " << argument << "\nTry 'korvex demo --help'.\n";
    return ToInt(ExitStatus::kUsage);
  }

  try {
    out << "korvex demo: a sample message with an attachment, sent through the Korvex\n"
           "control to a capture relay that this command runs on loopback.\n\n";
    DemoDirectory directory;
    const std::filesystem::path notes = directory.path() / "notes.txt";
    {
      // The inner scope closes the file, and so flushes it, before the control is asked to read
      // it. Binary mode keeps the line ends as they stand in kNotes.
      std::ofstream file(notes, std::ios::binary);
      file << kNotes;
      if (!file) {
        err << "korvex: cannot write " << notes.string() << '\n';
        return ToInt(ExitStatus::kIoError);
      }
    }

    bool use_seam = false;
    std::unique_ptr<CaptureRelay> relay = StartRelay(out, use_seam);
    if (!relay) {
      err << "korvex: the capture relay cannot listen on " << kRelayAddress << '\n';
      return ToInt(ExitStatus::kInternal);
    }

    ControlHost host;

    SendTracker tracker;
    int progress_events = 0;
    EventCallbacks events;
    // The callbacks hold references to the tracker, the counter and the stream, so these have to
    // outlive the events object and keep their place.
    events.on_status = [&](StatusCode code, int progress) {
      tracker.OnStatus(code);
      // Progress events reach the tracker like the others, but are counted instead of printed; the
      // count appears in the summary after the send.
      if (code == StatusCode::kProgress) {
        ++progress_events;
        return;
      }
      out << "  " << StatusLine(code, progress) << '\n';
    };
    events.on_response = [&](const std::string& reply) {
      for (const std::string& line : ResponseLines(reply)) out << "  " << line << '\n';
    };
    host.Advise(&events);
    // Takes off what is still attached whenever the function is left, early returns and exceptions
    // included. Declared after the host and the events, it is destroyed while both still exist.
    const AttachmentCleanup cleanup(host);

    framework::Dispatch& control = host.dispatch();
    control.Put("SMTPServer", Variant::String(""));
    control.Put("SmtpServerIP", Variant::String(kRelayAddress));
    // The relay's own port, through Port as any host would set it (the lines
    // above still call it the test seam, as the demo has always printed).
    if (use_seam) control.Put("Port", Variant::Long(relay->port()));
    control.Put("Domain", Variant::String("localhost"));
    control.Put("SourceAddress", Variant::String(kSender));
    control.Put("SourceName", Variant::String("Korvex Demo"));
    control.Put("DestinationAddress", Variant::String(kRecipient));
    control.Put("CCDestinationAddress", Variant::String(kCopyRecipient));
    control.Put("Subject", Variant::String("Korvex demo: a message with an attachment"));
    control.Put("MailData", Variant::String("Hello,\r\n\r\nthis message was sent by korvex demo through the "
                                            "Korvex control.\r\nIts attachment, notes.txt, was staged when it "
                                            "was added.\r\n\r\nKorvex"));
    control.Put("SourceMailer", Variant::String("korvex demo " KORVEX_VERSION));
    // With three arguments Put sets an element of an indexed property, here the one at index 0.
    control.Put("HeaderData", Variant::Short(0), Variant::String("X-Korvex-Demo: yes"));

    out << "\nEvents while the attachment is added (AddAttachment):\n";
    const Variant attachment[] = {Variant::String(notes.string()), Variant::Short(0)};
    if (!control.Call("AddAttachment", attachment).AsBool()) {
      err << "korvex: the control cannot stage " << notes.string() << '\n';
      return ToInt(ExitStatus::kIoError);
    }
    const Variant first[] = {Variant::Short(0)};
    // Read before the send, because the path is needed afterwards to see whether the file has
    // gone, when the attachment may no longer be listed.
    const std::string staged = control.Get("AttachmentPath", first).AsString();
    out << "  staged as " << staged << ", type " << control.Get("AttachmentType", first).AsShort() << '\n';

    out << "\nEvents while the message is sent (SendMail):\n";
    // Adding the attachment can raise events too, so the counter and the tracker start afresh and
    // describe the send alone. The callbacks refer to these same objects and need no new
    // registration.
    progress_events = 0;
    tracker = SendTracker{};
    const int result = control.Call("SendMail").AsShort();
    const int error_no = control.Get("ErrorNo").AsShort();
    // Has to come after SendMail has returned, since Finish cuts a session that is still open. It
    // joins the relay's thread, so the copy no longer changes while it is printed.
    const CaptureRelay::Capture capture = relay->Finish();
    out << "  (" << progress_events << " Progress events left out)\n";
    out << "\nSendMail returned " << result << ", ErrorNo " << error_no << ".\n";

    out << "\nWhat the capture relay received:\n";
    for (const std::string& command : capture.commands) {
      out << "  " << command << '\n';
      // The content is shown below the DATA command, where it came in the session, and only when
      // its end mark arrived. The relay keeps the mark out of the message, so the lone dot is
      // printed here.
      if (command == "DATA" && capture.message_complete) {
        PrintMessage(out, capture.message);
        out << "  .\n";
      }
    }

    const bool staged_gone = !std::filesystem::exists(staged);
    out << "\nAfterwards: ACount is " << control.Get("ACount").AsShort() << ", the staged file is "
        << (staged_gone ? "gone" : "still there") << ", and the relay has stopped.\n";

    // The verdict rests on two sources, the host's account of the last send and the status events
    // seen since the tracker was reset.
    const SendReport outcome = JudgeSend(host.LastSendAccount(), tracker);
    if (!outcome.message.empty()) err << "korvex: " << outcome.message << '\n';
    return ToInt(outcome.status);
  } catch (const ControlCreationError& error) {
    err << "korvex: cannot create the control: " << error.what() << '\n';
  } catch (const framework::AutomationError& error) {
    err << "korvex: the control raised " << error.description() << '\n';
  } catch (const std::exception& error) {
    err << "korvex: " << error.what() << '\n';
  }
  // Reached only from the three handlers, because the try block returns on every path that does
  // not throw.
  return ToInt(ExitStatus::kInternal);
}

const char* DemoHelp() {
  return "Usage: korvex demo\n"
         "Sends a sample message with an attachment through the control to a capture\n"
         "relay that the command runs on 127.0.0.1, prints the events and the message\n"
         "as the relay received it, and cleans up. Needs no relay, network or root:\n"
         "without port 25 the relay takes a free port, and the demo alone points the\n"
         "control at it through the control's test seam.\n";
}

}  // namespace korvex::cli
