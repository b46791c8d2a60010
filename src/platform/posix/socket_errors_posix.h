#pragma once
// The Windows Sockets number for each failure that the POSIX calls behind our
// socket library can report.

namespace korvex::platform::posix {

// For an errno value of socket, connect, send, recv, shutdown or close.
int WsaErrorFromErrno(int error);
// For a getaddrinfo result (with errno for EAI_SYSTEM).
int WsaErrorFromLookup(int lookup_error, int error);

}  // namespace korvex::platform::posix
