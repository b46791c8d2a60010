// Small messages in a row, one session each, from the control as the Windows
// module builds it: the figure for its socket library under Wine. (On Linux,
// korvex_bench small measures the same with more options.)
//
//   small_messages.exe IP [COUNT]    prints seconds=... per_message_ms=...
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <korvex/control/korvex_ctrl.h>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: small_messages IP [COUNT]\n");
    return 64;
  }
  const int count = argc > 2 ? std::atoi(argv[2]) : 200;
  korvex::CKorvexCtrl control;
  control.SetSmtpServerIP(argv[1]);
  control.SetDomain("bench.localhost");
  control.SetSourceAddress("sender@bench.localhost");
  control.SetSourceName("Bench");
  control.SetDestinationAddress("rcpt@bench.localhost");
  control.SetSubject("Benchmark");
  control.SetMailData("A message from the benchmark.");
  const auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < count; ++i) {
    if (control.SendMail() != 1) {
      std::fprintf(stderr, "small_messages: SendMail failed (ErrorNo %d)\n", control.ErrorNo());
      return 1;
    }
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::printf("seconds=%.4f messages=%d per_message_ms=%.3f\n", seconds, count, seconds * 1000 / count);
  return 0;
}
