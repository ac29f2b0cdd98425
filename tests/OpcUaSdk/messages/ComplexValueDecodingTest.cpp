// Decoding of structure bodies with a server's type definitions: field by field, arrays with
// length fields, unions, enumerations, base types, and failures that end within bounds.
#include "messages/ComplexValueDecoding.h"
#include "support/LogCapture.h"
#include "support/StructureDefinitions.h"

#include <opcua/messages/BinaryCodec.h>
#include <opcua/messages/NamespaceManager.h>
#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/Variant.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::bufferFromHex;
using quarvo::test::field;
using quarvo::test::LogCapture;
using quarvo::test::serverField;
using quarvo::test::structure;
using quarvo::test::TestTypes;

namespace {

using Fields = std::vector<ExpandedComplexValue::Field>;

// Decodes `bodyHex` as one value of a field of `typeName` (namespace 2).
struct DecodeResult {
    bool decoded = false;
    Variant value;
    // The read position after the call, set after a failure as well. It shows whether the decoder
    // took exactly the bytes of the value.
    uint32_t bytesRead = 0;
};

// Decodes the body as the value of one field, so a structure goes through the path for nested
// structures here. The arrays it yields can differ in type from those of decodeFieldsOf, which
// takes the path for the outermost structure.
DecodeResult decodeAs(TestTypes& types, FieldType field, const std::string& bodyHex)
{
    auto codec = std::make_shared<BinaryCodec>();
    auto buffer = bufferFromHex(bodyHex);
    DecodeResult result;
    // The result arrives in the last argument; the temporary Variant serves only to call the
    // member function.
    result.decoded = Variant().decode(codec, types.manager, buffer, field, result.value);
    result.bytesRead = buffer->getPosition();
    return result;
}

struct FieldsResult {
    bool decoded = false;
    ExpandedComplexValue value;
};

// Looks up the definition by its name in the server's namespace and decodes its fields directly,
// as for the outermost structure of a value. Note that decodeFields takes the manager before the
// codec, while decode takes them the other way round.
FieldsResult decodeFieldsOf(TestTypes& types, const std::string& typeName, const std::string& bodyHex)
{
    auto codec = std::make_shared<BinaryCodec>();
    auto buffer = bufferFromHex(bodyHex);
    auto definition = types.manager->getTypeDefinition(QualifiedName(typeName, quarvo::test::serverNamespace));
    FieldsResult result;
    result.decoded = Variant().decodeFields(types.manager, codec, buffer, definition, result.value);
    return result;
}

// Wraps fields into the Variant that a nested structure is expected to decode to.
Variant complex(const Fields& fields) { return Variant(ExpandedComplexValue(fields)); }

} // namespace

TEST(ComplexValueDecodingTest, BuiltInFieldTypes)
{
    // No server types are registered, so each name below has to be resolved as a built-in type.
    TestTypes types({});
    struct Case {
        const char* typeName;
        const char* bodyHex;
        Variant expected;
    };
    // The Boolean byte 02 checks that any value other than zero counts as true. The first byte of
    // a LocalizedText is a mask: 02 means text only, 03 means locale and then text. The NodeId
    // 0055 is the two-byte form with the id 0x55 = 85.
    const std::vector<Case> cases = {
        {"Boolean", "02", Variant(true)},
        {"Boolean", "00", Variant(false)},
        {"SByte", "fb", Variant(int8_t(-5))},
        {"Char", "fb", Variant(int8_t(-5))},
        {"Byte", "ff", Variant(uint8_t(255))},
        {"Int16", "feff", Variant(int16_t(-2))},
        {"UInt16", "3412", Variant(uint16_t(0x1234))},
        {"Int32", "f9ffffff", Variant(int32_t(-7))},
        {"UInt32", "78563412", Variant(uint32_t(0x12345678))},
        {"Int64", "feffffffffffffff", Variant(int64_t(-2))},
        {"UInt64", "0100000000000080", Variant(uint64_t(0x8000000000000001ull))},
        {"Float", "00002040", Variant(2.5f)},
        {"Double", "000000000000f83f", Variant(1.5)},
        {"String", "020000006162", Variant("ab")},
        {"CharArray", "020000006162", Variant("ab")},
        {"ByteString", "0200000001ab", Variant(ByteString{0x01, 0xab})},
        {"LocalizedText", "02 02000000 4869", Variant(LocalizedText("", "Hi"))},
        {"LocalizedText", "03 02000000 656e 02000000 4869", Variant(LocalizedText("en", "Hi"))},
        {"NodeId", "0055", Variant(NodeId(85, 0))},
        {"QualifiedName", "0200 01000000 78", Variant(QualifiedName("x", 2))},
    };
    for (const auto& c : cases) {
        const DecodeResult result = decodeAs(types, field("f", c.typeName), c.bodyHex);
        EXPECT_TRUE(result.decoded) << c.typeName << " " << c.bodyHex;
        EXPECT_EQ(result.value, c.expected) << c.typeName << " " << c.bodyHex << ": " << result.value.toString(256);
        // A value can be right although too many or too few bytes were taken, and in a structure
        // the next field would then be read from the wrong place.
        EXPECT_EQ(result.bytesRead, quarvo::test::fromHex(c.bodyHex).size()) << c.typeName;
    }
}

