// The persisted set through both interfaces that containers use: a stream
// (IPersistStreamInit) and a property bag (IPersistPropertyBag). Eight keys
// and the version 1.1 go and come back; nothing else is persisted.

#include <windows.h>

#include <ocidl.h>
#include <oleauto.h>

#include <map>
#include <string>
#include <vector>

#include "harness.h"
#include "korvex_host.h"

namespace korvex::host {
namespace {

// Saves a control through a stream or a property bag, loads the result into a new control and
// compares the properties; other tests feed it damaged, sparse or wrongly typed input. Two name
// tables drive both ends: FilledControl writes a value under each name, and CheckLoaded expects
// the first table back and the second empty. StreamBytes and StreamOf turn a stream into bytes and
// back, so that a test can inspect, extend or damage what was saved. Bag plays the container's
// side of the property bag and records what is written. Each test makes its own controls, streams
// and bags, so their order does not matter.
struct Persisted {
  const wchar_t* name;
  const wchar_t* key;  // the key in a property bag
  bool boolean;
};

// The order of the rows is part of the test: PropertyBagCarriesTheEightKeys compares it with the
// order of the writes. SMTPServer is the one row whose key is spelled differently, and Bag looks
// keys up with case, so both spellings must stay exact.
const Persisted kPersisted[] = {
    {L"DeliveryReceipt", L"DeliveryReceipt", true},
    {L"ReturnReceipt", L"ReturnReceipt", true},
    {L"Domain", L"Domain", false},
    {L"SMTPServer", L"SmtpServer", false},
    {L"SourceAddress", L"SourceAddress", false},
    {L"SourceMailer", L"SourceMailer", false},
    {L"SourceName", L"SourceName", false},
    {L"fDontRemove", L"fDontRemove", true},
};

const wchar_t* const kNotPersisted[] = {L"Subject",
                                        L"MailData",
                                        L"DestinationAddress",
                                        L"CCDestinationAddress",
                                        L"BCCDestinationAddress",
                                        L"ReplyTo",
                                        L"SmtpServerIP",
                                        L"Xtype",
                                        L"Xsubtype"};

std::wstring ValueFor(const wchar_t* name) { return std::wstring(L"the ") + name + L" \u00e9=%\r\n"; }

// A control with every persisted and every other writable property set,
// a header line and no attachment.
Ref<IDispatch> FilledControl() {
  Ref<IDispatch> control = NewControl();
  if (!control) return control;
  for (const wchar_t* name : kNotPersisted) Put(control.get(), name, Bstr(ValueFor(name)));
  for (const Persisted& property : kPersisted) {
    Put(control.get(), property.name, property.boolean ? Bool(true) : Bstr(ValueFor(property.name)));
  }
  Call put;
  // DISPID 31 is HeaderData, as the registry test confirms. This put at index 0 gives the control
  // the one header line that InitNewResets later counts through HCount.
  Invoke(put, control.get(), 31, DISPATCH_PROPERTYPUT, {I2(0), Bstr(L"X-Kept: no")});
  return control;
}

void CheckLoaded(IDispatch* control) {
  for (const Persisted& property : kPersisted) {
    if (property.boolean) {
      CHECK_EQ(GetBool(control, property.name), true);
    } else if (!CHECK_EQ(GetText(control, property.name), ValueFor(property.name))) {
      // The check above reports the same source line for every row, so this adds which property
      // failed.
      Fail(Narrow(property.name), __FILE__, __LINE__);
    }
  }
  // SmtpServer is loaded into its field: no set runs, so SmtpServerIP stays
  // as it was (empty in a new control, like every property not persisted).
  for (const wchar_t* name : kNotPersisted) {
    if (!CHECK_EQ(GetText(control, name), std::wstring())) Fail(Narrow(name), __FILE__, __LINE__);
  }
  // FilledControl gave the saved control a header line; a count of 0 here shows that it did not
  // travel.
  CHECK_EQ(GetShort(control, L"HCount"), 0);
  CHECK_EQ(GetShort(control, L"ACount"), 0);
}

// Reads the memory under the stream directly, so the stream's seek position does not move. It
// works only on streams made by CreateStreamOnHGlobal; on a failure the result is empty. The
// length comes from Stat because the memory block itself may be larger than what was written.
std::vector<BYTE> StreamBytes(IStream* stream) {
  HGLOBAL memory = nullptr;
  std::vector<BYTE> bytes;
  STATSTG status{};
  if (FAILED(::GetHGlobalFromStream(stream, &memory)) || FAILED(stream->Stat(&status, STATFLAG_NONAME))) return bytes;
  const auto* data = static_cast<const BYTE*>(::GlobalLock(memory));
  bytes.assign(data, data + status.cbSize.QuadPart);
  ::GlobalUnlock(memory);
  return bytes;
}

Ref<IStream> StreamOf(const std::vector<BYTE>& bytes) {
  Ref<IStream> stream;
  ::CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
  ULONG written = 0;
  stream->Write(bytes.data(), static_cast<ULONG>(bytes.size()), &written);
  LARGE_INTEGER start{};
  // Writing leaves the position at the end, where a load would find nothing to read, so the stream
  // is rewound before it is handed out.
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  return stream;
}

HOST_TEST("persistence", StreamCarriesTheEightKeys) {
  Ref<IDispatch> saved = FilledControl();
  Ref<IPersistStreamInit> saver = saved.As<IPersistStreamInit>(IID_IPersistStreamInit);
  if (!CHECK(static_cast<bool>(saver))) return;
  // The puts in FilledControl have made the control dirty. The save below passes TRUE, which
  // clears that state, hence S_FALSE after it.
  CHECK_HR(saver->IsDirty(), S_OK);
  Ref<IStream> stream;
  CHECK_HR(::CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
  CHECK_HR(saver->Save(stream.get(), TRUE), S_OK);
  CHECK_HR(saver->IsDirty(), S_FALSE);
  const std::vector<BYTE> bytes = StreamBytes(stream.get());
  // The version comes first: 0x00010001, little-endian.
  if (CHECK(bytes.size() > 4)) {
    CHECK_EQ(bytes[0], 0x01);
    CHECK_EQ(bytes[1], 0x00);
    CHECK_EQ(bytes[2], 0x01);
    CHECK_EQ(bytes[3], 0x00);
  }
  ULARGE_INTEGER size_max{};
  CHECK_HR(saver->GetSizeMax(&size_max), S_OK);
  // The interface lets GetSizeMax return an upper bound; this test asks for the exact size.
  CHECK_EQ(size_max.QuadPart, bytes.size());

  // A container's stream holds more after the control's part: a load reads
  // exactly its own bytes.
  std::vector<BYTE> followed = bytes;
  // The extra byte is a marker. It can be read back after the load only if Load stopped at exactly
  // bytes.size(): one byte too many and the read gets nothing, one too few and it gets a byte of
  // the control's own data.
  followed.push_back(0xAB);
  Ref<IStream> to_load = StreamOf(followed);
  Ref<IDispatch> loaded = NewControl();
  Ref<IPersistStreamInit> loader = loaded.As<IPersistStreamInit>(IID_IPersistStreamInit);
  CHECK_HR(loader->InitNew(), S_OK);
  CHECK_HR(loader->Load(to_load.get()), S_OK);
  CheckLoaded(loaded.get());
  CHECK_HR(loader->IsDirty(), S_FALSE);
  BYTE next = 0;
  ULONG got = 0;
  to_load->Read(&next, 1, &got);
  CHECK_EQ(got, 1u);
  CHECK_EQ(next, 0xAB);

  // The same control saves the same bytes again.
  Ref<IStream> again;
  ::CreateStreamOnHGlobal(nullptr, TRUE, again.Receive());
  // FALSE leaves the dirty state alone. The bytes from the loaded control must equal those from
  // the one first saved, so a load followed by a save loses nothing.
  CHECK_HR(loader->Save(again.get(), FALSE), S_OK);
  Ref<IStream> original;
  ::CreateStreamOnHGlobal(nullptr, TRUE, original.Receive());
  CHECK_HR(saver->Save(original.get(), FALSE), S_OK);
  CHECK(StreamBytes(again.get()) == StreamBytes(original.get()));
}

HOST_TEST("persistence", BrokenStreamChangesNothing) {
  Ref<IDispatch> saved = FilledControl();
  Ref<IPersistStreamInit> saver = saved.As<IPersistStreamInit>(IID_IPersistStreamInit);
  Ref<IStream> stream;
  ::CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive());
  if (!CHECK(static_cast<bool>(saver)) || !CHECK_HR(saver->Save(stream.get(), FALSE), S_OK)) return;
  std::vector<BYTE> bytes = StreamBytes(stream.get());
  // Cut within the last text, and a text whose length claims far too much.
  std::vector<BYTE> cut(bytes.begin(), bytes.end() - 6);
  std::vector<BYTE> huge = bytes;
  // Little-endian, these four bytes read 0x7FFFFFFF, a length of over two billion. The top bit
  // stays clear, so the text is not also marked as UTF-8.
  huge[20] = 0xFF;
  huge[21] = 0xFF;
  huge[22] = 0xFF;
  huge[23] = 0x7F;
  for (const std::vector<BYTE>* broken : {&cut, &huge}) {
    Ref<IDispatch> control = NewControl();
    // A value set beforehand shows whether a failed load wrote anything. The saved DeliveryReceipt
    // was true and is exchanged first, so a load that assigned fields while reading would leave it
    // true and replace "kept" before it met the damage.
    Put(control.get(), L"Domain", Bstr(L"kept"));
    Ref<IPersistStreamInit> loader = control.As<IPersistStreamInit>(IID_IPersistStreamInit);
    Ref<IStream> input = StreamOf(*broken);
    CHECK(FAILED(loader->Load(input.get())));
    CHECK_EQ(GetText(control.get(), L"Domain"), std::wstring(L"kept"));
    CHECK_EQ(GetText(control.get(), L"SourceName"), std::wstring());
    CHECK_EQ(GetBool(control.get(), L"DeliveryReceipt"), false);
  }
}

HOST_TEST("persistence", InitNewResets) {
  Ref<IDispatch> control = FilledControl();
  Ref<IPersistStreamInit> persist = control.As<IPersistStreamInit>(IID_IPersistStreamInit);
  if (!CHECK(static_cast<bool>(persist))) return;
  CHECK_HR(persist->InitNew(), S_OK);
  for (const Persisted& property : kPersisted) {
    if (property.boolean) {
      CHECK_EQ(GetBool(control.get(), property.name), false);
    } else {
      CHECK_EQ(GetText(control.get(), property.name), std::wstring());
    }
  }
  for (const wchar_t* name : kNotPersisted) CHECK_EQ(GetText(control.get(), name), std::wstring());
  // The reset keeps the lists.
  CHECK_EQ(GetShort(control.get(), L"HCount"), 1);
  CHECK_HR(persist->IsDirty(), S_FALSE);
  // Subject is never stored, yet setting it must make the control dirty again.
  Put(control.get(), L"Subject", Bstr(L"not persisted, but a change"));
  CHECK_HR(persist->IsDirty(), S_OK);
}

// A property bag as a container keeps one: values by name.
class Bag final : public IPropertyBag {
 public:
  // The bag owns the copies made in Write, so their strings are freed here.
  ~Bag() {
    for (auto& entry : values) ::VariantClear(&entry.second);
  }
  std::map<std::wstring, VARIANT> values;
  // The map sorts its names, so the order of the calls has to be kept apart; a name written twice
  // appears here twice.
  std::vector<std::wstring> written;  // names in the order written

