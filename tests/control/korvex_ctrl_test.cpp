#include "control/korvex_ctrl.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/text_samples.h"

namespace korvex {
namespace {

using platform::AutomationError;
using platform::InvokeKind;
using platform::Variant;

const std::vector<std::string> kTextProperties = {
    "BCCDestinationAddress", "DestinationAddress", "Domain",  "MailData",
    "SmtpServerIP",          "SourceAddress",      "SourceMailer", "SourceName",
    "Subject",               "Xsubtype",           "Xtype",   "CCDestinationAddress",
    "ReplyTo",               "SMTPServer"};
const std::vector<std::string> kBooleanProperties = {"DeliveryReceipt", "ReturnReceipt", "fDontRemove"};
const std::vector<std::string> kGetOnlyProperties = {"ACount", "ErrorNo", "MailTime", "HCount", "ErrorText"};

std::uint32_t ErrorCodeOf(const std::function<void()>& call) {
  try {
    call();
  } catch (const AutomationError& error) {
    EXPECT_EQ(error.help_context(), 0u);
    return error.code();
  }
  return 0;
}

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
  EXPECT_FALSE(control.IsModified());
}

TEST(KorvexCtrlTest, EveryMemberIsReachedByNameWhateverItsCase) {
  CKorvexCtrl control;
  for (const platform::Member& member : control.Members()) {
    EXPECT_EQ(control.GetIdOfName(member.name), member.dispid) << member.name;
    std::string upper(member.name);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(control.GetIdOfName(upper), member.dispid) << upper;
  }
  control.Put("subject", Variant::String("by lower case"));
  EXPECT_EQ(control.Subject(), "by lower case");
  EXPECT_EQ(ErrorCodeOf([&] { control.GetIdOfName("NoSuchMember"); }), platform::DISP_E_UNKNOWNNAME);
}

TEST(KorvexCtrlTest, TheMemberTableHasTheInterfaceDispids) {
  CKorvexCtrl control;
  // The specification's 32 members, then the six of submission and ErrorText.
  EXPECT_EQ(control.Members().size(), 39u);
  const std::vector<std::pair<std::string, platform::DispId>> expected = {
      {"BCCDestinationAddress", 1}, {"DeliveryReceipt", 2}, {"DestinationAddress", 3}, {"Domain", 4},
      {"MailData", 5}, {"ReturnReceipt", 6}, {"SmtpServerIP", 7}, {"SourceAddress", 8}, {"SourceMailer", 9},
      {"SourceName", 10}, {"Subject", 11}, {"Xsubtype", 12}, {"Xtype", 13}, {"CCDestinationAddress", 14},
      {"ReplyTo", 15}, {"fDontRemove", 16}, {"ACount", 17}, {"ErrorNo", 18}, {"MailTime", 19},
      {"HCount", 20}, {"SMTPServer", 21}, {"AddAttachment", 22}, {"SendMail", 23},
      {"RemoveAttachment", 24}, {"RemoveAllAttachments", 25}, {"RemoveAllHeaderData", 26},
      {"RemoveHeaderData", 27}, {"AttachmentType", 28}, {"AttachmentName", 29}, {"AttachmentPath", 30},
      {"HeaderData", 31}, {"AboutBox", -552},
      {"Port", 40}, {"Security", 41}, {"UserName", 42}, {"Password", 43}, {"AuthMethod", 44}, {"TlsCaFile", 45},
      {"ErrorText", 46}};
  for (const auto& [name, id] : expected) EXPECT_EQ(control.GetIdOfName(name), id) << name;
}

TEST(KorvexCtrlTest, PropertiesRoundTripThroughDispatchAndTypedAccessors) {
  CKorvexCtrl control;
  for (const std::string& name : kTextProperties) {
    if (name == "SmtpServerIP") continue;  // emptied by the SMTPServer set below
    control.Put(name, Variant::String("value of " + name));
  }
  for (const std::string& name : kTextProperties) {
    if (name == "SmtpServerIP") continue;
    EXPECT_EQ(control.Get(name), Variant::String("value of " + name));
  }
  EXPECT_EQ(control.Domain(), "value of Domain");
  control.SetReturnReceipt(true);
  EXPECT_EQ(control.Get("ReturnReceipt"), Variant::Bool(true));
  control.Put("fDontRemove", Variant::Short(-1));
  EXPECT_TRUE(control.fDontRemove());
}

TEST(KorvexCtrlTest, HostTextIsUtf8AndTheControlKeepsItWhole) {
  CKorvexCtrl control;
  control.SetSubject("Caf\xC3\xA9 \xE2\x82\xAC");  // "Café €": the euro sign has no Latin-1 form
  EXPECT_EQ(control.Subject(), "Caf\xC3\xA9 \xE2\x82\xAC");
  control.SetSubject("raw \xE9");  // not UTF-8: taken byte for byte
  EXPECT_EQ(control.Subject(), "raw \xC3\xA9");
}

TEST(KorvexCtrlTest, SettingSMTPServerAlwaysEmptiesSmtpServerIP) {
  CKorvexCtrl control;
  for (const std::string value : {"relay.test", "relay.test", ""}) {
    control.SetSmtpServerIP("10.0.0.1");
    control.SetSMTPServer(value);
    EXPECT_EQ(control.SmtpServerIP(), "") << value;
    EXPECT_EQ(control.SMTPServer(), value);
  }
  control.SetSmtpServerIP("10.0.0.2");
  EXPECT_EQ(control.SMTPServer(), "");
  EXPECT_EQ(control.SmtpServerIP(), "10.0.0.2");
}

TEST(KorvexCtrlTest, GetOnlyPropertiesRefuseSetsAndKeepTheirValue) {
  CKorvexCtrl control;
  for (const std::string& name : kGetOnlyProperties) {
    const Variant before = control.Get(name);
    EXPECT_EQ(ErrorCodeOf([&] { control.Put(name, Variant::Short(5)); }), platform::CTL_E_SETNOTSUPPORTED)
        << name;
    EXPECT_EQ(control.Get(name), before);
  }
  for (const char* name : {"AttachmentType", "AttachmentName", "AttachmentPath"}) {
    EXPECT_EQ(ErrorCodeOf([&] { control.Put(name, Variant::Short(0), Variant::String("x")); }),
              platform::CTL_E_SETNOTSUPPORTED)
        << name;
  }
  EXPECT_FALSE(control.IsModified());
}

TEST(KorvexCtrlTest, EveryMemberPropertySetMarksTheControlModified) {
  for (int id = 1; id <= 16; ++id) {
    CKorvexCtrl control;
    const platform::Member* member = platform::FindMember(control.Members(), id);
    ASSERT_NE(member, nullptr);
    const Variant unchanged = control.Get(member->name);
    control.Put(member->name, unchanged);  // the same value marks it too
    EXPECT_TRUE(control.IsModified()) << member->name;
  }
  CKorvexCtrl control;
  control.SetSMTPServer("");
  EXPECT_TRUE(control.IsModified());
}

TEST(KorvexCtrlTest, ResetEmptiesTheSettingsAndKeepsListsAndOutcome) {
  CKorvexCtrl control;
  for (const std::string& name : kTextProperties) control.Put(name, Variant::String("x"));
  for (const std::string& name : kBooleanProperties) control.Put(name, Variant::Bool(true));
  control.SetHeaderData(0, "X-Kept: yes");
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
    saved.Put(name, Variant::String(name == "SMTPServer" ? "relay.test" : "v=%\r\n\xC3\xA9 " + name));
  }
  saved.SetSmtpServerIP("10.9.8.7");
  for (const std::string& name : kBooleanProperties) saved.Put(name, Variant::Bool(true));
  saved.SetHeaderData(0, "X-Not: saved");
  std::stringstream stream;
  saved.SaveProperties(stream);

