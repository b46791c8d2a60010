/*
 * Drives the control through its automation surface and checks what comes back: member lookup by
 * name and id, coercion and refusal of arguments, the saved property-set text, and where secrets
 * stand in memory. Tests build their own controls and often write by one route, such as Put, and
 * read by another, such as a typed accessor, so both are held to the same state. Save tests write
 * into a string stream, check the text and load it into a second control. ErrorCodeOf turns a
 * refusal into its error code, with 0 for a call that raised none. The constant name lists are the
 * only data the tests share.
 */
#include <korvex/control/korvex_ctrl.h>
#include "support/error_code_of.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "support/own_memory.h"
#include "support/temp_dir.h"
#include "support/text_samples.h"

namespace korvex {
namespace {

using framework::AutomationError;
using framework::InvokeKind;
using framework::Variant;
using testing::ErrorCodeOf;

// Properties that take free text and read it back. AuthMethod and Password stay out: the first
// refuses most texts and the second reads back empty. SMTPServer comes after SmtpServerIP, and
// putting it empties that one, so a test that fills the whole list must skip SmtpServerIP or set
// it again before reading it.
const std::vector<std::string> kTextProperties = {"BCCDestinationAddress",
                                                  "DestinationAddress",
                                                  "Domain",
                                                  "MailData",
                                                  "SmtpServerIP",
                                                  "SourceAddress",
                                                  "SourceMailer",
                                                  "SourceName",
                                                  "Subject",
                                                  "Xsubtype",
                                                  "Xtype",
                                                  "CCDestinationAddress",
                                                  "ReplyTo",
                                                  "SMTPServer"};
// GenerateMessageId and Smtputf8 are booleans too, but they belong to later versions of the saved
// set and are tested apart. These three are written in every version of it that the tests compare
// in full.
const std::vector<std::string> kBooleanProperties = {"DeliveryReceipt", "ReturnReceipt", "fDontRemove"};
// Only properties without an index stand here. The indexed get-only ones need an index argument in
// their put, so the test that refuses sets names them itself.
const std::vector<std::string> kGetOnlyProperties = {"ACount",    "ErrorNo",      "MailTime",
                                                     "HCount",    "ErrorText",    "LastMessageId"};

TEST(KorvexCtrlTest, ANewControlIsEmpty) {
  CKorvexCtrl control;
  for (const std::string& name : kTextProperties) {
    EXPECT_EQ(control.Get(name), Variant::String("")) << name;
  }
  for (const std::string& name : kBooleanProperties) {
    EXPECT_EQ(control.Get(name), Variant::Bool(false)) << name;
  }
  EXPECT_EQ(control.Get("ACount"), Variant::Short(0));
  EXPECT_EQ(control.Get("HCount"), Variant::Short(0));
  EXPECT_EQ(control.Get("ErrorNo"), Variant::Short(0));
  EXPECT_EQ(control.Get("MailTime"), Variant::String(""));
  EXPECT_EQ(control.Get("ErrorText"), Variant::String(""));
  EXPECT_EQ(control.Get("GenerateMessageId"), Variant::Bool(false));
  EXPECT_EQ(control.Get("LastMessageId"), Variant::String(""));
  EXPECT_EQ(control.Get("MessageStyle"), Variant::Short(0));
  // Checked after all the reads above, so it also shows that a Get does not mark the control as
  // modified.
  EXPECT_FALSE(control.IsModified());
}

TEST(KorvexCtrlTest, EveryMemberIsReachedByNameWhateverItsCase) {
  CKorvexCtrl control;
  for (const framework::Member& member : control.Members()) {
    EXPECT_EQ(control.GetIdOfName(member.name), member.dispid) << member.name;
    std::string upper(member.name);
    // The cast to unsigned char is needed because toupper is defined only for such values and EOF;
    // a negative char would be undefined behaviour.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(control.GetIdOfName(upper), member.dispid) << upper;
  }
  // The put finds the member by a lower-case name and the typed accessor reads it, so the lookup
  // must end at the same storage and not just at a matching id.
  control.Put("subject", Variant::String("by lower case"));
  EXPECT_EQ(control.Subject(), "by lower case");
  EXPECT_EQ(ErrorCodeOf([&] { control.GetIdOfName("NoSuchMember"); }), framework::DISP_E_UNKNOWNNAME);
}

TEST(KorvexCtrlTest, TheMemberTableHasTheInterfaceDispids) {
  // The count and the list below work together. The list has 59 rows with distinct names and ids,
  // so a table of size 59 in which all of them are found has room for no other member. A new
  // member needs both a higher count and a row of its own.
  CKorvexCtrl control;
  // The 32 published members, then the six of submission, ErrorText,
  // AddressFamily, Smtputf8, the six of deliverable mail, the three of bulk
  // sends, the six of OAuth token refresh, SendMessageFile, TraceCommands
  // and AttachmentMediaType.
  EXPECT_EQ(control.Members().size(), 59u);
  // Hosts may bind to these numbers, so an existing id must keep its value. Rows are looked up by
  // name, which makes their order here free: MessageStyle with 60 stands before DkimDomain with
  // 51.
  const std::vector<std::pair<std::string, framework::DispId>> expected = {{"BCCDestinationAddress", 1},
                                                                          {"DeliveryReceipt", 2},
                                                                          {"DestinationAddress", 3},
                                                                          {"Domain", 4},
                                                                          {"MailData", 5},
                                                                          {"ReturnReceipt", 6},
                                                                          {"SmtpServerIP", 7},
                                                                          {"SourceAddress", 8},
                                                                          {"SourceMailer", 9},
                                                                          {"SourceName", 10},
                                                                          {"Subject", 11},
                                                                          {"Xsubtype", 12},
                                                                          {"Xtype", 13},
                                                                          {"CCDestinationAddress", 14},
                                                                          {"ReplyTo", 15},
                                                                          {"fDontRemove", 16},
                                                                          {"ACount", 17},
                                                                          {"ErrorNo", 18},
                                                                          {"MailTime", 19},
                                                                          {"HCount", 20},
                                                                          {"SMTPServer", 21},
                                                                          {"AddAttachment", 22},
                                                                          {"SendMail", 23},
                                                                          {"RemoveAttachment", 24},
                                                                          {"RemoveAllAttachments", 25},
                                                                          {"RemoveAllHeaderData", 26},
                                                                          {"RemoveHeaderData", 27},
                                                                          {"AttachmentType", 28},
                                                                          {"AttachmentName", 29},
                                                                          {"AttachmentPath", 30},
                                                                          {"HeaderData", 31},
                                                                          {"AboutBox", -552},
                                                                          {"Port", 40},
                                                                          {"Security", 41},
                                                                          {"UserName", 42},
                                                                          {"Password", 43},
                                                                          {"AuthMethod", 44},
                                                                          {"TlsCaFile", 45},
                                                                          {"ErrorText", 46},
                                                                          {"AddressFamily", 47},
                                                                          {"Smtputf8", 48},
                                                                          {"GenerateMessageId", 49},
                                                                          {"LastMessageId", 50},
                                                                          {"MessageStyle", 60},
                                                                          {"DkimDomain", 51},
                                                                          {"DkimSelector", 52},
                                                                          {"DkimKeyFile", 53},
                                                                          {"KeepConnection", 61},
                                                                          {"Pipelining", 62},
                                                                          {"Disconnect", 63},
                                                                          {"OAuthTokenUrl", 54},
                                                                          {"OAuthClientId", 55},
                                                                          {"OAuthClientSecret", 56},
                                                                          {"OAuthRefreshToken", 57},
                                                                          {"OAuthScope", 58},
                                                                          {"TakeRefreshToken", 59},
                                                                          {"SendMessageFile", 64},
                                                                          {"TraceCommands", 65},
                                                                          {"AttachmentMediaType", 66}};
  for (const auto& [name, id] : expected) EXPECT_EQ(control.GetIdOfName(name), id) << name;
}

TEST(KorvexCtrlTest, PropertiesRoundTripThroughDispatchAndTypedAccessors) {
  CKorvexCtrl control;
  // All puts run before the first get. If two names shared one storage, both would read back the
  // later value and the second loop would fail; a get straight after its put would miss that.
  for (const std::string& name : kTextProperties) {
    if (name == "SmtpServerIP") continue;  // emptied by the SMTPServer set below
    control.Put(name, Variant::String("value of " + name));
  }
  for (const std::string& name : kTextProperties) {
    if (name == "SmtpServerIP") continue;
    EXPECT_EQ(control.Get(name), Variant::String("value of " + name));
  }
  EXPECT_EQ(control.Domain(), "value of Domain");
  // The other direction from the loops: set by the typed setter, read through dispatch.
  control.SetReturnReceipt(true);
  EXPECT_EQ(control.Get("ReturnReceipt"), Variant::Bool(true));
  // Automation writes true as the 16-bit value -1, so a host may pass a Short where a boolean is
  // due. It must be coerced to true.
  control.Put("fDontRemove", Variant::Short(-1));
  EXPECT_TRUE(control.fDontRemove());
}

TEST(KorvexCtrlTest, HostTextIsUtf8AndTheControlKeepsItWhole) {
  CKorvexCtrl control;
  control.SetSubject("Caf\xC3\xA9 \xE2\x82\xAC");  // "Café €": the euro sign has no Latin-1 form
  EXPECT_EQ(control.Subject(), "Caf\xC3\xA9 \xE2\x82\xAC");
  // E9 opens a three-byte UTF-8 sequence, and here nothing follows it, so the text is not valid
  // UTF-8. The byte is then read as the character U+00E9, which comes back as the two bytes C3 A9.
  control.SetSubject("raw \xE9");  // not UTF-8: taken byte for byte
  EXPECT_EQ(control.Subject(), "raw \xC3\xA9");
}

TEST(KorvexCtrlTest, SettingSMTPServerAlwaysEmptiesSmtpServerIP) {
  CKorvexCtrl control;
  // The three rounds give a new value, the same value again and an empty one, so the emptying may
  // depend neither on a change nor on there being a server name. The IP has to be set anew in each
  // round because the round before has emptied it.
  for (const std::string value : {"relay.test", "relay.test", ""}) {
    control.SetSmtpServerIP("10.0.0.1");
    control.SetSMTPServer(value);
    EXPECT_EQ(control.SmtpServerIP(), "") << value;
    EXPECT_EQ(control.SMTPServer(), value);
  }
  // SMTPServer is empty after the last round. An IP set now stays, since no put into SMTPServer
  // follows it.
  control.SetSmtpServerIP("10.0.0.2");
  EXPECT_EQ(control.SMTPServer(), "");
  EXPECT_EQ(control.SmtpServerIP(), "10.0.0.2");
}

TEST(KorvexCtrlTest, GetOnlyPropertiesRefuseSetsAndKeepTheirValue) {
  CKorvexCtrl control;
  for (const std::string& name : kGetOnlyProperties) {
    const Variant before = control.Get(name);
    // The same number goes to text and number members alike, and the expected code is the access
    // refusal for each of them.
    EXPECT_EQ(ErrorCodeOf([&] { control.Put(name, Variant::Short(5)); }), framework::CTL_E_SETNOTSUPPORTED) << name;
    EXPECT_EQ(control.Get(name), before);
  }
  for (const char* name : {"AttachmentType", "AttachmentName", "AttachmentPath"}) {
    // The index comes first and the value second. A new control has no attachment 0, yet the
    // refusal names the missing setter and not the bad index, so access is what the caller hears
    // about.
    EXPECT_EQ(ErrorCodeOf([&] { control.Put(name, Variant::Short(0), Variant::String("x")); }),
              framework::CTL_E_SETNOTSUPPORTED)
        << name;
  }
  // A refused put must leave the modified flag alone, or a host would be asked to save a control
  // in which nothing changed.
  EXPECT_FALSE(control.IsModified());
}

// The member table's access column decides: every property and indexed
// property whose row says get-only refuses a put, every other one takes it.
TEST(KorvexCtrlTest, TheAccessColumnDecidesWhichPutsAreRefused) {
  for (const framework::Member& member : CKorvexCtrl().Members()) {
    // Methods are called and not put, so the access column decides nothing for them here.
    if (member.kind == framework::MemberKind::kMethod) continue;
    SCOPED_TRACE(std::string(member.name));
    // A new control for each member keeps one put from affecting the next, as SMTPServer would by
    // emptying SmtpServerIP.
    CKorvexCtrl control;
    // A property gets its own current value back, which has the right type and range, so access is
    // the only reason left to refuse it. An indexed property gets index 0 and a well-formed header
    // line, which HeaderData can take on an empty list. The code is 0 when nothing was raised.
    const std::uint32_t code =
        member.kind == framework::MemberKind::kProperty
            ? ErrorCodeOf([&] { control.Put(member.name, control.Get(member.name)); })
            : ErrorCodeOf([&] { control.Put(member.name, Variant::Short(0), Variant::String("X-A: b")); });
    // A put that the access allows reaches the member: AttachmentMediaType's
    // index names no attachment of a new control.
    const std::uint32_t allowed =
        member.name == std::string_view("AttachmentMediaType") ? framework::CTL_E_INVALIDPROPERTYARRAYINDEX : 0u;
    EXPECT_EQ(code, member.access == framework::Access::kGetOnly ? framework::CTL_E_SETNOTSUPPORTED : allowed);
  }
}

TEST(KorvexCtrlTest, EveryMemberPropertySetMarksTheControlModified) {
  // Ids 1 to 16 run from BCCDestinationAddress to fDontRemove and are all settable. The next four
  // are get-only, and SMTPServer, with id 21, is checked after the loop.
  for (int id = 1; id <= 16; ++id) {
    CKorvexCtrl control;
    const framework::Member* member = framework::FindMember(control.Members(), id);
    // An ASSERT and not an EXPECT, because the pointer is dereferenced on the next lines.
    ASSERT_NE(member, nullptr);
    const Variant unchanged = control.Get(member->name);
    control.Put(member->name, unchanged);  // the same value marks it too
    EXPECT_TRUE(control.IsModified()) << member->name;
  }
  CKorvexCtrl control;
  // Empty onto empty: the set itself marks the control, not a change of value.
  control.SetSMTPServer("");
  EXPECT_TRUE(control.IsModified());
}

TEST(KorvexCtrlTest, ResetEmptiesTheSettingsAndKeepsListsAndOutcome) {
  CKorvexCtrl control;
  for (const std::string& name : kTextProperties) control.Put(name, Variant::String("x"));
  for (const std::string& name : kBooleanProperties) control.Put(name, Variant::Bool(true));
  // On an empty list, index 0 adds a line, so HCount is 1 from here. The reset must leave it
  // there.
  control.SetHeaderData(0, "X-Kept: yes");
  // The puts above have raised the flag. It is cleared first so that the last check tells whether
  // the reset raises it again.
  control.SetModifiedFlag(false);

  control.OnResetState();

  for (const std::string& name : kTextProperties) EXPECT_EQ(control.Get(name), Variant::String("")) << name;
  for (const std::string& name : kBooleanProperties) EXPECT_EQ(control.Get(name), Variant::Bool(false)) << name;
  EXPECT_EQ(control.HCount(), 1);
  EXPECT_FALSE(control.IsModified());
}

TEST(KorvexCtrlTest, SaveAndLoadRestoreExactlyTheEightPersistedProperties) {
  CKorvexCtrl saved;
  for (const std::string& name : kTextProperties) {
    // The values hold what the stored text has to escape or convert: the percent sign that starts
    // an escape, the equals sign that ends a key, a line break that would end the entry, and a
    // character outside US-ASCII. SMTPServer gets a plain value because it is compared literally
    // below.
    saved.Put(name, Variant::String(name == "SMTPServer" ? "relay.test" : "v=%\r\n\xC3\xA9 " + name));
  }
  saved.SetSmtpServerIP("10.9.8.7");
  for (const std::string& name : kBooleanProperties) saved.Put(name, Variant::Bool(true));
  saved.SetHeaderData(0, "X-Not: saved");
  std::stringstream stream;
  saved.SaveProperties(stream);

  CKorvexCtrl loaded;
  loaded.SetSmtpServerIP("10.0.0.1");  // a load runs no setter: this stays
  // The setter just above marked the control. With the flag cleared, the check at the end shows
  // that the load does not mark it.
  loaded.SetModifiedFlag(false);
  loaded.LoadProperties(stream);

  EXPECT_EQ(loaded.SMTPServer(), "relay.test");
  EXPECT_EQ(loaded.SmtpServerIP(), "10.0.0.1");
  for (const char* name : {"Domain", "SourceAddress", "SourceMailer", "SourceName"}) {
    EXPECT_EQ(loaded.Get(name), saved.Get(name)) << name;
  }
  for (const std::string& name : kBooleanProperties) EXPECT_EQ(loaded.Get(name), Variant::Bool(true)) << name;
  // All of these were filled in the saved control, so an empty text here means that the set does
  // not carry them. They belong to a single message, not to the settings.
  for (const char* name : {"Subject", "MailData", "DestinationAddress", "CCDestinationAddress", "BCCDestinationAddress",
                           "ReplyTo", "Xtype", "Xsubtype"}) {
    EXPECT_EQ(loaded.Get(name), Variant::String("")) << name;
  }
  EXPECT_EQ(loaded.HCount(), 0);
  EXPECT_EQ(loaded.ACount(), 0);
  EXPECT_FALSE(loaded.IsModified());
}

TEST(KorvexCtrlTest, TheStoredFormIsVersionedTextInExchangeOrder) {
  CKorvexCtrl control;
  control.SetDomain("client.test");
  // In the stored value the equals sign becomes %3D and the percent sign %25, while spaces stay as
  // they are.
  control.SetSourceName("Anna = 100%");
  std::stringstream stream;
  control.SaveProperties(stream);
  // The text is compared whole, so the order of the keys, the defaults that are written out and
  // the final line break are all fixed. The key is spelled SmtpServer although the member is
  // SMTPServer.
  EXPECT_EQ(stream.str(),
            "KORVEX-PROPERTY-SET 1\n"
            "Version=0x00010001\n"
            "DeliveryReceipt=0\n"
            "ReturnReceipt=0\n"
            "Domain=client.test\n"
            "SmtpServer=\n"
            "SourceAddress=\n"
            "SourceMailer=\n"
            "SourceName=Anna %3D 100%25\n"
            "fDontRemove=0\n");
}

// With any submission property changed the set is version 0x00010002 with
// five keys after the eight; the password never goes in.
TEST(KorvexCtrlTest, SubmissionPropertiesAreSavedAfterTheEightKeysWithoutThePassword) {
  CKorvexCtrl control;
  control.SetSMTPServer("smtp.example.org");
  control.SetPort(587);
  control.SetSecurity(1);
  control.SetUserName("me@example.org");
  control.SetPassword("hunter2-secret");
  control.SetAuthMethod("LOGIN");
  // The equals sign in the path has to survive the round trip: it is stored as %3D and must load
  // as itself, while the slashes are stored unchanged.
  control.SetTlsCaFile("/etc/ssl/relay=ca.pem");
  std::stringstream stream;
  control.SaveProperties(stream);
  EXPECT_EQ(stream.str(),
            "KORVEX-PROPERTY-SET 1\n"
            "Version=0x00010002\n"
            "DeliveryReceipt=0\n"
            "ReturnReceipt=0\n"
            "Domain=\n"
            "SmtpServer=smtp.example.org\n"
            "SourceAddress=\n"
            "SourceMailer=\n"
            "SourceName=\n"
            "fDontRemove=0\n"
            "Port=587\n"
            "Security=1\n"
            "UserName=me@example.org\n"
            "AuthMethod=LOGIN\n"
            "TlsCaFile=/etc/ssl/relay%3Dca.pem\n");

  CKorvexCtrl loaded;
  loaded.LoadProperties(stream);
  // The loaded control started at the defaults, port 25 and security 0, so these values can only
  // have come from the stream.
  EXPECT_EQ(loaded.Port(), 587u);
  EXPECT_EQ(loaded.Security(), 1);
  EXPECT_EQ(loaded.UserName(), "me@example.org");
  EXPECT_EQ(loaded.AuthMethod(), "LOGIN");
  EXPECT_EQ(loaded.TlsCaFile(), "/etc/ssl/relay=ca.pem");
  EXPECT_FALSE(loaded.IsModified());
}

// The password and the tokens that the control holds stand only in pages
// that a core dump leaves out: no copy of them stays in the heap once they
// are set (the conversions on the way in are wiped), and none stays at all
// once the control is gone. Each secret is made where the search passes
// over it, so that every copy found is the control's.
TEST(KorvexCtrlTest, TheSecretsItHoldsStandOnlyInPagesThatACoreDumpLeavesOut) {
  // The search skips this area, so the originals may stand in it. The views in secrets point into
  // it, and it has to live as long as they are used.
  testing::ScanArea area;
  // These are only the beginnings of the secrets. Their copies in this vector do not match a
  // search for a whole secret, random tail included. The first holds characters outside US-ASCII,
  // one of them beyond Latin-1, so the text conversions have real work to do.
  const std::vector<std::string> made = {"p\xc3\xa4ss\xe2\x82\xacw\xc3\xb6rd-", "refresh-token-", "client-secret-"};
  std::vector<std::string_view> secrets;
  char* at = area.data();
  for (std::size_t n = 0; n < made.size(); ++n) {
    std::memcpy(at, made[n].data(), made[n].size());
    // Enough of a random tail that nothing else in the process holds it.
    std::mt19937 generator(static_cast<unsigned>(::getpid()) * 3u + static_cast<unsigned>(n));
    // The seed is three times the process id plus n, with n from 0 to 2, so it differs for each
    // secret and from one process id to the next. The tail is 24 lower-case letters.
    for (int i = 0; i < 24; ++i) at[made[n].size() + i] = static_cast<char>('a' + generator() % 26);
    // A view and not a string: a string of this length would normally put its bytes in the heap,
    // and the search would report the test's own copy.
    secrets.emplace_back(at, made[n].size() + 24);
    // Each beginning is 14 bytes long, so a secret takes 14 + 24 = 38 bytes and steps of 64 keep
    // them apart. The last one ends at 2 * 64 + 38 = 166, which the area must be large enough to
    // hold.
    at += 64;
  }
  // The messages name a secret by its place: a message holding its bytes
  // would be a copy that the next search finds.
  const char* names[] = {"the password", "the refresh token", "the client secret"};
  {
    // The control lives only in this block, so it is destroyed before the second search runs.
    auto control = std::make_unique<CKorvexCtrl>();
    control->SetPassword(secrets[0]);
    control->SetOAuthRefreshToken(secrets[1]);
    control->SetOAuthClientSecret(secrets[2]);
    for (std::size_t n = 0; n < secrets.size(); ++n) {
      const std::vector<testing::FoundBytes> found = testing::FindInOwnMemory(secrets[n], area);
      // Without this check an empty result would skip the loop below and the test would pass
      // having looked at nothing. It also shows that the search can find a secret at all.
      EXPECT_FALSE(found.empty()) << "the control holds no copy of " << names[n];
      for (const testing::FoundBytes& copy : found) {
        EXPECT_TRUE(copy.left_out_of_core_dumps) << names[n] << " stands at " << std::hex << copy.address
                                                 << ", in memory that a core dump holds";
      }
    }
  }
  // The control is gone by now, so even a copy in pages that a core dump leaves out counts as a
  // failure.
  for (std::size_t n = 0; n < secrets.size(); ++n) {
    EXPECT_TRUE(testing::FindInOwnMemory(secrets[n], area).empty()) << names[n] << " outlived the control";
  }
}

TEST(KorvexCtrlTest, EachSubmissionPropertyAloneMakesTheLongerSetAndTheDefaultsTheOldOne) {
  // Each row moves one property away from its default. Port 65535 also tests the stored form,
  // which holds a signed 16-bit number: 65535 - 65536 = -1 is written and must load as 65535.
  const struct {
    const char* name;
    framework::Variant value;
  } cases[] = {{"Port", Variant::Long(465)},
               {"Security", Variant::Short(2)},
               {"UserName", Variant::String("u")},
               {"AuthMethod", Variant::String("XOAUTH2")},
               {"TlsCaFile", Variant::String("ca.pem")},
               {"Port", Variant::Long(65535)}};
  for (const auto& c : cases) {
    CKorvexCtrl control;
    control.Put(c.name, c.value);
    std::stringstream stream;
    control.SaveProperties(stream);
    EXPECT_NE(stream.str().find("Version=0x00010002\n"), std::string::npos) << c.name;
    CKorvexCtrl loaded;
    loaded.LoadProperties(stream);
    EXPECT_EQ(loaded.Get(c.name), c.value) << c.name;
    // Put back to its default, the control saves the old set again.
    control.OnResetState();
    // A new stream, so that the searches below see the second save alone.
    std::stringstream again;
    control.SaveProperties(again);
    // Matching the version line together with the key after it shows that the short set follows
    // directly, with nothing in between.
    EXPECT_NE(again.str().find("Version=0x00010001\nDeliveryReceipt"), std::string::npos) << c.name;
    EXPECT_EQ(again.str().find("Port="), std::string::npos) << c.name;
  }
  // The password alone changes nothing that is saved.
  CKorvexCtrl control;
  control.SetPassword("only-the-password");
  std::stringstream stream;
  control.SaveProperties(stream);
  EXPECT_NE(stream.str().find("Version=0x00010001\n"), std::string::npos);
  EXPECT_EQ(stream.str().find("only-the-password"), std::string::npos);
}

TEST(KorvexCtrlTest, AddressFamilyTakesZeroFourOrSixAndIsSavedOnlyWhenSet) {
  CKorvexCtrl control;
  EXPECT_EQ(control.Get("AddressFamily"), Variant::Short(0));
  for (const std::int16_t refused : {1, 2, 5, 10, 46, -4}) {
    // A try block in place of ErrorCodeOf, because the description is checked as well as the code.
    // ADD_FAILURE is reached only if the put returned.
    try {
      control.Put("AddressFamily", Variant::Short(refused));
      ADD_FAILURE() << refused << " was taken";
    } catch (const framework::AutomationError& error) {
      EXPECT_EQ(error.code(), framework::CTL_E_INVALIDPROPERTYVALUE) << refused;
      EXPECT_EQ(error.description(), "Invalid property value");
    }
  }
  // None of the refused values may have taken hold, not even for the save that follows.
  EXPECT_EQ(control.AddressFamily(), 0);
  std::stringstream at_default;
  control.SaveProperties(at_default);
  EXPECT_NE(at_default.str().find("Version=0x00010001\n"), std::string::npos);
  EXPECT_EQ(at_default.str().find("AddressFamily"), std::string::npos);

  for (const std::int16_t family : {4, 6}) {
    CKorvexCtrl pinned;
    pinned.SetSMTPServer("relay.test");
    pinned.Put("AddressFamily", Variant::Short(family));
    EXPECT_TRUE(pinned.IsModified());
    std::stringstream stream;
    pinned.SaveProperties(stream);
    // After the submission and deliverable-mail keys, which a set of this
    // version always holds.
    EXPECT_NE(stream.str().find("Version=0x00010004\n"), std::string::npos) << stream.str();
    // Searched for as one piece, which fixes the order of the keys and shows that the earlier
    // groups are written at their defaults. The version says which groups are present, so a later
    // group brings the ones before it along.
    EXPECT_NE(stream.str().find("Port=25\nSecurity=0\nUserName=\nAuthMethod=\nTlsCaFile=\nGenerateMessageId=0\n"
                                "MessageStyle=0\nDkimDomain=\nDkimSelector=\nDkimKeyFile=\nAddressFamily=" +
                                std::to_string(family) + "\n"),
              std::string::npos)
        << stream.str();
    CKorvexCtrl loaded;
    loaded.LoadProperties(stream);
    EXPECT_EQ(loaded.AddressFamily(), family);
    EXPECT_EQ(loaded.SMTPServer(), "relay.test");
    loaded.OnResetState();
    EXPECT_EQ(loaded.AddressFamily(), 0);
  }

  // Smtputf8 set alone saves the same version, its key after AddressFamily.
  CKorvexCtrl international;
  international.SetSmtputf8(true);
  std::stringstream stream;
  international.SaveProperties(stream);
  EXPECT_NE(stream.str().find("Version=0x00010004\n"), std::string::npos);
  // The check is on the end of the text, so no key may follow Smtputf8 in this version.
  // AddressFamily is written at its default here, since the two keys share a group.
  EXPECT_TRUE(stream.str().ends_with("AddressFamily=0\nSmtputf8=1\n")) << stream.str();
  CKorvexCtrl loaded;
  loaded.LoadProperties(stream);
  EXPECT_TRUE(loaded.Smtputf8());
}

// GenerateMessageId and MessageStyle are saved only away from their
// defaults: the set is then version 0x00010003, with the submission keys
// and theirs after the eight.
TEST(KorvexCtrlTest, DeliverableMailPropertiesAreSavedOnlyAwayFromTheirDefaults) {
  const struct {
    const char* name;
    framework::Variant value;
  } cases[] = {{"GenerateMessageId", Variant::Bool(true)}, {"MessageStyle", Variant::Short(1)}};
  for (const auto& c : cases) {
    CKorvexCtrl control;
    control.Put(c.name, c.value);
    std::stringstream stream;
    control.SaveProperties(stream);
    EXPECT_NE(stream.str().find("Version=0x00010003\n"), std::string::npos) << c.name;
    // GenerateMessageId must come straight after TlsCaFile, the last submission key, whichever of
    // the two properties was changed.
    EXPECT_NE(stream.str().find("TlsCaFile=\nGenerateMessageId="), std::string::npos) << stream.str();
    CKorvexCtrl loaded;
    loaded.LoadProperties(stream);
    EXPECT_EQ(loaded.Get(c.name), c.value) << c.name;
    EXPECT_EQ(loaded.Port(), 25);
    control.OnResetState();
    std::stringstream again;
    control.SaveProperties(again);
    EXPECT_NE(again.str().find("Version=0x00010001\nDeliveryReceipt"), std::string::npos) << c.name;
    EXPECT_EQ(again.str().find("MessageStyle"), std::string::npos) << c.name;
  }
  // A stored style that names none leaves the default.
  std::stringstream odd("KORVEX-PROPERTY-SET 1\nVersion=0x00010003\nMessageStyle=7\nGenerateMessageId=1\n");
  CKorvexCtrl control;
  control.LoadProperties(odd);
  EXPECT_EQ(control.MessageStyle(), 0);
  EXPECT_TRUE(control.GenerateMessageId());
}

TEST(KorvexCtrlTest, MessageStyleTakesZeroAndOneOnly) {
  CKorvexCtrl control;
  // Set away from the default first, so that the check after the refusals can tell a kept value
  // from one that fell back to 0.
  control.SetMessageStyle(1);
  EXPECT_EQ(control.Get("MessageStyle"), Variant::Short(1));
  for (const std::int16_t value : {2, -1, 60}) {
    EXPECT_EQ(ErrorCodeOf([&] { control.SetMessageStyle(value); }), framework::CTL_E_INVALIDPROPERTYVALUE) << value;
  }
  EXPECT_EQ(control.MessageStyle(), 1);
  EXPECT_EQ(ErrorCodeOf([&] { control.Put("LastMessageId", Variant::String("<x@y>")); }),
            framework::CTL_E_SETNOTSUPPORTED);
}

TEST(KorvexCtrlTest, AnOldSetLoadsWithTheSubmissionPropertiesAtTheirDefaults) {
  // The set also lacks most of the eight keys, which the load accepts. The version decides which
  // keys are looked at, so Port stays 25 though the text says 587.
  std::stringstream old_set(
      "KORVEX-PROPERTY-SET 1\nVersion=0x00010001\nDomain=d.test\nSmtpServer=relay.test\n"
      // Keys of a later version in an old set are not read.
      "Port=587\n");
  CKorvexCtrl control;
  control.LoadProperties(old_set);
  EXPECT_EQ(control.SMTPServer(), "relay.test");
  EXPECT_EQ(control.Port(), 25u);
  EXPECT_EQ(control.Security(), 0);
  EXPECT_EQ(control.UserName(), "");
  EXPECT_EQ(control.AuthMethod(), "");
  EXPECT_EQ(control.TlsCaFile(), "");
}

// A hand-edited set may hold a Security that no put would take: the control
// keeps it, and refuses to send in place of falling back to plain text.
TEST(KorvexCtrlTest, ALoadedSecurityThatNamesNoSessionRefusesTheSend) {
  std::stringstream edited("KORVEX-PROPERTY-SET 1\nVersion=0x00010002\nSmtpServer=relay.test\nSecurity=7\n");
  CKorvexCtrl control;
  control.LoadProperties(edited);
  // Unlike MessageStyle, whose unknown value is dropped on load, Security keeps its 7. Falling
  // back to 0 would mean plain text for a host that asked for something else.
  EXPECT_EQ(control.Security(), 7);
  // Sender and recipient are filled in so that a lack of either cannot be the reason for the
  // refusal.
  control.SetSourceAddress("a@b.test");
  control.SetDestinationAddress("c@d.test");
  // A failed send returns 0 and does not throw; the reason is then read from ErrorNo and
  // ErrorText. The refusal comes before any connection, so the test needs no server.
  EXPECT_EQ(control.SendMail(), 0);
  EXPECT_EQ(control.ErrorNo(), 12900);
  EXPECT_EQ(control.ErrorText(),
            "refused before connecting: Security is 7, which names no session (0 plain, 1 STARTTLS, 2 TLS) "
            "(ErrorNo 12900)");
  // Its own cause: the relay never said it lacks STARTTLS.
  EXPECT_EQ(control.LastSendOutcome().dialogue.cause, smtp::DialogueOutcome::Cause::kInvalidSecurity);
}

TEST(KorvexCtrlTest, SubmissionPropertiesRefuseWhatNoSessionCouldUse) {
  CKorvexCtrl control;
  // The allowed range is 0 to 2, so -1 and 3 are its nearest neighbours on both sides.
  for (const std::int16_t security : {-1, 3, 100}) {
    EXPECT_EQ(ErrorCodeOf([&] { control.Put("Security", Variant::Short(security)); }),
              framework::CTL_E_INVALIDPROPERTYVALUE)
        << security;
  }
  // A text with two names is refused like an unknown one: the property takes a single method.
  for (const char* method : {"CRAM-MD5", "PLAIN LOGIN", "NTLM"}) {
    EXPECT_EQ(ErrorCodeOf([&] { control.Put("AuthMethod", Variant::String(method)); }),
              framework::CTL_E_INVALIDPROPERTYVALUE)
        << method;
  }
  EXPECT_EQ(control.Security(), 0);
  EXPECT_EQ(control.AuthMethod(), "");
  // The method is recognised in lower case too, and kept as it was written.
  control.Put("AuthMethod", Variant::String("login"));
  EXPECT_EQ(control.AuthMethod(), "login");
  // The password is never shown, whatever was set.
  control.Put("Password", Variant::String("s3cret"));
  EXPECT_EQ(control.Get("Password").AsString(), "");
  EXPECT_EQ(control.Password(), "");
}

// The members whose value is never shown again are the secrets: the table
// marks exactly those, so that every dispatch path wipes its copies of them.
TEST(KorvexCtrlTest, TheSecretMembersAreTheTextsThatAreNeverShown) {
  std::vector<std::string_view> secret;
  std::vector<std::string_view> never_shown;
  for (const framework::Member& member : KorvexMembers()) {
    if (member.secret) secret.push_back(member.name);
    // Only text properties without an index that can be both set and read qualify. For the others,
    // an empty read after a put would say nothing about secrecy.
    if (member.kind != framework::MemberKind::kProperty || member.type != framework::VarType::kString ||
        member.access != framework::Access::kGetSet) {
      continue;
    }
    CKorvexCtrl control;
    try {
      // This text is one that AuthMethod accepts as well, so it gets past the put and is judged by
      // what it reads back.
      control.Invoke(member.dispid, InvokeKind::kPropertyPut, std::array{Variant::String("login")});
    } catch (const AutomationError&) {
      continue;  // a property that takes no such text
    }
    // The put has succeeded by now, so an empty read means that the value is being withheld.
    if (control.Invoke(member.dispid, InvokeKind::kPropertyGet, {}).AsString().empty()) {
      never_shown.push_back(member.name);
    }
  }
  // Both lists are filled in one pass over the table, so they have the same order and can be
  // compared directly.
  EXPECT_EQ(secret, never_shown);
  // Naming the members keeps the test from passing with two equal but wrong lists. A new secret
  // must be marked in the table and added here.
  EXPECT_EQ(secret, (std::vector<std::string_view>{"Password", "OAuthClientSecret", "OAuthRefreshToken"}));
}

// Port takes every port, 1 to 65535, and reads back what was given; the
// negative puts of hosts that wrote the 16-bit property's pattern still
// reach the same port. Stored forms keep their 16-bit pattern both ways.
TEST(KorvexCtrlTest, PortTakesEveryPortAndReadsBackWhatWasGiven) {
  // A negative Short is read as the unsigned number with the same 16 bits: -25536 + 65536 = 40000,
  // and -1 gives 65535. A port given as text is coerced.
  const struct {
    Variant put;
    std::uint16_t port;
  } taken[] = {{Variant::Long(1), 1},          {Variant::Long(40000), 40000}, {Variant::Long(65535), 65535},
               {Variant::Short(587), 587},     {Variant::Short(-25536), 40000},
               {Variant::Short(-1), 65535},    {Variant::String("40000"), 40000}};
  for (const auto& c : taken) {
    CKorvexCtrl control;
    control.Put("Port", c.put);
    // The value reads back as a Long whatever type was put, because 40000 is above 32767, the
    // largest Short.
    EXPECT_EQ(control.Get("Port"), Variant::Long(c.port)) << c.put.AsString();
    EXPECT_EQ(control.Port(), c.port);
  }
  CKorvexCtrl control;
  control.SetPort(40000);
  EXPECT_EQ(control.Port(), 40000u);
  // 0 and 65536 lie just outside the range of ports, and -32769 is one below the smallest 16-bit
  // number, so it is no pattern of a port.
  for (const Variant& refused : {Variant::Long(0), Variant::Long(65536), Variant::Long(-32769), Variant::Long(-70000)}) {
    EXPECT_EQ(ErrorCodeOf([&] { control.Put("Port", refused); }), framework::CTL_E_INVALIDPROPERTYVALUE)
        << refused.AsString();
    EXPECT_EQ(control.Port(), 40000u);
  }
  // The stored form holds the 16 bits as it always has.
  std::stringstream stream;
  control.SaveProperties(stream);
  // 40000 does not fit a signed 16-bit number, so it is written as 40000 - 65536 = -25536. The set
  // below holds the same line and must give 40000 again.
  EXPECT_NE(stream.str().find("Port=-25536\n"), std::string::npos) << stream.str();
  std::stringstream old_set("KORVEX-PROPERTY-SET 1\nVersion=0x00010002\nPort=-25536\n");
  CKorvexCtrl loaded;
  loaded.LoadProperties(old_set);
  EXPECT_EQ(loaded.Port(), 40000u);
}

TEST(KorvexCtrlTest, ALoadAcceptsAnyVersionAndRefusesWhatIsNoPropertySet) {
  CKorvexCtrl control;
  // An unfamiliar version is no reason to refuse the load, and Domain is still read from it.
  std::stringstream other_version("KORVEX-PROPERTY-SET 1\nVersion=0x00020005\nDomain=d.test\n");
  control.LoadProperties(other_version);
  EXPECT_EQ(control.Domain(), "d.test");

  // The text does not begin with the property-set header, so the load throws. The Domain of the
  // earlier load has to survive that.
  std::stringstream garbage("not a property set\n");
  EXPECT_THROW(control.LoadProperties(garbage), framework::PropertySetFormatError);
  EXPECT_EQ(control.Domain(), "d.test");
}

TEST(KorvexCtrlTest, EveryTextPropertyGivesBackExactlyWhatWasSet) {
  testing::TempDir files;
  for (const testing::TextSample& sample : testing::TextSamples()) {
    SCOPED_TRACE(sample.name);
    CKorvexCtrl control;
    for (const std::string& name : kTextProperties) {
      control.Put(name, Variant::String(sample.text));
      EXPECT_EQ(control.Get(name), Variant::String(sample.text)) << name;
    }
    // The sample is used as a real file name, so the attachment's name takes the same text through
    // the file system. An ASSERT, because AttachmentName(0) below needs the attachment.
    ASSERT_TRUE(control.AddAttachment(files.WriteFile(sample.text + ".txt", "x"), 0));
    EXPECT_EQ(control.AttachmentName(0), sample.text + ".txt");
    control.RemoveAllAttachments();
    // Extra header lines stay US-ASCII, as they always were.
    const std::uint32_t refused = ErrorCodeOf([&] { control.SetHeaderData(-1, "X-Text: " + sample.text); });
    // The cast matters where char is signed: a byte from 0x80 up would be negative there and would
    // pass for US-ASCII.
    const bool us_ascii = std::all_of(sample.text.begin(), sample.text.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(refused, us_ascii ? 0u : framework::CTL_E_INVALIDPROPERTYVALUE);
  }
}

// A stored profile of texts that fit ISO-8859-1 keeps its form byte for byte;
// a text beyond it takes a key of its own and comes back whole.
TEST(KorvexCtrlTest, PersistedTextsBeyondLatin1ComeBackWhole) {
  for (const testing::TextSample& sample : testing::TextSamples()) {
    SCOPED_TRACE(sample.name);
    CKorvexCtrl saved;
    saved.SetSourceName(sample.text);
    saved.SetDomain(sample.text);
    std::stringstream stream;
    saved.SaveProperties(stream);
    const std::string form = stream.str();
    // For a text beyond Latin-1, the first place where SourceName occurs must be where the .utf-8
    // key begins, so that key stands in place of the plain one and not after it. For other texts
    // the .utf-8 key must be absent.
    EXPECT_EQ(form.find("SourceName.utf-8="), sample.fits_latin1 ? std::string::npos : form.find("SourceName"));
    CKorvexCtrl loaded;
    loaded.LoadProperties(stream);
    EXPECT_EQ(loaded.SourceName(), sample.text);
    EXPECT_EQ(loaded.Domain(), sample.text);
  }
  // With both keys present, the .utf-8 one wins. Its escapes are the bytes of the UTF-8 form, so
  // %E2%82%AC is the euro sign. The set has no Version line and still loads.
  std::stringstream both("KORVEX-PROPERTY-SET 1\nSourceName=old\nSourceName.utf-8=%E2%82%AC\n");
  CKorvexCtrl loaded;
  loaded.LoadProperties(both);
  EXPECT_EQ(loaded.SourceName(), "\xE2\x82\xAC");
}

TEST(KorvexCtrlTest, InvokeChecksArgumentsAsAutomationDoes) {
  CKorvexCtrl control;
  // An id that the table lacks has an error of its own, different from the one for an unknown
  // name.
  EXPECT_EQ(ErrorCodeOf([&] { control.Invoke(999, InvokeKind::kMethod, {}); }), framework::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(ErrorCodeOf([&] { control.Call("RemoveHeaderData"); }), framework::DISP_E_BADPARAMCOUNT);
  const std::array<Variant, 1> not_a_number = {Variant::String("abc")};
  EXPECT_EQ(ErrorCodeOf([&] { control.Call("RemoveHeaderData", not_a_number); }), framework::DISP_E_TYPEMISMATCH);
  // The text is a proper number, but 40000 is above 32767 and does not fit the 16-bit index. That
  // is an overflow and not a type mismatch, which is kept for text that is no number.
  const std::array<Variant, 1> too_large = {Variant::String("40000")};
  EXPECT_EQ(ErrorCodeOf([&] { control.Call("RemoveHeaderData", too_large); }), framework::DISP_E_OVERFLOW);
  // A number given as text is coerced, as automation coerces it.
  const std::array<Variant, 1> as_text = {Variant::String("0")};
  EXPECT_EQ(control.Call("RemoveHeaderData", as_text), Variant::Bool(false));
}

TEST(KorvexCtrlTest, AboutBoxReturnsAndChangesNothing) {
  CKorvexCtrl control;
  // The method has no result, which a default-made Variant stands for.
  EXPECT_EQ(control.Call("AboutBox"), Variant());
  EXPECT_FALSE(control.IsModified());
  // After the box has returned, SendMail must still be allowed, so the call may leave nothing
  // behind that blocks later ones.
  EXPECT_TRUE(control.IsInvokeAllowed(dispid::kSendMail));
}

}  // namespace
}  // namespace korvex
