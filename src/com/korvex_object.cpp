// The control object: identity, automation and events, and persistence.

#include <korvex/com/system.h>

#include <korvex/com/korvex_object.h>

#include <array>
#include <new>
#include <vector>

#include <korvex/com/com_module.h>
#include <korvex/com/persistence.h>
#include <korvex/com/type_info.h>
#include <korvex/com/variant_convert.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::com {
namespace {

// 32 x 32 pixels at 96 dots per inch, in HIMETRIC: room for the toolbox
// bitmap on a form until the container sizes the control itself.
constexpr LONG kDefaultExtent = 847;

// The name that automation errors give as their source.
constexpr wchar_t kErrorSource[] = L"KORVEX";

// Errors of the dispatch layer itself go back as results; the control's
// own errors, of the control facility, go back as exceptions.
bool IsDispatchError(std::uint32_t code) { return (code & 0xFFFF0000u) == 0x80020000u; }

// Gives the result that Invoke returns for a failed call. A code such as 0x80020003 masks to
// 0x80020000 and goes back as it stands; 0x800A0005 masks to 0x800A0000, so its text goes into the
// exception record and the result is DISP_E_EXCEPTION.
HRESULT RaiseException(const framework::AutomationError& error, EXCEPINFO* exception) {
  const auto code = static_cast<HRESULT>(error.code());
  if (IsDispatchError(error.code())) return code;
  if (exception == nullptr) return code;
  *exception = EXCEPINFO{};
  // The caller owns both strings from here on and frees them. wCode keeps the zero of the reset,
  // since a record carries its error in either wCode or scode.
  exception->bstrSource = ::SysAllocString(kErrorSource);
  exception->bstrDescription = MakeBstr(error.description());
  exception->dwHelpContext = error.help_context();
  exception->scode = code;
  return DISP_E_EXCEPTION;
}

// The types of the arguments that a member takes in the way it is invoked.
// An indexed property lists its index and, where it can be put, the
// unnamed new value after it: a get passes the index alone.
std::vector<framework::VarType> ArgumentTypes(const framework::Member& member, bool put) {
  if (member.kind == framework::MemberKind::kProperty) {
    if (put) return {member.type};
    return {};
  }
  std::vector<framework::VarType> types;
  for (const framework::Parameter& parameter : member.parameters) {
    // The unnamed entry is the new value, not an index. Stopping here keeps it out of a get, and
    // keeps a put from counting it twice.
    if (member.kind == framework::MemberKind::kIndexedProperty && parameter.name.empty()) break;
    types.push_back(parameter.type);
  }
  // The value comes last: an indexed property with one index gives two types for a put and one for
  // a get. Methods never get here with put set, because Invoke turns such calls away first.
  if (put) types.push_back(member.type);
  return types;
}

}  // namespace

HRESULT KorvexObject::Create(IUnknown* outer, REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  *object = nullptr;
  if (outer != nullptr) return CLASS_E_NOAGGREGATION;
  KorvexObject* created = nullptr;
  // Exceptions must not cross the COM boundary, so a throwing constructor becomes a result.
  // bad_alloc derives from std::exception and has to be caught before it.
  try {
    created = new KorvexObject();
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception&) {
    return E_FAIL;
  }
  // QueryInterface takes a reference for the caller, and Release gives up the one from creation.
  // When the interface is refused, that was the last one and the object goes away here.
  const HRESULT result = created->QueryInterface(iid, object);
  created->Release();
  return result;
}

KorvexObject::KorvexObject() : events_(*this, kEventsId), extent_{kDefaultExtent, kDefaultExtent} {
  control_.Advise(this);
  ObjectCreated();
}

KorvexObject::~KorvexObject() {
  // Comes first, so that the control no longer has this object as its event sink while the rest is
  // torn down.
  control_.Unadvise(this);
  if (advise_holder_) advise_holder_->SendOnClose();
  ObjectDestroyed();
}

// --- IUnknown ---

