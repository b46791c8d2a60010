// The Windows forms of the platform layers, run under Wine: Windows Sockets
// with the wait limits, files with exclusive sharing and the system's
// temporary names, the C runtime's clock and zone, and text through the
// ANSI code page. (The control's tests of the other platform use the same
// interfaces; these are the calls that only this platform makes.)

// The platform's headers come first: some of their constants bear names
// that <windows.h> defines as macros.
#include <korvex/platform/clock.h>
#include <korvex/platform/secret_text.h>
#include <korvex/platform/file.h>
#include <korvex/platform/host_name.h>
#include <korvex/platform/socket_library.h>
#include <korvex/platform/text.h>
#include <korvex/platform/windows_socket_errors.h>

#include <winsock2.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "../host/harness.h"
#include "support/test_clock.h"

namespace korvex::host {
namespace {

using namespace std::chrono_literals;
using platform::SocketLibrary;

// A listening socket on an ephemeral loopback port; it accepts nothing, so
// a connection to it completes and then hears nothing. Closed at the end.
class SilentListener {
 public:
  SilentListener() {
    WSADATA data;
    ::WSAStartup(0x0101, &data);
    socket_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    ::bind(socket_, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(socket_, 4);
    int length = sizeof address;
    ::getsockname(socket_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
  }
  ~SilentListener() {
    ::closesocket(socket_);
    ::WSACleanup();
  }
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;
  std::uint16_t port() const { return port_; }
  SOCKET Accept() const { return ::accept(socket_, nullptr, nullptr); }

 private:
  SOCKET socket_ = INVALID_SOCKET;
  std::uint16_t port_ = 0;
};

// Up to `count` bytes from `peer`, fewer when the stream ends or nothing
// comes for 5 s.
std::string ReadFrom(SOCKET peer, std::size_t count) {
  const DWORD limit_ms = 5000;
  ::setsockopt(peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
  std::string bytes(count, '\0');
  std::size_t got = 0;
  while (got < count) {
    const int now = ::recv(peer, bytes.data() + got, static_cast<int>(count - got), 0);
    if (now <= 0) break;
    got += static_cast<std::size_t>(now);
  }
  bytes.resize(got);
  return bytes;
}

// A port of the loopback address where nothing listens any more.
std::uint16_t ClosedPort() {
  SilentListener listener;
  return listener.port();
}

HOST_TEST("platform", StartupsAreCounted) {
  SocketLibrary& library = platform::SystemSocketLibrary();
  CHECK_EQ(library.Startup(platform::kWinsockVersion11), 0);
  CHECK_EQ(library.Startup(platform::kWinsockVersion11), 0);
  const platform::SocketHandle socket = library.Socket();
  CHECK(socket != platform::kInvalidSocket);
  CHECK_EQ(library.Cleanup(), 0);
  // One start-up is still outstanding: the socket is still a socket.
  CHECK_EQ(library.CloseSocket(socket), 0);
  CHECK_EQ(library.Cleanup(), 0);
  CHECK_EQ(library.Cleanup(), platform::kSocketError);
  CHECK_EQ(library.LastError(), platform::wsa::kNOTINITIALISED);
  CHECK(library.Socket() == platform::kInvalidSocket);
  CHECK_EQ(library.LastError(), platform::wsa::kNOTINITIALISED);
}

HOST_TEST("platform", AddressesAndNames) {
  SocketLibrary& library = platform::SystemSocketLibrary();
  CHECK_EQ(library.Startup(platform::kWinsockVersion11), 0);
  CHECK_EQ(library.InetAddr("127.0.0.109"), static_cast<platform::Ipv4Address>(::inet_addr("127.0.0.109")));
  const unsigned char expected[4] = {10, 1, 2, 3};
  const platform::Ipv4Address address = library.InetAddr("10.1.2.3");
  CHECK(std::memcmp(&address, expected, 4) == 0);  // network byte order
  CHECK_EQ(library.InetAddr("no address"), platform::kInaddrNone);
  platform::Ipv4Address found = 0;
  // A dotted text is its own host entry.
  CHECK(library.GetHostByName("127.0.0.109", found));
  CHECK_EQ(found, library.InetAddr("127.0.0.109"));
  CHECK_EQ(library.Cleanup(), 0);
}

HOST_TEST("platform", ConnectRefusedAndWaitLimits) {
  SocketLibrary& library = platform::SystemSocketLibrary();
  CHECK_EQ(library.Startup(platform::kWinsockVersion11), 0);
  const platform::Ipv4Address loopback = library.InetAddr("127.0.0.1");

  for (const auto limit : {0ms, 5000ms}) {
    const platform::SocketHandle refused = library.Socket();
    CHECK_EQ(library.Connect(refused, loopback, ClosedPort(), limit), platform::kSocketError);
    CHECK_EQ(library.LastError(), platform::wsa::kECONNREFUSED);
    library.CloseSocket(refused);
  }

  SilentListener listener;
  const platform::SocketHandle socket = library.Socket();
  if (!CHECK_EQ(library.Connect(socket, loopback, listener.port(), 5000ms), 0)) return;
  // The socket is blocking again after a bounded connect: a bounded receive
  // that hears nothing ends with WSAETIMEDOUT.
  char buffer[16];
  CHECK_EQ(library.Recv(socket, buffer, sizeof buffer, 100ms), platform::kSocketError);
  CHECK_EQ(library.LastError(), platform::wsa::kETIMEDOUT);
  // Sends are taken whole, bounded or not; nothing is received yet.
  const std::string line = "HELO korvex.test\r\n";
  CHECK_EQ(library.Send(socket, line.data(), static_cast<int>(line.size()), 5000ms), static_cast<int>(line.size()));
  CHECK_EQ(library.Send(socket, line.data(), static_cast<int>(line.size()), 0ms), static_cast<int>(line.size()));
  CHECK_EQ(library.Send(socket, line.data(), 0, 5000ms), 0);
  CHECK_EQ(library.Send(socket, line.data(), -1, 5000ms), platform::kSocketError);
  CHECK_EQ(library.LastError(), platform::wsa::kEINVAL);
  CHECK_EQ(library.Shutdown(socket, platform::kShutdownReceive), 0);
  CHECK_EQ(library.CloseSocket(socket), 0);
  CHECK_EQ(library.Cleanup(), 0);
}

// The sends before a wait reach the relay together, when the client waits
// for its answer, shuts the socket down for sending or closes it.
HOST_TEST("platform", SendsAreGatheredUntilTheClientWaitsShutsDownOrCloses) {
  SocketLibrary& library = platform::SystemSocketLibrary();
  CHECK_EQ(library.Startup(platform::kWinsockVersion11), 0);
  const platform::Ipv4Address loopback = library.InetAddr("127.0.0.1");
  const std::string lines = "From: a@b.test\r\nSubject: s\r\n\r\nbody\r\n.\r\n";
  for (const int then : {0, 1, 2}) {  // receive, shut down for sending, close
    SilentListener listener;
    const platform::SocketHandle socket = library.Socket();
    if (!CHECK_EQ(library.Connect(socket, loopback, listener.port(), 5000ms), 0)) return;
    const SOCKET peer = listener.Accept();
    for (std::size_t at = 0; at < lines.size(); at += 7) {
      const int count = static_cast<int>(std::min<std::size_t>(7, lines.size() - at));
      CHECK_EQ(library.Send(socket, lines.data() + at, count, 5000ms), count);
    }
    char buffer[8];
    if (then == 0) {
      CHECK_EQ(library.Recv(socket, buffer, sizeof buffer, 50ms), platform::kSocketError);
      CHECK_EQ(library.LastError(), platform::wsa::kETIMEDOUT);
      CHECK_EQ(ReadFrom(peer, lines.size()), lines);
    } else if (then == 1) {
      CHECK_EQ(library.Shutdown(socket, 1), 0);
      CHECK_EQ(ReadFrom(peer, lines.size() + 1), lines);  // and then the end of the stream
    }
    CHECK_EQ(library.CloseSocket(socket), 0);
    if (then == 2) CHECK_EQ(ReadFrom(peer, lines.size() + 1), lines);
    ::closesocket(peer);
  }
  CHECK_EQ(library.Cleanup(), 0);
}

// A send stalls only when no byte moved for its limit: a peer that reads
// 16 kB every 10 ms takes 8 MB with a limit of 400 ms; one that stops
// reading is cut off with WSAETIMEDOUT.
HOST_TEST("platform", ASendStallsOnlyWhenNothingMoves) {
  SocketLibrary& library = platform::SystemSocketLibrary();
  CHECK_EQ(library.Startup(platform::kWinsockVersion11), 0);
  const platform::Ipv4Address loopback = library.InetAddr("127.0.0.1");
  const std::string content(8 << 20, 'k');
  for (const bool stops : {false, true}) {
    const SOCKET listening = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = ::inet_addr("127.0.0.1");
    ::bind(listening, reinterpret_cast<sockaddr*>(&address), sizeof address);
    ::listen(listening, 1);
    int length = sizeof address;
    ::getsockname(listening, reinterpret_cast<sockaddr*>(&address), &length);
    const platform::SocketHandle socket = library.Socket();
    if (!CHECK_EQ(library.Connect(socket, loopback, ntohs(address.sin_port), 5000ms), 0)) return;
    const SOCKET peer = ::accept(listening, nullptr, nullptr);
    std::size_t taken = 0;
    std::thread reader([&] {
      std::vector<char> buffer(16 * 1024);
      while (taken < content.size() && !(stops && taken >= (1u << 20))) {
        const int got = ::recv(peer, buffer.data(), static_cast<int>(buffer.size()), 0);
        if (got <= 0) break;
        taken += static_cast<std::size_t>(got);
        std::this_thread::sleep_for(10ms);
      }
    });
    const int sent = library.Send(socket, content.data(), static_cast<int>(content.size()), 400ms);
    if (stops) {
      CHECK_EQ(sent, platform::kSocketError);
      CHECK_EQ(library.LastError(), platform::wsa::kETIMEDOUT);
    } else {
      CHECK_EQ(sent, static_cast<int>(content.size()));
    }
    library.CloseSocket(socket);
    reader.join();
    ::closesocket(peer);
    ::closesocket(listening);
  }
  CHECK_EQ(library.Cleanup(), 0);
}

std::string TempPath(const char* name) { return *platform::TempDirectory() + name; }

HOST_TEST("platform", TemporaryNames) {
  const std::optional<std::string> directory = platform::TempDirectory();
  if (!CHECK(directory.has_value())) return;
  CHECK(directory->back() == '\\');
  const std::optional<std::string> first = platform::MakeTempFileName(*directory, "_kv");
  const std::optional<std::string> second = platform::MakeTempFileName(*directory, "_kv");
  if (!CHECK(first && second)) return;
  CHECK(*first != *second);
  for (const std::string* name : {&*first, &*second}) {
    const std::string file = name->substr(name->find_last_of('\\') + 1);
    CHECK_EQ(file.substr(0, 3), std::string("_kv"));
    CHECK_EQ(file.substr(file.size() - 4), std::string(".tmp"));
    CHECK_EQ(name->substr(0, directory->size()), *directory);
    platform::File created;
    CHECK(created.Open(*name, platform::File::Mode::kRead));
    CHECK_EQ(created.Length(), 0u);
    created.Close();
    CHECK(platform::RemoveFile(*name));
    CHECK(!platform::RemoveFile(*name));
  }
}

// The staged file is written through the handle that created it, and is
// known by its volume and file index: another file under the same name is
// another file.
HOST_TEST("platform", CreatedTempFilesAndTheirIdentity) {
  const std::optional<std::string> directory = platform::TempDirectory();
  if (!CHECK(directory.has_value())) return;
  platform::File created;
  const std::optional<std::string> path = platform::CreateTempFile(*directory, "_kv", created);
  if (!CHECK(path.has_value())) return;
  const std::string file = path->substr(path->find_last_of('\\') + 1);
  CHECK_EQ(file.substr(0, 3), std::string("_kv"));
  CHECK_EQ(file.substr(file.size() - 4), std::string(".tmp"));
  const platform::FileIdentity original = created.Identity();
  created.Write("staged", 6);
  created.Close();
  // Nothing can be created again under the name.
  platform::File again;
  CHECK(!again.CreateNew(*path));

  platform::File reader;
  if (!CHECK(reader.Open(*path, platform::File::Mode::kRead, platform::File::Links::kRefuse))) return;
  CHECK(reader.Identity() == original);
  CHECK_EQ(reader.Length(), 6u);
  reader.Close();

  // Another file moved over it. (A file deleted and made anew is told apart
  // on NTFS by the sequence number in its file index; Wine's file index is
  // the host's inode number, which the host may give out again at once.)
  const std::string other = TempPath("korvex-platform-other.bin");
  platform::File planted;
  if (!CHECK(planted.Open(other, platform::File::Mode::kWriteCreate))) return;
  planted.Write("planted", 7);
  planted.Close();
  CHECK(::MoveFileExA(other.c_str(), path->c_str(), MOVEFILE_REPLACE_EXISTING) != 0);
  platform::File replacement;
  if (!CHECK(replacement.Open(*path, platform::File::Mode::kRead, platform::File::Links::kRefuse))) return;
  CHECK(!(replacement.Identity() == original));
  replacement.Close();
  CHECK(platform::RemoveFile(*path));
}

HOST_TEST("platform", FilesAreHeldExclusively) {
  const std::string path = TempPath("korvex-platform-test.bin");
  platform::File writer;
  if (!CHECK(writer.Open(path, platform::File::Mode::kWriteCreate))) return;
  writer.Write("0123456789", 10);
  // Nobody opens the file while we hold it, not even for reading.
  platform::File reader;
  CHECK(!reader.Open(path, platform::File::Mode::kRead));
  CHECK(reader.last_open_error() == platform::FileErrorKind::kSharingViolation);
  const std::wstring wide(path.begin(), path.end());
  const HANDLE other =
      ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(other == INVALID_HANDLE_VALUE);
  CHECK_EQ(::GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
  writer.Close();

  CHECK(reader.Open(path, platform::File::Mode::kRead));
  char bytes[16] = {};
  CHECK_EQ(reader.Read(bytes, sizeof bytes), 10u);
  CHECK_EQ(std::string(bytes, 10), std::string("0123456789"));
  // Another program that holds the file keeps us out in turn.
  reader.Close();
  const HANDLE holder = ::CreateFileW(wide.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  CHECK(!reader.Open(path, platform::File::Mode::kRead));
  CHECK(reader.last_open_error() == platform::FileErrorKind::kSharingViolation);
  ::CloseHandle(holder);
  CHECK(platform::RemoveFile(path));

  struct Case {
    std::string path;
    platform::FileErrorKind kind;
  };
  const Case refused[] = {
      {TempPath("korvex-no-such-file.txt"), platform::FileErrorKind::kNotFound},
      {TempPath("korvex-no-such-folder\\file.txt"), platform::FileErrorKind::kNotFound},
      {*platform::TempDirectory(), platform::FileErrorKind::kAccessDenied},  // a folder
      {"NUL", platform::FileErrorKind::kAccessDenied},                       // a device
  };
  for (const Case& test : refused) {
    platform::File file;
    if (!CHECK(!file.Open(test.path, platform::File::Mode::kRead))) Fail(test.path, __FILE__, __LINE__);
    CHECK(file.last_open_error() == test.kind);
  }
}

HOST_TEST("platform", PathsAreUtf8) {
  const std::string path = TempPath("korvex-\xC3\xA9t\xC3\xA9-\xE2\x82\xAC.txt");  // "été-€"
  platform::File file;
  if (!CHECK(file.Open(path, platform::File::Mode::kWriteCreate))) return;
  file.Write("x", 1);
  file.Close();
  wchar_t temp[MAX_PATH + 1];
  ::GetTempPathW(MAX_PATH + 1, temp);
  const std::wstring expected = std::wstring(temp) + L"korvex-\u00e9t\u00e9-\u20ac.txt";
  CHECK(::GetFileAttributesW(expected.c_str()) != INVALID_FILE_ATTRIBUTES);
  CHECK(platform::RemoveFile(path));
}

HOST_TEST("platform", TextThroughTheAnsiCodePage) {
  if (::GetACP() != 1252) {
    Fail("these cases are written for code page 1252, the system has " + std::to_string(::GetACP()), __FILE__,
         __LINE__);
    return;
  }
  struct Case {
    std::string host;
    std::string ansi;
  };
  const Case cases[] = {
      {"plain ASCII", "plain ASCII"},
      {"", ""},
      {std::string("nul\0inside", 10), std::string("nul\0inside", 10)},
      {"\xC3\xA9", "\xE9"},      // é
      {"\xE2\x82\xAC", "\x80"},  // € is 0x80 in this code page
      {"\xC5\x92", "\x8C"},      // Œ
      {"\xC4\x80", "?"},         // Ā is not in it, and no look-alike stands in for it
      {"\xEF\xBC\x8F", "?"},     // nor for the fullwidth solidus
  };
  for (const Case& test : cases) {
    CHECK_EQ(platform::HostToAnsi(test.host), test.ansi);
    if (test.ansi != "?") CHECK_EQ(platform::AnsiToHost(test.ansi), test.host);
  }
  // Bytes that are no UTF-8 are already 8-bit text.
  CHECK_EQ(platform::HostToAnsi("\xFF\x41\x80"), std::string("\xFF\x41\x80"));
}

HOST_TEST("platform", ClockAndZone) {
  testing::ScopedZoneRule zone("EST5");
  platform::Clock& clock = platform::SystemClock();
  clock.RefreshTimeZone();
  const std::optional<std::tm> local = clock.LocalTime(0);
  if (!CHECK(local.has_value())) return;
  CHECK_EQ(local->tm_year, 69);
  CHECK_EQ(local->tm_hour, 19);
  // The zone's name is the runtime's; Wine's cuts a name from TZ to two
  // letters, Windows keeps all three.
  const std::string stamp = clock.FormatTime("%a, %d %b %Y %H:%M:%S %Z", *local, 50).value_or("?");
  CHECK_EQ(stamp.substr(0, 28), std::string("Wed, 31 Dec 1969 19:00:00 ES"));
  CHECK(stamp.size() <= 29);
  CHECK(!clock.FormatTime("%a, %d %b %Y %H:%M:%S %Z", *local, 10).has_value());
  CHECK_EQ(platform::ZoneRule().value_or(""), std::string("EST5"));
  {
    testing::ScopedZoneRule inner("GMT0");
    CHECK_EQ(clock.LocalTime(0)->tm_hour, 0);
  }
  CHECK_EQ(clock.LocalTime(0)->tm_hour, 19);
}

// A secret's bytes are overwritten where they stood, the unused capacity
// with them (an earlier, longer value), when it is replaced and when it goes.
HOST_TEST("platform", SecretsAreWipedWhereTheyStood) {
  const std::string kLonger = "an earlier and longer password, 0123456789";
  const std::string kShorter = "Pa55-w0rd:tls";
  platform::SecretText secret;
  secret.Assign(kLonger);
  const char* buffer = secret.value().data();
  const std::size_t capacity = secret.capacity();
  secret.Assign(kShorter);
  if (!CHECK(secret.value().data() == buffer)) return;  // replaced in place
  CHECK_EQ(secret.value(), kShorter);
  CHECK(std::string(buffer + kShorter.size() + 1, kLonger.size() - kShorter.size() - 1) ==
        std::string(kLonger.size() - kShorter.size() - 1, '\0'));
  platform::Text text = kLonger;
  const char* text_buffer = text.data();
  platform::WipeText(text);
  CHECK(text.empty());
  CHECK(std::string(text_buffer, kLonger.size()) == std::string(kLonger.size(), '\0'));
  secret.Clear();
  CHECK(std::string(buffer, capacity) == std::string(capacity, '\0'));
}

// A secret's bytes stand in private pages of the secrets', never in a heap
// (on Windows 10 2004 and later the pages are also left out of the dumps
// that Windows Error Reporting collects; Wine's kernel32 lacks that call).
HOST_TEST("platform", SecretsStandInPagesOfTheirOwn) {
  platform::SecretText shorter("hunter2");
  platform::SecretText longer(std::string(10000, 'k'));
  std::vector<char> ordinary(64, 'o');
  MEMORY_BASIC_INFORMATION heap{};
  if (!CHECK(::VirtualQuery(ordinary.data(), &heap, sizeof heap) != 0)) return;
  for (const platform::SecretText* secret : std::vector<const platform::SecretText*>{&shorter, &longer}) {
    MEMORY_BASIC_INFORMATION pages{};
    if (!CHECK(::VirtualQuery(secret->data(), &pages, sizeof pages) != 0)) return;
    CHECK_EQ(pages.Type, static_cast<DWORD>(MEM_PRIVATE));
    CHECK_EQ(pages.State, static_cast<DWORD>(MEM_COMMIT));
    CHECK_EQ(pages.Protect, static_cast<DWORD>(PAGE_READWRITE));
    CHECK(pages.AllocationBase != heap.AllocationBase);
  }
  CHECK(shorter.value() == "hunter2");
  CHECK(longer.value() == std::string(10000, 'k'));
  const HMODULE kernel = ::GetModuleHandleW(L"kernel32.dll");
  std::printf("# the system %s leave pages out of its crash reports\n",
              kernel != nullptr && ::GetProcAddress(kernel, "WerRegisterExcludedMemoryBlock") != nullptr ? "can"
                                                                                                      : "cannot");
}

// A relay's name beyond US-ASCII goes to the resolver and into the server
// name as its A-label, through the system's conversion; an ASCII name stays
// as it is, and a name that has no A-label has no form at all.
HOST_TEST("platform", HostNamesBecomeALabels) {
  CHECK_EQ(platform::HostNameToAscii("Relay.Example.ORG").value_or("none"), std::string("Relay.Example.ORG"));
  CHECK_EQ(platform::HostNameToAscii("r\xC3\xA9lay.example.org").value_or("none"),
           std::string("xn--rlay-bpa.example.org"));
  CHECK_EQ(platform::HostNameToAscii("R\xC3\x89LAY.example.org").value_or("none"),
           std::string("xn--rlay-bpa.example.org"));
  CHECK_EQ(platform::HostNameToAscii("\xE4\xBE\x8B\xE3\x81\x88.jp").value_or("none"), std::string("xn--r8jz45g.jp"));
  std::string label;
  for (int i = 0; i < 60; ++i) label += "\xC3\xA9";
  std::string reason;
  CHECK(!platform::HostNameToAscii(label + ".org", &reason));
  CHECK(!reason.empty());
  CHECK(!platform::HostNameToAscii("r\xE9lay.example.org"));
}

}  // namespace
}  // namespace korvex::host
