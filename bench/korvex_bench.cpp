// Timing host for the benchmarks: drives one control the way a host does and
// prints one line of key=value figures for bench/run.sh.
//
//   korvex_bench stage FILE [--keep] [--events]
//   korvex_bench send FILE --ip A [--port P] [--events]
//   korvex_bench stream FILE --ip A [--port P] [--repeat N] [--events]
//   korvex_bench small --ip A [--port P] [--count N] [--events]
//   korvex_bench once --ip A [--port P]
//   ... [--security 1|2 --ca-file FILE --user NAME --password TEXT]
//   ... [--keep-connection] [--pipelining]
//   ... [--dkim-key FILE]  (signed by d=bench.localhost, s=bench)
//
// stage:  AddAttachment of FILE (type 0); --keep leaves the staged file and
//         prints its path.
// send:   AddAttachment plus SendMail of FILE, timed as a whole and in parts.
// stream: AddAttachment untimed, then SendMail of the staged attachment N
//         times (fDontRemove set); prints the best and the median.
// small:  N SendMail of a small message in a row, one session each (with
//         --keep-connection one session for all, and --pipelining its
//         envelope, or with CHUNKING the whole message, in one flight).
// once:   one small message, for process start-up comparisons.
//
// Port 25 is the control's own path; any other port goes through the
// control's transport seam for tests (the system's socket library, that port).
// --events advises a sink that counts every event, as a listening host would;
// without it no sink is advised.

#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include <korvex/control/korvex_ctrl.h>

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double>(to - from).count();
}

long PeakRssKib() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  return usage.ru_maxrss;
}

unsigned long long FileSize(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 ? static_cast<unsigned long long>(info.st_size) : 0;
}

class CountingSink final : public korvex::framework::EventSink {
 public:
  void OnEvent(korvex::framework::DispId event, std::span<const korvex::framework::Variant> arguments) override {
    ++events;
    if (event == korvex::dispid::kStatusEvent) last_progress = arguments[1].AsShort();
  }
  unsigned long long events = 0;
  int last_progress = 0;
};

struct Options {
  std::string command;
  std::string file;
  std::string ip = "127.0.0.1";
  int port = 25;
  int repeat = 3;
  int count = 1000;
  bool keep = false;
  bool events = false;
  bool keep_connection = false;
  bool pipelining = false;
  // A session with TLS: Security 1 or 2, the trust anchors, credentials.
  int security = 0;
  std::string ca_file;
  std::string user;
  std::string password;
  std::string dkim_key;
};

bool Parse(int argc, char** argv, Options& options) {
  if (argc < 2) return false;
  options.command = argv[1];
  int i = 2;
  if (options.command == "stage" || options.command == "send" || options.command == "stream") {
    if (argc < 3) return false;
    options.file = argv[2];
    i = 3;
  }
  for (; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (arg == "--keep") {
      options.keep = true;
      continue;
    }
    if (arg == "--events") {
      options.events = true;
      continue;
    }
    if (arg == "--keep-connection" || arg == "--pipelining") {
      (arg == "--pipelining" ? options.pipelining : options.keep_connection) = true;
      continue;
    }
    if (i + 1 >= argc) return false;
    const char* value = argv[++i];
    if (arg == "--ip")
      options.ip = value;
    else if (arg == "--port")
      options.port = std::atoi(value);
    else if (arg == "--repeat")
      options.repeat = std::max(1, std::atoi(value));
    else if (arg == "--count")
      options.count = std::max(1, std::atoi(value));
    else if (arg == "--security")
      options.security = std::atoi(value);
    else if (arg == "--ca-file")
      options.ca_file = value;
    else if (arg == "--user")
      options.user = value;
    else if (arg == "--password")
      options.password = value;
    else if (arg == "--dkim-key")
      options.dkim_key = value;
    else
      return false;
  }
  return true;
}

void Configure(korvex::CKorvexCtrl& control, const Options& options) {
  control.SetSMTPServer("");
  control.SetSmtpServerIP(options.ip);
  control.SetDomain("bench.localhost");
  control.SetSourceAddress("sender@bench.localhost");
  control.SetSourceName("Bench");
  control.SetDestinationAddress("rcpt@bench.localhost");
  control.SetSubject("Benchmark");
  control.SetMailData("A message from the benchmark.");
  control.SetKeepConnection(options.keep_connection);
  control.SetPipelining(options.pipelining);
  if (!options.dkim_key.empty()) {
    control.SetDkimDomain("bench.localhost");
    control.SetDkimSelector("bench");
    control.SetDkimKeyFile(options.dkim_key);
  }
  if (options.security != 0) {
    // The certificate names localhost: the relay goes by that name.
    control.SetSMTPServer("localhost");
    control.SetSecurity(static_cast<std::int16_t>(options.security));
    control.SetTlsCaFile(options.ca_file);
    control.SetUserName(options.user);
    control.SetPassword(options.password);
  }
  if (options.port != 25) {
    korvex::CKorvexCtrl::TransportSettings settings;
    settings.port = static_cast<std::uint16_t>(options.port);
    control.SetTransportForTesting(settings);
  }
}