STDMETHODIMP KorvexObject::QueryInterface(REFIID iid, void** object) {
  if (object == nullptr) return E_POINTER;
  // IUnknown is a base many times over here, and COM tells objects apart by that pointer, so the
  // answer must not vary: it is the one in the IDispatch base. The casts below matter too, as each
  // interface base has its own address.
  if (iid == IID_IUnknown || iid == IID_IDispatch || iid == kDispatchId) {
    *object = static_cast<IDispatch*>(this);
  } else if (iid == IID_IConnectionPointContainer) {
    *object = static_cast<IConnectionPointContainer*>(this);
  } else if (iid == IID_IProvideClassInfo || iid == IID_IProvideClassInfo2) {
    *object = static_cast<IProvideClassInfo2*>(this);
  } else if (iid == IID_IPersist || iid == IID_IPersistStreamInit || iid == IID_IPersistStream) {
    // IPersistStreamInit begins with every method of IPersistStream, in the
    // same places, so one answers for both.
    *object = static_cast<IPersistStreamInit*>(this);
  } else if (iid == IID_IPersistPropertyBag) {
    *object = static_cast<IPersistPropertyBag*>(this);
  } else if (iid == IID_IOleObject) {
    *object = static_cast<IOleObject*>(this);
  } else if (iid == IID_IOleControl) {
    *object = static_cast<IOleControl*>(this);
  } else if (iid == IID_IViewObject || iid == IID_IViewObject2) {
    *object = static_cast<IViewObject2*>(this);
  } else if (iid == IID_IQuickActivate) {
    *object = static_cast<IQuickActivate*>(this);
  } else if (iid == IID_ISpecifyPropertyPages) {
    *object = static_cast<ISpecifyPropertyPages*>(this);
  } else {
    *object = nullptr;
    return E_NOINTERFACE;
  }
  AddRef();
  return S_OK;
}

STDMETHODIMP_(ULONG) KorvexObject::AddRef() { return AddReference(); }

STDMETHODIMP_(ULONG) KorvexObject::Release() { return ReleaseReference(); }

// --- IDispatch ---

HRESULT KorvexObject::DispatchTypeInfo(LCID locale, ITypeInfo** info) {
  // Loaded on first use and kept; later calls get the kept one, whatever locale they name.
  if (!dispatch_info_) {
    const HRESULT loaded = LoadKorvexTypeInfo(kDispatchId, locale, dispatch_info_.Receive());
    if (FAILED(loaded)) return loaded;
  }
  *info = ComPtr<ITypeInfo>(dispatch_info_).Detach();
  // The caller's reference is that of the detached copy; the cached pointer keeps its own.
  return S_OK;
}

STDMETHODIMP KorvexObject::GetTypeInfoCount(UINT* count) {
  if (count == nullptr) return E_POINTER;
  *count = 1;
  return S_OK;
}

STDMETHODIMP KorvexObject::GetTypeInfo(UINT index, LCID locale, ITypeInfo** info) {
  if (info == nullptr) return E_POINTER;
  *info = nullptr;
  if (index != 0) return DISP_E_BADINDEX;
  return DispatchTypeInfo(locale, info);
}

STDMETHODIMP KorvexObject::GetIDsOfNames(REFIID iid, LPOLESTR* names, UINT count, LCID locale, DISPID* ids) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  if (names == nullptr || ids == nullptr) return E_POINTER;
  ComPtr<ITypeInfo> info;
  if (SUCCEEDED(DispatchTypeInfo(locale, info.Receive()))) return ::DispGetIDsOfNames(info.get(), names, count, ids);
  // Without type information the member table answers for the member's name.
  if (count == 0) return E_INVALIDARG;
  // Only names[0] is looked up here. With three names and a known member, the caller gets its
  // DISPID, two unknowns and DISP_E_UNKNOWNNAME.
  for (UINT i = 0; i < count; ++i) ids[i] = DISPID_UNKNOWN;
  const std::string name = platform::windows::Utf8FromWide(names[0]);
  const framework::Member* member = framework::FindMember(KorvexMembers(), name);
  if (member == nullptr) return DISP_E_UNKNOWNNAME;
  ids[0] = member->dispid;
  return count == 1 ? S_OK : DISP_E_UNKNOWNNAME;
}

