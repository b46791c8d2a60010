// Automation as a host meets it: IDispatch by name and by DISPID, with the
// system's strings, Booleans and shorts, the coercions of automation, and
// the control's errors as EXCEPINFO.

#include <windows.h>

#include <oleauto.h>

#include <string>

#include "harness.h"
#include "korvex_host.h"

namespace korvex::host {
namespace {

// The literals do not fit a signed 32-bit HRESULT, hence the casts; they come out negative, which
// marks them as failures.
constexpr HRESULT kInvalidValue = static_cast<HRESULT>(0x800A017C);
constexpr HRESULT kInvalidIndex = static_cast<HRESULT>(0x800A017D);
constexpr HRESULT kSetNotSupported = static_cast<HRESULT>(0x800A017F);

// MailTime is listed because a new control reads it as empty, but it refuses sets, so loops that
// write skip it by name. Any other name added here must take arbitrary text, line breaks included.
const wchar_t* const kTextProperties[] = {
    L"BCCDestinationAddress",
    L"DestinationAddress",
    L"Domain",
    L"MailData",
    L"SmtpServerIP",
    L"SourceAddress",
    L"SourceMailer",
    L"SourceName",
    L"Subject",
    L"Xsubtype",
    L"Xtype",
    L"CCDestinationAddress",
    L"ReplyTo",
    L"SMTPServer",
    L"MailTime",
};
const wchar_t* const kBooleanProperties[] = {L"DeliveryReceipt", L"ReturnReceipt", L"fDontRemove"};
// These are only read through this list. GetOnlyPropertiesRefuseSets spells the same three names
// out itself, so a new one belongs in both places.
const wchar_t* const kShortProperties[] = {L"ACount", L"ErrorNo", L"HCount"};

// An automation error as the host receives it.
void CheckRaised(Call& call, HRESULT code, const wchar_t* description, const char* what) {
  // With any other result there is no exception to compare, so the case is named and the rest
  // skipped.
  if (!CHECK_HR(call.result, DISP_E_EXCEPTION)) {
    Fail(std::string("no exception from ") + what, __FILE__, __LINE__);
    return;
  }
  // EXCEPINFO carries its code in either scode or wCode, and the one not used must be zero.
  CHECK_HR(call.exception.scode, code);
  CHECK_EQ(call.exception.wCode, 0);
  CHECK_EQ(call.exception.dwHelpContext, 0u);
  CHECK(call.exception.bstrSource != nullptr);
  // The null test comes first because building a std::wstring from a null pointer is undefined.
  if (CHECK(call.exception.bstrDescription != nullptr)) {
    CHECK_EQ(std::wstring(call.exception.bstrDescription), std::wstring(description));
  }
  // A raised error must leave the result VARIANT as empty as it was before the call.
  CHECK_EQ(call.value.vt, VT_EMPTY);
}

HOST_TEST("module", NewControlReadsEmpty) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  for (const wchar_t* name : kTextProperties) {
    // The compared expression is the same on each pass, so a further Fail puts the property's name
    // in the log.
    if (!CHECK_EQ(GetText(control.get(), name), std::wstring())) Fail(Narrow(name), __FILE__, __LINE__);
  }
  for (const wchar_t* name : kBooleanProperties) CHECK_EQ(GetBool(control.get(), name), false);
  for (const wchar_t* name : kShortProperties) CHECK_EQ(GetShort(control.get(), name), 0);
}

HOST_TEST("module", PropertiesKeepWhatIsSet) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  for (const wchar_t* name : kTextProperties) {
    if (std::wstring(name) == L"MailTime") continue;
    // The value holds the property's own name, so a put that landed in another property would show
    // up as a wrong text here.
    const std::wstring value = std::wstring(L"value of ") + name + L" \"quoted\"\r\nsecond line";
    Put(control.get(), name, Bstr(value));
    CHECK_EQ(GetText(control.get(), name), value);
  }
  for (const wchar_t* name : kBooleanProperties) {
    Put(control.get(), name, Bool(true));
    CHECK_EQ(GetBool(control.get(), name), true);
    // A new control already reads false, so only clearing the flag after it was true shows that a
    // put of false has an effect.
    Put(control.get(), name, Bool(false));
    CHECK_EQ(GetBool(control.get(), name), false);
  }
}

