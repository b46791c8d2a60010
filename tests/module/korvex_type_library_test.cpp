/*
 * Checks the type library from several sides: its identities, its dispatch interface, its event
 * interface and the IDL text written from it. The dispatch interface is first walked against the
 * KorvexMembers() table, which proves that the two agree, and then compared with literal name
 * lists, which catches a change made to both at once. The last test compares the IDL file in the
 * source tree with what KorvexIdl() produces, so a table change has to be followed by regenerating
 * that file.
 */
#include <korvex/module/korvex_type_library.h>

#include <gtest/gtest.h>

#include <filesystem>

#include <korvex/control/korvex_ctrl.h>
#include <korvex/module/korvex_guids.h>
#include <korvex/module/korvex_resources.h>
#include "support/temp_dir.h"

namespace korvex {
namespace {

using framework::FunctionKind;
using framework::MemberKind;
using framework::TypeInfo;

TEST(KorvexTypeLibraryTest, TheLibraryAndItsTypesCarryTheirIdentities) {
  const auto library = KorvexTypeLibrary();
  EXPECT_EQ(library->guid, kTypeLibraryGuid);
  EXPECT_EQ(library->name, "KORVEXLib");
  EXPECT_EQ(library->major, 1);
  EXPECT_EQ(library->minor, 1);
  EXPECT_EQ(library->lcid, 0x0409u);
  EXPECT_EQ(library->flags, framework::LIBFLAG_FCONTROL);
  EXPECT_EQ(library->help, "Norlith Korvex ActiveX Control module");
  EXPECT_TRUE(library->help_file.empty());
  ASSERT_EQ(library->imports.size(), 1u);
  EXPECT_EQ(library->imports[0].file, "stdole2.tlb");
  EXPECT_EQ(library->imports[0].major, 2);
  EXPECT_EQ(library->imports[0].minor, 0);

  // Fatal, since the types are then read by position: dispatch interface, event interface,
  // coclass. The later tests rely on the same positions 0 and 1.
  ASSERT_EQ(library->types.size(), 3u);
  const TypeInfo& dispatch = library->types[0];
  EXPECT_EQ(dispatch.name, "_DKorvex");
  EXPECT_EQ(dispatch.guid, kDispatchGuid);
  EXPECT_TRUE(dispatch.hidden);
  EXPECT_EQ(dispatch.help, "Dispatch interface for Korvex Control");
  const TypeInfo& events = library->types[1];
  EXPECT_EQ(events.name, "_DKorvexEvents");
  EXPECT_EQ(events.guid, kEventsGuid);
  EXPECT_FALSE(events.hidden);
  EXPECT_EQ(events.help, "Event interface for Korvex Control");
  const TypeInfo& coclass = library->types[2];
  EXPECT_EQ(coclass.kind, framework::TypeKind::kCoClass);
  EXPECT_EQ(coclass.name, "Korvex");
  EXPECT_EQ(coclass.guid, kControlClassGuid);
  EXPECT_EQ(coclass.help, "Korvex Control");
  EXPECT_TRUE(coclass.control);
  EXPECT_TRUE(coclass.creatable);
  // The coclass refers to its interfaces by name, so these strings must match the names checked
  // above. The two rows differ in their last flag, which is set for the event interface.
  EXPECT_EQ(coclass.interfaces,
            (std::vector<framework::ImplementedInterface>{{"_DKorvex", true, false}, {"_DKorvexEvents", true, true}}));
  // The resource entry holds a callable, not the library itself; calling it must give a handle
  // equal to the one KorvexTypeLibrary() returned.
  EXPECT_EQ(KorvexResources().type_libraries.at(IDR_TYPELIB)(), library);
}

TEST(KorvexTypeLibraryTest, TheGuidsDifferOnlyInTheirFirstFieldCountingUp) {
  // The order of this array is what is tested: each entry's first field must equal the library's
  // plus the entry's index, so the property page class, at index 4, is the library's value plus 4.
  const framework::Guid kInOrder[] = {kTypeLibraryGuid, kDispatchGuid, kEventsGuid, kControlClassGuid,
                                     kPropPageClassGuid};
  for (std::size_t i = 1; i < std::size(kInOrder); ++i) {
    EXPECT_EQ(kInOrder[i].data1, kInOrder[0].data1 + i);
    EXPECT_EQ(kInOrder[i].data2, kInOrder[0].data2);
    EXPECT_EQ(kInOrder[i].data3, kInOrder[0].data3);
    EXPECT_EQ(kInOrder[i].data4, kInOrder[0].data4);
  }
}

// Walks the member table and the dispatch interface side by side: every
// row is declared, in the table's order, with its DISPID, types and
// parameter names, and nothing else is.
TEST(KorvexTypeLibraryTest, TheDispatchInterfaceIsTheMemberTable) {
  const TypeInfo& dispatch = KorvexTypeLibrary()->types[0];
  // Two cursors advance independently. A plain property consumes one variable, a method consumes
  // one function, and an indexed property consumes one function or, when settable, two.
  auto variable = dispatch.variables.begin();
  auto function = dispatch.functions.begin();
  for (const framework::Member& member : KorvexMembers()) {
    SCOPED_TRACE(std::string(member.name));
    if (member.kind == MemberKind::kProperty) {
      // Fatal, so that a list that is too short stops the test before the end iterator is
      // dereferenced.
      ASSERT_NE(variable, dispatch.variables.end());
      EXPECT_EQ(variable->name, member.name);
      EXPECT_EQ(variable->dispid, member.dispid);
      EXPECT_EQ(variable->type, member.type);
      // Expected of every plain property, whatever access its table row gives; the IDL test
      // likewise finds no "readonly" in the text.
      EXPECT_FALSE(variable->read_only) << "no read-only marks";
      EXPECT_TRUE(variable->help.empty());
      ++variable;
      continue;
    }
    ASSERT_NE(function, dispatch.functions.end());
    EXPECT_EQ(function->name, member.name);
    EXPECT_EQ(function->dispid, member.dispid);
    EXPECT_TRUE(function->help.empty());
    if (member.kind == MemberKind::kMethod) {
      EXPECT_EQ(function->kind, FunctionKind::kMethod);
      EXPECT_EQ(function->result, member.type);
      // Fatal, because the loop indexes both parameter lists by the table's count.
      ASSERT_EQ(function->parameters.size(), member.parameters.size());
      for (std::size_t i = 0; i < member.parameters.size(); ++i) {
        EXPECT_EQ(function->parameters[i].name, member.parameters[i].name);
        EXPECT_EQ(function->parameters[i].type, member.parameters[i].type);
      }
      ++function;
      continue;
    }
    // An indexed property: its get with the index, then, when settable, its
    // put with the index and the unnamed new value.
    EXPECT_EQ(function->kind, FunctionKind::kPropertyGet);
    EXPECT_EQ(function->result, member.type);
    ASSERT_EQ(function->parameters.size(), 1u);
    EXPECT_EQ(function->parameters[0].name, "index");
    EXPECT_EQ(function->parameters[0].type, framework::VarType::kShort);
    ++function;
    // The get and the put share name and DISPID and differ in kind. HeaderData, for example, gives
    // two adjacent functions, and its put takes the short index and then a value of the type the
    // get returns.
    if (member.access == framework::Access::kGetSet) {
      ASSERT_NE(function, dispatch.functions.end());
      EXPECT_EQ(function->name, member.name);
      EXPECT_EQ(function->dispid, member.dispid);
      EXPECT_EQ(function->kind, FunctionKind::kPropertyPut);
      EXPECT_EQ(function->parameters,
                (std::vector<framework::TypeParameter>{{"index", framework::VarType::kShort}, {"", member.type}}));
      ++function;
    }
  }
  // Both cursors must have reached their ends; anything left over is a declaration that no table
  // row accounts for.
  EXPECT_EQ(variable, dispatch.variables.end());
  EXPECT_EQ(function, dispatch.functions.end());
}

TEST(KorvexTypeLibraryTest, DeclaresTheMembersInThePublishedOrder) {
  const TypeInfo& dispatch = KorvexTypeLibrary()->types[0];
  std::vector<std::string> functions;
  for (const auto& function : dispatch.functions) {
    // Puts are marked because a get and its put have the same name and would otherwise look like a
    // duplicate in the list.
    functions.push_back(function.name + (function.kind == FunctionKind::kPropertyPut ? " (put)" : ""));
  }
  // New members go at the end of the list. One inserted among the published entries would shift
  // those after it and fail here, even if table and library still agreed.
  EXPECT_EQ(functions,
            (std::vector<std::string>{"AddAttachment", "SendMail", "RemoveAttachment", "RemoveAllAttachments",
                                      "AttachmentType", "AttachmentName", "AttachmentPath", "HeaderData",
                                      "HeaderData (put)", "RemoveAllHeaderData", "RemoveHeaderData", "AboutBox",
                                      // Appended after the published members:
                                      "Disconnect", "TakeRefreshToken", "SendMessageFile", "AttachmentMediaType",
                                      "AttachmentMediaType (put)"}));
  std::vector<std::string> variables;
  for (const auto& variable : dispatch.variables) variables.push_back(variable.name);
  EXPECT_EQ(variables, (std::vector<std::string>{
                           "ACount", "BCCDestinationAddress", "DeliveryReceipt", "DestinationAddress", "Domain",
                           "ErrorNo", "MailData", "MailTime", "ReturnReceipt", "SmtpServerIP", "SourceAddress",
                           "SourceMailer", "SourceName", "Subject", "Xsubtype", "Xtype", "CCDestinationAddress",
                           "ReplyTo", "fDontRemove", "HCount", "SMTPServer",
                           // Appended after the published members:
                           "Port", "Security", "UserName", "Password", "AuthMethod", "TlsCaFile", "ErrorText",
                           "AddressFamily", "Smtputf8", "GenerateMessageId", "LastMessageId", "MessageStyle",
                           "DkimDomain", "DkimSelector", "DkimKeyFile", "KeepConnection", "Pipelining", "OAuthTokenUrl",
                           "OAuthClientId", "OAuthClientSecret", "OAuthRefreshToken", "OAuthScope", "TraceCommands"}));
  // AboutBox ends the published methods.
  EXPECT_EQ(dispatch.functions[11].dispid, framework::DISPID_ABOUTBOX);
}

TEST(KorvexTypeLibraryTest, TheEventInterfaceIsTheEventTable) {
  const TypeInfo& events = KorvexTypeLibrary()->types[1];
  // Each row gives DISPID, name, kind, result, parameters and help text. The comparison covers the
  // whole vector, so an additional event or a reordered parameter fails as well.
  const std::vector<framework::TypeFunction> expected = {
      {1,
       "Status",
       FunctionKind::kMethod,
       framework::VarType::kEmpty,
       {{"mtype", framework::VarType::kShort}, {"progress", framework::VarType::kShort}},
       ""},
      {2, "Response", FunctionKind::kMethod, framework::VarType::kEmpty, {{"str", framework::VarType::kString}}, ""},
      {3, "Command", FunctionKind::kMethod, framework::VarType::kEmpty, {{"str", framework::VarType::kString}}, ""},
  };
  EXPECT_EQ(events.functions, expected);
  EXPECT_TRUE(events.variables.empty());
}

TEST(KorvexTypeLibraryTest, TheIdlInTheTreeIsTheOneTheTableWrites) {
  // KORVEX_SOURCE_DIR has to be defined by the build as a string literal; the path leads to the
  // checked-in file, not to a build product.
  const auto file = std::filesystem::path(KORVEX_SOURCE_DIR) / "src/module/korvex.idl";
  EXPECT_EQ(korvex::testing::ReadWholeFile(file), KorvexIdl())
      << "run: cmake --build <build directory> --target korvex_idl";
  const std::string idl = KorvexIdl();
  // Shows how a put is written: the index keeps its name, while the new value appears as a bare
  // type because its parameter name is empty.
  EXPECT_NE(idl.find("[id(31), propput] void HeaderData(short index, BSTR);"), std::string::npos);
  EXPECT_EQ(idl.find("readonly"), std::string::npos);
}

}  // namespace
}  // namespace korvex
