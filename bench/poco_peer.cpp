// The C++ peer: POCO's SMTPClientSession with a MailMessage, as a C++ program
// would send mail with Debian's libpoco-dev. Built only when POCO is found.
//
//   poco_peer send FILE --ip A --port P       one message, FILE attached (FilePartSource, base64)
//   poco_peer small --ip A --port P [--count N]   N small messages, one session each
//   poco_peer once --ip A --port P            one small message, for process start-up
//
// Prints one line of key=value figures, as korvex_bench does.
#include <Poco/Net/FilePartSource.h>
#include <Poco/Net/MailMessage.h>
#include <Poco/Net/MailRecipient.h>
#include <Poco/Net/SMTPClientSession.h>
#include <Poco/Net/StringPartSource.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

namespace {

using Poco::Net::MailMessage;
using Poco::Net::MailRecipient;
using Poco::Net::SMTPClientSession;

void Fill(MailMessage& message) {
  message.setSender("Bench <sender@bench.localhost>");
  message.addRecipient(MailRecipient(MailRecipient::PRIMARY_RECIPIENT, "rcpt@bench.localhost"));
  message.setSubject("Benchmark");
}

void SendOne(const std::string& ip, int port, MailMessage& message) {
  SMTPClientSession session(ip, static_cast<Poco::UInt16>(port));
  session.login("bench.localhost");
  session.sendMessage(message);
  session.close();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: poco_peer send FILE|small|once --ip A --port P [--count N]\n");
    return 64;
  }
  const std::string_view command = argv[1];
  std::string file;
  int i = 2;
  if (command == "send") {
    if (argc < 3) return 64;
    file = argv[2];
    i = 3;
  }
  std::string ip = "127.0.0.1";
  int port = 25;
  int count = command == "small" ? 1000 : 1;
  for (; i + 1 < argc; i += 2) {
    const std::string_view arg = argv[i];
    if (arg == "--ip")
      ip = argv[i + 1];
    else if (arg == "--port")
      port = std::atoi(argv[i + 1]);
    else if (arg == "--count")
      count = std::atoi(argv[i + 1]);
    else
      return 64;
  }
  try {
    const auto start = std::chrono::steady_clock::now();
    if (command == "send") {
      MailMessage message;
      Fill(message);
      message.addContent(new Poco::Net::StringPartSource("A message from the benchmark."));
      message.addAttachment("src.bin", new Poco::Net::FilePartSource(file, "application/octet-stream"),
                            MailMessage::ENCODING_BASE64);
      SendOne(ip, port, message);
    } else if (command == "small" || command == "once") {
      for (int message_number = 0; message_number < count; ++message_number) {
        MailMessage message;
        Fill(message);
        message.setContent("A message from the benchmark.");
        SendOne(ip, port, message);
      }
    } else {
      return 64;
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("seconds=%.6f messages=%d\n", seconds, count);
  } catch (const Poco::Exception& error) {
    std::fprintf(stderr, "poco_peer: %s\n", error.displayText().c_str());
    return 1;
  }
  return 0;
}
