#pragma once
// The worked example of the message layout: a two-part message with one
// text attachment, dated by a fixed clock in a zone that the runtime names
// CET, with the module's first boundary. The writer's tests build it from a
// scripted source, the control's from a host's properties.

#include <ctime>
#include <string>

namespace korvex::testing {

// 14:05:12 on Wednesday, 7 January 1998, in a zone that the runtime names CET.
inline constexpr std::time_t kWednesdayAfternoon = 884178312;

// The worked example: every line on the wire, with its CR LF.
inline const std::string kWorkedExampleWire =
    "From: anna (Anna)\r\n"
    "To: bert\r\n"
    "Subject: Report\r\n"
    "X-Mailer: <Notifier>\r\n"
    "Organization: Sales \r\n"
    "Date: Wed, 07 Jan 1998 14:05:12 +0100 (CET)\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: MULTIPART/MIXED; Boundary = "
    "\"--=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712\"\r\n"
    "\r\n"
    "This message is in MIME format. The first part should be readable text, while the "
    "remaining parts are likely unreadable without MIME-aware tools. Bugs to "
    "support@korvex-mail.org (https://korvex-mail.org/)\r\n"
    "\r\n"
    "----=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712\r\n"
    "Content-Type: TEXT/PLAIN; charset=\"iso-8859-1\"\r\n"
    "Content-Transfer-Encoding: QUOTED-PRINTABLE\r\n"
    "\r\n"
    "Hello Bert,\r\n"
    "see the file.\r\n"
    "----=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712\r\n"
    "Content-Type: TEXT/PLAIN; charset=US-ASCII; name=\"hello.txt\"\r\n"
    "Content-Transfer-Encoding: BASE64\r\n"
    "\r\n"
    "aGVsbG8=\r\n"
    "----=Carpe_Diem_quam_minimum_credula_postero_0_05Jan121998140712--\r\n";

}  // namespace korvex::testing