STDMETHODIMP KorvexObject::Invoke(DISPID id, REFIID iid, LCID, WORD flags, DISPPARAMS* parameters, VARIANT* result,
                                  EXCEPINFO* exception, UINT* argument_error) {
  if (iid != IID_NULL) return DISP_E_UNKNOWNINTERFACE;
  DISPPARAMS none{nullptr, nullptr, 0, 0};
  if (parameters == nullptr) parameters = &none;
  const framework::Member* member = framework::FindMember(KorvexMembers(), id);
  if (member == nullptr) return DISP_E_MEMBERNOTFOUND;

  const bool put = (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF)) != 0;
  // A method needs the DISPATCH_METHOD bit, but not alone: callers that cannot tell a method from
  // a property pass it together with DISPATCH_PROPERTYGET, and that is accepted.
  if (member->kind == framework::MemberKind::kMethod && (put || (flags & DISPATCH_METHOD) == 0)) {
    return DISP_E_MEMBERNOTFOUND;
  }
  // A put names its value DISPID_PROPERTYPUT; no member takes other names.
  const bool named_value = put && parameters->cNamedArgs == 1 && parameters->rgdispidNamedArgs != nullptr &&
                           parameters->rgdispidNamedArgs[0] == DISPID_PROPERTYPUT;
  if (parameters->cNamedArgs > 0 && !named_value) return DISP_E_NONAMEDARGS;

  const std::vector<framework::VarType> types = ArgumentTypes(*member, put);
  // No argument is optional. The exact match also keeps the index into rgvarg within bounds in the
  // loop below.
  if (parameters->cArgs != types.size()) return DISP_E_BADPARAMCOUNT;
  // A secret's value (the password, the OAuth secrets) is overwritten in our
  // copies of it, whichever way the call ends.
  const bool secret = member->secret;
  std::vector<framework::Variant> arguments(types.size());
  // Declared after the vector it refers to, so it is destroyed first and the values are still
  // there to wipe. Being a destructor, it also covers the early returns and the exceptions.
  struct Wiped {
    std::vector<framework::Variant>& values;
    bool secret;
    ~Wiped() {
      if (!secret) return;
      for (framework::Variant& value : values) value.Wipe();
    }
  } wiped{arguments, secret};
  for (std::size_t i = 0; i < types.size(); ++i) {
    // The system passes the arguments last to first.
    const UINT position = parameters->cArgs - 1 - static_cast<UINT>(i);
    // With two arguments, i = 0 reads rgvarg[1] and i = 1 reads rgvarg[0]. That suits a put: its
    // named value stands first in rgvarg, and ArgumentTypes lists it last.
    const HRESULT coerced = FromVariant(parameters->rgvarg[position], types[i], &arguments[i], secret);
    if (FAILED(coerced)) {
      if (argument_error != nullptr) *argument_error = position;
      return coerced;
    }
  }

  // A put wins over the other flags. A property called with DISPATCH_METHOD alone stays kMethod,
  // and control_.Invoke decides what to make of it.
  framework::InvokeKind kind = framework::InvokeKind::kMethod;
  if (put) {
    kind = framework::InvokeKind::kPropertyPut;
  } else if (member->kind != framework::MemberKind::kMethod && (flags & DISPATCH_PROPERTYGET) != 0) {
    kind = framework::InvokeKind::kPropertyGet;
  }
  // An event handler may let go of the host's last reference while the
  // call runs; the object stays until the call returns.
  AddRef();
  // Stands outside the try, so the reference also lasts through the catch blocks.
  struct Held {
    KorvexObject* object;
    ~Held() { object->Release(); }
  } held{this};
  try {
    const framework::Variant value = control_.Invoke(id, kind, arguments);
    if (result != nullptr) return ToVariant(value, result);
    return S_OK;
  } catch (const framework::AutomationError& error) {
    return RaiseException(error, exception);
  } catch (const std::bad_alloc&) {
    return E_OUTOFMEMORY;
  } catch (const std::exception& error) {
    // E_FAIL is 0x80004005, outside the dispatch range, so RaiseException passes the text of
    // what() on as the description.
    return RaiseException(framework::AutomationError(static_cast<std::uint32_t>(E_FAIL), error.what()), exception);
  }
}

// --- Events ---

void KorvexObject::OnEvent(framework::DispId event, std::span<const framework::Variant> arguments) {
  // Events that come while the container holds them frozen are dropped, as
  // a container that freezes them expects.
  if (frozen_events_ > 0 || !events_.HasSinks()) return;
  // Zeroed VARIANTs are VT_EMPTY. Four is the limit: arguments past the fourth do not reach the
  // sinks.
  std::array<VARIANT, 4> values{};
  const std::size_t count = arguments.size() < values.size() ? arguments.size() : values.size();
  for (std::size_t i = 0; i < count; ++i) {
    // Last to first, as the system passes them.
    if (FAILED(ToVariant(arguments[i], &values[count - 1 - i]))) {
      // With three arguments the first goes to values[2]. If the third fails, i is 2 and this
      // clears values[2] and values[1], the two already filled.
      for (std::size_t j = 0; j < i; ++j) ::VariantClear(&values[count - 1 - j]);
      return;
    }
  }
  DISPPARAMS parameters{values.data(), nullptr, static_cast<UINT>(count), 0};
  events_.Fire(event, parameters);
  // The sinks only borrow the arguments for the call; what the VARIANTs hold is still ours to
  // free.
  for (std::size_t i = 0; i < count; ++i) ::VariantClear(&values[i]);
}

STDMETHODIMP KorvexObject::EnumConnectionPoints(IEnumConnectionPoints** points) {
  return EnumerateConnectionPoint(&events_, points);
}

