// StructureDefinition bodies as node-opcua encodes them (tests/fixtures/complex) read into records.
#include "support/HexBytes.h"
#include "support/LogCapture.h"

#include <opcua/messages/StructuredTypeDefinition.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/Variant.h>

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::fromHex;
using quarvo::test::LogCapture;

namespace {

// These are bare bodies without a type id, so definitionValue has to wrap them before a Variant
// can hold them.
std::map<std::string, std::string> referenceBodies()
{
    return quarvo::test::namedHexLines(std::string(QUARVO_TESTS_DIR) + "/fixtures/complex/structure-definitions.txt");
}

// The default, 122, is the standard's binary encoding id of StructureDefinition. Passing another
// id puts the same bytes under a different type.
Variant definitionValue(const std::vector<uint8_t>& bytes, uint32_t typeId = 122)
{
    ByteString body;
    body = bytes;
    return Variant(std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(typeId, 0)),
                                                            ExtensibleParameterBodyType::ByteString, body));
}

// Uses EXPECT throughout, so one run shows every member that differs, labelled with the expected
// field's name. The caller must check the number of fields before indexing into them.
void expectField(const StructureField& actual, const StructureField& expected)
{
    EXPECT_EQ(actual.name, expected.name);
    EXPECT_EQ(actual.description, expected.description) << expected.name;
    EXPECT_EQ(actual.dataType, expected.dataType) << expected.name;
    EXPECT_EQ(actual.valueRank, expected.valueRank) << expected.name;
    EXPECT_EQ(actual.arrayDimensions, expected.arrayDimensions) << expected.name;
    EXPECT_EQ(actual.maxStringLength, expected.maxStringLength) << expected.name;
    EXPECT_EQ(actual.isOptional, expected.isOptional) << expected.name;
}

// Takes all the members as arguments, so each expected field states every value that expectField
// compares.
StructureField makeField(const std::string& name, LocalizedText description, NodeId dataType, int32_t valueRank,
                         std::vector<uint32_t> dimensions, uint32_t maxStringLength, bool isOptional)
{
    StructureField field;
    field.name = name;
    field.description = std::move(description);
    field.dataType = std::move(dataType);
    field.valueRank = valueRank;
    field.arrayDimensions = std::move(dimensions);
    field.maxStringLength = maxStringLength;
    field.isOptional = isOptional;
    return field;
}

} // namespace

TEST(ComplexValueStructureDefinitionTest, ReadsTheBodiesNodeOpcuaWrites)
{
    const auto bodies = referenceBodies();
    // Stops the test here, as at() below would throw for a missing name.
    ASSERT_EQ(bodies.size(), 3u) << "fixture missing or changed";

    const Variant point = definitionValue(fromHex(bodies.at("point")));
    ASSERT_TRUE(point.isStructureDefinition());
    const auto pointDefinition = point.toStructureDefinition();
    ASSERT_TRUE(pointDefinition);
    EXPECT_EQ(pointDefinition->defaultEncodingId, NodeId(5002, 2));
    EXPECT_EQ(pointDefinition->baseDataType, NodeId(22, 0));
    // The standard's structure types are 0 for a plain structure, 1 for one with optional fields
    // and 2 for a union. The three bodies cover one each.
    EXPECT_EQ(pointDefinition->structureType, 0);
    ASSERT_EQ(pointDefinition->fields.size(), 3u);
    // A value rank of -1 means a scalar, which goes with the empty dimensions. This field is the
    // one in point with a description; the other two expect an empty LocalizedText.
    expectField(pointDefinition->fields[0],
                makeField("x", LocalizedText("en", "X coordinate"), NodeId(11, 0), -1, {}, 0, false));
    expectField(pointDefinition->fields[1], makeField("y", LocalizedText(), NodeId(11, 0), -1, {}, 0, false));
    // Has the only string length limit in the fixture, 32; the other fields carry 0.
    expectField(pointDefinition->fields[2], makeField("label", LocalizedText(), NodeId(12, 0), -1, {}, 32, false));

    const auto matrix = definitionValue(fromHex(bodies.at("matrix"))).toStructureDefinition();
    ASSERT_TRUE(matrix);
    // Both ids of this body have string identifiers, where point has numeric ones.
    EXPECT_EQ(matrix->defaultEncodingId, NodeId("Matrix_Encoding", 3));
    EXPECT_EQ(matrix->baseDataType, NodeId("Base", 3));
    EXPECT_EQ(matrix->structureType, 1);
    ASSERT_EQ(matrix->fields.size(), 2u);
    // Rank 2 goes with two dimensions, 3 and 4, which must keep their order.
    expectField(matrix->fields[0], makeField("cells", LocalizedText(), NodeId(10, 0), 2, {3, 4}, 0, false));
    // The optional field that structure type 1 allows. Its description has a text but no locale.
    expectField(matrix->fields[1],
                makeField("note", LocalizedText("", "optional note"), NodeId(21, 0), -1, {}, 0, true));

    const auto emptyUnion = definitionValue(fromHex(bodies.at("empty_union"))).toStructureDefinition();
    ASSERT_TRUE(emptyUnion);
    EXPECT_EQ(emptyUnion->baseDataType, NodeId(12756, 0));
    EXPECT_EQ(emptyUnion->structureType, 2);
    // A definition without fields is still a valid record, unlike the null that a failed decode
    // gives.
    EXPECT_TRUE(emptyUnion->fields.empty());
}