int Fail(const char* what, const korvex::CKorvexCtrl& control) {
  std::fprintf(stderr, "korvex_bench: %s failed (ErrorNo %d)\n", what, control.ErrorNo());
  return 1;
}

int Stage(korvex::CKorvexCtrl& control, const Options& options, CountingSink& sink) {
  const auto start = Clock::now();
  if (!control.AddAttachment(options.file, 0)) return Fail("AddAttachment", control);
  const auto end = Clock::now();
  const std::string staged = control.AttachmentPath(0);
  std::printf("seconds=%.6f bytes=%llu staged_bytes=%llu events=%llu maxrss_kib=%ld", Seconds(start, end),
              FileSize(options.file), FileSize(staged), sink.events, PeakRssKib());
  if (options.keep) {
    std::printf(" path=%s\n", staged.c_str());
  } else {
    std::printf("\n");
    control.RemoveAllAttachments();
  }
  return 0;
}

int Send(korvex::CKorvexCtrl& control, const Options& options, CountingSink& sink) {
  const auto start = Clock::now();
  if (!control.AddAttachment(options.file, 0)) return Fail("AddAttachment", control);
  const auto staged = Clock::now();
  const unsigned long long staged_bytes = FileSize(control.AttachmentPath(0));
  if (control.SendMail() != 1) return Fail("SendMail", control);
  const auto end = Clock::now();
  std::printf(
      "seconds=%.6f stage_seconds=%.6f send_seconds=%.6f bytes=%llu staged_bytes=%llu events=%llu "
      "maxrss_kib=%ld\n",
      Seconds(start, end), Seconds(start, staged), Seconds(staged, end), FileSize(options.file), staged_bytes,
      sink.events, PeakRssKib());
  return 0;
}

int Stream(korvex::CKorvexCtrl& control, const Options& options, CountingSink& sink) {
  control.SetfDontRemove(true);
  if (!control.AddAttachment(options.file, 0)) return Fail("AddAttachment", control);
  const unsigned long long staged_bytes = FileSize(control.AttachmentPath(0));
  std::vector<double> times;
  const unsigned long long events_before = sink.events;
  for (int run = 0; run < options.repeat; ++run) {
    const auto start = Clock::now();
    if (control.SendMail() != 1) return Fail("SendMail", control);
    times.push_back(Seconds(start, Clock::now()));
  }
  control.RemoveAllAttachments();
  std::vector<double> sorted = times;
  std::sort(sorted.begin(), sorted.end());
  std::printf("seconds=%.6f median_seconds=%.6f runs=%d staged_bytes=%llu events_per_send=%llu maxrss_kib=%ld\n",
              sorted.front(), sorted[sorted.size() / 2], options.repeat, staged_bytes,
              (sink.events - events_before) / static_cast<unsigned long long>(options.repeat), PeakRssKib());
  return 0;
}

int Small(korvex::CKorvexCtrl& control, const Options& options, CountingSink& sink) {
  const auto start = Clock::now();
  for (int i = 0; i < options.count; ++i) {
    if (control.SendMail() != 1) return Fail("SendMail", control);
  }
  control.Disconnect();
  const double seconds = Seconds(start, Clock::now());
  std::printf("seconds=%.6f messages=%d per_second=%.1f events=%llu maxrss_kib=%ld\n", seconds, options.count,
              options.count / seconds, sink.events, PeakRssKib());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  if (!Parse(argc, argv, options)) {
    std::fprintf(stderr,
                 "usage: korvex_bench stage|send|stream FILE [--ip A] [--port P] [--repeat N] [--keep] [--events]\n"
                 "       korvex_bench small|once [--ip A] [--port P] [--count N] [--events]\n");
    return 64;
  }
  korvex::CKorvexCtrl control;
  CountingSink sink;
  if (options.events) control.Advise(&sink);
  Configure(control, options);
  try {
    if (options.command == "stage") return Stage(control, options, sink);
    if (options.command == "send") return Send(control, options, sink);
    if (options.command == "stream") return Stream(control, options, sink);
    if (options.command == "small") return Small(control, options, sink);
    if (options.command == "once") return control.SendMail() == 1 ? 0 : Fail("SendMail", control);
  } catch (const std::exception& error) {
    std::fprintf(stderr, "korvex_bench: %s\n", error.what());
    return 1;
  }
  std::fprintf(stderr, "korvex_bench: unknown command %s\n", options.command.c_str());
  return 64;
}
