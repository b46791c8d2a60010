// Staging throughput and peak memory, beside coreutils' `base64 -w 60` on the
// same file. Every run happens in a child process of its own, so that the
// peak resident size that the system reports (wait4) is that run's alone; the
// benchmark process's own size at the fork is reported beside it, because a
// forked child starts with its parent's pages.
//
//   korvex_staging_bench                      16 MiB and 256 MiB
//   korvex_staging_bench --benchmark_filter=/268435456

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/message/base64_staging.h>
#include <korvex/framework/automation/events.h>

namespace {

namespace fs = std::filesystem;
using korvex::transport::StatusCode;

// A scratch directory for the sources and the staged output, removed at exit.
const fs::path& ScratchDirectory() {
  static const fs::path directory = [] {
    std::string pattern = (fs::temp_directory_path() / "korvex-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    std::atexit([] { fs::remove_all(ScratchDirectory()); });
    return fs::path(pattern);
  }();
  return directory;
}

// A source of random bytes, written in pieces so that making it costs no
// memory of its size.
std::string SourceFile(std::int64_t size) {
  static std::map<std::int64_t, std::string> made;
  auto found = made.find(size);
  if (found != made.end()) return found->second;
  const std::string path = (ScratchDirectory() / ("source-" + std::to_string(size))).string();
  std::FILE* out = std::fopen(path.c_str(), "wb");
  std::mt19937_64 generator(42);
  std::vector<std::uint64_t> piece(1 << 17);
  for (std::int64_t left = size; left > 0;) {
    for (auto& word : piece) word = generator();
    const auto bytes = static_cast<std::size_t>(std::min<std::int64_t>(left, piece.size() * 8));
    std::fwrite(piece.data(), 1, bytes, out);
    left -= static_cast<std::int64_t>(bytes);
  }
  std::fclose(out);
  return made[size] = path;
}

fs::path OutputDirectory() {
  const fs::path directory = ScratchDirectory() / "out";
  fs::create_directories(directory);
  return directory;
}

double OwnResidentMiB() {
  long pages_total = 0, pages_resident = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) return 0;
  if (std::fscanf(statm, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(statm);
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) / (1 << 20);
}

struct ChildRun {
  double seconds = 0;
  double peak_mib = 0;
  bool ok = false;
};

// Runs `work` in a child (its exit code is `work`'s result) and times it.
ChildRun RunInChild(const std::function<int()>& work) {
  const auto start = std::chrono::steady_clock::now();
  const pid_t child = ::fork();
  if (child == 0) ::_exit(work());
  int status = 0;
  rusage usage{};
  ::wait4(child, &status, 0, &usage);
  const auto end = std::chrono::steady_clock::now();
  return {std::chrono::duration<double>(end - start).count(), static_cast<double>(usage.ru_maxrss) / 1024.0,
          WIFEXITED(status) && WEXITSTATUS(status) == 0};
}

class CountingEvents final : public korvex::transport::TransportEvents {
 public:
  void FireStatus(StatusCode code, std::int16_t) override { progress_events += code == StatusCode::kProgress; }
  void FireResponse(const korvex::platform::Text&) override {}
  std::uint64_t progress_events = 0;
};

class CountingSink final : public korvex::framework::EventSink {
 public:
  void OnEvent(korvex::framework::DispId, std::span<const korvex::framework::Variant>) override { ++events; }
  std::uint64_t events = 0;
};

void Report(benchmark::State& state, std::int64_t size, double peak_mib) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * size);
  state.counters["peak_rss_MiB"] = peak_mib;
  state.counters["bench_rss_at_fork_MiB"] = OwnResidentMiB();
}

template <typename Run>
void Measure(benchmark::State& state, Run run) {
  const std::int64_t size = state.range(0);
  const std::string source = SourceFile(size);
  const fs::path out = OutputDirectory();
  double peak = 0;
  for (auto _ : state) {
    const ChildRun result = RunInChild([&] { return run(source, out); });
    if (!result.ok) {
      state.SkipWithError("the run failed");
      break;
    }
    state.SetIterationTime(result.seconds);
    peak = std::max(peak, result.peak_mib);
    for (const auto& entry : fs::directory_iterator(out)) fs::remove(entry.path());
  }
  Report(state, size, peak);
}

// The staging itself, as AddAttachment runs it, with an event counter.
void BM_StageAttachment(benchmark::State& state) {
  Measure(state, [](const std::string& source, const fs::path& out) {
    ::setenv("TMPDIR", out.c_str(), 1);
    CountingEvents events;
    const auto staged = korvex::message::StageAttachment(source, events);
    return staged && events.progress_events > 0 ? 0 : 1;
  });
}

// The same through the control, with one host sink advised: what a host sees.
void BM_AddAttachment(benchmark::State& state) {
  Measure(state, [](const std::string& source, const fs::path& out) {
    ::setenv("TMPDIR", out.c_str(), 1);
    korvex::CKorvexCtrl control;
    CountingSink sink;
    control.Advise(&sink);
    return control.AddAttachment(source, 0) && sink.events > 0 ? 0 : 1;
  });
}

// coreutils, writing its output to a file in the same directory.
void BM_CoreutilsBase64(benchmark::State& state) {
  Measure(state, [](const std::string& source, const fs::path& out) {
    const int fd = ::open((out / "base64.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0 || ::dup2(fd, STDOUT_FILENO) < 0) return 1;
    ::execlp("base64", "base64", "-w", "60", source.c_str(), static_cast<char*>(nullptr));
    return 1;
  });
}

constexpr std::int64_t k16MiB = 16 << 20;
constexpr std::int64_t k256MiB = 256 << 20;

BENCHMARK(BM_CoreutilsBase64)->Arg(k16MiB)->Arg(k256MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StageAttachment)->Arg(k16MiB)->Arg(k256MiB)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddAttachment)->Arg(k16MiB)->Arg(k256MiB)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
