/*
 * Translates errno values and getaddrinfo results into Windows Sockets error numbers. Both
 * functions are plain switches without state, and the lookup one passes system errors on to the
 * errno one. Several POSIX errors can share one Windows number, so the original cannot be
 * recovered from the result.
 */
#include <korvex/platform/posix/socket_errors_posix.h>

#include <cerrno>
#include <netdb.h>

#include <korvex/platform/windows_socket_errors.h>

namespace korvex::platform::posix {

int WsaErrorFromErrno(int error) {
  switch (error) {
    case ECONNREFUSED: return wsa::kECONNREFUSED;
    case ETIMEDOUT: return wsa::kETIMEDOUT;
    case ECONNRESET: return wsa::kECONNRESET;
    // A write to a connection the peer has reset: Windows reports the reset.
    case EPIPE: return wsa::kECONNRESET;
    case ENETUNREACH: return wsa::kENETUNREACH;
    case EHOSTUNREACH: return wsa::kEHOSTUNREACH;
    case EHOSTDOWN: return wsa::kEHOSTDOWN;
    case EINTR: return wsa::kEINTR;
    // EPERM and EACCES both become the access error.
    case EACCES:
    case EPERM: return wsa::kEACCES;
    case EADDRINUSE: return wsa::kEADDRINUSE;
    case EADDRNOTAVAIL: return wsa::kEADDRNOTAVAIL;
    case EAFNOSUPPORT: return wsa::kEAFNOSUPPORT;
    case EALREADY: return wsa::kEALREADY;
    case EBADF:
    case ENOTSOCK: return wsa::kENOTSOCK;
    case EFAULT: return wsa::kEFAULT;
    case EINPROGRESS: return wsa::kEINPROGRESS;
    case EINVAL: return wsa::kEINVAL;
    case EISCONN: return wsa::kEISCONN;
    // The process's and the system's limit on open files give the same number.
    case EMFILE:
    case ENFILE: return wsa::kEMFILE;
    case EMSGSIZE: return wsa::kEMSGSIZE;
    case ENETDOWN: return wsa::kENETDOWN;
    case ENETRESET: return wsa::kENETRESET;
    case ECONNABORTED: return wsa::kECONNABORTED;
    case ENOBUFS:
    case ENOMEM: return wsa::kENOBUFS;
    case ENOTCONN: return wsa::kENOTCONN;
    case EPROTONOSUPPORT: return wsa::kEPROTONOSUPPORT;
    case EPROTOTYPE: return wsa::kEPROTOTYPE;
    case ESHUTDOWN: return wsa::kESHUTDOWN;
#if EAGAIN != EWOULDBLOCK
    // Compiled only where the two values differ; where they are equal, a second label with the
    // same value would not compile.
    case EAGAIN:
#endif
    case EWOULDBLOCK: return wsa::kEWOULDBLOCK;
    // Zero lands here too, so call this only after a failure.
    default: return wsa::kENETDOWN;
  }
}

// `error` matters only for EAI_SYSTEM; the caller must take it from errno before another call
// changes it. A result of zero would fall to the default and be reported as a failure.
int WsaErrorFromLookup(int lookup_error, int error) {
  switch (lookup_error) {
    case EAI_NONAME: return wsa::kHOST_NOT_FOUND;
#ifdef EAI_NODATA
    // Not every system defines this code or the next, hence the guards.
    case EAI_NODATA: return wsa::kNO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return wsa::kNO_DATA;
#endif
    case EAI_AGAIN: return wsa::kTRY_AGAIN;
    case EAI_FAIL: return wsa::kNO_RECOVERY;
    case EAI_MEMORY: return wsa::kENOBUFS;
    case EAI_SYSTEM: return WsaErrorFromErrno(error);
    default: return wsa::kNO_RECOVERY;
  }
}

}  // namespace korvex::platform::posix
