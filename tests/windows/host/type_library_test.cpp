// KORVEXLib as an object browser reads it from the module's resource:
// ITypeLib and ITypeInfo, against the published interface written out here
// (names, DISPIDs, kinds, types, parameter names and their order).

#include <windows.h>

#include <oleauto.h>

#include <string>
#include <vector>

#include "harness.h"
#include "korvex_host.h"

namespace korvex::host {
namespace {

// One property as the type library describes it. DispatchInterfaceMembers compares entry i of the
// table with variable i of the interface, so a new property goes where the library declares it and
// not where its DISPID would sort: ACount, with 17, stands before BCCDestinationAddress, with 1.
struct ExpectedProperty {
  const wchar_t* name;
  DISPID dispid;
  VARTYPE type;
};

// In the order the library declares them.
const ExpectedProperty kProperties[] = {
    {L"ACount", 17, VT_I2},
    {L"BCCDestinationAddress", 1, VT_BSTR},
    {L"DeliveryReceipt", 2, VT_BOOL},
    {L"DestinationAddress", 3, VT_BSTR},
    {L"Domain", 4, VT_BSTR},
    {L"ErrorNo", 18, VT_I2},
    {L"MailData", 5, VT_BSTR},
    {L"MailTime", 19, VT_BSTR},
    {L"ReturnReceipt", 6, VT_BOOL},
    {L"SmtpServerIP", 7, VT_BSTR},
    {L"SourceAddress", 8, VT_BSTR},
    {L"SourceMailer", 9, VT_BSTR},
    {L"SourceName", 10, VT_BSTR},
    {L"Subject", 11, VT_BSTR},
    {L"Xsubtype", 12, VT_BSTR},
    {L"Xtype", 13, VT_BSTR},
    {L"CCDestinationAddress", 14, VT_BSTR},
    {L"ReplyTo", 15, VT_BSTR},
    {L"fDontRemove", 16, VT_BOOL},
    {L"HCount", 20, VT_I2},
    {L"SMTPServer", 21, VT_BSTR},
    {L"Port", 40, VT_I4},
    {L"Security", 41, VT_I2},
    {L"UserName", 42, VT_BSTR},
    {L"Password", 43, VT_BSTR},
    {L"AuthMethod", 44, VT_BSTR},
    {L"TlsCaFile", 45, VT_BSTR},
    {L"ErrorText", 46, VT_BSTR},
    {L"AddressFamily", 47, VT_I2},
    {L"Smtputf8", 48, VT_BOOL},
    {L"GenerateMessageId", 49, VT_BOOL},
    {L"LastMessageId", 50, VT_BSTR},
    {L"MessageStyle", 60, VT_I2},
    {L"DkimDomain", 51, VT_BSTR},
    {L"DkimSelector", 52, VT_BSTR},
    {L"DkimKeyFile", 53, VT_BSTR},
    {L"KeepConnection", 61, VT_BOOL},
    {L"Pipelining", 62, VT_BOOL},
    {L"OAuthTokenUrl", 54, VT_BSTR},
    {L"OAuthClientId", 55, VT_BSTR},
    {L"OAuthClientSecret", 56, VT_BSTR},
    {L"OAuthRefreshToken", 57, VT_BSTR},
    {L"OAuthScope", 58, VT_BSTR},
    {L"TraceCommands", 65, VT_BOOL},
};

// One method, or one accessor of a property that takes an index. The two lists can differ in
// length: the put of HeaderData has two parameter types, VT_I2 and VT_BSTR, but names only the
// index, because the value being assigned has no name.
struct ExpectedFunction {
  const wchar_t* name;
  DISPID dispid;
  INVOKEKIND kind;
  VARTYPE result;
  std::vector<VARTYPE> parameters;
  std::vector<std::wstring> parameter_names;  // the named ones
};

// Properties with an index stand here and not in kProperties, since a variable of a dispatch
// interface can't take parameters. Their get and put share a DISPID and are two entries. The order
// is that of the library, because CheckFunctions compares by position.
const std::vector<ExpectedFunction>& Functions() {
  static const std::vector<ExpectedFunction> functions = {
      {L"AddAttachment", 22, INVOKE_FUNC, VT_BOOL, {VT_BSTR, VT_I2}, {L"file", L"type"}},
      {L"SendMail", 23, INVOKE_FUNC, VT_I2, {}, {}},
      {L"RemoveAttachment", 24, INVOKE_FUNC, VT_BOOL, {VT_I2}, {L"index"}},
      {L"RemoveAllAttachments", 25, INVOKE_FUNC, VT_BOOL, {}, {}},
      {L"AttachmentType", 28, INVOKE_PROPERTYGET, VT_I2, {VT_I2}, {L"index"}},
      {L"AttachmentName", 29, INVOKE_PROPERTYGET, VT_BSTR, {VT_I2}, {L"index"}},
      {L"AttachmentPath", 30, INVOKE_PROPERTYGET, VT_BSTR, {VT_I2}, {L"index"}},
      {L"HeaderData", 31, INVOKE_PROPERTYGET, VT_BSTR, {VT_I2}, {L"index"}},
      {L"HeaderData", 31, INVOKE_PROPERTYPUT, VT_VOID, {VT_I2, VT_BSTR}, {L"index"}},
      {L"RemoveAllHeaderData", 26, INVOKE_FUNC, VT_BOOL, {}, {}},
      {L"RemoveHeaderData", 27, INVOKE_FUNC, VT_BOOL, {VT_I2}, {L"index"}},
      {L"AboutBox", DISPID_ABOUTBOX, INVOKE_FUNC, VT_VOID, {}, {}},
      {L"Disconnect", 63, INVOKE_FUNC, VT_VOID, {}, {}},
      {L"TakeRefreshToken", 59, INVOKE_FUNC, VT_BSTR, {}, {}},
      {L"SendMessageFile", 64, INVOKE_FUNC, VT_I2, {VT_BSTR}, {L"file"}},
      {L"AttachmentMediaType", 66, INVOKE_PROPERTYGET, VT_BSTR, {VT_I2}, {L"index"}},
      {L"AttachmentMediaType", 66, INVOKE_PROPERTYPUT, VT_VOID, {VT_I2, VT_BSTR}, {L"index"}},
  };
  return functions;
}

// Parameters are listed as declared, mtype before progress; an Invoke call carries them the other
// way round in rgvarg.
const std::vector<ExpectedFunction>& Events() {
  static const std::vector<ExpectedFunction> events = {
      {L"Status", 1, INVOKE_FUNC, VT_VOID, {VT_I2, VT_I2}, {L"mtype", L"progress"}},
      {L"Response", 2, INVOKE_FUNC, VT_VOID, {VT_BSTR}, {L"str"}},
      {L"Command", 3, INVOKE_FUNC, VT_VOID, {VT_BSTR}, {L"str"}},
  };
  return events;
}

// REGKIND_NONE loads the library without registering it, so the test leaves the registry as it
// was. After a failed load the reference is empty, which callers test before they use it.
Ref<ITypeLib> LoadLibraryOfModule() {
  Ref<ITypeLib> library;
  CHECK_HR(::LoadTypeLibEx(ModulePath().c_str(), REGKIND_NONE, library.Receive()), S_OK);
  return library;
}

// Gives the help string of a member, or of the type itself for MEMBERID_NIL. A failed call and a
// missing help string both give an empty text, so a comparison with an empty string can't tell
// them apart.
std::wstring Documentation(ITypeInfo* info, MEMBERID member) {
  BSTR name = nullptr;
  BSTR help = nullptr;
  std::wstring text;
  if (SUCCEEDED(info->GetDocumentation(member, &name, &help, nullptr, nullptr)) && help != nullptr) text = help;
  ::SysFreeString(name);
  ::SysFreeString(help);
  return text;
}

// As with Documentation, a failure gives an empty text, which then differs from whatever name the
// caller expects. SysFreeString ignores null, so the one call serves both outcomes.
std::wstring NameOf(ITypeInfo* info, MEMBERID member) {
  BSTR name = nullptr;
  std::wstring text;
  if (SUCCEEDED(info->GetDocumentation(member, &name, nullptr, nullptr, nullptr)) && name != nullptr) text = name;
  ::SysFreeString(name);
  return text;
}

// The functions that a dispatch interface has from IUnknown and IDispatch,
// which the system lists before its own.
bool IsInherited(MEMBERID id) { return id >= 0x60000000 && id < 0x60020000; }

// Works in two passes: the first collects the indices of the interface's own functions, the second
// compares them one by one with the expected list. Both dispatch interfaces, the control's and its
// events', go through here.
void CheckFunctions(ITypeInfo* info, const std::vector<ExpectedFunction>& expected) {
  TYPEATTR* attributes = nullptr;
  if (!CHECK_HR(info->GetTypeAttr(&attributes), S_OK)) return;
  // The count is copied out because the TYPEATTR belongs to the type information and may not be
  // read after its release.
  const UINT all = attributes->cFuncs;
  info->ReleaseTypeAttr(attributes);
  std::vector<UINT> own;
  for (UINT i = 0; i < all; ++i) {
    FUNCDESC* function = nullptr;
    if (!CHECK_HR(info->GetFuncDesc(i, &function), S_OK)) return;
    // The choice goes by member id, not by a fixed offset, so it works whether or not the
    // inherited functions are listed. With seven of them ahead of the control's 17, own holds 7 to
    // 23. AboutBox has a negative DISPID and so counts as the interface's own.
    if (!IsInherited(function->memid)) own.push_back(i);
    info->ReleaseFuncDesc(function);
  }
  // The second pass uses n for both lists, so unequal lengths must end the check here.
  if (!CHECK_EQ(own.size(), expected.size())) return;
  // Nothing but IDispatch's seven come before the interface's own.
  CHECK(all == own.size() || all == own.size() + 7);
  for (std::size_t n = 0; n < own.size(); ++n) {
    const UINT i = own[n];
    const ExpectedFunction& want = expected[n];
    FUNCDESC* function = nullptr;
    if (!CHECK_HR(info->GetFuncDesc(i, &function), S_OK)) continue;
    CHECK_EQ(function->memid, want.dispid);
    CHECK_EQ(function->funckind, FUNC_DISPATCH);
    CHECK_EQ(function->invkind, want.kind);
    CHECK_EQ(function->elemdescFunc.tdesc.vt, want.result);
    // The loop indexes want.parameters by the function's own count, so it runs only when the two
    // counts agree.
    if (CHECK_EQ(static_cast<std::size_t>(function->cParams), want.parameters.size())) {
      for (SHORT p = 0; p < function->cParams; ++p) {
        CHECK_EQ(function->lprgelemdescParam[p].tdesc.vt, want.parameters[static_cast<std::size_t>(p)]);
      }
    }
    // GetNames puts the function's name first and its parameters' names after it: AddAttachment
    // gives three, itself, "file" and "type". The array has room for seven parameter names. It
    // starts as nulls so that the loop below can free every slot, filled or not.
    BSTR names[8] = {};
    UINT got = 0;
    CHECK_HR(info->GetNames(function->memid, names, 8, &got), S_OK);
    // GetNames finds the first function of that DISPID: the get of HeaderData.
    if (want.kind != INVOKE_PROPERTYPUT && CHECK_EQ(got, 1 + want.parameter_names.size())) {
      CHECK_EQ(std::wstring(names[0]), std::wstring(want.name));
      for (std::size_t n = 0; n < want.parameter_names.size(); ++n) {
        CHECK_EQ(std::wstring(names[n + 1]), want.parameter_names[n]);
      }
    }
    for (BSTR& name : names) ::SysFreeString(name);
    // No member of either interface carries a help string.
    CHECK_EQ(Documentation(info, function->memid), std::wstring());
    info->ReleaseFuncDesc(function);
  }
}

HOST_TEST("module", LibraryAttributes) {
  Ref<ITypeLib> library = LoadLibraryOfModule();
  if (!library) return;
  TLIBATTR* attributes = nullptr;
  if (CHECK_HR(library->GetLibAttr(&attributes), S_OK)) {
    CHECK(attributes->guid == kLibraryId);
    CHECK_EQ(attributes->lcid, 0x0409u);
    CHECK_EQ(attributes->wMajorVerNum, 1);
    CHECK_EQ(attributes->wMinorVerNum, 1);
    CHECK_EQ(attributes->syskind, SYS_WIN32);
    CHECK((attributes->wLibFlags & LIBFLAG_FCONTROL) != 0);
    library->ReleaseTLibAttr(attributes);
  }
  BSTR name = nullptr;
  BSTR help = nullptr;
  BSTR help_file = nullptr;
  // Member -1 stands for the library itself. The three strings start as null and are freed after
  // the block, so a failed call needs no path of its own.
  if (CHECK_HR(library->GetDocumentation(-1, &name, &help, nullptr, &help_file), S_OK)) {
    CHECK_EQ(std::wstring(name), std::wstring(L"KORVEXLib"));
    CHECK(help != nullptr && std::wstring(help) == L"Norlith Korvex ActiveX Control module");
    CHECK(help_file == nullptr || help_file[0] == L'\0');
  }
  ::SysFreeString(name);
  ::SysFreeString(help);
  ::SysFreeString(help_file);

  // The four arrays below run in parallel, indexed by the position of the type in the library; a
  // fourth type would need an entry in each.
  CHECK_EQ(library->GetTypeInfoCount(), 3u);
  const wchar_t* names[] = {L"_DKorvex", L"_DKorvexEvents", L"Korvex"};
  const GUID* guids[] = {&kDispatchId, &kEventsId, &kControlClassId};
  const TYPEKIND kinds[] = {TKIND_DISPATCH, TKIND_DISPATCH, TKIND_COCLASS};
  const wchar_t* helps[] = {L"Dispatch interface for Korvex Control", L"Event interface for Korvex Control",
                            L"Korvex Control"};
  for (UINT i = 0; i < 3; ++i) {
    Ref<ITypeInfo> info;
    if (!CHECK_HR(library->GetTypeInfo(i, info.Receive()), S_OK)) continue;
    CHECK_EQ(NameOf(info.get(), MEMBERID_NIL), std::wstring(names[i]));
    CHECK_EQ(Documentation(info.get(), MEMBERID_NIL), std::wstring(helps[i]));
    TYPEATTR* type = nullptr;
    if (CHECK_HR(info->GetTypeAttr(&type), S_OK)) {
      CHECK(type->guid == *guids[i]);
      CHECK_EQ(type->typekind, kinds[i]);
      info->ReleaseTypeAttr(type);
    }
  }
}

// Plain properties are checked as variables of the interface, methods and indexed properties as
// its functions.
HOST_TEST("module", DispatchInterfaceMembers) {
  Ref<ITypeLib> library = LoadLibraryOfModule();
  Ref<ITypeInfo> info;
  if (!library || !CHECK_HR(library->GetTypeInfoOfGuid(kDispatchId, info.Receive()), S_OK)) return;
  TYPEATTR* type = nullptr;
  if (!CHECK_HR(info->GetTypeAttr(&type), S_OK)) return;
  CHECK((type->wTypeFlags & TYPEFLAG_FHIDDEN) != 0);
  CHECK((type->wTypeFlags & TYPEFLAG_FDISPATCHABLE) != 0);
  const UINT variables = type->cVars;
  info->ReleaseTypeAttr(type);

  // Equal counts keep the index within kProperties.
  if (CHECK_EQ(variables, std::size(kProperties))) {
    for (UINT i = 0; i < variables; ++i) {
      VARDESC* variable = nullptr;
      if (!CHECK_HR(info->GetVarDesc(i, &variable), S_OK)) continue;
      CHECK_EQ(variable->memid, kProperties[i].dispid);
      // VAR_DISPATCH marks a property that is reached through IDispatch::Invoke and has no storage
      // described here.
      CHECK_EQ(variable->varkind, VAR_DISPATCH);
      CHECK_EQ(variable->elemdescVar.tdesc.vt, kProperties[i].type);
      // No property is marked read-only; a set of a get-only one is refused
      // when it comes.
      CHECK_EQ(variable->wVarFlags & VARFLAG_FREADONLY, 0);
      CHECK_EQ(NameOf(info.get(), variable->memid), std::wstring(kProperties[i].name));
      CHECK_EQ(Documentation(info.get(), variable->memid), std::wstring());
      info->ReleaseVarDesc(variable);
    }
  }
  CheckFunctions(info.get(), Functions());

  // Names are found without regard to case, through this information.
  MEMBERID id = 0;
  // GetIDsOfNames takes a pointer to non-const text, hence the cast. The mixed case must still
  // find SMTPServer, 21, and not the similar SmtpServerIP, 7.
  LPOLESTR name = const_cast<LPOLESTR>(L"smtpSERVER");
  CHECK_HR(info->GetIDsOfNames(&name, 1, &id), S_OK);
  CHECK_EQ(id, 21);
}

// Unlike the control's own interface, this one must not be hidden, and it has functions only.
HOST_TEST("module", EventInterfaceMembers) {
  Ref<ITypeLib> library = LoadLibraryOfModule();
  Ref<ITypeInfo> info;
  if (!library || !CHECK_HR(library->GetTypeInfoOfGuid(kEventsId, info.Receive()), S_OK)) return;
  TYPEATTR* type = nullptr;
  if (CHECK_HR(info->GetTypeAttr(&type), S_OK)) {
    CHECK_EQ(type->wTypeFlags & TYPEFLAG_FHIDDEN, 0);
    CHECK_EQ(type->cVars, 0);
    info->ReleaseTypeAttr(type);
  }
  CheckFunctions(info.get(), Events());
}

HOST_TEST("module", ControlClass) {
  Ref<ITypeLib> library = LoadLibraryOfModule();
  Ref<ITypeInfo> info;
  if (!library || !CHECK_HR(library->GetTypeInfoOfGuid(kControlClassId, info.Receive()), S_OK)) return;
  TYPEATTR* type = nullptr;
  if (!CHECK_HR(info->GetTypeAttr(&type), S_OK)) return;
  CHECK((type->wTypeFlags & TYPEFLAG_FCANCREATE) != 0);
  CHECK((type->wTypeFlags & TYPEFLAG_FCONTROL) != 0);
  // Read before the release below, as the count lives in the TYPEATTR.
  const UINT implemented = type->cImplTypes;
  info->ReleaseTypeAttr(type);
  if (!CHECK_EQ(implemented, 2u)) return;
  const GUID* interfaces[] = {&kDispatchId, &kEventsId};
  // The first interface is the one that clients call by default. FSOURCE on the second says that
  // the control calls it and the host implements it, which is how a host finds the interface its
  // sink must answer to.
  const INT flags[] = {IMPLTYPEFLAG_FDEFAULT, IMPLTYPEFLAG_FDEFAULT | IMPLTYPEFLAG_FSOURCE};
  for (UINT i = 0; i < 2; ++i) {
    INT got = 0;
    CHECK_HR(info->GetImplTypeFlags(i, &got), S_OK);
    CHECK_EQ(got, flags[i]);
    HREFTYPE reference = 0;
    Ref<ITypeInfo> referenced;
    // The class holds only a handle to each interface, which the same type information turns into
    // the interface's description. If the first call fails, the second is not made, so an unset
    // handle is never resolved.
    if (!CHECK_HR(info->GetRefTypeOfImplType(i, &reference), S_OK) ||
        !CHECK_HR(info->GetRefTypeInfo(reference, referenced.Receive()), S_OK)) {
      continue;
    }
    TYPEATTR* attributes = nullptr;
    if (CHECK_HR(referenced->GetTypeAttr(&attributes), S_OK)) {
      CHECK(attributes->guid == *interfaces[i]);
      referenced->ReleaseTypeAttr(attributes);
    }
  }
}

}  // namespace
}  // namespace korvex::host
