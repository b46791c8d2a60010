/*
 * Puts the addresses of a name in order and races connects to them. RaceConnects runs on the
 * calling thread: launch starts attempts, AwaitAny waits for one to end, and every return goes
 * through finish, which closes the sockets still waiting. Two things carry the state: `next`, the
 * first address not yet tried, and `in_flight`, the attempts whose result is still open.
 */
#include <korvex/platform/connect_race.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include <korvex/platform/windows_socket_errors.h>

namespace korvex::platform {

std::vector<ResolvedAddress> ConnectOrder(std::vector<ResolvedAddress> answer) {
  std::vector<ResolvedAddress> v6;
  std::vector<ResolvedAddress> v4;
  for (ResolvedAddress& address : answer) {
    std::vector<ResolvedAddress>& family = address.family == AddressFamily::kIpv6 ? v6 : v4;
    // Compares only the bytes of the record in use; of equal addresses the first keeps its place.
    const bool seen = std::any_of(family.begin(), family.end(), [&](const ResolvedAddress& other) {
      return other.length == address.length && std::memcmp(other.record.data(), address.record.data(), address.length) == 0;
    });
    if (!seen) family.push_back(std::move(address));
  }
  if (v6.empty()) {
    if (v4.size() > 1) v4.resize(1);
    return v4;
  }
  std::vector<ResolvedAddress> order;
  order.reserve(v6.size() + v4.size());
  // An answer of 4a, 6a, 4b, 6b, 6c becomes 6a, 4a, 6b, 4b, 6c: once one family runs out, the
  // other fills the rest.
  for (std::size_t i = 0; i < std::max(v6.size(), v4.size()); ++i) {
    if (i < v6.size()) order.push_back(std::move(v6[i]));
    if (i < v4.size()) order.push_back(std::move(v4[i]));
  }
  return order;
}

namespace {

using Clock = std::chrono::steady_clock;

// One attempt under way.
struct InFlight {
  SocketHandle socket;
  std::size_t attempt;  // its entry in the list of attempts
};

}  // namespace

RaceResult RaceConnects(std::span<const ResolvedAddress> addresses, WaitLimit limit, WaitLimit stagger,
                        ConnectAttempts& system, std::vector<ConnectAttempt>* attempts) {
  std::vector<ConnectAttempt> tried;
  std::vector<InFlight> in_flight;
  std::vector<SocketHandle> sockets;
  const Clock::time_point start = Clock::now();
  // With a zero limit `deadline` equals `start` and means nothing, so it is used only after a
  // check of `bounded`.
  const bool bounded = limit.count() > 0;
  const Clock::time_point deadline = start + limit;
  Clock::time_point next_start = start;
  std::size_t next = 0;
  RaceResult result;
  result.error = wsa::kHOST_NOT_FOUND;  // no address at all

  // The winner must not be in `in_flight` by now, or its socket would be closed with the rest. The
  // others are recorded as abandoned when the race was won, else with the error that ended it.
  const auto finish = [&](RaceResult outcome) {
    for (const InFlight& open : in_flight) {
      system.Abort(open.socket);
      tried[open.attempt].error = outcome.socket != kInvalidSocket ? kAttemptAbandoned : outcome.error;
    }
    if (attempts != nullptr) attempts->insert(attempts->end(), tried.begin(), tried.end());
    return outcome;
  };
  // Starts attempts until one is under way (or made); an attempt that fails
  // at once hands its turn to the next.
  const auto launch = [&]() -> bool {
    // True means connected at once. False means either that an attempt is now under way or that
    // the addresses ran out; `in_flight` tells which.
    while (next < addresses.size()) {
      const ResolvedAddress& address = addresses[next++];
      SocketHandle socket = kInvalidSocket;
      bool connected = false;
      const int error = system.Begin(address, socket, connected);
      tried.push_back({address.text, error});
      if (error != 0) {
        result.error = error;
        continue;
      }
      if (connected) {
        result.socket = socket;
        return true;
      }
      // An index stays right while `tried` grows and entries leave `in_flight`.
      in_flight.push_back({socket, tried.size() - 1});
      next_start = Clock::now() + stagger;
      return false;
    }
    return false;
  };

  if (launch()) return finish({result.socket, 0});
  for (;;) {
    if (in_flight.empty()) {
      // Every attempt has failed: the last error is reported, or host not found when the list was
      // empty.
      if (next >= addresses.size()) return finish({kInvalidSocket, result.error});
      if (launch()) return finish({result.socket, 0});
      continue;
    }
    const Clock::time_point now = Clock::now();
    if (bounded && now >= deadline) return finish({kInvalidSocket, wsa::kETIMEDOUT});
    // Sleeps until the next start or the deadline, whichever is sooner. With neither, the wait
    // stays zero, which AwaitAny takes as no limit.
    Clock::time_point wake = Clock::time_point::max();
    if (next < addresses.size()) wake = next_start;
    if (bounded) wake = std::min(wake, deadline);
    WaitLimit wait{0};
    if (wake != Clock::time_point::max()) {
      // Never zero, which would wait without a limit.
      wait = std::max(WaitLimit(1), std::chrono::ceil<WaitLimit>(wake - now));
    }
    // Rebuilt each round in the order of `in_flight`, so that the index AwaitAny returns fits both
    // lists.
    sockets.clear();
    for (const InFlight& open : in_flight) sockets.push_back(open.socket);
    int error = 0;
    const int ended = system.AwaitAny(sockets, wait, error);
    if (ended == -2) return finish({kInvalidSocket, error});
    if (ended >= 0) {
      // Copied before the erase, and erased before finish can close the winning socket.
      const InFlight done = in_flight[static_cast<std::size_t>(ended)];
      in_flight.erase(in_flight.begin() + ended);
      tried[done.attempt].error = error;
      if (error == 0) return finish({done.socket, 0});
      system.Abort(done.socket);
      result.error = error;
      // A failure hands its turn to the next address at once.
      if (next < addresses.size() && launch()) return finish({result.socket, 0});
      continue;
    }
    // Nothing ended in time: start the next address if its turn has come. An expired deadline is
    // caught at the top of the loop.
    if (next < addresses.size() && Clock::now() >= next_start && launch()) return finish({result.socket, 0});
  }
}

}  // namespace korvex::platform
