/*
 * Starts a Python peer as a child process and turns the lines it prints into a PeerReport. The
 * constructor reads the first line, which carries the port; Finish reads the rest through the same
 * pipe once the test's session is over. Certificates are made on first use and shared by later
 * peers. PasswordForms supplies the strings to search for in output that must not hold the
 * password.
 */
#include "support/tls_peer.h"

#include <cstdio>
#include <cstdlib>

#include "support/temp_dir.h"

namespace korvex::testing {
namespace {

constexpr const char* kPython = "/usr/bin/python3";

std::string SupportDir() { return std::string(KORVEX_SOURCE_DIR) + "/tests/support"; }

std::string FromHex(const std::string& hex) {
  std::string bytes;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  }
  return bytes;
}

// Pads to whole groups of four: the single byte 0x4D gives indexes 19 and 16, so "TQ==".
std::string Base64(const std::string& bytes) {
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    const unsigned a = static_cast<unsigned char>(bytes[i]);
    const unsigned b = i + 1 < bytes.size() ? static_cast<unsigned char>(bytes[i + 1]) : 0;
    const unsigned c = i + 2 < bytes.size() ? static_cast<unsigned char>(bytes[i + 2]) : 0;
    out += kAlphabet[a >> 2];
    out += kAlphabet[((a & 3) << 4) | (b >> 4)];
    out += i + 1 < bytes.size() ? kAlphabet[((b & 15) << 2) | (c >> 6)] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[c & 63] : '=';
  }
  return out;
}

}  // namespace

// Both statics are initialised once, in this order, because the script writes into the directory.
const std::filesystem::path& TestCertificateDir() {
  // Removed, with the certificates, when the test program ends.
  static const TempDir dir;
  static const bool made = [] {
    const std::string command =
        "sh " + SupportDir() + "/make_certificates.sh " + dir.path().string() + " >/dev/null 2>&1";
    if (std::system(command.c_str()) == 0) return true;
    // A failed script may leave a partial set; without ca.pem, TlsPeerAvailable answers false.
    std::filesystem::remove(dir.path() / "ca.pem");
    return false;
  }();
  (void)made;
  return dir.path();
}

bool TlsPeerAvailable() {
  return std::filesystem::exists(kPython) && std::filesystem::exists(TestCertificateDir() / "ca.pem");
}

// Blocks until the peer prints its first line. The port stays 0 if the process gives no "port "
// line.
TlsPeer::TlsPeer(const std::string& scenario, int idle_seconds) {
  const std::string command = std::string(kPython) + " " + SupportDir() + "/tls_smtp_peer.py " + scenario + " " +
                              TestCertificateDir().string() + " " + std::to_string(idle_seconds) + " 2>/dev/null";
  pipe_ = ::popen(command.c_str(), "r");
  char line[64] = {};
  if (pipe_ != nullptr && std::fgets(line, sizeof line, pipe_) != nullptr && std::string(line).starts_with("port ")) {
    port_ = static_cast<std::uint16_t>(std::atoi(line + 5));
  }
}

TlsPeer::~TlsPeer() { Finish(); }

// Reads until the peer closes its output, then pclose waits for it to exit. The pipe is cleared,
// so a second call, such as the destructor's, returns an empty report at once.
PeerReport TlsPeer::Finish() {
  PeerReport report;
  if (pipe_ == nullptr) return report;
  std::string text;
  char chunk[4096];
  while (std::fgets(chunk, sizeof chunk, pipe_) != nullptr) text += chunk;
  ::pclose(pipe_);
  pipe_ = nullptr;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(start, end - start);
    start = end + 1;
    if (line.starts_with("plain ")) report.plain = FromHex(line.substr(6));
    if (line.starts_with("tls ")) report.tls = FromHex(line.substr(4));
    if (line.starts_with("auth ")) report.credentials.push_back(FromHex(line.substr(5)));
    // Matched without a trailing space, so a handshake that named no server still adds an empty
    // entry.
    if (line.starts_with("sni")) report.server_names.push_back(line.size() > 4 ? line.substr(4) : "");
    if (line == "end") report.ended = true;
  }
  return report;
}

std::vector<std::string> PasswordForms() {
  const std::string password = kPeerPassword;
  std::vector<std::string> forms = {password};
  // With each of the three alignments, the characters that depend on the
  // password alone: not the group that mixes in what stands before it, nor
  // the last, which mixes in what follows.
  for (const std::string& before : {std::string(), std::string("x"), std::string("xy")}) {
    const std::string encoded = Base64(before + password);
    // For the 11-byte password, no prefix encodes to 16 characters and keeps the first 12; "x"
    // also gives 16 but keeps the middle 8; "xy" gives 20 and keeps 12 after the first group.
    const std::size_t skip = before.empty() ? 0 : 4;
    if (encoded.size() > skip + 8) forms.push_back(encoded.substr(skip, encoded.size() - skip - 4));
  }
  // The whole SASL PLAIN message. The explicit length 1 is needed because "\0" read as a C string
  // would be empty.
  forms.push_back(Base64(std::string("\0", 1) + kPeerUser + std::string("\0", 1) + password));
  return forms;
}

}  // namespace korvex::testing
