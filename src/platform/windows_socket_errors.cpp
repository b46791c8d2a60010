/*
 * Turns a Windows Sockets error number into its symbolic name and a short English text by
 * searching a fixed table built at compile time. The lookup makes no system call and keeps no
 * state, so it gives the same answer on every platform and can be called from several threads at
 * once.
 */
#include <korvex/platform/windows_socket_errors.h>

#include <array>

namespace korvex::platform::wsa {
namespace {

struct Row {
  // The search key, given through the header's constants so that the table and the code that
  // compares error numbers cannot drift apart.
  int number;
  ErrorInfo info;
};

// The size is written out: a row added without raising 36 does not compile, while a size too large
// leaves rows with number 0 and empty views at the end. Order does not matter to the search.
constexpr std::array<Row, 36> kErrors = {{
    {kEINTR, {"WSAEINTR", "Interrupted function call"}},
    {kEBADF, {"WSAEBADF", "File handle is not valid"}},
    {kEACCES, {"WSAEACCES", "Permission denied"}},
    {kEFAULT, {"WSAEFAULT", "Bad address"}},
    {kEINVAL, {"WSAEINVAL", "Invalid argument"}},
    {kEMFILE, {"WSAEMFILE", "Too many open files"}},
    {kEWOULDBLOCK, {"WSAEWOULDBLOCK", "Resource temporarily unavailable"}},
    {kEINPROGRESS, {"WSAEINPROGRESS", "Operation now in progress"}},
    {kEALREADY, {"WSAEALREADY", "Operation already in progress"}},
    {kENOTSOCK, {"WSAENOTSOCK", "Socket operation on nonsocket"}},
    {kEMSGSIZE, {"WSAEMSGSIZE", "Message too long"}},
    {kEPROTOTYPE, {"WSAEPROTOTYPE", "Protocol wrong type for socket"}},
    {kEPROTONOSUPPORT, {"WSAEPROTONOSUPPORT", "Protocol not supported"}},
    {kEAFNOSUPPORT, {"WSAEAFNOSUPPORT", "Address family not supported by protocol family"}},
    {kEADDRINUSE, {"WSAEADDRINUSE", "Address already in use"}},
    {kEADDRNOTAVAIL, {"WSAEADDRNOTAVAIL", "Cannot assign requested address"}},
    {kENETDOWN, {"WSAENETDOWN", "Network is down"}},
    {kENETUNREACH, {"WSAENETUNREACH", "Network is unreachable"}},
    {kENETRESET, {"WSAENETRESET", "Network dropped connection on reset"}},
    {kECONNABORTED, {"WSAECONNABORTED", "Software caused connection abort"}},
    {kECONNRESET, {"WSAECONNRESET", "Connection reset by peer"}},
    {kENOBUFS, {"WSAENOBUFS", "No buffer space available"}},
    {kEISCONN, {"WSAEISCONN", "Socket is already connected"}},
    {kENOTCONN, {"WSAENOTCONN", "Socket is not connected"}},
    {kESHUTDOWN, {"WSAESHUTDOWN", "Cannot send after socket shutdown"}},
    {kETIMEDOUT, {"WSAETIMEDOUT", "Connection timed out"}},
    {kECONNREFUSED, {"WSAECONNREFUSED", "Connection refused"}},
    {kEHOSTDOWN, {"WSAEHOSTDOWN", "Host is down"}},
    {kEHOSTUNREACH, {"WSAEHOSTUNREACH", "No route to host"}},
    {kSYSNOTREADY, {"WSASYSNOTREADY", "Network subsystem is unavailable"}},
    {kVERNOTSUPPORTED, {"WSAVERNOTSUPPORTED", "Winsock version out of range"}},
    {kNOTINITIALISED, {"WSANOTINITIALISED", "Successful WSAStartup not yet performed"}},
    {kHOST_NOT_FOUND, {"WSAHOST_NOT_FOUND", "Host not found"}},
    {kTRY_AGAIN, {"WSATRY_AGAIN", "Nonauthoritative host not found"}},
    {kNO_RECOVERY, {"WSANO_RECOVERY", "This is a nonrecoverable error"}},
    {kNO_DATA, {"WSANO_DATA", "Valid name, no data record of requested type"}},
}};

}  // namespace

// Compares row by row, so 10061 runs down to the kECONNREFUSED row and yields "WSAECONNREFUSED"
// with "Connection refused". The views point at string literals, so a caller may keep them without
// copying.
ErrorInfo Describe(int error_number) {
  for (const Row& row : kErrors) {
    if (row.number == error_number) return row.info;
  }
  // Both views have a null data(), so test empty() before handing that pointer to anything that
  // expects a C string.
  return {};
}

}  // namespace korvex::platform::wsa
