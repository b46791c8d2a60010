/*
 * Builds type descriptions from the member and event tables and writes a whole type library as IDL
 * text. DispatchTypeInfo and EventTypeInfo copy the table rows into a TypeInfo, which owns its
 * strings. WriteIdl then emits the header as comments, the library's attributes and imports, and
 * each type as a dispinterface or a coclass, all appended to one string. The text depends only on
 * the library and the header passed in.
 */
#include <korvex/framework/automation/type_library.h>

#include <algorithm>
#include <optional>

#include <korvex/platform/ascii.h>

namespace korvex::framework {

// The pointer goes into `types`, so adding or removing types can invalidate it. Null means no type
// has this GUID.
const TypeInfo* TypeLibrary::Find(const Guid& wanted) const {
  const auto found =
      std::find_if(types.begin(), types.end(), [&wanted](const TypeInfo& type) { return type.guid == wanted; });
  return found == types.end() ? nullptr : &*found;
}

// Unlike the member lookup by name, this comparison is case-sensitive.
const TypeInfo* TypeLibrary::Find(std::string_view wanted) const {
  const auto found =
      std::find_if(types.begin(), types.end(), [wanted](const TypeInfo& type) { return type.name == wanted; });
  return found == types.end() ? nullptr : &*found;
}

namespace {

std::vector<TypeParameter> ParametersOf(std::span<const Parameter> parameters) {
  std::vector<TypeParameter> converted;
  for (const Parameter& parameter : parameters) converted.push_back({std::string(parameter.name), parameter.type});
  return converted;
}

// The put value of an indexed property is its last parameter, unnamed; a
// table row may carry it or leave it to the property's own type.
void AddIndexedProperty(TypeInfo& info, const Member& member) {
  std::span<const Parameter> index = member.parameters;
  std::optional<Parameter> value;
  // Splits the put value off the index. A get-set row with parameters (Index short, unnamed
  // string) gives a get taking Index and a put taking Index and the string. A get-only row keeps
  // all its parameters as index.
  if (member.access == Access::kGetSet && !index.empty() && index.back().name.empty()) {
    value = index.back();
    index = index.first(index.size() - 1);
  }
  info.functions.push_back(
      {member.dispid, std::string(member.name), FunctionKind::kPropertyGet, member.type, ParametersOf(index), {}});
  if (member.access == Access::kGetSet) {
    std::vector<TypeParameter> put = ParametersOf(index);
    // With no unnamed last parameter in the row, the put value takes the type that the get
    // returns.
    put.push_back({"", value ? value->type : member.type});
    info.functions.push_back(
        {member.dispid, std::string(member.name), FunctionKind::kPropertyPut, VarType::kEmpty, std::move(put), {}});
  }
}

}  // namespace

// A plain property becomes one variable, and a method one function. An indexed property becomes a
// get function and, if it can be set, a put function under the same DISPID, since a variable has
// no parameters.
TypeInfo DispatchTypeInfo(const Guid& guid, std::string_view name, std::string_view help,
                          std::span<const Member> members) {
  TypeInfo info;
  info.kind = TypeKind::kDispatch;
  info.guid = guid;
  info.name = name;
  info.help = help;
  for (const Member& member : members) {
    switch (member.kind) {
      case MemberKind::kProperty:
        info.variables.push_back({member.dispid, std::string(member.name), member.type, false, {}});
        break;
      case MemberKind::kMethod:
        info.functions.push_back({member.dispid,
                                  std::string(member.name),
                                  FunctionKind::kMethod,
                                  member.type,
                                  ParametersOf(member.parameters),
                                  {}});
        break;
      case MemberKind::kIndexedProperty: AddIndexedProperty(info, member); break;
    }
  }
  return info;
}

// Events are described as methods without a result, because a sink returns nothing to the object
// that fires them.
TypeInfo EventTypeInfo(const Guid& guid, std::string_view name, std::string_view help,
                       std::span<const EventMember> events) {
  TypeInfo info;
  info.kind = TypeKind::kDispatch;
  info.guid = guid;
  info.name = name;
  info.help = help;
  for (const EventMember& event : events) {
    info.functions.push_back({event.dispid,
                              std::string(event.name),
                              FunctionKind::kMethod,
                              VarType::kEmpty,
                              ParametersOf(event.parameters),
                              {}});
  }
  return info;
}

namespace {

// The automation types as the IDL compiler names them.
std::string_view IdlType(VarType type) {
  switch (type) {
    case VarType::kEmpty: return "void";
    case VarType::kBool: return "VARIANT_BOOL";
    case VarType::kShort: return "short";
    case VarType::kLong: return "long";
    case VarType::kString: return "BSTR";
  }
  // Reached only by a value outside the enumerators, as each of them returns above.
  return "void";
}

// The IDL form of a GUID: the registry form without braces.
std::string IdlUuid(const Guid& guid) {
  const std::string text = ToString(guid);
  // Drops the first and last character, which are the braces, so the text from ToString must have
  // both.
  return text.substr(1, text.size() - 2);
}

std::string Quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    // Escapes the two characters that would end or alter an IDL string: a backslash in a help
    // file's path is written twice. Other characters pass through as they are.
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

// Puts one attribute on each line, with a comma after each but the last. Continuation lines get
// two more spaces, so they align with the text after "[ ".
void WriteAttributes(std::string& out, const std::string& indent, const std::vector<std::string>& attributes) {
  out += indent + "[ ";
  for (std::size_t i = 0; i < attributes.size(); ++i) {
    if (i > 0) out += ",\n" + indent + "  ";
    out += attributes[i];
  }
  out += " ]\n";
}

// An indexed get with DISPID 5 comes out as "[id(5), propget] BSTR Name(short Index);". The put of
// the same property has the same id, so propget and propput are what tell the two apart.
void WriteFunction(std::string& out, const TypeFunction& function) {
  out += "\t\t\t[id(" + std::to_string(function.dispid) + ")";
  if (function.kind == FunctionKind::kPropertyGet) out += ", propget";
  if (function.kind == FunctionKind::kPropertyPut) out += ", propput";
  if (!function.help.empty()) out += ", helpstring(" + Quoted(function.help) + ")";
  out += "] ";
  out += IdlType(function.result);
  out += " " + function.name + "(";
  for (std::size_t i = 0; i < function.parameters.size(); ++i) {
    if (i > 0) out += ", ";
    out += IdlType(function.parameters[i].type);
    // The put value has no name, so its type stands alone.
    if (!function.parameters[i].name.empty()) out += " " + function.parameters[i].name;
  }
  out += ");\n";
}

void WriteDispatch(std::string& out, const TypeInfo& type) {
  std::vector<std::string> attributes = {"uuid(" + IdlUuid(type.guid) + ")"};
  if (!type.help.empty()) attributes.push_back("helpstring(" + Quoted(type.help) + ")");
  if (type.hidden) attributes.push_back("hidden");
  WriteAttributes(out, "\t", attributes);
  out += "\tdispinterface " + type.name + "\n\t{\n";
  // Both headings, this one and "methods:", are written even when their list is empty, as the
  // properties of an event interface are.
  out += "\t\tproperties:\n";
  for (const TypeVariable& variable : type.variables) {
    out += "\t\t\t[id(" + std::to_string(variable.dispid) + ")";
    if (variable.read_only) out += ", readonly";
    if (!variable.help.empty()) out += ", helpstring(" + Quoted(variable.help) + ")";
    out += "] ";
    out += IdlType(variable.type);
    out += " " + variable.name + ";\n";
  }
  out += "\n\t\tmethods:\n";
  for (const TypeFunction& function : type.functions) WriteFunction(out, function);
  out += "\t};\n";
}

void WriteCoClass(std::string& out, const TypeInfo& type) {
  std::vector<std::string> attributes = {"uuid(" + IdlUuid(type.guid) + ")"};
  if (!type.help.empty()) attributes.push_back("helpstring(" + Quoted(type.help) + ")");
  if (type.hidden) attributes.push_back("hidden");
  if (type.control) attributes.push_back("control");
  // The flag is stored in the positive and written in the negative: a type that hosts can create
  // gets no attribute.
  if (!type.creatable) attributes.push_back("noncreatable");
  WriteAttributes(out, "\t", attributes);
  out += "\tcoclass " + type.name + "\n\t{\n";
  for (const ImplementedInterface& implemented : type.interfaces) {
    // "default" and "source" can apply together, giving "[default, source]" for the main event
    // interface; with neither, the brackets are left out.
    std::vector<std::string> flags;
    if (implemented.is_default) flags.push_back("default");
    if (implemented.is_source) flags.push_back("source");
    out += "\t\t";
    if (!flags.empty()) {
      out += "[";
      for (std::size_t i = 0; i < flags.size(); ++i) out += (i > 0 ? ", " : "") + flags[i];
      out += "] ";
    }
    out += "dispinterface " + implemented.name + ";\n";
  }
  out += "\t};\n";
}

}  // namespace

std::string WriteIdl(const TypeLibrary& library, std::string_view header) {
  std::string out;
  std::size_t begin = 0;
  // Turns each header line into a comment line. An empty line becomes a bare "//" without a
  // trailing space, and a final LF adds no extra line, since `begin` then equals the header's
  // size.
  while (begin < header.size()) {
    std::size_t end = header.find('\n', begin);
    if (end == std::string_view::npos) end = header.size();
    const std::string_view line = header.substr(begin, end - begin);
    out += line.empty() ? "//\n" : "// " + std::string(line) + "\n";
    // For a last line without LF, `end` is the size, so this steps one past it and the loop
    // condition ends the loop before substr could be called out of range.
    begin = end + 1;
  }
  if (!header.empty()) out += "\n";
  // The automation types (BSTR, VARIANT_BOOL) come from the system's IDL.
  out += "import \"oaidl.idl\";\n\n";

  std::vector<std::string> attributes = {
      "uuid(" + IdlUuid(library.guid) + ")",
      "version(" + std::to_string(library.major) + "." + std::to_string(library.minor) + ")",
      "lcid(0x" + platform::UpperHex(library.lcid, 4) + ")"};
  if (!library.help.empty()) attributes.push_back("helpstring(" + Quoted(library.help) + ")");
  if (!library.help_file.empty()) attributes.push_back("helpfile(" + Quoted(library.help_file) + ")");
  // The flags are bits of one number, so several of these attributes can appear together.
  if ((library.flags & LIBFLAG_FCONTROL) != 0) attributes.push_back("control");
  if ((library.flags & LIBFLAG_FHIDDEN) != 0) attributes.push_back("hidden");
  if ((library.flags & LIBFLAG_FRESTRICTED) != 0) attributes.push_back("restricted");
  WriteAttributes(out, "", attributes);
  out += "library " + library.name + "\n{\n";
  for (const ImportedLibrary& imported : library.imports) out += "\timportlib(" + Quoted(imported.file) + ");\n";
  // Types keep the order they have in the library; nothing is sorted or declared ahead, so
  // interfaces should stand before the coclass that names them.
  for (const TypeInfo& type : library.types) {
    out += "\n";
    if (type.kind == TypeKind::kDispatch) {
      WriteDispatch(out, type);
    } else {
      WriteCoClass(out, type);
    }
  }
  out += "};\n";
  return out;
}

}  // namespace korvex::framework