// Putting SMTPServer clears SmtpServerIP, but not the other way round. A host that wants to send
// to an address must therefore put SmtpServerIP last.
HOST_TEST("module", SmtpServerEmptiesSmtpServerIP) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  Put(control.get(), L"SmtpServerIP", Bstr(L"10.0.0.1"));
  // Even an empty name clears the address: the put itself counts, not its value.
  Put(control.get(), L"SMTPServer", Bstr(L""));
  CHECK_EQ(GetText(control.get(), L"SmtpServerIP"), std::wstring());
  Put(control.get(), L"SMTPServer", Bstr(L"relay.example"));
  Put(control.get(), L"SmtpServerIP", Bstr(L"10.0.0.2"));
  CHECK_EQ(GetText(control.get(), L"SMTPServer"), std::wstring(L"relay.example"));
  CHECK_EQ(GetText(control.get(), L"SmtpServerIP"), std::wstring(L"10.0.0.2"));
}

// Text is kept whole, as the host's BSTR holds it, whatever the system's
// ANSI code page can carry: a get gives back what was set, on every text
// property, surrogate pairs and combining marks included.
HOST_TEST("module", TextIsKeptWholeBeyondTheAnsiCodePage) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  // With 16-bit wchar_t, U+1F600 is stored as the pair D83D DE00. The e followed by U+0301 must
  // stay two units and not be composed into U+00E9.
  const std::wstring texts[] = {
      L"Plain report 42",
      L"Caf\u00e9 cr\u00e8me \u00e0 Z\u00fcrich \u00ff",
      L"Price \u20ac"
      L"5 net",
      L"Smile \U0001F600 now",
      L"\u65e5\u672c\u8a9e \u30c6\u30ad\u30b9\u30c8",
      L"e\u0301 and n\u0303",
      L"Gr\u00fc\u00dfe \u20ac \u0100 \u4e2d",
  };
  // One control takes all the texts, so each put must fully replace the one before. Each property
  // is read right after its own put because SMTPServer, later in the list, empties SmtpServerIP.
  for (const std::wstring& text : texts) {
    for (const wchar_t* name : kTextProperties) {
      if (std::wstring(name) == L"MailTime") continue;
      Put(control.get(), name, Bstr(text));
      if (!CHECK_EQ(GetText(control.get(), name), text)) Fail(Narrow(name), __FILE__, __LINE__);
    }
  }
}

HOST_TEST("module", GetOnlyPropertiesRefuseSets) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  for (const wchar_t* name : {L"ACount", L"ErrorNo", L"HCount"}) {
    Call call;
    // The call goes through Invoke, which hands back the raw outcome in Call, because the failure
    // is the expected result here.
    Invoke(call, control.get(), IdOf(control.get(), name), DISPATCH_PROPERTYPUT, {I2(5)});
    CheckRaised(call, kSetNotSupported, L"Property is read-only", "a set of a get-only short");
    // The refused 5 must not have been stored.
    CHECK_EQ(GetShort(control.get(), name), 0);
  }
  Call call;
  Invoke(call, control.get(), IdOf(control.get(), L"MailTime"), DISPATCH_PROPERTYPUT, {Bstr(L"Mon")});
  CheckRaised(call, kSetNotSupported, L"Property is read-only", "a set of MailTime");
  CHECK_EQ(GetText(control.get(), L"MailTime"), std::wstring());
  Call text_call;
  Invoke(text_call, control.get(), IdOf(control.get(), L"ErrorText"), DISPATCH_PROPERTYPUT, {Bstr(L"x")});
  CheckRaised(text_call, kSetNotSupported, L"Property is read-only", "a set of ErrorText");
  CHECK_EQ(GetText(control.get(), L"ErrorText"), std::wstring());
  for (DISPID id : {28, 29, 30}) {
    Call put;
    // The first argument is the index, the second the new value. The value's type follows the id,
    // a short for 28 and text for 29 and 30, so that the refusal is about the property and not
    // about a type mismatch.
    Invoke(put, control.get(), id, DISPATCH_PROPERTYPUT, {I2(0), id == 28 ? I2(2) : Bstr(L"x")});
    CheckRaised(put, kSetNotSupported, L"Property is read-only", "a put of an indexed attachment property");
  }
}