TEST(ComplexValueDecodingTest, BuiltInNamesInTheBinarySchemaNamespace)
{
    TestTypes types({});
    // The position in this list is the namespace index, so 2 is the binary schema namespace and 1
    // is the server's own. The last argument of field() below selects between them.
    types.manager->setSessionNamespaces(
        {NamespaceManager::OpcUaNamespaceUri, "urn:server", NamespaceManager::BinarySchemaNamespaceUri});
    EXPECT_EQ(decodeAs(types, field("f", "Int32", "", -1, 2), "07000000").value, Variant(int32_t(7)));
    // The same name in any other namespace is a type of the server's own.
    LogCapture log;
    // Index 1 belongs to the server, which has defined no Int32. The decode must fail and must not
    // fall back to the built-in type of the same name.
    EXPECT_FALSE(decodeAs(types, field("f", "Int32", "", -1, 1), "07000000").decoded);
    EXPECT_EQ(log.count("TestServer: Failed to find type definition for field f, of type [ns=1:Int32]."), 1u);
}

TEST(ComplexValueDecodingTest, EnumerationWidths)
{
    TestTypes types({quarvo::test::enumeration("E8", 8), quarvo::test::enumeration("E16", 16),
                     quarvo::test::enumeration("E32", 32), quarvo::test::enumeration("E64", 64)});
    // The width in the definition decides how many bytes are read and which unsigned type results.
    // Widths of 8, 16 and 32 bits are covered; an enumeration of 64 bits is refused even though
    // its eight bytes are there.
    EXPECT_EQ(decodeAs(types, serverField("f", "E8"), "05").value, Variant(uint8_t(5)));
    EXPECT_EQ(decodeAs(types, serverField("f", "E16"), "0500").value, Variant(uint16_t(5)));
    EXPECT_EQ(decodeAs(types, serverField("f", "E32"), "05000000").value, Variant(uint32_t(5)));
    EXPECT_FALSE(decodeAs(types, serverField("f", "E64"), "0500000000000000").decoded);
}