TEST(ComplexValueStructureDefinitionTest, OnlyScalarStructureDefinitionObjects)
{
    // A body known to decode, so a refusal below can only come from the type id or from the value
    // being an array.
    const auto body = fromHex(referenceBodies().at("point"));
    const Variant otherType = definitionValue(body, 121);
    EXPECT_FALSE(otherType.isStructureDefinition());
    EXPECT_FALSE(otherType.toStructureDefinition());

    // Even a single element with the right type id is refused once it sits in an array.
    const Variant array(std::vector<ExtensionObject::Ptr>{definitionValue(body).value.extensionObject});
    EXPECT_FALSE(array.isStructureDefinition());
    EXPECT_FALSE(array.toStructureDefinition());
    // A plain integer equal to the type id must not be taken for a definition.
    EXPECT_FALSE(Variant(int32_t(122)).isStructureDefinition());
}

TEST(ComplexValueStructureDefinitionTest, BadBodiesGiveNull)
{
    auto truncated = fromHex(referenceBodies().at("matrix"));
    // The last field ends with a 4-byte string length limit and a 1-byte optional flag, so cutting
    // 3 bytes loses the flag and half of the limit.
    truncated.resize(truncated.size() - 3);
    // One field whose dimension count is far beyond the bytes that follow it.
    const auto hugeDimensions = fromHex("0000 0000 00000000 01000000 01000000 61 00 0006 01000000 ffffff7f 00000000");
    struct Case {
        const char* name;
        std::vector<uint8_t> body;
        const char* logged;
    };
    // The count ffffff7f is stored low byte first and reads as 2147483647. Four bytes follow it in
    // the second case and none in the third, so the count itself has to be refused. The last
    // column is only a part of the expected log line.
    const std::vector<Case> cases = {
        {"truncated", truncated, "Variant: Failed to decode StructureDefinition, error: "},
        {"dimension count beyond the body", hugeDimensions, "Invalid array length."},
        {"field count beyond the body", fromHex("0000 0000 00000000 ffffff7f"), "Variant: Failed to decode"},
    };
    for (const auto& c : cases) {
        // A new capture per case, made before decoding, so an error logged for one case can't
        // satisfy the next.
        LogCapture log;
        EXPECT_FALSE(definitionValue(c.body).toStructureDefinition()) << c.name;
        bool found = false;
        // Searches error lines only: a bad body must be reported at that level as well as give
        // null.
        for (const auto& line : log.texts(spdlog::level::err)) {
            found = found || line.find(c.logged) != std::string::npos;
        }
        EXPECT_TRUE(found) << c.name;
    }
}