HOST_TEST("module", IndexedGettersRefuseBadIndexes) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  Call put;
  // A put at index 0 of the empty header list adds the line, so for 31 index 0 is now valid and 1
  // is the first one outside.
  Invoke(put, control.get(), 31, DISPATCH_PROPERTYPUT, {I2(0), Bstr(L"X-One: 1")});
  CHECK_HR(put.result, S_OK);
  struct Case {
    DISPID id;
    short index;
  };
  // The lists behind 28, 29 and 30 are empty, so even 0 is refused there. For 31, with one entry,
  // the cases are one past the end, a negative index and the largest short.
  const Case cases[] = {{28, 0}, {29, 0}, {30, 0}, {28, -1}, {31, 1}, {31, -1}, {31, 32767}};
  for (const Case& test : cases) {
    Call call;
    // Both flags are set, as script engines do when the syntax does not tell an indexed property
    // from a method call.
    Invoke(call, control.get(), test.id, DISPATCH_PROPERTYGET | DISPATCH_METHOD, {I2(test.index)});
    CheckRaised(call, kInvalidIndex, L"Invalid index", "an indexed get outside its list");
  }
  Call good;
  Invoke(good, control.get(), 31, DISPATCH_PROPERTYGET, {I2(0)});
  if (CHECK_HR(good.result, S_OK) && CHECK_EQ(good.value.vt, VT_BSTR)) {
    // The line reads back with a space added at its end: "X-One: 1" was put and "X-One: 1 " comes
    // back.
    CHECK_EQ(std::wstring(good.value.bstrVal), std::wstring(L"X-One: 1 "));
  }
}

HOST_TEST("module", HeaderLinesAreValidated) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  struct Case {
    const wchar_t* line;
    const wchar_t* description;
  };
  // CR and LF are tried separately, since either one alone must be refused, not just the pair.
  const Case refused[] = {
      {L"X-Name: caf\u00e9", L"String must be US-ASCII"},
      {L"X-Name: a\rb", L"String can not contain CR or LF characters"},
      {L"X-Name: a\nb", L"String can not contain CR or LF characters"},
  };
  for (const Case& test : refused) {
    Call call;
    Invoke(call, control.get(), 31, DISPATCH_PROPERTYPUT, {I2(0), Bstr(test.line)});
    CheckRaised(call, kInvalidValue, test.description, "a refused header line");
  }
  // No refused line may leave an entry behind, not even an empty one.
  CHECK_EQ(GetShort(control.get(), L"HCount"), 0);
}