TEST(ComplexValueDecodingTest, NestedStructureFieldsAndLengthFields)
{
    // The third argument of field() names the earlier field that holds the number of elements. In
    // Texts two such counts, one UInt32 and one Int32, serve two different arrays, so each array
    // must find its own.
    TestTypes types({
        structure("Point", {field("x", "Int32"), field("y", "Int32")}),
        structure("Counted", {field("n", "Int32"), field("v", "Int32", "n")}),
        structure("Dangling", {field("v", "Int32", "missing")}),
        structure("Empty", {}),
        structure("Path", {field("n", "Int32"), serverField("points", "Point", "n")}),
        structure("Texts", {field("n", "UInt32"), field("t", "String", "n"), field("m", "Int32"),
                            field("q", "QualifiedName", "m")}),
        quarvo::test::enumeration("Mode", 16),
        structure("Modes", {field("n", "Int32"), serverField("m", "Mode", "n")}),
        // Array fields without a length field carry their count in the body.
        structure("Ranked", {field("v", "Int32", "", 1), serverField("points", "Point", "", 1), field("z", "Byte")}),
    });
    struct Case {
        const char* typeName;
        const char* bodyHex;
        Variant expected;
    };
    const Variant point12 = complex({{"x", Variant(int32_t(1))}, {"y", Variant(int32_t(2))}});
    // A length field is used up by its array and does not appear in the result: Counted yields v
    // but no n. A count of -1 gives an empty array, and so does a length field that does not
    // exist, in which case nothing is read. For Ranked the body 02000000 05000000 06000000 is the
    // count 2 and the elements 5 and 6, and the same scheme repeats for the points.
    const std::vector<Case> cases = {
        {"Point", "01000000 02000000", point12},
        {"Counted", "03000000 01000000 02000000 03000000", complex({{"v", Variant(std::vector<int32_t>{1, 2, 3})}})},
        {"Counted", "ffffffff", complex({{"v", Variant(std::vector<int32_t>{})}})},
        {"Dangling", "", complex({{"v", Variant(std::vector<int32_t>{})}})},
        {"Empty", "", complex({})},
        {"Path", "02000000 01000000 02000000 03000000 04000000",
         complex({{"points", Variant(std::vector<ExpandedComplexValue>{
                                 ExpandedComplexValue({{"x", Variant(int32_t(1))}, {"y", Variant(int32_t(2))}}),
                                 ExpandedComplexValue({{"x", Variant(int32_t(3))}, {"y", Variant(int32_t(4))}})})}})},
        {"Path", "00000000", complex({{"points", Variant(std::vector<ExpandedComplexValue>{})}})},
        // Enumerations in an array keep their numbers, as the arrays of an outer structure do.
        {"Modes", "02000000 0300 0400",
         complex({{"m", Variant(std::vector<Variant>{Variant(uint16_t(3)), Variant(uint16_t(4))})}})},
        {"Ranked", "02000000 05000000 06000000 01000000 01000000 02000000 07",
         complex({{"v", Variant(std::vector<int32_t>{5, 6})},
                  {"points", Variant(std::vector<ExpandedComplexValue>{
                                 ExpandedComplexValue({{"x", Variant(int32_t(1))}, {"y", Variant(int32_t(2))}})})},
                  {"z", Variant(uint8_t(7))}})},
        {"Ranked", "ffffffff 00000000 07",
         complex({{"v", Variant(std::vector<int32_t>{})},
                  {"points", Variant(std::vector<ExpandedComplexValue>{})},
                  {"z", Variant(uint8_t(7))}})},
        {"Texts", "02000000 01000000 61 00000000 01000000 0100 01000000 71",
         complex({{"t", Variant(std::vector<std::string>{"a", ""})},
                  {"q", Variant(std::vector<QualifiedName>{QualifiedName("q", 1)})}})},
    };
    // The expected arrays have a typed element list such as int32_t, apart from the enumerations,
    // which stay a list of Variants.
    for (const auto& c : cases) {
        const DecodeResult result = decodeAs(types, serverField("f", c.typeName), c.bodyHex);
        EXPECT_TRUE(result.decoded) << c.typeName << " " << c.bodyHex;
        EXPECT_EQ(result.value, c.expected)
            << c.typeName << " " << c.bodyHex << ": " << result.value.toJson(nullptr, 0);
    }
}

TEST(ComplexValueDecodingTest, NestedUnionBySwitchField)
{
    TestTypes types({structure("U", {field("SwitchField", "UInt32"), field("A", "Int32"), field("B", "String")})});
    // The switch value counts the fields after the switch field from 1, so 1 selects A and the
    // next four bytes are its Int32 7. The result keeps the switch value next to the chosen field.
    const DecodeResult first = decodeAs(types, serverField("f", "U"), "01000000 07000000");
    EXPECT_TRUE(first.decoded);
    EXPECT_EQ(first.value, complex({{"SwitchField", Variant(uint32_t(1))}, {"A", Variant(int32_t(7))}}));
    // 0 selects nothing, and 3 lies past the two choices A and B. Both must fail, even when bytes
    // for a value follow.
    for (const char* body : {"00000000", "03000000 07000000"}) {
        // The output is filled beforehand, so that the test notices a decoder that clears or
        // partly fills it before it fails.
        Variant untouched("kept");
        auto codec = std::make_shared<BinaryCodec>();
        auto buffer = bufferFromHex(body);
        FieldType unionField = serverField("f", "U");
        EXPECT_FALSE(Variant().decode(codec, types.manager, buffer, unionField, untouched)) << body;
        EXPECT_EQ(untouched, Variant("kept")) << body;
    }
}