  CKorvexCtrl loaded;
  loaded.SetSmtpServerIP("10.0.0.1");  // a load runs no setter: this stays
  loaded.SetModifiedFlag(false);
  loaded.LoadProperties(stream);

  EXPECT_EQ(loaded.SMTPServer(), "relay.test");
  EXPECT_EQ(loaded.SmtpServerIP(), "10.0.0.1");
  for (const char* name : {"Domain", "SourceAddress", "SourceMailer", "SourceName"}) {
    EXPECT_EQ(loaded.Get(name), saved.Get(name)) << name;
  }
  for (const std::string& name : kBooleanProperties) EXPECT_EQ(loaded.Get(name), Variant::Bool(true)) << name;
  for (const char* name : {"Subject", "MailData", "DestinationAddress", "CCDestinationAddress",
                           "BCCDestinationAddress", "ReplyTo", "Xtype", "Xsubtype"}) {
    EXPECT_EQ(loaded.Get(name), Variant::String("")) << name;
  }
  EXPECT_EQ(loaded.HCount(), 0);
  EXPECT_EQ(loaded.ACount(), 0);
  EXPECT_FALSE(loaded.IsModified());
}

TEST(KorvexCtrlTest, TheStoredFormIsVersionedTextInExchangeOrder) {
  CKorvexCtrl control;
  control.SetDomain("client.test");
  control.SetSourceName("Anna = 100%");
  std::stringstream stream;
  control.SaveProperties(stream);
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

TEST(KorvexCtrlTest, ALoadAcceptsAnyVersionAndRefusesWhatIsNoPropertySet) {
  CKorvexCtrl control;
  std::stringstream other_version("KORVEX-PROPERTY-SET 1\nVersion=0x00020005\nDomain=d.test\n");
  control.LoadProperties(other_version);
  EXPECT_EQ(control.Domain(), "d.test");

  std::stringstream garbage("not a property set\n");
  EXPECT_THROW(control.LoadProperties(garbage), platform::PropertySetFormatError);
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
    ASSERT_TRUE(control.AddAttachment(files.WriteFile(sample.text + ".txt", "x"), 0));
    EXPECT_EQ(control.AttachmentName(0), sample.text + ".txt");
    control.RemoveAllAttachments();
    // Extra header lines stay US-ASCII, as they always were.
    const std::uint32_t refused = ErrorCodeOf([&] { control.SetHeaderData(-1, "X-Text: " + sample.text); });
    const bool us_ascii = std::all_of(sample.text.begin(), sample.text.end(),
                                      [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    EXPECT_EQ(refused, us_ascii ? 0u : platform::CTL_E_INVALIDPROPERTYVALUE);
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
    EXPECT_EQ(form.find("SourceName.utf-8="), sample.fits_latin1 ? std::string::npos : form.find("SourceName"));
    CKorvexCtrl loaded;
    loaded.LoadProperties(stream);
    EXPECT_EQ(loaded.SourceName(), sample.text);
    EXPECT_EQ(loaded.Domain(), sample.text);
  }
  std::stringstream both("KORVEX-PROPERTY-SET 1\nSourceName=old\nSourceName.utf-8=%E2%82%AC\n");
  CKorvexCtrl loaded;
  loaded.LoadProperties(both);
  EXPECT_EQ(loaded.SourceName(), "\xE2\x82\xAC");
}

TEST(KorvexCtrlTest, InvokeChecksArgumentsAsAutomationDoes) {
  CKorvexCtrl control;
  EXPECT_EQ(ErrorCodeOf([&] { control.Invoke(999, InvokeKind::kMethod, {}); }), platform::DISP_E_MEMBERNOTFOUND);
  EXPECT_EQ(ErrorCodeOf([&] { control.Call("RemoveHeaderData"); }), platform::DISP_E_BADPARAMCOUNT);
  const std::array<Variant, 1> not_a_number = {Variant::String("abc")};
  EXPECT_EQ(ErrorCodeOf([&] { control.Call("RemoveHeaderData", not_a_number); }), platform::DISP_E_TYPEMISMATCH);
  const std::array<Variant, 1> too_large = {Variant::String("40000")};
  EXPECT_EQ(ErrorCodeOf([&] { control.Call("RemoveHeaderData", too_large); }), platform::DISP_E_OVERFLOW);
  // A number given as text is coerced, as automation coerces it.
  const std::array<Variant, 1> as_text = {Variant::String("0")};
  EXPECT_EQ(control.Call("RemoveHeaderData", as_text), Variant::Bool(false));
}

TEST(KorvexCtrlTest, AboutBoxReturnsAndChangesNothing) {
  CKorvexCtrl control;
  EXPECT_EQ(control.Call("AboutBox"), Variant());
  EXPECT_FALSE(control.IsModified());
  EXPECT_TRUE(control.IsInvokeAllowed(dispid::kSendMail));
}

}  // namespace
}  // namespace korvex