HOST_TEST("module", ArgumentsAreCoercedAsAutomationDoes) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  // Script engines pass 32-bit integers and numeric strings where a short
  // is declared.
  Call removed;
  // The list is empty, so the method answers false. S_OK with a Boolean shows that the 32-bit 0
  // was accepted as the short index.
  Invoke(removed, control.get(), IdOf(control.get(), L"RemoveAttachment"), DISPATCH_METHOD, {I4(0)});
  if (CHECK_HR(removed.result, S_OK) && CHECK_EQ(removed.value.vt, VT_BOOL)) {
    CHECK_EQ(removed.value.boolVal, VARIANT_FALSE);
  }
  Call from_text;
  Invoke(from_text, control.get(), 31, DISPATCH_PROPERTYPUT, {Bstr(L"0"), Bstr(L"X-Two: 2")});
  CHECK_HR(from_text.result, S_OK);
  Call flag;
  // Any nonzero integer converts to a true VARIANT_BOOL.
  Invoke(flag, control.get(), IdOf(control.get(), L"fDontRemove"), DISPATCH_PROPERTYPUT, {I4(1)});
  CHECK_HR(flag.result, S_OK);
  CHECK_EQ(GetBool(control.get(), L"fDontRemove"), true);
  // A variable passed by reference, as VBScript passes its variables.
  VARIANT text = Bstr(L"by reference");
  VARIANT reference;
  ::VariantInit(&reference);
  reference.vt = VT_BYREF | VT_VARIANT;
  // The reference only borrows the string. Clearing a by-reference VARIANT frees nothing, so text
  // is cleared separately after the call.
  reference.pvarVal = &text;
  Call by_reference;
  Invoke(by_reference, control.get(), IdOf(control.get(), L"Subject"), DISPATCH_PROPERTYPUT, {reference});
  CHECK_HR(by_reference.result, S_OK);
  ::VariantClear(&text);
  // The caller's string has been freed by now, so this also shows that the control holds its own
  // copy.
  CHECK_EQ(GetText(control.get(), L"Subject"), std::wstring(L"by reference"));

  Call overflow;
  // 70000 is above 32767, the largest short, so the conversion reports an overflow and must not
  // cut the number down to a wrong index.
  Invoke(overflow, control.get(), IdOf(control.get(), L"RemoveAttachment"), DISPATCH_METHOD, {I4(70000)});
  CHECK_HR(overflow.result, DISP_E_OVERFLOW);
  CHECK_EQ(overflow.argument_error, 0u);
  Call mismatch;
  Invoke(mismatch, control.get(), IdOf(control.get(), L"AddAttachment"), DISPATCH_METHOD,
         {Bstr(L"C:\\none.txt"), Bstr(L"not a number")});
  CHECK_HR(mismatch.result, DISP_E_TYPEMISMATCH);
  CHECK_EQ(mismatch.argument_error, 0u);  // the last argument, first in the array
}

HOST_TEST("module", DispatchErrors) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  struct Case {
    const char* what;
    DISPID id;
    WORD flags;
    int arguments;
    HRESULT expected;
  };
  // DISPID 23 is SendMail, as the name lookup below confirms, and takes no arguments. The put of
  // it passes one argument too many and still expects DISP_E_MEMBERNOTFOUND, so the kind of call
  // is judged before the argument count.
  const Case cases[] = {
      {"an unknown DISPID", 99, DISPATCH_METHOD, 0, DISP_E_MEMBERNOTFOUND},
      {"too many arguments", 23, DISPATCH_METHOD, 1, DISP_E_BADPARAMCOUNT},
      {"too few arguments", 22, DISPATCH_METHOD, 1, DISP_E_BADPARAMCOUNT},
      {"an argument for a property get", 11, DISPATCH_PROPERTYGET, 1, DISP_E_BADPARAMCOUNT},
      {"a put of a method", 23, DISPATCH_PROPERTYPUT, 1, DISP_E_MEMBERNOTFOUND},
      {"a method read as a property", 23, DISPATCH_PROPERTYGET, 0, DISP_E_MEMBERNOTFOUND},
  };
  for (const Case& test : cases) {
    Call call;
    std::vector<VARIANT> arguments;
    // Plain zeros fit as shorts, leaving the count or the flags as the cause of the error.
    for (int i = 0; i < test.arguments; ++i) arguments.push_back(I2(0));
    Invoke(call, control.get(), test.id, test.flags, arguments);
    if (!CHECK_HR(call.result, test.expected)) Fail(test.what, __FILE__, __LINE__);
  }

  VARIANT result;
  ::VariantInit(&result);
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  // Invoke's interface argument is reserved and must be IID_NULL, so any other value has to be
  // refused before the method runs.
  const IID other{0x11111111, 0x2222, 0x3333, {4, 4, 4, 4, 4, 4, 4, 4}};
  CHECK_HR(control->Invoke(23, other, 0, DISPATCH_METHOD, &none, &result, nullptr, nullptr), DISP_E_UNKNOWNINTERFACE);
  // One argument, and it is named: the last two DISPPARAMS fields are the total count and the
  // named count.
  DISPID named = 1;
  VARIANT value = I2(0);
  DISPPARAMS with_name{&value, &named, 1, 1};
  CHECK_HR(control->Invoke(24, IID_NULL, 0, DISPATCH_METHOD, &with_name, &result, nullptr, nullptr),
           DISP_E_NONAMEDARGS);

  DISPID id = 0;
  LPOLESTR unknown = const_cast<LPOLESTR>(L"NoSuchMember");
  CHECK_HR(control->GetIDsOfNames(IID_NULL, &unknown, 1, LOCALE_USER_DEFAULT, &id), DISP_E_UNKNOWNNAME);
  // Names are matched without regard to case.
  CHECK_EQ(IdOf(control.get(), L"sendmail"), 23);
  CHECK_EQ(IdOf(control.get(), L"ABOUTBOX"), DISPID_ABOUTBOX);

  // Without a place for the exception the code itself comes back.
  DISPID put = DISPID_PROPERTYPUT;
  VARIANT count = I2(1);
  // Automation passes the new value of a put as a named argument with the id DISPID_PROPERTYPUT,
  // so this one named argument is accepted where the one above is not.
  DISPPARAMS set_count{&count, &put, 1, 1};
  CHECK_HR(control->Invoke(17, IID_NULL, 0, DISPATCH_PROPERTYPUT, &set_count, nullptr, nullptr, nullptr),
           kSetNotSupported);
}