TEST(ComplexValueDecodingTest, NestedStructureFailureLeavesTheOutputAsItWas)
{
    // The field x decodes without trouble before b fails for want of a definition. This is the
    // case in which a half-filled structure could reach the caller.
    TestTypes types({structure("P", {field("x", "Int32"), field("b", "Bit")})});
    LogCapture log;
    auto codec = std::make_shared<BinaryCodec>();
    auto buffer = bufferFromHex("01000000 01");
    FieldType f = serverField("f", "P");
    Variant out(int32_t(42));
    EXPECT_FALSE(Variant().decode(codec, types.manager, buffer, f, out));
    // Neither an empty value nor the already decoded x = 1 may replace the 42. A caller can
    // therefore keep using its old value when decode returns false.
    EXPECT_EQ(out, Variant(int32_t(42)));
    EXPECT_EQ(log.count("TestServer: Failed to find type definition for field b, of type [Bit]."), 1u);
}

TEST(ComplexValueDecodingTest, OuterFieldsWithCountsBaseTypesAndUnions)
{
    // The last argument of structure() names the base type. Its fields are read before the type's
    // own ones, so a body of Derived starts with a and goes on with b.
    TestTypes types({
        structure("Base", {field("a", "Int32")}),
        structure("Derived", {field("b", "String")}, "Base"),
        structure("Ranked", {field("v", "Int32", "", 1)}),
        structure("Counted", {field("n", "Int16"), field("v", "Byte", "n")}),
        structure("Dangling", {field("v", "Int32", "missing")}),
        structure("Choice", {field("SwitchValue", "UInt32"), field("A", "Int32"), field("B", "String")}),
        structure("Pair", {field("x", "Int32")}),
        structure("Pairs", {serverField("p", "Pair", "", 1)}),
    });
    struct Case {
        const char* typeName;
        const char* bodyHex;
        Fields expected;
    };
    // On this path arrays of built-in types come out as lists of Variants, whereas the same
    // definition nested in a field gives a typed list. Pairs shows the exception: structures stay
    // a list of complex values. In Counted the count is an Int16, so 0200 is the count 2 and the
    // elements are 0a and 0b.
    const std::vector<Case> cases = {
        {"Derived", "01000000 01000000 62", {{"a", Variant(int32_t(1))}, {"b", Variant("b")}}},
        {"Ranked",
         "02000000 05000000 06000000",
         {{"v", Variant(std::vector<Variant>{Variant(int32_t(5)), Variant(int32_t(6))})}}},
        {"Ranked", "ffffffff", {{"v", Variant(std::vector<Variant>{})}}},
        {"Counted", "0200 0a0b", {{"v", Variant(std::vector<Variant>{Variant(uint8_t(10)), Variant(uint8_t(11))})}}},
        {"Dangling", "", {{"v", Variant(std::vector<Variant>{})}}},
        {"Choice", "02000000 01000000 78", {{"SwitchValue", Variant(uint32_t(2))}, {"B", Variant("x")}}},
        {"Choice", "01000000 07000000", {{"SwitchValue", Variant(uint32_t(1))}, {"A", Variant(int32_t(7))}}},
        {"Pairs",
         "02000000 01000000 02000000",
         {{"p", Variant(std::vector<ExpandedComplexValue>{ExpandedComplexValue({{"x", Variant(int32_t(1))}}),
                                                          ExpandedComplexValue({{"x", Variant(int32_t(2))}})})}}},
    };
    for (const auto& c : cases) {
        const FieldsResult result = decodeFieldsOf(types, c.typeName, c.bodyHex);
        EXPECT_TRUE(result.decoded) << c.typeName << " " << c.bodyHex;
        EXPECT_EQ(result.value, ExpandedComplexValue(c.expected))
            << c.typeName << " " << c.bodyHex << ": " << Variant(result.value).toJson(nullptr, 0);
    }
}