  STDMETHODIMP QueryInterface(REFIID iid, void** object) override {
    if (iid == IID_IUnknown || iid == IID_IPropertyBag) {
      *object = static_cast<IPropertyBag*>(this);
      return S_OK;
    }
    *object = nullptr;
    return E_NOINTERFACE;
  }
  // The counts are constant because the bag is a local variable of a test: no Release may delete
  // it, and no caller may keep a pointer to it beyond that test.
  STDMETHODIMP_(ULONG) AddRef() override { return 2; }
  STDMETHODIMP_(ULONG) Release() override { return 1; }
  STDMETHODIMP Read(LPCOLESTR name, VARIANT* value, IErrorLog*) override {
    const auto found = values.find(name);
    if (found == values.end()) return E_INVALIDARG;
    // On entry the type field holds the type that the caller wants. It must be taken before
    // VariantInit, which resets it to VT_EMPTY.
    const VARTYPE wanted = value->vt;
    ::VariantInit(value);
    if (wanted == VT_EMPTY) return ::VariantCopy(value, &found->second);
    // With VT_BOOL wanted, the text "-1" becomes VARIANT_TRUE, while "perhaps" gives a failure
    // code, which goes back to the caller.
    return ::VariantChangeType(value, &found->second, 0, wanted);
  }
  STDMETHODIMP Write(LPCOLESTR name, VARIANT* value) override {
    written.emplace_back(name);
    VARIANT copy;
    ::VariantInit(&copy);
    ::VariantCopy(&copy, value);
    // For a new name the map creates a zeroed VARIANT, which is VT_EMPTY, so clearing it frees
    // nothing; for a known name it frees the earlier value.
    auto& slot = values[name];
    ::VariantClear(&slot);
    // This plain assignment moves ownership of any string into the map, so the local copy must not
    // be cleared as well.
    slot = copy;
    return S_OK;
  }
};

HOST_TEST("persistence", PropertyBagCarriesTheEightKeys) {
  Ref<IDispatch> saved = FilledControl();
  Ref<IPersistPropertyBag> saver = saved.As<IPersistPropertyBag>(IID_IPersistPropertyBag);
  if (!CHECK(static_cast<bool>(saver))) return;
  Bag bag;
  // The second TRUE asks for every property, including those still at their default.
  CHECK_HR(saver->Save(&bag, TRUE, TRUE), S_OK);
  const auto version = bag.values.find(L"_Version");
  if (CHECK(version != bag.values.end())) {
    CHECK_EQ(version->second.vt, VT_I4);
    CHECK_EQ(version->second.lVal, 0x00010001);
  }
  // The version first, the keys in the order they are exchanged; no other
  // property of the control.
  CHECK(!bag.written.empty() && bag.written.front() == L"_Version");
  std::vector<std::wstring> keys;
  for (const std::wstring& name : bag.written) {
    // Names with a leading underscore, such as _Version, are not among the eight keys. Any other
    // unexpected name stays in the list and fails the comparison.
    if (name[0] != L'_') keys.push_back(name);
  }
  std::vector<std::wstring> expected;
  for (const Persisted& property : kPersisted) expected.emplace_back(property.key);
  CHECK(keys == expected);
  for (const Persisted& property : kPersisted) {
    // Looked up by key but compared by name: the entry SmtpServer must hold the text made for
    // SMTPServer. A missing key yields an empty VARIANT here, which fails the type check.
    const VARIANT& value = bag.values[property.key];
    if (property.boolean) {
      CHECK_EQ(value.vt, VT_BOOL);
      CHECK_EQ(value.boolVal, VARIANT_TRUE);
    } else if (CHECK_EQ(value.vt, VT_BSTR)) {
      CHECK_EQ(std::wstring(value.bstrVal), ValueFor(property.name));
    }
  }

  Ref<IDispatch> loaded = NewControl();
  Ref<IPersistPropertyBag> loader = loaded.As<IPersistPropertyBag>(IID_IPersistPropertyBag);
  CHECK_HR(loader->InitNew(), S_OK);
  CHECK_HR(loader->Load(&bag, nullptr), S_OK);
  CheckLoaded(loaded.get());
}

// A text that the ANSI code page lacks comes back whole from both stored
// forms; in the stream it is UTF-8, marked by the top bit of its length.
HOST_TEST("persistence", TextsBeyondTheCodePageComeBackWhole) {
  // The emoji takes two wchar_t units, and the final e with a combining accent must not be merged
  // into one character.
  const std::wstring text = L"Zo\u00eb \u20ac \U0001F600 \u65e5\u672c e\u0301";
  Ref<IDispatch> saved = NewControl();
  Put(saved.get(), L"SourceName", Bstr(text));
  Put(saved.get(), L"Domain", Bstr(L"plain.test"));

  Ref<IStream> stream;
  CHECK_HR(::CreateStreamOnHGlobal(nullptr, TRUE, stream.Receive()), S_OK);
  Ref<IPersistStreamInit> saver = saved.As<IPersistStreamInit>(IID_IPersistStreamInit);
  CHECK_HR(saver->Save(stream.get(), TRUE), S_OK);
  ULARGE_INTEGER size_max{};
  CHECK_HR(saver->GetSizeMax(&size_max), S_OK);
  // The size has to count encoded bytes, not characters: the euro sign is one wchar_t but three
  // bytes in UTF-8.
  CHECK_EQ(size_max.QuadPart, StreamBytes(stream.get()).size());
  Ref<IStream> to_load = StreamOf(StreamBytes(stream.get()));
  Ref<IDispatch> from_stream = NewControl();
  Ref<IPersistStreamInit> stream_loader = from_stream.As<IPersistStreamInit>(IID_IPersistStreamInit);
  CHECK_HR(stream_loader->InitNew(), S_OK);
  CHECK_HR(stream_loader->Load(to_load.get()), S_OK);
  CHECK_EQ(GetText(from_stream.get(), L"SourceName"), text);
  CHECK_EQ(GetText(from_stream.get(), L"Domain"), std::wstring(L"plain.test"));

  Bag bag;
  Ref<IPersistPropertyBag> bag_saver = saved.As<IPersistPropertyBag>(IID_IPersistPropertyBag);
  CHECK_HR(bag_saver->Save(&bag, TRUE, TRUE), S_OK);
  Ref<IDispatch> from_bag = NewControl();
  Ref<IPersistPropertyBag> bag_loader = from_bag.As<IPersistPropertyBag>(IID_IPersistPropertyBag);
  CHECK_HR(bag_loader->InitNew(), S_OK);
  CHECK_HR(bag_loader->Load(&bag, nullptr), S_OK);
  CHECK_EQ(GetText(from_bag.get(), L"SourceName"), text);
}

// A bag that lacks keys leaves those fields as they were; one that keeps
// everything as text is read as automation converts it.
HOST_TEST("persistence", PropertyBagOfOtherContainers) {
  Bag sparse;
  VARIANT domain = Bstr(L"from the bag");
  // Write stores its own copy, so the local VARIANT is still the test's to clear.
  sparse.Write(L"Domain", &domain);
  ::VariantClear(&domain);
  VARIANT flag = Bstr(L"-1");
  sparse.Write(L"fDontRemove", &flag);
  ::VariantClear(&flag);
  Ref<IDispatch> control = NewControl();
  // Both values differ from those of a new control, so a field that was reset can be told from one
  // left alone. InitNew is not called before this load, as it would wipe them.
  Put(control.get(), L"SourceName", Bstr(L"kept"));
  Put(control.get(), L"ReturnReceipt", Bool(true));
  Ref<IPersistPropertyBag> loader = control.As<IPersistPropertyBag>(IID_IPersistPropertyBag);
  if (!CHECK(static_cast<bool>(loader))) return;
  CHECK_HR(loader->Load(&sparse, nullptr), S_OK);
  CHECK_EQ(GetText(control.get(), L"Domain"), std::wstring(L"from the bag"));
  CHECK_EQ(GetBool(control.get(), L"fDontRemove"), true);
  CHECK_EQ(GetText(control.get(), L"SourceName"), std::wstring(L"kept"));
  CHECK_EQ(GetBool(control.get(), L"ReturnReceipt"), true);

  Bag wrong;
  VARIANT not_a_flag = Bstr(L"perhaps");
  wrong.Write(L"DeliveryReceipt", &not_a_flag);
  ::VariantClear(&not_a_flag);
  VARIANT other = Bstr(L"not loaded");
  wrong.Write(L"Domain", &other);
  ::VariantClear(&other);
  // DeliveryReceipt cannot be converted, so the whole load fails, and the valid Domain in the same
  // bag must not be taken over: the text from the sparse bag stays.
  CHECK(FAILED(loader->Load(&wrong, nullptr)));
  CHECK_EQ(GetText(control.get(), L"Domain"), std::wstring(L"from the bag"));
}

}  // namespace
}  // namespace korvex::host
