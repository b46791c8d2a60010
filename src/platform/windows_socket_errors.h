#pragma once
// The error numbers of Windows Sockets. Hosts test ErrorNo against them, so
// every platform reports these numbers, whatever its own are.

#include <string_view>

namespace korvex::platform::wsa {

inline constexpr int kEINTR = 10004;
inline constexpr int kEBADF = 10009;
inline constexpr int kEACCES = 10013;
inline constexpr int kEFAULT = 10014;
inline constexpr int kEINVAL = 10022;
inline constexpr int kEMFILE = 10024;
inline constexpr int kEWOULDBLOCK = 10035;
inline constexpr int kEINPROGRESS = 10036;
inline constexpr int kEALREADY = 10037;
inline constexpr int kENOTSOCK = 10038;
inline constexpr int kEMSGSIZE = 10040;
inline constexpr int kEPROTOTYPE = 10041;
inline constexpr int kEPROTONOSUPPORT = 10043;
inline constexpr int kEAFNOSUPPORT = 10047;
inline constexpr int kEADDRINUSE = 10048;
inline constexpr int kEADDRNOTAVAIL = 10049;
inline constexpr int kENETDOWN = 10050;
inline constexpr int kENETUNREACH = 10051;
inline constexpr int kENETRESET = 10052;
inline constexpr int kECONNABORTED = 10053;
inline constexpr int kECONNRESET = 10054;
inline constexpr int kENOBUFS = 10055;
inline constexpr int kEISCONN = 10056;
inline constexpr int kENOTCONN = 10057;
inline constexpr int kESHUTDOWN = 10058;
inline constexpr int kETIMEDOUT = 10060;
inline constexpr int kECONNREFUSED = 10061;
inline constexpr int kEHOSTDOWN = 10064;
inline constexpr int kEHOSTUNREACH = 10065;
inline constexpr int kSYSNOTREADY = 10091;
inline constexpr int kVERNOTSUPPORTED = 10092;
inline constexpr int kNOTINITIALISED = 10093;
inline constexpr int kHOST_NOT_FOUND = 11001;
inline constexpr int kTRY_AGAIN = 11002;
inline constexpr int kNO_RECOVERY = 11003;
inline constexpr int kNO_DATA = 11004;

struct ErrorInfo {
  std::string_view name;  // "WSAECONNREFUSED"
  std::string_view text;  // "Connection refused"
};

// The name and text of a Windows Sockets error number; empty views when the
// number is none of them.
ErrorInfo Describe(int error_number);

}  // namespace korvex::platform::wsa