TEST(ComplexValueDecodingTest, UnionSwitchValueOutOfRange)
{
    TestTypes types({structure("Choice", {field("SwitchValue", "UInt32"), field("A", "Int32"), field("B", "String")})});
    // These are the values just outside the valid range, 1 to 2: one below it and one above it.
    for (const char* body : {"00000000", "03000000"}) {
        // Created anew for each body, so that the count of log lines below covers this body alone.
        LogCapture log;
        EXPECT_FALSE(decodeFieldsOf(types, "Choice", body).decoded) << body;
        // The second hex digit of the body is the low half of the first byte, which here equals
        // the switch value: '3' for 03000000.
        const std::string value = body[1] == '3' ? "3" : "0";
        EXPECT_EQ(
            log.count("TestServer: Failed to decode union value at index " + value + " for complex type ns=2:Choice."),
            1u);
    }
}

TEST(ComplexValueDecodingTest, ExpandScalarsAndArrays)
{
    TestTypes types({structure("P", {field("x", "Int32"), field("y", "Int32")})});
    // The first argument picks the definition by its position in the list given to TestTypes, here
    // P. The two extra bytes ffff at the end of the body do not make expand fail.
    const auto expanded = TestTypes::value(0, "01000000 02000000 ffff").expand(types.manager);
    ASSERT_TRUE(expanded);
    EXPECT_EQ(*expanded, ExpandedComplexValue({{"x", Variant(int32_t(1))}, {"y", Variant(int32_t(2))}}));

    // The middle element refers to position 7, for which no definition was registered. Its type id
    // is ns=2;i=2007, so ids are 2000 plus the position.
    const Variant array(std::vector<ExtensionObject::Ptr>{TestTypes::object(0, "01000000 02000000"),
                                                          TestTypes::object(7, "03000000 04000000"),
                                                          TestTypes::object(0, "05000000 06000000")});
    LogCapture log;
    // An array with an element that cannot be expanded is not passed on without it.
    EXPECT_FALSE(array.expand(types.manager));
    // Without the unknown element the same array expands. The result must hold fields, so the
    // array is placed in a single field with an empty name.
    const auto elements = Variant(std::vector<ExtensionObject::Ptr>{TestTypes::object(0, "01000000 02000000"),
                                                                    TestTypes::object(0, "05000000 06000000")})
                              .expand(types.manager);
    ASSERT_TRUE(elements);
    ASSERT_EQ(elements->fieldValues.size(), 1u);
    EXPECT_EQ(elements->fieldValues[0].first, "");
    EXPECT_EQ(elements->fieldValues[0].second,
              Variant(std::vector<ExpandedComplexValue>{
                  ExpandedComplexValue({{"x", Variant(int32_t(1))}, {"y", Variant(int32_t(2))}}),
                  ExpandedComplexValue({{"x", Variant(int32_t(5))}, {"y", Variant(int32_t(6))}})}));
    // The capture covers both calls to expand, and the line must appear once: from the failing
    // array, and not again from the good one.
    EXPECT_EQ(log.count("TestServer: Failed, could not find type definition for id = ns=2;i=2007 to expand variant "
                        "value."),
              1u);

    // A plain number has no fields to expand, and without a manager no definition can be looked
    // up. Both give null and do not throw.
    EXPECT_FALSE(Variant(int32_t(1)).expand(types.manager));
    EXPECT_FALSE(TestTypes::value(0, "01000000 02000000").expand(nullptr));
}

