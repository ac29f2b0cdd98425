// JSON text of values: the exact characters of every kind of value, because the back ends keep
// what was written and read it again, and the text must be JSON that any reader accepts.
#include "support/StructureDefinitions.h"

#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/Variant.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::field;
using quarvo::test::serverField;
using quarvo::test::structure;
using quarvo::test::TestTypes;

namespace {

// One value with its exact JSON text. The name appears in the failure message, since the values
// themselves are hard to tell apart there.
struct JsonCase {
    const char* name;
    Variant value;
    std::string expected;
};

using Fields = std::vector<std::pair<std::string, Variant>>;

// The Fields parameter gives a brace list one type to become, so the tests can write fields inline
// without spelling out the vector of pairs.
Variant structureValue(Fields fields) { return Variant(fields); }

// parse fills an existing object. Wrapping it makes an expression that fits inside a case table,
// and guidOf does the same for Guid.
DateTime timeOf(const std::string& text)
{
    DateTime time;
    time.parse(text);
    return time;
}

Guid guidOf(const std::string& text)
{
    Guid guid;
    guid.parse(text);
    return guid;
}

// Without a manager there are no type definitions, so extension objects in the cases stay encoded.
// An indent of 0 puts the outermost braces at the left margin.
void expectCases(const std::vector<JsonCase>& cases, const std::shared_ptr<NamespaceManager>& manager = nullptr,
                 int indent = 0)
{
    for (const auto& c : cases) {
        const std::string json = c.value.toJson(manager, indent);
        EXPECT_EQ(json, c.expected) << c.name;
        // A second check independent of the expected text: if the writer and the expectation
        // shared the same mistake, such as a missing escape, the comparison alone would pass.
        EXPECT_TRUE(nlohmann::json::accept(json)) << c.name << ": not JSON: " << json;
    }
}

} // namespace