STDMETHODIMP KorvexObject::FindConnectionPoint(REFIID iid, IConnectionPoint** point) {
  if (point == nullptr) return E_POINTER;
  *point = nullptr;
  if (iid != kEventsId) return CONNECT_E_NOCONNECTION;
  *point = &events_;
  events_.AddRef();
  return S_OK;
}

// --- IProvideClassInfo2 ---

STDMETHODIMP KorvexObject::GetClassInfo(ITypeInfo** info) {
  // Describes the class, not the dispatch interface that GetTypeInfo gives, so a host can find the
  // event interface through it.
  return LoadKorvexTypeInfo(kControlClassId, LOCALE_USER_DEFAULT, info);
}

STDMETHODIMP KorvexObject::GetGUID(DWORD kind, GUID* guid) {
  if (guid == nullptr) return E_POINTER;
  if (kind != GUIDKIND_DEFAULT_SOURCE_DISP_IID) {
    *guid = GUID_NULL;
    return E_INVALIDARG;
  }
  *guid = kEventsId;
  return S_OK;
}

// --- Persistence ---

STDMETHODIMP KorvexObject::GetClassID(CLSID* clsid) {
  if (clsid == nullptr) return E_POINTER;
  *clsid = kControlClassId;
  return S_OK;
}

// Both answers are success codes, so a caller has to compare with S_OK; SUCCEEDED would hold for
// an unchanged control too.
STDMETHODIMP KorvexObject::IsDirty() { return control_.IsModified() ? S_OK : S_FALSE; }

STDMETHODIMP KorvexObject::Load(LPSTREAM stream) {
  if (stream == nullptr) return E_POINTER;
  StreamReader reader(stream);
  // Loading takes two passes of the same exchange: the first collects the values in the reader,
  // the second hands them to the control. A stream that fails partway returns before the second
  // pass.
  control_.DoPropExchange(reader);
  if (FAILED(reader.result())) return reader.result();
  LoadedSetApplier applier(reader.loaded());
  control_.DoPropExchange(applier);
  // The extent belongs to this object, not to the control, so it is taken over separately. Without
  // a stored one, the present size stays.
  if (reader.loaded().extent) extent_ = *reader.loaded().extent;
  // Has to follow the applying pass, so that a change flag raised by it does not outlast the load.
  control_.SetModifiedFlag(false);
  return S_OK;
}

STDMETHODIMP KorvexObject::Save(LPSTREAM stream, BOOL clear_dirty) {
  if (stream == nullptr) return E_POINTER;
  StreamWriter writer(stream, extent_);
  control_.DoPropExchange(writer);
  if (FAILED(writer.result())) return writer.result();
  // A container that saves a copy elsewhere passes FALSE, and the control still counts as changed.
  // A failed write returns above and leaves the flag alone as well.
  if (clear_dirty) control_.SetModifiedFlag(false);
  return S_OK;
}

STDMETHODIMP KorvexObject::GetSizeMax(ULARGE_INTEGER* size) {
  if (size == nullptr) return E_POINTER;
  StreamSizer sizer;
  // Runs the exchange that Save uses, with a sizer in the writer's place.
  control_.DoPropExchange(sizer);
  size->QuadPart = sizer.size();
  return S_OK;
}

STDMETHODIMP KorvexObject::InitNew() {
  // The container calls this instead of Load for a new control, which then starts out unmodified.
  control_.OnResetState();
  control_.SetModifiedFlag(false);
  return S_OK;
}

STDMETHODIMP KorvexObject::Load(IPropertyBag* bag, IErrorLog* log) {
  if (bag == nullptr) return E_POINTER;
  BagReader reader(bag, log);
  // The same two passes as for a stream; the reader also gets the container's error log.
  control_.DoPropExchange(reader);
  if (FAILED(reader.result())) return reader.result();
  LoadedSetApplier applier(reader.loaded());
  control_.DoPropExchange(applier);
  if (reader.loaded().extent) extent_ = *reader.loaded().extent;
  control_.SetModifiedFlag(false);
  return S_OK;
}

// The unnamed last parameter, whether to save all properties, has no effect on the exchange.
STDMETHODIMP KorvexObject::Save(IPropertyBag* bag, BOOL clear_dirty, BOOL) {
  if (bag == nullptr) return E_POINTER;
  BagWriter writer(bag, extent_);
  control_.DoPropExchange(writer);
  if (FAILED(writer.result())) return writer.result();
  if (clear_dirty) control_.SetModifiedFlag(false);
  return S_OK;
}

}  // namespace korvex::com
