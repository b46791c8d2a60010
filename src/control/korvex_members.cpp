// The members of _DKorvex and _DKorvexEvents as data. Name lookup, the
// refusal of sets of get-only members, the type library and korvex.idl all
// read these rows. Adding a member takes its row here, its DISPID in
// korvex_ctrl.h and what it does: a text or Boolean property its field in
// TextField or BoolField, any other property its case in GetProperty
// (korvex_ctrl.cpp), a method or indexed property its case in Invoke
// (korvex_dispatch.cpp); then `cmake --build <dir> --target korvex_idl`
// writes korvex.idl again. Order: the methods and indexed properties, then
// the properties, as the type library declares them.

#include <array>

#include <korvex/control/korvex_ctrl.h>

namespace korvex {
namespace {

using framework::Access;
using framework::MemberKind;
using framework::Parameter;
using framework::VarType;

// The order is the one Invoke reads by position: arguments[0] becomes the file as a string,
// arguments[1] the type as a short. Swapping the entries here would make the declared signature
// differ from what the dispatch code coerces.
constexpr std::array<Parameter, 2> kAddAttachmentParameters = {Parameter{"file", VarType::kString},
                                                               Parameter{"type", VarType::kShort}};
// Shared by the two methods that remove one element and by the three get-only indexed properties,
// so a change here alters the declared signature of all five. The type is kShort because Invoke
// reads the index with AsShort, which fits the 16-bit indexes by which hosts address the lists.
constexpr std::array<Parameter, 1> kIndexParameter = {Parameter{"index", VarType::kShort}};
// The put of HeaderData takes the new text as a second, unnamed parameter.
constexpr std::array<Parameter, 2> kHeaderDataPutParameters = {Parameter{"index", VarType::kShort},
                                                               Parameter{"", VarType::kString}};
// Used by the Status event alone. Events have no case in Invoke, which handles calls coming in
// from the host; this list describes what goes out to it.
constexpr std::array<Parameter, 2> kStatusParameters = {Parameter{"mtype", VarType::kShort},
                                                        Parameter{"progress", VarType::kShort}};
// One string, shared by the Response and Command events. An event that needs a further parameter
// must get a list of its own, or the other one's declared signature would change with it.
constexpr std::array<Parameter, 1> kResponseParameters = {Parameter{"str", VarType::kString}};

// Kept apart from kAddAttachmentParameters although both begin with a file: SendMessageFile takes
// the path alone, and Invoke refuses the call unless exactly one argument arrives.
constexpr std::array<Parameter, 1> kFileParameter = {Parameter{"file", VarType::kString}};

// Each row gives DISPID, name, kind, value or result type, access and parameters; a trailing true
// marks Password, OAuthClientSecret and OAuthRefreshToken, the properties that hold credentials.
// The kind decides how Invoke treats the id: a kMethod row refuses puts, a kProperty row goes
// through GetProperty and PutProperty, and a kIndexedProperty row takes one argument to read and
// two to write. The size must follow the rows: with 59, a sixtieth row fails to compile, while a
// size of 60 without a new row would leave a blank member at the end.
constexpr std::array<framework::Member, 59> kMembers = {{
    // Methods and indexed properties.
    {dispid::kAddAttachment, "AddAttachment", MemberKind::kMethod, VarType::kBool, Access::kGetSet,
     kAddAttachmentParameters},
    {dispid::kSendMail, "SendMail", MemberKind::kMethod, VarType::kShort, Access::kGetSet, {}},
    {dispid::kRemoveAttachment, "RemoveAttachment", MemberKind::kMethod, VarType::kBool, Access::kGetSet,
     kIndexParameter},
    {dispid::kRemoveAllAttachments, "RemoveAllAttachments", MemberKind::kMethod, VarType::kBool, Access::kGetSet, {}},
    {dispid::kAttachmentType, "AttachmentType", MemberKind::kIndexedProperty, VarType::kShort, Access::kGetOnly,
     kIndexParameter},
    {dispid::kAttachmentName, "AttachmentName", MemberKind::kIndexedProperty, VarType::kString, Access::kGetOnly,
     kIndexParameter},
    {dispid::kAttachmentPath, "AttachmentPath", MemberKind::kIndexedProperty, VarType::kString, Access::kGetOnly,
     kIndexParameter},
    {dispid::kHeaderData, "HeaderData", MemberKind::kIndexedProperty, VarType::kString, Access::kGetSet,
     kHeaderDataPutParameters},
    {dispid::kRemoveAllHeaderData, "RemoveAllHeaderData", MemberKind::kMethod, VarType::kBool, Access::kGetSet, {}},
    {dispid::kRemoveHeaderData, "RemoveHeaderData", MemberKind::kMethod, VarType::kBool, Access::kGetSet,
     kIndexParameter},
    {dispid::kAboutBox, "AboutBox", MemberKind::kMethod, VarType::kEmpty, Access::kGetSet, {}},
    // Properties.
    {dispid::kACount, "ACount", MemberKind::kProperty, VarType::kShort, Access::kGetOnly, {}},
    {dispid::kBCCDestinationAddress,
     "BCCDestinationAddress",
     MemberKind::kProperty,
     VarType::kString,
     Access::kGetSet,
     {}},
    {dispid::kDeliveryReceipt, "DeliveryReceipt", MemberKind::kProperty, VarType::kBool, Access::kGetSet, {}},
    {dispid::kDestinationAddress, "DestinationAddress", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kDomain, "Domain", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kErrorNo, "ErrorNo", MemberKind::kProperty, VarType::kShort, Access::kGetOnly, {}},
    {dispid::kMailData, "MailData", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kMailTime, "MailTime", MemberKind::kProperty, VarType::kString, Access::kGetOnly, {}},
    {dispid::kReturnReceipt, "ReturnReceipt", MemberKind::kProperty, VarType::kBool, Access::kGetSet, {}},
    {dispid::kSmtpServerIP, "SmtpServerIP", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kSourceAddress, "SourceAddress", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kSourceMailer, "SourceMailer", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kSourceName, "SourceName", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kSubject, "Subject", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kXsubtype, "Xsubtype", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kXtype, "Xtype", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kCCDestinationAddress,
     "CCDestinationAddress",
     MemberKind::kProperty,
     VarType::kString,
     Access::kGetSet,
     {}},
    {dispid::kReplyTo, "ReplyTo", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kfDontRemove, "fDontRemove", MemberKind::kProperty, VarType::kBool, Access::kGetSet, {}},
    {dispid::kHCount, "HCount", MemberKind::kProperty, VarType::kShort, Access::kGetOnly, {}},
    {dispid::kSMTPServer, "SMTPServer", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    // Submission: appended, so that every member before keeps its place.
    {dispid::kPort, "Port", MemberKind::kProperty, VarType::kLong, Access::kGetSet, {}},
    {dispid::kSecurity, "Security", MemberKind::kProperty, VarType::kShort, Access::kGetSet, {}},
    {dispid::kUserName, "UserName", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kPassword, "Password", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}, true},
    {dispid::kAuthMethod, "AuthMethod", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kTlsCaFile, "TlsCaFile", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    // Beyond the published interface, after it.
    {dispid::kErrorText, "ErrorText", MemberKind::kProperty, VarType::kString, Access::kGetOnly, {}},
    // Reach.
    {dispid::kAddressFamily, "AddressFamily", MemberKind::kProperty, VarType::kShort, Access::kGetSet, {}},
    {dispid::kSmtputf8, "Smtputf8", MemberKind::kProperty, VarType::kBool, Access::kGetSet, {}},
    // Deliverable mail.
    {dispid::kGenerateMessageId, "GenerateMessageId", MemberKind::kProperty, VarType::kBool, Access::kGetSet, {}},
    {dispid::kLastMessageId, "LastMessageId", MemberKind::kProperty, VarType::kString, Access::kGetOnly, {}},
    {dispid::kMessageStyle, "MessageStyle", MemberKind::kProperty, VarType::kShort, Access::kGetSet, {}},
    {dispid::kDkimDomain, "DkimDomain", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kDkimSelector, "DkimSelector", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kDkimKeyFile, "DkimKeyFile", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    // Bulk sends.
    {dispid::kKeepConnection, "KeepConnection", MemberKind::kProperty, VarType::kBool, Access::kGetSet, {}},
    {dispid::kPipelining, "Pipelining", MemberKind::kProperty, VarType::kBool, Access::kGetSet, {}},
    {dispid::kDisconnect, "Disconnect", MemberKind::kMethod, VarType::kEmpty, Access::kGetSet, {}},
    // OAuth 2.0 token refresh.
    {dispid::kOAuthTokenUrl, "OAuthTokenUrl", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kOAuthClientId, "OAuthClientId", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kOAuthClientSecret, "OAuthClientSecret", MemberKind::kProperty, VarType::kString, Access::kGetSet, {},
     true},
    {dispid::kOAuthRefreshToken, "OAuthRefreshToken", MemberKind::kProperty, VarType::kString, Access::kGetSet, {},
     true},
    {dispid::kOAuthScope, "OAuthScope", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
    {dispid::kTakeRefreshToken, "TakeRefreshToken", MemberKind::kMethod, VarType::kString, Access::kGetSet, {}},
    // Sendmail mode.
    {dispid::kSendMessageFile, "SendMessageFile", MemberKind::kMethod, VarType::kShort, Access::kGetSet,
     kFileParameter},
    // The trace of what the control sends.
    {dispid::kTraceCommands, "TraceCommands", MemberKind::kProperty, VarType::kBool, Access::kGetSet, {}},
    // The media type of an attachment's part.
    {dispid::kAttachmentMediaType, "AttachmentMediaType", MemberKind::kIndexedProperty, VarType::kString,
     Access::kGetSet, kHeaderDataPutParameters},
}};

// Event rows need only a DISPID, a name and parameters, since an event has no access and no result
// to declare. Response and Command have the same shape and differ by DISPID and name, so a host
// tells them apart by the member called and not by the arguments. The size obeys the same rule as
// that of kMembers: raise it together with the row, because a larger number alone adds a blank
// event.
constexpr std::array<framework::EventMember, 3> kEvents = {{
    {dispid::kStatusEvent, "Status", kStatusParameters},
    {dispid::kResponseEvent, "Response", kResponseParameters},
    {dispid::kCommandEvent, "Command", kResponseParameters},
}};

}  // namespace

// The table has internal linkage, so this view is how other source files reach the rows. It copies
// nothing and stays valid for the whole run, because kMembers has static storage; callers may keep
// pointers to rows, as Invoke does for the length of a call. The elements are const, so a row
// can't be altered at run time.
std::span<const framework::Member> KorvexMembers() { return kMembers; }
// The same kind of view for the events, kept separate from the members so that a lookup among the
// members by DISPID doesn't meet event rows. Its length comes from the array, so a new event row
// needs no change here.
std::span<const framework::EventMember> KorvexEvents() { return kEvents; }

}  // namespace korvex