TEST(VariantJsonTest, ScalarsOfEveryBuiltInType)
{
    // JSON has no notation for NaN or the infinities, so the cases below expect null for them.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double infinity = std::numeric_limits<double>::infinity();
    // Booleans are written as 1 and 0. Floating point numbers use the shortest text that reads
    // back to the same value in their own type, so 0.1f gives 0.1 and not the longer digits of its
    // double value. A byte that is not UTF-8 becomes U+FFFD. The control character string passes
    // its length, 11, because it ends in a zero byte that a plain literal would lose. The literal
    // after \xff is split because b is a hex digit and would join the escape. With info bits set,
    // the status code's Symbol falls back to hex.
    expectCases({
        {"empty", Variant(), "\"\""},
        {"true", Variant(true), "1"},
        {"false", Variant(false), "0"},
        {"sbyte", Variant(int8_t(-5)), "-5"},
        {"byte", Variant(uint8_t(255)), "255"},
        {"int16", Variant(int16_t(-32768)), "-32768"},
        {"uint16", Variant(uint16_t(65535)), "65535"},
        {"int32", Variant(int32_t(-7)), "-7"},
        {"uint32", Variant(uint32_t(4294967295u)), "4294967295"},
        {"int64", Variant(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
        {"uint64", Variant(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
        {"float", Variant(2.5f), "2.5"},
        {"float shortest as float", Variant(0.1f), "0.1"},
        {"double", Variant(0.1), "0.1"},
        {"double beyond six digits", Variant(123456789.0), "123456789"},
        {"double needing seventeen digits", Variant(0.1 + 0.2), "0.30000000000000004"},
        {"small double", Variant(1e-7), "1e-07"},
        {"large double", Variant(1.5e300), "1.5e+300"},
        {"negative zero", Variant(-0.0), "-0"},
        {"nan", Variant(nan), "null"},
        {"infinity", Variant(infinity), "null"},
        {"negative infinity", Variant(-infinity), "null"},
        {"float nan", Variant(std::numeric_limits<float>::quiet_NaN()), "null"},
        {"string", Variant("ab"), "\"ab\""},
        {"string with quote", Variant("a\"b"), "\"a\\\"b\""},
        {"string with backslash", Variant("C:\\temp"), "\"C:\\\\temp\""},
        {"string with control characters", Variant(std::string("l1\nl2\tx\r\x01\x1f\0", 11)),
         "\"l1\\nl2\\tx\\r\\u0001\\u001f\\u0000\""},
        {"string with UTF-8", Variant("\xc3\xa4\xe2\x82\xac"), "\"\xc3\xa4\xe2\x82\xac\""},
        {"string with bytes that are no UTF-8",
         Variant("a\xff"
                 "b"),
         "\"a\xef\xbf\xbd"
         "b\""},
        {"date time", Variant(timeOf("2024-05-06 07:08:09.1234567")), "\"2024-05-06 07:08:09.123.456.7\""},
        {"byte string", Variant(ByteString{0x01, 0xab}), "\"01ab\""},
        {"empty byte string", Variant(ByteString()), "\"\""},
        {"localized text", Variant(LocalizedText("en", "Hi")), "{\"locale\": \"en\", \"text\": \"Hi\"}"},
        {"localized text with quotes", Variant(LocalizedText("e\"n", "say \"hi\"")),
         "{\"locale\": \"e\\\"n\", \"text\": \"say \\\"hi\\\"\"}"},
        {"guid", Variant(guidOf("72962b91-fa75-4ae6-8d28-b404dc7daf63")), "\"{72962b91-fa75-4ae6-8d28-b404dc7daf63}\""},
        {"node id", Variant(NodeId(85, 0)), "\"i=85\""},
        {"node id with quote", Variant(NodeId("a\"b", 2)), "\"ns=2;s=a\\\"b\""},
        {"qualified name", Variant(QualifiedName("x", 2)), "\"ns=2:x\""},
        {"status code", Variant(StatusCode::Good), "{\"Code\":0,\"Symbol\":\"Good\"}"},
        {"status code with info bits", Variant(static_cast<StatusCode>(0x800A0480u)),
         "{\"Code\":2148140160,\"Symbol\":\"0x800a0480\"}"},
    });
}

// A DiagnosticInfo keeps every member, laid out as a structure, its inner chain nested.
TEST(VariantJsonTest, DiagnosticInfosWithTheirInnerChain)
{
    // Only additionalInfo is set, so the expected inner text shows the defaults of the other
    // members: -1 for the indexes, Good for the status and null where the chain ends.
    DiagnosticInfo inner;
    inner.additionalInfo = "in\"ner";
    DiagnosticInfo outer;
    outer.symbolicId = 3;
    outer.namespaceUri = 1;
    outer.locale = 2;
    outer.localizedText = 4;
    outer.additionalInfo = "more";
    outer.innerStatusCode = StatusCode::BadTimeout;
    outer.innerDiagnosticInfo = std::make_unique<DiagnosticInfo>(inner);
    // The same layout as an outermost object but one level deeper: two tabs before each name, two
    // between colon and value, and one before the closing brace. The quote in the text must come
    // out escaped.
    const std::string innerText =
        "{\n\t\t\"SymbolicId\":\t\t-1,\n\t\t\"NamespaceUri\":\t\t-1,\n\t\t\"Locale\":\t\t-1,\n"
        "\t\t\"LocalizedText\":\t\t-1,\n\t\t\"AdditionalInfo\":\t\t\"in\\\"ner\",\n"
        "\t\t\"InnerStatusCode\":\t\t{\"Code\":0,\"Symbol\":\"Good\"},\n"
        "\t\t\"InnerDiagnosticInfo\":\t\tnull\n\t}\n";
    // The expected text of a DiagnosticInfo with nothing set, also used for both elements of the
    // array case.
    const std::string defaultText = "{\n\t\"SymbolicId\":\t-1,\n\t\"NamespaceUri\":\t-1,\n\t\"Locale\":\t-1,\n"
                                    "\t\"LocalizedText\":\t-1,\n\t\"AdditionalInfo\":\t\"\",\n"
                                    "\t\"InnerStatusCode\":\t{\"Code\":0,\"Symbol\":\"Good\"},\n"
                                    "\t\"InnerDiagnosticInfo\":\tnull\n}\n";
    // A nested object ends with its own line break, so the brace of the outer one follows
    // innerText directly. In the array the separating comma therefore starts a new line. Symbol
    // holds the description of the status code and not its name, as BadTimeout shows.
    expectCases({
        {"default", Variant(DiagnosticInfo()), defaultText},
        {"every member and an inner one", Variant(outer),
         "{\n\t\"SymbolicId\":\t3,\n\t\"NamespaceUri\":\t1,\n\t\"Locale\":\t2,\n\t\"LocalizedText\":\t4,\n"
         "\t\"AdditionalInfo\":\t\"more\",\n"
         "\t\"InnerStatusCode\":\t{\"Code\":2148139008,\"Symbol\":\"The operation timed out.\"},\n"
         "\t\"InnerDiagnosticInfo\":\t" +
             innerText + "}\n"},
        {"array", Variant(std::vector<DiagnosticInfo>{DiagnosticInfo(), DiagnosticInfo()}),
         "[\n" + defaultText + ",\n" + defaultText + "]\n"},
    });
}

TEST(VariantJsonTest, ArraysOneElementPerLine)
{
    // Elements are joined by a comma and a line break, and the closing bracket follows the last
    // element directly. An array inside a Variant array brings its own final line break, which is
    // why the outer bracket then stands on a line of its own. NaN becomes null and is not dropped,
    // so elements keep their positions.
    expectCases({
        {"int32", Variant(std::vector<int32_t>{1, 2, 3}), "[\n1,\n2,\n3]\n"},
        {"empty int32", Variant(std::vector<int32_t>{}), "[\n]\n"},
        {"empty string", Variant(std::vector<std::string>{}), "[\n]\n"},
        {"boolean", Variant(std::vector<bool>{true, false}), "[\n1,\n0]\n"},
        {"double with nan", Variant(std::vector<double>{0.1, std::nan("")}), "[\n0.1,\nnull]\n"},
        {"float", Variant(std::vector<float>{0.1f, -2.0f}), "[\n0.1,\n-2]\n"},
        {"string", Variant(std::vector<std::string>{"a", "b\"c"}), "[\n\"a\",\n\"b\\\"c\"]\n"},
        {"byte string", Variant(std::vector<ByteString>{ByteString{0xff}, ByteString()}), "[\n\"ff\",\n\"\"]\n"},
        {"localized text", Variant(std::vector<LocalizedText>{LocalizedText("en", "a")}),
         "[\n{\"locale\": \"en\", \"text\": \"a\"}]\n"},
        {"node id", Variant(std::vector<NodeId>{NodeId(1, 0), NodeId("x", 2)}), "[\n\"i=1\",\n\"ns=2;s=x\"]\n"},
        {"variant", Variant(std::vector<Variant>{Variant(int32_t(1)), Variant("x"), Variant(std::vector<int32_t>{4})}),
         "[\n1,\n\"x\",\n[\n4]\n]\n"},
        {"status code", Variant(std::vector<StatusCode>{StatusCode::Good, StatusCode::BadTimeout}),
         "[\n{\"Code\":0,\"Symbol\":\"Good\"},\n{\"Code\":2148139008,\"Symbol\":\"The operation timed out.\"}]\n"},
    });
}

TEST(VariantJsonTest, StructuresWithTabsAndLineBreaks)
{
    // Used both alone and as a field of another structure, so the cases show the same content at
    // two depths.
    const Variant idAndText = structureValue({{"id", Variant(int32_t(7))}, {"v", Variant("ab")}});
    // A field at depth n has n tabs before its name and n after the colon, counting from 1. Nested
    // structures and arrays end with a line break, so the comma after them lands at the start of
    // the next line. Array elements inside a field get no tabs when they are plain numbers. Field
    // names are escaped like string values.
    expectCases({
        {"structure", idAndText, "{\n\t\"id\":\t7,\n\t\"v\":\t\"ab\"\n}\n"},
        {"nested structure", structureValue({{"sub", idAndText}, {"ok", Variant(true)}}),
         "{\n\t\"sub\":\t{\n\t\t\"id\":\t\t7,\n\t\t\"v\":\t\t\"ab\"\n\t}\n,\n\t\"ok\":\t1\n}\n"},
        {"array field", structureValue({{"a", Variant(std::vector<int32_t>{1, 2})}, {"b", Variant(false)}}),
         "{\n\t\"a\":\t[\n1,\n2]\n,\n\t\"b\":\t0\n}\n"},
        {"empty structure", structureValue({}), "{\n}\n"},
        {"field name escaped", structureValue({{"a\"b\n", Variant(int32_t(1))}}), "{\n\t\"a\\\"b\\n\":\t1\n}\n"},
        {"array of structures",
         Variant(std::vector<ExpandedComplexValue>{ExpandedComplexValue({{"id", Variant(int32_t(1))}}),
                                                   ExpandedComplexValue({{"id", Variant(int32_t(2))}})}),
         "[\n{\n\t\"id\":\t1\n}\n,\n{\n\t\"id\":\t2\n}\n]\n"},
    });
}

TEST(VariantJsonTest, IndentShiftsEveryLineOfAStructure)
{
    const Variant value = structureValue({{"id", Variant(int32_t(7))}});
    // With an indent of 2 the fields move to three tabs and the closing brace to two. The opening
    // brace gets none, because the caller has already placed the cursor.
    EXPECT_EQ(value.toJson(nullptr, 2), "{\n\t\t\t\"id\":\t\t\t7\n\t\t}\n");
    const Variant array(std::vector<ExpandedComplexValue>{ExpandedComplexValue({{"id", Variant(int32_t(1))}})});
    // In an array of structures the indent applies to the braces of each element and, one tab
    // deeper, to the fields. The array's own brackets stay at the margin.
    EXPECT_EQ(array.toJson(nullptr, 1), "[\n\t{\n\t\t\"id\":\t\t1\n\t}\n]\n");
}

TEST(VariantJsonTest, DoublesReadBackToTheSameValue)
{
    // The list covers fractions that need up to 17 digits and both ends of the range, down to the
    // smallest subnormal. The literal -9007199254740993.0 is 2^53 + 1 in size and is already
    // rounded to -9007199254740992 when compiled, so that is the value to be kept.
    const std::vector<double> values = {0.1,
                                        1.0 / 3.0,
                                        2.0 / 3.0 * 1e-300,
                                        123456789.123456789,
                                        -9007199254740993.0,
                                        std::numeric_limits<double>::max(),
                                        std::numeric_limits<double>::lowest(),
                                        std::numeric_limits<double>::min(),
                                        std::numeric_limits<double>::denorm_min(),
                                        std::numeric_limits<double>::epsilon()};
    const std::string json = Variant(values).toJson(nullptr, 0);
    const auto parsed = nlohmann::json::parse(json);
    ASSERT_EQ(parsed.size(), values.size());
    for (size_t i = 0; i < values.size(); ++i) {
        // Compared exactly and not within a tolerance, since losing the last bit is the error this
        // test looks for.
        EXPECT_EQ(parsed[i].get<double>(), values[i]) << json;
    }
    // A float takes its own path to text. 16777217 does not fit a float and becomes 16777216, and
    // a third of that rounds to 5592405.5, which the text must preserve.
    const float single = 16777217.0f / 3.0f;
    EXPECT_EQ(std::stof(Variant(single).toJson(nullptr, 0)), single);
}

namespace {

// Definitions of the test server: the index of each is its position here.
enum TestType : uint32_t { IdAndText, Single, Outer, Choice, Mode, WithMode, WithItems };

// The order must match TestType, because the index is also used to form the encoding id.
// serverField refers to another definition in this list by name. A third argument names the field
// that holds the element count, so n counts the items of WithItems. In Choice, SwitchValue selects
// which of the later fields is present.
TestTypes testTypes()
{
    return TestTypes({
        structure("IdAndText", {field("id", "Int32"), field("v", "String")}),
        structure("Single", {field("id", "Int32")}),
        structure("Outer", {serverField("sub", "IdAndText"), field("ok", "Boolean")}),
        structure("Choice", {field("SwitchValue", "UInt32"), field("A", "Int32"), field("B", "String")}),
        quarvo::test::enumeration("Mode", 32),
        structure("WithMode", {serverField("mode", "Mode")}),
        structure("WithItems", {field("n", "Int32"), serverField("items", "Single", "n")}),
    });
}

} // namespace

TEST(VariantJsonTest, ExtensionObjectsAreExpandedIntoTheirFields)
{
    // A fresh set of definitions for this test, so types are not shared with other tests.
    TestTypes types = testTypes();
    // The hex is the encoded body, integers with the low byte first: 07000000 is 7, 02000000 is a
    // string length of 2, and 6162 is "ab". The union writes its switch value and the chosen field
    // and leaves out A. The count n of WithItems is left out, as the array shows it. Objects in an
    // array are joined by a comma without a line break, unlike arrays of expanded structures. One
    // element of unknown type stays encoded while its neighbour is still expanded.
    expectCases(
        {
            {"structure", TestTypes::value(IdAndText, "07000000 02000000 6162"),
             "{\n\t\"id\":\t7,\n\t\"v\":\t\"ab\"\n}\n"},
            {"nested structure", TestTypes::value(Outer, "07000000 02000000 6162 01"),
             "{\n\t\"sub\":\t{\n\t\t\"id\":\t\t7,\n\t\t\"v\":\t\t\"ab\"\n\t}\n,\n\t\"ok\":\t1\n}\n"},
            {"union", TestTypes::value(Choice, "02000000 02000000 6162"),
             "{\n\t\"SwitchValue\":\t2,\n\t\"B\":\t\"ab\"\n}\n"},
            {"enumeration", TestTypes::value(WithMode, "03000000"), "{\n\t\"mode\":\t3\n}\n"},
            {"array of structures in a field", TestTypes::value(WithItems, "02000000 01000000 02000000"),
             "{\n\t\"items\":\t[\n\t{\n\t\t\"id\":\t\t1\n\t}\n,\n\t{\n\t\t\"id\":\t\t2\n\t}\n]\n\n}\n"},
            {"array of objects",
             Variant(std::vector<ExtensionObject::Ptr>{TestTypes::object(Single, "01000000"),
                                                       TestTypes::object(Single, "02000000")}),
             "[\n{\n\t\"id\":\t1\n\n},{\n\t\"id\":\t2\n\n}]\n"},
            {"array with an element that cannot be expanded",
             Variant(std::vector<ExtensionObject::Ptr>{TestTypes::object(Single, "01000000"),
                                                       TestTypes::object(99, "02000000")}),
             "[\n{\n\t\"id\":\t1\n\n},{\n\t\"encodingId\":\t\"ns=2;i=2099\",\n\t\"encoding\":\t\"binary\",\n\t"
             "\"body\":\t\"02000000\"\n\n}]\n"},
        },
        types.manager);
}

// Nothing that cannot be expanded is written as a placeholder: the object keeps its encoding id
// and its body.
TEST(VariantJsonTest, ObjectsThatCannotBeExpandedKeepTheirEncodedBody)
{
    TestTypes types = testTypes();
    // Index 99 lies past the definitions in testTypes, so the manager cannot know the type.
    const Variant undefined = TestTypes::value(99, "07000000");
    // The string claims two bytes and only one follows. The id before it decodes well, but the
    // object must not be written half expanded.
    const Variant shortBody = TestTypes::value(IdAndText, "07000000 02000000 61");
    const Variant array(std::vector<ExtensionObject::Ptr>{TestTypes::object(Single, "01000000")});
    // Builds the expected fallback: the encoding id as 2000 plus the index, and the body in
    // lowercase hex without spaces, so no byte of the input is lost.
    const auto encoded = [](uint32_t index, const std::string& body) {
        return "{\n\t\"encodingId\":\t\"ns=2;i=" + std::to_string(2000 + index) +
               "\",\n\t\"encoding\":\t\"binary\",\n\t\"body\":\t\"" + body + "\"\n}\n";
    };
    // Each of these fails for a different reason: no definition, a body that ends too early, and a
    // switch value of 3 where Choice has two fields to select.
    expectCases(
        {
            {"type without definition", undefined, encoded(99, "07000000")},
            {"body shorter than its definition", shortBody, encoded(IdAndText, "070000000200000061")},
            {"bad union switch value", TestTypes::value(Choice, "03000000 01000000"),
             encoded(Choice, "0300000001000000")},
        },
        types.manager);
    // These bodies are well formed and would expand with a manager. Leaving it out must lead to
    // the encoded form and not to an error.
    expectCases({
        {"no manager", TestTypes::value(Single, "01000000"), encoded(Single, "01000000")},
        {"no manager, array", array,
         "[\n{\n\t\"encodingId\":\t\"ns=2;i=2001\",\n\t\"encoding\":\t\"binary\",\n\t\"body\":\t\"01000000\"\n\n}]\n"},
        {"no manager, empty array", Variant(std::vector<ExtensionObject::Ptr>{}), "[\n]\n"},
    });
    // For extension objects the closing bracket of an empty array takes the indent, while an array
    // of expanded structures leaves its bracket at the margin.
    EXPECT_EQ(Variant(std::vector<ExtensionObject::Ptr>{}).toJson(nullptr, 2), "[\n\t\t]\n");
}

// A body may hold a Variant whose ExtensionObject holds a Variant whose ExtensionObject ... each
// expanded only while rendering. A deep enough chain must not exhaust the stack.
TEST(VariantJsonTest, DeeplyNestedObjectsInsideVariantsStopExpanding)
{
    // Outer comes first so that it has index 0, the id the nested objects refer to. Holder's v is
    // an array counted by n, so the JSON shows a list for v and leaves n out.
    TestTypes types({
        structure("Outer", {serverField("h", "Holder")}),
        structure("Holder", {field("n", "Int32"), field("v", "Variant", "n")}),
    });
    // Level k: n = 1, then one Variant holding an ExtensionObject of Outer (ns=2;i=2000) whose
    // body is level k-1. Built from the inside out with the lengths known beforehand.
    constexpr int levels = 3000;
    // Four zero bytes make n = 0, so no Variant follows and the chain ends here.
    const std::vector<uint8_t> innermost = {0, 0, 0, 0};
    std::vector<std::vector<uint8_t>> prefixes;
    // Length of the body one level further in. It must be known before the prefix around it can be
    // written.
    uint32_t innerLength = static_cast<uint32_t>(innermost.size());
    for (int level = 0; level < levels; ++level) {
        std::vector<uint8_t> prefix = {1, 0, 0, 0, 0x16, 0x01, 0x02, 0xd0, 0x07, 0x01};
        // Appends the length as four bytes, low byte first: 4 becomes 4, 0, 0, 0.
        for (int shift = 0; shift < 32; shift += 8) {
            prefix.push_back(static_cast<uint8_t>(innerLength >> shift));
        }
        // Grows only after the length was written, because a level's length field covers what lies
        // inside and not its own prefix. Each level adds 10 fixed bytes and 4 for the length, so
        // the lengths run 4, 18, 32 and the full body has 4 + 3000 * 14 = 42004 bytes.
        innerLength += static_cast<uint32_t>(prefix.size());
        prefixes.push_back(std::move(prefix));
    }
    ByteString body;
    // The prefixes were collected from the inside out, so they are written in reverse to put the
    // outermost level first.
    for (auto it = prefixes.rbegin(); it != prefixes.rend(); ++it) {
        body.insert(body.end(), it->begin(), it->end());
    }
    // No level has bytes after its nested object, so a single innermost body at the end completes
    // all of them.
    body.insert(body.end(), innermost.begin(), innermost.end());
    const Variant value(std::make_shared<EncodedExtensionObject>(ExpandedNodeId(TestTypes::encodingId(0)),
                                                                 ExtensibleParameterBodyType::ByteString, body));

    // Reaching the next line is part of the test: with a stack frame or more for each of the 3000
    // levels, unbounded expansion could crash here.
    const std::string json = value.toJson(types.manager, 0);
    // Past the bound an object keeps its encoded body.
    EXPECT_NE(json.find("\"encodingId\":"), std::string::npos);
    // Where expansion stops, the brackets opened by the levels above must still be closed
    // properly.
    EXPECT_TRUE(nlohmann::json::accept(json));
    // The first levels are rendered in full.
    EXPECT_EQ(json.rfind("{\n\t\"h\":\t{\n\t\t\"v\":\t\t[\n{\n\t\t\t\"h\":\t\t\t{\n", 0), 0u) << json.substr(0, 200);
}
