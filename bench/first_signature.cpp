// The first DKIM signature of a process, step by step: what OpenSSL does
// the first time a process signs, each step called on its own in the order
// the first signature meets it, timed inside the process, in fresh
// processes (the program starts itself once per run) so that every run is
// a first one. Prints the median of each step over the runs, and their sum
// up to the first signature, which is what a signed send meets.
//
//   first_signature KEY.pem [RUNS]     (RUNS: 41 unless told)
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <korvex/platform/signing.h>

namespace {

using Clock = std::chrono::steady_clock;

const char* const kSteps[] = {
    "the configuration file (OPENSSL_init_crypto)",
    "the default provider and its key managers",
    "the digests (SHA2-256 fetched)",
    "the ciphers (AES-256-CTR, for the random generator)",
    "the random generator (a first private byte)",
    "the signature methods (RSA fetched)",
    "the key from its parameters (LoadSigningKey)",
    "the body hash of a small message",
    "the first signature",
    "a second signature",
    "the clean-up at exit (OPENSSL_cleanup)",
};
constexpr std::size_t kStepCount = std::size(kSteps);

// One run: each step's milliseconds on one line.
int Child(const std::string& pem) {
  double ms[kStepCount] = {};
  std::size_t step = 0;
  Clock::time_point last = Clock::now();
  const auto done = [&] {
    const Clock::time_point now = Clock::now();
    ms[step++] = std::chrono::duration<double, std::milli>(now - last).count();
    last = now;
  };
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, nullptr);
  done();
  EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr));
  done();
  EVP_MD_free(EVP_MD_fetch(nullptr, "SHA2-256", nullptr));
  done();
  EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, "AES-256-CTR", nullptr));
  done();
  unsigned char byte = 0;
  RAND_priv_bytes(&byte, 1);
  done();
  EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, "RSA", nullptr));
  done();
  std::string reason;
  std::unique_ptr<korvex::platform::SigningKey> key = korvex::platform::LoadSigningKey(pem, reason);
  if (!key) {
    std::fprintf(stderr, "first_signature: the key is refused: %s\n", reason.c_str());
    return 1;
  }
  done();
  korvex::platform::Sha256 hash;
  hash.Update("Hello\r\n");
  hash.Finish();
  done();
  const bool signed_once = key->Sign("from:me@bench.test\r\nsubject:Bench\r\n").has_value();
  done();
  const bool signed_twice = key->Sign("from:me@bench.test\r\nsubject:Bench again\r\n").has_value();
  done();
  key.reset();
  OPENSSL_cleanup();
  done();
  if (!signed_once || !signed_twice) return 1;
  for (const double value : ms) std::printf("%.4f ", value);
  std::printf("\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: first_signature KEY.pem [RUNS]\n");
    return 64;
  }
  std::ifstream in(argv[1], std::ios::binary);
  const std::string pem((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (argc > 3 && std::strcmp(argv[3], "--child") == 0) return Child(pem);
  const int runs = argc > 2 ? std::max(1, std::atoi(argv[2])) : 41;
  std::vector<std::vector<double>> columns(kStepCount);
  for (int run = 0; run < runs; ++run) {
    int pipe_ends[2];
    if (::pipe(pipe_ends) != 0) return 1;
    const pid_t child = ::fork();
    if (child == 0) {
      ::dup2(pipe_ends[1], STDOUT_FILENO);
      ::close(pipe_ends[0]);
      ::close(pipe_ends[1]);
      ::execl("/proc/self/exe", argv[0], argv[1], "1", "--child", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(pipe_ends[1]);
    std::string line;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_ends[0], buffer, sizeof buffer)) > 0;) line.append(buffer, static_cast<std::size_t>(got));
    ::close(pipe_ends[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "first_signature: a run failed\n");
      return 1;
    }
    const char* at = line.c_str();
    for (std::vector<double>& column : columns) {
      char* end = nullptr;
      column.push_back(std::strtod(at, &end));
      at = end;
    }
  }
  // What a signed send meets: everything up to its signature.
  constexpr std::size_t kFirstSignature = 8;
  double up_to_the_signature = 0;
  for (std::size_t i = 0; i < kStepCount; ++i) {
    std::vector<double>& column = columns[i];
    std::sort(column.begin(), column.end());
    const double median = column[column.size() / 2];
    if (i <= kFirstSignature) up_to_the_signature += median;
    std::printf("%8.2f ms  %s\n", median, kSteps[i]);
    if (i == kFirstSignature) {
      std::printf("%8.2f ms  up to the first signature (the sum of the medians above), over %d runs\n",
                  up_to_the_signature, runs);
    }
  }
  return 0;
}
