/*
 * Tests the two steps from member tables to IDL. DispatchTypeInfo and EventTypeInfo turn tables of
 * members or events into a TypeInfo, with plain properties as variables and methods and indexed
 * properties as functions; WriteIdl then prints a TypeLibrary made of such types and of coclasses.
 * The results are compared whole, so order, ids and white space all count.
 */
#include <korvex/framework/automation/type_library.h>

#include <gtest/gtest.h>

#include <array>

namespace korvex::framework {
namespace {

constexpr std::array<Parameter, 1> kIndex = {Parameter{"index", VarType::kShort}};
// The unnamed second parameter is the value a put receives. "Line" lists it in its table entry,
// whereas "Cell" lists only its index.
constexpr std::array<Parameter, 2> kIndexAndValue = {Parameter{"index", VarType::kShort},
                                                     Parameter{"", VarType::kString}};
constexpr std::array<Parameter, 2> kArguments = {Parameter{"name", VarType::kString},
                                                 Parameter{"flag", VarType::kBool}};

// Methods, indexed properties and plain properties are mixed here on purpose of the split: the six
// members give two variables and six functions, since "Line" and "Cell" each need a get and a put.
// Parameters are kept as views of the arrays above, which therefore need static storage.
constexpr std::array<Member, 6> kMembers = {{
    {10, "Run", MemberKind::kMethod, VarType::kBool, Access::kGetSet, kArguments},
    {11, "Item", MemberKind::kIndexedProperty, VarType::kShort, Access::kGetOnly, kIndex},
    {12, "Line", MemberKind::kIndexedProperty, VarType::kString, Access::kGetSet, kIndexAndValue},
    {13, "Cell", MemberKind::kIndexedProperty, VarType::kBool, Access::kGetSet, kIndex},
    {1, "Count", MemberKind::kProperty, VarType::kShort, Access::kGetOnly, {}},
    {2, "Name", MemberKind::kProperty, VarType::kString, Access::kGetSet, {}},
}};

TEST(TypeLibraryTest, ADispatchInterfaceFollowsItsMemberTable) {
  const TypeInfo info = DispatchTypeInfo(GUID_NULL, "_DThing", "help", kMembers);
  EXPECT_EQ(info.name, "_DThing");
  EXPECT_EQ(info.help, "help");
  EXPECT_EQ(info.variables, (std::vector<TypeVariable>{{1, "Count", VarType::kShort, false, ""},
                                                       {2, "Name", VarType::kString, false, ""}}))
      << "no read-only marks: a set of a get-only property is refused when it comes";
  // A get takes only the index, even for "Line", whose table entry also lists the value. A put
  // returns nothing and ends with the value; for "Cell" that parameter is added with the
  // property's own type, kBool. The get-only "Item" has no put.
  const std::vector<TypeFunction> expected = {
      {10, "Run", FunctionKind::kMethod, VarType::kBool, {{"name", VarType::kString}, {"flag", VarType::kBool}}, ""},
      {11, "Item", FunctionKind::kPropertyGet, VarType::kShort, {{"index", VarType::kShort}}, ""},
      {12, "Line", FunctionKind::kPropertyGet, VarType::kString, {{"index", VarType::kShort}}, ""},
      {12,
       "Line",
       FunctionKind::kPropertyPut,
       VarType::kEmpty,
       {{"index", VarType::kShort}, {"", VarType::kString}},
       ""},
      {13, "Cell", FunctionKind::kPropertyGet, VarType::kBool, {{"index", VarType::kShort}}, ""},
      {13, "Cell", FunctionKind::kPropertyPut, VarType::kEmpty, {{"index", VarType::kShort}, {"", VarType::kBool}}, ""},
  };
  EXPECT_EQ(info.functions, expected);
}

TEST(TypeLibraryTest, WritesIdlForTheSystemsCompiler) {
  // The tables are static because a constexpr object may only refer to storage with a fixed
  // address, and the entries refer to their parameter lists.
  static constexpr std::array<Parameter, 1> kText = {Parameter{"text", VarType::kString}};
  static constexpr std::array<EventMember, 1> kEvents = {{{1, "Said", kText}}};
  static constexpr std::array<Member, 3> kSmall = {kMembers[0], kMembers[1], kMembers[4]};
  TypeLibrary library;
  // The last eight bytes are decimal here and hexadecimal in the IDL, so 9 to 16 appear as 09 to
  // 10. The version stays decimal there: minor 10 prints as "2.10", not as the "2.a" a registry
  // key would have.
  library.guid = {0x01020304, 0x0506, 0x0708, {9, 10, 11, 12, 13, 14, 15, 16}};
  library.name = "THINGLib";
  library.major = 2;
  library.minor = 10;
  library.lcid = 0x0409;
  library.flags = LIBFLAG_FCONTROL;
  library.help = "Thing \"module\"";
  // Only the file name reaches the IDL, in the importlib line; the id and version of the import
  // are not printed.
  library.imports.push_back({"stdole2.tlb", LIBID_StdOle, 2, 0});
  TypeInfo dispatch = DispatchTypeInfo({0x11, 0, 0, {}}, "_DThing", "", kSmall);
  dispatch.hidden = true;
  // Set by hand, because DispatchTypeInfo leaves the mark off even for a get-only property. Entry
  // 0 is "Count", the only plain property in kSmall.
  dispatch.variables[0].read_only = true;
  library.types.push_back(dispatch);
  library.types.push_back(EventTypeInfo({0x12, 0, 0, {}}, "_DThingEvents", "Events", kEvents));
  TypeInfo coclass;
  coclass.kind = TypeKind::kCoClass;
  coclass.guid = {0x13, 0, 0, {}};
  coclass.name = "Thing";
  coclass.control = true;
  coclass.creatable = false;
  // The two flags are the default and the source mark, in that order; the second entry has both
  // and prints as "[default, source]".
  coclass.interfaces = {{"_DThing", true, false}, {"_DThingEvents", true, true}};
  library.types.push_back(coclass);

  // Each line of the description becomes a comment line, and the empty one becomes a bare "//"
  // without a trailing blank. Quotes in help strings are escaped for IDL, hence the doubled
  // escapes in the literal. The event interface keeps its "properties:" heading although it has
  // none.
  EXPECT_EQ(WriteIdl(library, "First line.\n\nThird line."),
            "// First line.\n"
            "//\n"
            "// Third line.\n"
            "\n"
            "import \"oaidl.idl\";\n"
            "\n"
            "[ uuid(01020304-0506-0708-090A-0B0C0D0E0F10),\n"
            "  version(2.10),\n"
            "  lcid(0x0409),\n"
            "  helpstring(\"Thing \\\"module\\\"\"),\n"
            "  control ]\n"
            "library THINGLib\n"
            "{\n"
            "\timportlib(\"stdole2.tlb\");\n"
            "\n"
            "\t[ uuid(00000011-0000-0000-0000-000000000000),\n"
            "\t  hidden ]\n"
            "\tdispinterface _DThing\n"
            "\t{\n"
            "\t\tproperties:\n"
            "\t\t\t[id(1), readonly] short Count;\n"
            "\n"
            "\t\tmethods:\n"
            "\t\t\t[id(10)] VARIANT_BOOL Run(BSTR name, VARIANT_BOOL flag);\n"
            "\t\t\t[id(11), propget] short Item(short index);\n"
            "\t};\n"
            "\n"
            "\t[ uuid(00000012-0000-0000-0000-000000000000),\n"
            "\t  helpstring(\"Events\") ]\n"
            "\tdispinterface _DThingEvents\n"
            "\t{\n"
            "\t\tproperties:\n"
            "\n"
            "\t\tmethods:\n"
            "\t\t\t[id(1)] void Said(BSTR text);\n"
            "\t};\n"
            "\n"
            "\t[ uuid(00000013-0000-0000-0000-000000000000),\n"
            "\t  control,\n"
            "\t  noncreatable ]\n"
            "\tcoclass Thing\n"
            "\t{\n"
            "\t\t[default] dispinterface _DThing;\n"
            "\t\t[default, source] dispinterface _DThingEvents;\n"
            "\t};\n"
            "};\n");
}

}  // namespace
}  // namespace korvex::framework
