#pragma once
// The DISPIDs of the control's dispatch interface _DKorvex and of its event
// interface _DKorvexEvents, as the type library publishes them: a host that
// tells the events apart by number, or invokes by DISPID, reads them here.

#include <korvex/framework/automation/member_table.h>

namespace korvex {

// DISPIDs of _DKorvex.
namespace dispid {
inline constexpr framework::DispId kBCCDestinationAddress = 1;
inline constexpr framework::DispId kDeliveryReceipt = 2;
inline constexpr framework::DispId kDestinationAddress = 3;
inline constexpr framework::DispId kDomain = 4;
inline constexpr framework::DispId kMailData = 5;
inline constexpr framework::DispId kReturnReceipt = 6;
inline constexpr framework::DispId kSmtpServerIP = 7;
inline constexpr framework::DispId kSourceAddress = 8;
inline constexpr framework::DispId kSourceMailer = 9;
inline constexpr framework::DispId kSourceName = 10;
inline constexpr framework::DispId kSubject = 11;
inline constexpr framework::DispId kXsubtype = 12;
inline constexpr framework::DispId kXtype = 13;
inline constexpr framework::DispId kCCDestinationAddress = 14;
inline constexpr framework::DispId kReplyTo = 15;
inline constexpr framework::DispId kfDontRemove = 16;
inline constexpr framework::DispId kACount = 17;
inline constexpr framework::DispId kErrorNo = 18;
inline constexpr framework::DispId kMailTime = 19;
inline constexpr framework::DispId kHCount = 20;
inline constexpr framework::DispId kSMTPServer = 21;
inline constexpr framework::DispId kAddAttachment = 22;
inline constexpr framework::DispId kSendMail = 23;
inline constexpr framework::DispId kRemoveAttachment = 24;
inline constexpr framework::DispId kRemoveAllAttachments = 25;
inline constexpr framework::DispId kRemoveAllHeaderData = 26;
inline constexpr framework::DispId kRemoveHeaderData = 27;
inline constexpr framework::DispId kAttachmentType = 28;
inline constexpr framework::DispId kAttachmentName = 29;
inline constexpr framework::DispId kAttachmentPath = 30;
inline constexpr framework::DispId kHeaderData = 31;
inline constexpr framework::DispId kAboutBox = framework::DISPID_ABOUTBOX;
// Submission: port, TLS and authentication.
inline constexpr framework::DispId kPort = 40;
inline constexpr framework::DispId kSecurity = 41;
inline constexpr framework::DispId kUserName = 42;
inline constexpr framework::DispId kPassword = 43;
inline constexpr framework::DispId kAuthMethod = 44;
inline constexpr framework::DispId kTlsCaFile = 45;
// Members beyond the published interface, after it.
inline constexpr framework::DispId kErrorText = 46;
// Reach: the address family of the connect.
inline constexpr framework::DispId kAddressFamily = 47;
// Reach: international addresses (SMTPUTF8).
inline constexpr framework::DispId kSmtputf8 = 48;
// Deliverable mail: Message-ID, DKIM signatures, the message style.
inline constexpr framework::DispId kGenerateMessageId = 49;
inline constexpr framework::DispId kLastMessageId = 50;
inline constexpr framework::DispId kDkimDomain = 51;
inline constexpr framework::DispId kDkimSelector = 52;
inline constexpr framework::DispId kDkimKeyFile = 53;
// OAuth 2.0 token refresh.
inline constexpr framework::DispId kOAuthTokenUrl = 54;
inline constexpr framework::DispId kOAuthClientId = 55;
inline constexpr framework::DispId kOAuthClientSecret = 56;
inline constexpr framework::DispId kOAuthRefreshToken = 57;
inline constexpr framework::DispId kOAuthScope = 58;
inline constexpr framework::DispId kTakeRefreshToken = 59;
inline constexpr framework::DispId kMessageStyle = 60;
// Bulk sends: a kept session, pipelining, and the method that ends the session.
inline constexpr framework::DispId kKeepConnection = 61;
inline constexpr framework::DispId kPipelining = 62;
inline constexpr framework::DispId kDisconnect = 63;
// Sendmail mode: a message prepared elsewhere, sent as it stands.
inline constexpr framework::DispId kSendMessageFile = 64;
// The trace of what the control sends (the Command event).
inline constexpr framework::DispId kTraceCommands = 65;
// The media type of an attachment's part (modern style).
inline constexpr framework::DispId kAttachmentMediaType = 66;
// Events of _DKorvexEvents.
inline constexpr framework::DispId kStatusEvent = 1;
inline constexpr framework::DispId kResponseEvent = 2;
// Fired only while TraceCommands is True.
inline constexpr framework::DispId kCommandEvent = 3;
}  // namespace dispid

}  // namespace korvex
