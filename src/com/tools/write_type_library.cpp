// Writes a type library file through the system's creation interfaces
// (CreateTypeLib2) from the library as data: the same description that the
// portable module hands out, made from the control's member table.

#include <korvex/com/tools/resource_writers.h>

#include <korvex/com/system.h>

#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include <korvex/com/com_module.h>
#include <korvex/com/com_ptr.h>
#include <korvex/platform/windows/wide_text.h>

namespace korvex::com::tools {
namespace {

using framework::FunctionKind;
using framework::TypeKind;
using framework::VarType;

std::wstring Wide(std::string_view text) { return platform::windows::WideFromUtf8(text); }

// kEmpty becomes VT_VOID, the result type of a function that returns nothing. The SystemType of
// variant_convert.cpp differs on this point and gives VT_EMPTY, which suits a value rather than a
// declaration.
VARTYPE SystemType(VarType type) {
  switch (type) {
    case VarType::kBool: return VT_BOOL;
    case VarType::kShort: return VT_I2;
    case VarType::kLong: return VT_I4;
    case VarType::kString: return VT_BSTR;
    case VarType::kEmpty: break;
  }
  return VT_VOID;
}

INVOKEKIND InvokeKind(FunctionKind kind) {
  switch (kind) {
    case FunctionKind::kPropertyGet: return INVOKE_PROPERTYGET;
    case FunctionKind::kPropertyPut: return INVOKE_PROPERTYPUT;
    case FunctionKind::kMethod: break;
  }
  return INVOKE_FUNC;
}

// Fails the whole write with the step that failed.
class Steps {
 public:
  explicit Steps(std::string& error) : error_(error) {}
  // Passes any success code and leaves the text alone; a failure code is written out with the
  // step, as in "library name failed with 0x80004005". Callers chain the calls with || and return
  // at the first false, so the text names the step that stopped the write.
  bool operator()(HRESULT result, const std::string& step) {
    if (SUCCEEDED(result)) return true;
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(result));
    error_ = step + " failed with " + code;
    return false;
  }

