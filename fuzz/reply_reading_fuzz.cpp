// SendMail against arbitrary server bytes, arriving in arbitrary pieces,
// with closes and failed receives among them: no crash, no hang, and a
// defined result. The commands go out in lock-step (a prefix of the one
// dialogue), every reply read fires one Response, ErrorNo is the code of
// the last reply or the socket error, and the library is released.
#include <korvex/control/korvex_ctrl.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_checks.h"
#include <korvex/platform/windows_socket_errors.h>
#include "support/fake_socket_library.h"

namespace {

class ResponseCounter final : public korvex::framework::EventSink {
 public:
  void OnEvent(korvex::framework::DispId event, std::span<const korvex::framework::Variant> arguments) override {
    if (event == korvex::dispid::kResponseEvent) {
      ++responses;
      last = arguments.empty() ? std::string() : arguments[0].AsString();
    } else if (arguments.size() == 2 && arguments[0].AsShort() == 4) {
      disconnected = true;
    }
  }
  int responses = 0;
  std::string last;
  bool disconnected = false;
};

// The reply code as the C library's atoi reads it, in 16 bits.
std::int16_t ReferenceCode(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  std::uint16_t value = 0;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    value = static_cast<std::uint16_t>(value * 10 + (text[i++] - '0'));
  }
  return static_cast<std::int16_t>(negative ? static_cast<std::uint16_t>(0 - value) : value);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace korvex;
  FuzzedDataProvider input(data, size);
  testing::FakeSocketLibrary library;
  library.set_max_recv(input.ConsumeIntegralInRange<int>(1, 600));
  std::vector<int> queued_errors;
  while (input.remaining_bytes() > 0) {
    switch (input.ConsumeIntegralInRange<int>(0, 9)) {
      case 0: library.QueueClose(); break;
      case 1: {
        const int error =
            input.PickValueInArray({platform::wsa::kECONNRESET, platform::wsa::kETIMEDOUT, platform::wsa::kENETDOWN});
        library.QueueRecvError(error);
        break;
      }
      default: library.QueueReply(input.ConsumeRandomLengthString(700)); break;
    }
  }

  CKorvexCtrl control;
  ResponseCounter events;
  control.Advise(&events);
  control.SetSMTPServer("");
  control.SetSmtpServerIP("127.0.0.1");
  control.SetDomain("client.test");
  control.SetSourceAddress("anna@a.test");
  control.SetDestinationAddress("bert@b.test,carl@c.test");
  control.SetSubject("fuzz");
  control.SetMailData("Hello");
  control.SetTransportForTesting({&library, 25, {}});
  const std::int16_t result = control.SendMail();

  // To see what one input does: KORVEX_FUZZ_SHOW=1 fuzz_reply_reading FILE
  if (std::getenv("KORVEX_FUZZ_SHOW") != nullptr) {
    std::fprintf(stderr, "result %d, ErrorNo %d, %d replies read\n", result, control.ErrorNo(), events.responses);
  }
  KORVEX_FUZZ_CHECK(result == 0 || result == 1, "a result that is neither");
  KORVEX_FUZZ_CHECK(library.outstanding_startups() == 0 && library.open_sockets() == 0, "the library is not released");
  int receives = 0;
  int failed_receives = 0;
  for (const auto& call : library.calls()) {
    if (call.name != "Recv") continue;
    ++receives;
    if (call.result < 0) ++failed_receives;
  }
  KORVEX_FUZZ_CHECK(failed_receives <= 1, "the dialogue went on after a failed receive");
  KORVEX_FUZZ_CHECK(events.responses == receives - failed_receives, "not one Response per reply read");

  // The commands: a prefix of the one dialogue, each sent before its reply was read.
  const std::vector<std::string> dialogue = {"HELO client.test\r\n", "MAIL FROM:<anna@a.test>\r\n",
                                             "RCPT TO:<bert@b.test>\r\n", "RCPT TO:<carl@c.test>\r\n", "DATA\r\n"};
  const std::vector<std::string> sends = library.Sends();
  for (std::size_t i = 0; i < sends.size() && i < dialogue.size(); ++i) {
    KORVEX_FUZZ_CHECK(sends[i] == dialogue[i], "command " + std::to_string(i));
  }
  if (result == 1) {
    KORVEX_FUZZ_CHECK(control.ErrorNo() == 0, "success with an ErrorNo");
    KORVEX_FUZZ_CHECK(events.disconnected, "success without Disconnected");
    KORVEX_FUZZ_CHECK(events.responses == 8, "success without eight replies");
    KORVEX_FUZZ_CHECK(sends.back() == "QUIT\r\n", "success without QUIT");
  } else if (failed_receives == 1) {
    const int error = control.ErrorNo();
    KORVEX_FUZZ_CHECK(
        error == platform::wsa::kECONNRESET || error == platform::wsa::kETIMEDOUT || error == platform::wsa::kENETDOWN,
        "a failed receive left ErrorNo " + std::to_string(error));
  } else {
    // Failed on a reply: ErrorNo holds its code (the host reads UTF-8).
    const std::string reply = platform::HostToAnsi(events.last);
    KORVEX_FUZZ_CHECK(control.ErrorNo() == ReferenceCode(reply), "ErrorNo is not the reply's code");
  }
  return 0;
}