// A value that failed is not passed on as if it were complete: expand gives null, and nothing
// it meets escapes as an exception.
TEST(ComplexValueDecodingTest, FailedStructuresExpandToNull)
{
    // The order of this list matters, because the cases below refer to the types by position. New
    // types belong at the end, or the numbers have to be changed as well.
    TestTypes types({
        structure("P", {field("x", "Int32"), field("y", "Int32")}),
        structure("Choice", {field("SwitchValue", "UInt32"), field("A", "Int32")}),
        structure("SignedChoice", {field("SwitchValue", "Int32"), field("A", "Int32")}),
        structure("NodeCount", {field("n", "NodeId"), field("v", "Int32", "n")}),
        structure("WithBit", {field("x", "Int32"), field("b", "Bit")}),
        structure("BadBase", {field("y", "Int32")}, "WithBit"),
        structure("Elements", {serverField("e", "WithBit", "", 1)}),
    });
    struct Case {
        const char* name;
        uint32_t type;
        const char* bodyHex;
        const char* logged;
    };
    // The failures occur at different depths. In the short body, y finds two of its four bytes.
    // BadBase never gets to its own field y, because its base already fails at b, and the message
    // names the base. In the last case the count 2 is read and the first element fails, which
    // gives up the whole array.
    const std::vector<Case> cases = {
        {"no definition", 42, "01000000", "Failed, could not find type definition for id = ns=2;i=2042"},
        {"body too short", 0, "01000000 0200", "TestServer: Failed to expand Variant object, error: "},
        {"switch value out of range", 1, "05000000 01000000", "Failed to decode union value at index 5"},
        {"switch value of another type", 2, "01000000 01000000", "switch field SwitchValue is no UInt32"},
        {"length field without a number", 3, "0001 01000000", "Failed to decode field v of type Int32"},
        {"field without definition", 4, "01000000 01", "Failed to find type definition for field b"},
        {"base type failed", 5, "01000000 01 02000000", "Failed to decode fields of base type ns=2:WithBit"},
        {"element failed", 6, "02000000 01000000 01", "Failed to decode field e of type ns=2:WithBit"},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::shared_ptr<ExpandedComplexValue> expanded;
        // The assignment stands inside the macro, so that an exception is reported with the name
        // of the case and the loop goes on with the next one.
        EXPECT_NO_THROW(expanded = TestTypes::value(c.type, c.bodyHex).expand(types.manager)) << c.name;
        EXPECT_FALSE(expanded) << c.name;
        // The table holds only a fragment of each message, so every captured line is searched for
        // it; other lines may be logged as well.
        bool found = false;
        for (const auto& line : log.lines()) {
            found = found || line.text.find(c.logged) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.name << ": no line with " << c.logged;
    }
}

// Definitions come from the server: they may refer to themselves, and a body may claim more
// values than it holds. Every such case ends in a failure, quickly.
TEST(ComplexValueDecodingTest, HostileDefinitionsAndBodiesFailWithinBounds)
{
    // The position in this list is the number used in the cases: Wrapper is 7 and Loop is 8. These
    // ten entries put Fan0 at position 10, and therefore Fan40 at 50.
    std::vector<StructuredTypeDefinitionPtr> definitions = {
        structure("Self", {serverField("me", "Self")}),
        structure("CycleA", {field("a", "Int32")}, "CycleB"),
        structure("CycleB", {field("b", "Int32")}, "CycleA"),
        structure("OwnBase", {field("a", "Int32")}, "OwnBase"),
        structure("Nothing", {}),
        structure("ManyNothings", {serverField("n", "Nothing", "", 1)}),
        structure("NestedNothings", {field("count", "Int32"), serverField("n", "Nothing", "count")}),
        structure("Wrapper", {serverField("inner", "NestedNothings")}),
        structure("Loop", {serverField("next", "Loop2")}),
        structure("Loop2", {field("x", "Int32"), serverField("next", "Loop")}),
    };
    // Every level holds the one below twice: 2^40 empty structures from an empty body.
    definitions.push_back(structure("Fan0", {}));
    // Each definition refers to the one before it in two fields. The nesting is just 40 deep, so a
    // limit on depth need not catch it; the total number of structures has to be limited too.
    for (int level = 1; level <= 40; ++level) {
        const std::string below = "Fan" + std::to_string(level - 1);
        definitions.push_back(
            structure("Fan" + std::to_string(level), {serverField("l", below), serverField("r", below)}));
    }
    TestTypes types(definitions);
    struct Case {
        const char* name;
        uint32_t type;
        std::string bodyHex;
    };
    // A huge count is usually stopped by the end of the body, but empty structures read no bytes,
    // so 7fffffff of them would never reach that end. In the mutual nesting, 4000 hex digits are
    // 2000 bytes and each Loop2 takes four of them, which is enough for 500 rounds, so the depth
    // has to be limited before the body runs out.
    const std::vector<Case> cases = {
        {"structure holding itself", 0, ""},
        {"base types naming each other", 1, "01000000 02000000"},
        {"own base type", 3, "01000000"},
        {"huge count of empty structures", 5, "ffffff7f"},
        {"huge length field of empty structures in a nested structure", 7, "ffffff7f"},
        {"mutual nesting with bytes per level", 8, std::string(4000, '0')},
        {"exponential fan-out", 50, ""},
    };
    for (const auto& c : cases) {
        // The steady clock is used because it is not affected when the system time is set during
        // the run.
        const auto started = std::chrono::steady_clock::now();
        std::shared_ptr<ExpandedComplexValue> expanded;
        EXPECT_NO_THROW(expanded = TestTypes::value(c.type, c.bodyHex).expand(types.manager)) << c.name;
        EXPECT_FALSE(expanded) << c.name;
        // The limit is generous so that a slow machine passes, while work that grows with 2^40 or
        // 2^31 steps would still stand out.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5)) << c.name;
    }

    // Within the bounds the same definitions decode: a few empty structures are fine.
    const auto few = TestTypes::value(5, "03000000").expand(types.manager);
    ASSERT_TRUE(few);
    // Three empty structures must come back as three elements. This keeps the limits from being
    // tightened until they refuse small, legal arrays.
    EXPECT_EQ(few->fieldValues.at(0).second, Variant(std::vector<ExpandedComplexValue>(3, ExpandedComplexValue())));
}

// The bounds must not refuse real data: many values per body byte, when every value reads bytes.
TEST(ComplexValueDecodingTest, DeepNestingOfSmallValuesIsNotRefused)
{
    // Each item passes through the four structures A, B, C and D and reads a single byte at the
    // bottom. A limit that allowed only one structure per body byte would refuse it.
    TestTypes types({
        structure("D", {field("b", "Byte")}),
        structure("C", {serverField("d", "D")}),
        structure("B", {serverField("c", "C")}),
        structure("A", {serverField("b", "B")}),
        structure("List", {serverField("items", "A", "", 1)}),
    });
    constexpr int count = 20000;
    // 204e0000 is 20000 in little-endian order, the count for the list. It must be changed
    // together with the constant above.
    std::string body = "204e0000";
    for (int i = 0; i < count; ++i) {
        body += "07";
    }
    const auto expanded = TestTypes::value(4, body).expand(types.manager);
    ASSERT_TRUE(expanded);
    // This refers into the expanded value, which has to stay alive while items is in use.
    const Variant& items = expanded->fieldValues.at(0).second;
    ASSERT_EQ(items.type, Variant::T_ComplexValue);
    ASSERT_EQ(items.value.complexValueArray.size(), static_cast<size_t>(count));
    // Only the last element is compared in full. It comes out right only if each of the 19999
    // elements before it used exactly one byte.
    EXPECT_EQ(Variant(items.value.complexValueArray.back()).toJson(nullptr, 0),
              "{\n\t\"b\":\t{\n\t\t\"c\":\t\t{\n\t\t\t\"d\":\t\t\t{\n\t\t\t\t\"b\":\t\t\t\t7\n\t\t\t}\n\n\t\t}\n\n\t}"
              "\n\n}\n");
}

TEST(ComplexValueDecodingTest, ElementsReadOneAfterTheOther)
{
    auto codec = std::make_shared<BinaryCodec>();
    // Three strings in a row: "a" with length 1, an empty one with length -1, and "bc" with length
    // 2.
    auto buffer = bufferFromHex("01000000 61 ffffffff 02000000 6263");
    // The entry already in the list must still be there afterwards, since decoded elements are
    // appended and do not replace what the caller has.
    std::vector<std::string> texts{"before"};
    EXPECT_TRUE(decode_elements<std::string>(codec, buffer, 3, texts));
    EXPECT_EQ(texts, (std::vector<std::string>{"before", "a", "", "bc"}));

    // The text is cut off in the middle of a tag. It must be returned as it stands, because the
    // decoder takes the bytes by their length and does not parse the XML.
    auto xmlBuffer = bufferFromHex("03000000 3c612f");
    std::vector<XmlElement> xml;
    EXPECT_TRUE(decode_elements<XmlElement>(codec, xmlBuffer, 1, xml));
    EXPECT_EQ(xml.at(0), XmlElement("<a/"));

    // A count the body cannot hold ends at the body's end, not in an allocation of that size.
    auto shortBuffer = bufferFromHex("01000000 61");
    std::vector<Variant> variants;
    // The count is the largest Int32 while the buffer holds one short string. The exception leaves
    // the function here, so code that calls it directly must be ready for one besides the returned
    // bool.
    EXPECT_THROW(decode_elements<Variant>(codec, shortBuffer, 0x7fffffff, variants), OperationResult);
}