 private:
  // This is the caller's string, not a copy, so it must outlive the object.
  std::string& error_;
};

// Asks the registry first, by identity and version with the neutral locale, and falls back to the
// file name. The result returned on failure is that of the second attempt.
HRESULT LoadStandardLibrary(const framework::ImportedLibrary& imported, ITypeLib** library) {
  if (SUCCEEDED(::LoadRegTypeLib(ToGuid(imported.guid), imported.major, imported.minor, 0, library))) return S_OK;
  return ::LoadTypeLib(Wide(imported.file).c_str(), library);
}

// Gives the interface its base, then its functions, then its properties. Any failing step returns
// false at once and leaves the type half described, which is harmless to the file because
// WriteTypeLibrary then never saves.
bool WriteDispatch(const framework::TypeInfo& type, ICreateTypeInfo& info, ITypeInfo& dispatch, Steps& step) {
  // The handle that AddRefTypeInfo fills in has a meaning only inside `info`; it cannot be kept
  // and used for another type.
  HREFTYPE base = 0;
  if (!step(info.AddRefTypeInfo(&dispatch, &base), type.name + ": reference to IDispatch") ||
      !step(info.AddImplType(0, base), type.name + ": IDispatch as its base")) {
    return false;
  }
  UINT index = 0;
  for (const framework::TypeFunction& function : type.functions) {
    // The function description points into this vector, so it has to live until AddFuncDesc has
    // returned.
    std::vector<ELEMDESC> parameters(function.parameters.size());
    for (std::size_t i = 0; i < parameters.size(); ++i) {
      parameters[i].tdesc.vt = SystemType(function.parameters[i].type);
      parameters[i].paramdesc.wParamFlags = PARAMFLAG_NONE;
    }
    FUNCDESC description{};
    description.memid = function.dispid;
    description.funckind = FUNC_DISPATCH;
    description.invkind = InvokeKind(function.kind);
    description.callconv = CC_STDCALL;
    description.cParams = static_cast<SHORT>(parameters.size());
    description.lprgelemdescParam = parameters.empty() ? nullptr : parameters.data();
    description.elemdescFunc.tdesc.vt = SystemType(function.result);
    const std::string where = type.name + "." + function.name;
    if (!step(info.AddFuncDesc(index, &description), where + ": function")) return false;
    // The function's name, then the names of its named parameters; the
    // value of a put may stay unnamed, and then it is left out.
    std::vector<std::wstring> names{Wide(function.name)};
    // Names are matched to parameters by position, so an unnamed parameter has to come after the
    // named ones.
    for (const framework::TypeParameter& parameter : function.parameters) {
      if (!parameter.name.empty()) names.push_back(Wide(parameter.name));
    }
    // The pointers are collected only once `names` is complete, because a growing vector may move
    // its strings and leave earlier pointers dangling. A method with two named parameters passes
    // three names, a put with an unnamed value just one.
    std::vector<LPOLESTR> pointers;
    for (std::wstring& name : names) pointers.push_back(name.data());
    if (!step(info.SetFuncAndParamNames(index, pointers.data(), static_cast<UINT>(pointers.size())),
              where + ": names")) {
      return false;
    }
    if (!function.help.empty()) {
      std::wstring help = Wide(function.help);
      if (!step(info.SetFuncDocString(index, help.data()), where + ": help")) return false;
    }
    // The index moves on only when the function is finished, since its names and help are attached
    // by the same number.
    ++index;
  }
  // Properties are numbered apart from functions and start at 0 again.
  index = 0;
  for (const framework::TypeVariable& variable : type.variables) {
    VARDESC description{};
    description.memid = variable.dispid;
    // Such a property has no storage in an object; it is reached through IDispatch by its
    // identifier.
    description.varkind = VAR_DISPATCH;
    description.elemdescVar.tdesc.vt = SystemType(variable.type);
    description.wVarFlags = variable.read_only ? VARFLAG_FREADONLY : 0;
    const std::string where = type.name + "." + variable.name;
    std::wstring name = Wide(variable.name);
    if (!step(info.AddVarDesc(index, &description), where + ": property") ||
        !step(info.SetVarName(index, name.data()), where + ": name")) {
      return false;
    }
    if (!variable.help.empty()) {
      std::wstring help = Wide(variable.help);
      if (!step(info.SetVarDocString(index, help.data()), where + ": help")) return false;
    }
    ++index;
  }
  return true;
}

// Lists the interfaces of a class by looking them up in `made`, so the interfaces must stand
// before the class in the library's types.
bool WriteClass(const framework::TypeInfo& type, ICreateTypeInfo& info,
                const std::map<std::string, ComPtr<ICreateTypeInfo>>& made, Steps& step) {
  UINT index = 0;
  for (const framework::ImplementedInterface& implemented : type.interfaces) {
    const auto found = made.find(implemented.name);
    // The code is a failure, so `step` records the missing name and this returns false.
    if (found == made.end()) return step(TYPE_E_ELEMENTNOTFOUND, type.name + ": interface " + implemented.name);
    ComPtr<ITypeInfo> interface_info;
    // The interface is still being built, but its creation object also answers as ITypeInfo, which
    // is the form a reference needs.
    if (!step(found->second->QueryInterface(IID_ITypeInfo, interface_info.ReceiveVoid()),
              type.name + ": type information of " + implemented.name)) {
      return false;
    }
    HREFTYPE reference = 0;
    // The flags combine: the default interface that the class calls out through, for its events,
    // carries both, and the default interface it offers carries only the first.
    INT flags =
        (implemented.is_default ? IMPLTYPEFLAG_FDEFAULT : 0) | (implemented.is_source ? IMPLTYPEFLAG_FSOURCE : 0);
    if (!step(info.AddRefTypeInfo(interface_info.get(), &reference),
              type.name + ": reference to " + implemented.name) ||
        !step(info.AddImplType(index, reference), type.name + ": implements " + implemented.name) ||
        !step(info.SetImplTypeFlags(index, flags), type.name + ": flags of " + implemented.name)) {
      return false;
    }
    ++index;
  }
  return true;
}

}  // namespace