HOST_TEST("module", TypeInformationOfTheObject) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  UINT count = 0;
  CHECK_HR(control->GetTypeInfoCount(&count), S_OK);
  CHECK_EQ(count, 1u);
  Ref<ITypeInfo> info;
  if (CHECK_HR(control->GetTypeInfo(0, LOCALE_USER_DEFAULT, info.Receive()), S_OK)) {
    TYPEATTR* type = nullptr;
    if (CHECK_HR(info->GetTypeAttr(&type), S_OK)) {
      CHECK(type->guid == kDispatchId);
      // The TYPEATTR belongs to the type information and must be handed back to it, not freed.
      info->ReleaseTypeAttr(type);
    }
  }
  Ref<ITypeInfo> none;
  // With a count of 1 the only valid index is 0.
  CHECK_HR(control->GetTypeInfo(1, LOCALE_USER_DEFAULT, none.Receive()), DISP_E_BADINDEX);
  // The dispatch interface answers under its own identity too.
  Ref<IDispatch> as_dispatch = control.As<IDispatch>(kDispatchId);
  // Comparing the pointers shows that both interface ids lead to the very same interface, not to a
  // second object.
  CHECK(as_dispatch.get() == control.get());
}

// Removing by index from an empty list answers false without raising, unlike the indexed getters,
// which raise "Invalid index". Removing everything answers true even when there is nothing to
// remove.
HOST_TEST("module", MethodsOnEmptyLists) {
  Ref<IDispatch> control = NewControl();
  if (!control) return;
  struct Case {
    const wchar_t* name;
    bool with_index;
    bool expected;
  };
  const Case cases[] = {
      {L"RemoveAttachment", true, false},
      {L"RemoveAllAttachments", false, true},
      {L"RemoveHeaderData", true, false},
      {L"RemoveAllHeaderData", false, true},
  };
  for (const Case& test : cases) {
    std::vector<VARIANT> arguments;
    if (test.with_index) arguments.push_back(I2(0));
    VARIANT result = CallMethod(control.get(), test.name, arguments);
    if (CHECK_EQ(result.vt, VT_BOOL)) CHECK_EQ(result.boolVal != VARIANT_FALSE, test.expected);
    ::VariantClear(&result);
  }
  VARIANT about = CallMethod(control.get(), L"AboutBox");
  // AboutBox has no return value, so the result stays empty.
  CHECK_EQ(about.vt, VT_EMPTY);
}

}  // namespace
}  // namespace korvex::host