// Works in a fixed order: the library's own attributes, the search for IDispatch, each type in
// turn, the layout of all types and the save. Only the last step stores the result, so a failure
// before it leaves no finished library behind.
bool WriteTypeLibrary(const framework::TypeLibrary& library, const std::string& file, std::string& error) {
  Steps step(error);
  ComPtr<ICreateTypeLib2> created;
  const std::wstring path = Wide(file);
  if (!step(::CreateTypeLib2(SYS_WIN32, path.c_str(), created.Receive()), "creating " + file)) return false;

  // The setters take pointers to characters that are not const, so each text is kept in a string
  // of its own for the length of the call.
  std::wstring name = Wide(library.name);
  std::wstring help = Wide(library.help);
  GUID guid = ToGuid(library.guid);
  if (!step(created->SetGuid(guid), "library identity") || !step(created->SetName(name.data()), "library name") ||
      !step(created->SetVersion(library.major, library.minor), "library version") ||
      !step(created->SetLcid(library.lcid), "library locale") ||
      !step(created->SetLibFlags(library.flags), "library flags") ||
      (!help.empty() && !step(created->SetDocString(help.data()), "library help"))) {
    return false;
  }
  if (!library.help_file.empty()) {
    std::wstring help_file = Wide(library.help_file);
    if (!step(created->SetHelpFileName(help_file.data()), "library help file")) return false;
  }

  // Every dispatch interface derives from IDispatch of the imported
  // standard library.
  ComPtr<ITypeInfo> dispatch;
  for (const framework::ImportedLibrary& imported : library.imports) {
    ComPtr<ITypeLib> standard;
    if (!step(LoadStandardLibrary(imported, standard.Receive()), "loading " + imported.file)) return false;
    // A library without IDispatch is no error by itself and the search goes on with the next
    // import, whereas one that cannot be loaded ends the write. The first match wins.
    if (SUCCEEDED(standard->GetTypeInfoOfGuid(IID_IDispatch, dispatch.Receive()))) break;
  }
  if (!dispatch) return step(TYPE_E_ELEMENTNOTFOUND, "IDispatch in the imported libraries");

  std::map<std::string, ComPtr<ICreateTypeInfo>> made;
  for (const framework::TypeInfo& type : library.types) {
    std::wstring type_name = Wide(type.name);
    const TYPEKIND kind = type.kind == TypeKind::kDispatch ? TKIND_DISPATCH : TKIND_COCLASS;
    ComPtr<ICreateTypeInfo> info;
    if (!step(created->CreateTypeInfo(type_name.data(), kind, info.Receive()), type.name)) return false;
    UINT flags = 0;
    if (type.kind == TypeKind::kDispatch) {
      flags = TYPEFLAG_FDISPATCHABLE | (type.hidden ? TYPEFLAG_FHIDDEN : 0);
    } else {
      flags = (type.creatable ? TYPEFLAG_FCANCREATE : 0) | (type.control ? TYPEFLAG_FCONTROL : 0) |
              (type.hidden ? TYPEFLAG_FHIDDEN : 0);
    }
    std::wstring type_help = Wide(type.help);
    if (!step(info->SetGuid(ToGuid(type.guid)), type.name + ": identity") ||
        !step(info->SetTypeFlags(flags), type.name + ": flags") ||
        (!type_help.empty() && !step(info->SetDocString(type_help.data()), type.name + ": help"))) {
      return false;
    }
    const bool written = type.kind == TypeKind::kDispatch ? WriteDispatch(type, *info.get(), *dispatch.get(), step)
                                                          : WriteClass(type, *info.get(), made, step);
    if (!written) return false;
    // Entered only after the type is written, under its name, which therefore has to be unique in
    // the library.
    made.emplace(type.name, info);
  }
  // Layout waits for a second pass, when every type and the references between them are in place.
  for (const framework::TypeInfo& type : library.types) {
    if (!step(made.at(type.name)->LayOut(), type.name + ": layout")) return false;
  }
  return step(created->SaveAllChanges(), "saving " + file);
}

}  // namespace korvex::com::tools
