// Values of the standard's own structures, as node-opcua encodes them (tests/fixtures/complex),
// expanded to their members without any definition from the server; and structures that cannot
// be expanded keeping their content.
#include "support/HexBytes.h"
#include "support/LogCapture.h"

#include <opcua/messages/BinaryCodec.h>
#include <opcua/messages/NamespaceManager.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/ExtensionObject.h>
#include <opcua/types/Variant.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <memory>
#include <string>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::bufferFromHex;
using quarvo::test::LogCapture;

namespace {

// Maps structure names to the hex text of whole encoded Variants. Both tests look values up by
// these names, so renaming an entry in the fixture means renaming it in the tests too.
std::map<std::string, std::string> referenceVariants()
{
    return quarvo::test::namedHexLines(std::string(QUARVO_TESTS_DIR) + "/fixtures/complex/standard-structures.txt");
}

// The hex must hold a complete encoded Variant, not a bare structure body as bytesOf takes it.
Variant decodedVariant(const std::string& hex)
{
    BinaryCodec codec;
    auto buffer = bufferFromHex(hex);
    Variant value;
    codec.decode(buffer, value);
    return value;
}

// Wraps the bytes without decoding them, so a test can hand in a body that is too short or belongs
// to an unknown type.
ByteString bytesOf(const std::string& hex)
{
    ByteString bytes;
    bytes = quarvo::test::fromHex(hex);
    return bytes;
}

// Expected times go through DateTime's own toString, so the tests check which moment was decoded
// and leave the text format open.
std::string timeText(int64_t millisecondsSinceUnixEpoch)
{
    DateTime time;
    time.fromMillisecondsSinceUnixEpoch(millisecondsSinceUnixEpoch);
    return time.toString();
}

// Counts captured lines of whatever level that contain the phrase. The phrase must match the
// library's message word for word: if that message is reworded, this returns 0 and the checks for
// 1 and 2 below fail.
size_t missingDefinitionLines(const LogCapture& log)
{
    size_t count = 0;
    for (const auto& line : log.lines()) {
        count += line.text.find("could not find type definition") != std::string::npos ? 1 : 0;
    }
    return count;
}

// A manager as a connection with the default settings leaves it: the server's namespaces and
// no type definitions read from the server.
std::shared_ptr<NamespaceManager> managerWithoutDefinitions()
{
    auto manager = std::make_shared<NamespaceManager>();
    manager->setName("Plant");
    manager->setSessionNamespaces({NamespaceManager::OpcUaNamespaceUri, "urn:plant"});
    return manager;
}

} // namespace

// Compares parsed JSON rather than text, so white space and the order of members don't matter
// here, unlike in the next test, which fixes the exact output.
TEST(ComplexValueStandardStructuresTest, StandardStructuresExpandToTheirMembersWithoutTheServersDefinitions)
{
    const auto variants = referenceVariants();
    // Stands for three members below: BuildDate, StartTime and CurrentTime.
    const std::string buildDate = timeText(1714557600250);
    // Used both on its own and inside server_status, so a nested structure has to expand to the
    // same members as a top-level one.
    const nlohmann::json buildInfo = {{"ProductUri", "urn:quarvo"}, {"ManufacturerName", "Q"},
                                      {"ProductName", "quarvo"},    {"SoftwareVersion", "1.2"},
                                      {"BuildNumber", "7"},         {"BuildDate", buildDate}};
    // Numbers are equal by value in nlohmann::json, so the 0 written here also matches 0.0 in the
    // output. The empty array has to be spelled json::array(), because empty braces would make a
    // null.
    const std::map<std::string, nlohmann::json> expected = {
        {"range", {{"Low", -5.5}, {"High", 99.25}}},
        {"eu_information",
         {{"NamespaceUri", "http://www.opcfoundation.org/UA/units/un/cefact"},
          {"UnitId", 4408652},
          {"DisplayName", {{"locale", "en"}, {"text", "°C"}}},
          {"Description", {{"locale", ""}, {"text", "degree Celsius"}}}}},
        {"build_info", buildInfo},
        {"range_array", nlohmann::json::array({{{"Low", 0}, {"High", 1}}, {{"Low", -2}, {"High", 2.5}}})},
        {"empty_range_array", nlohmann::json::array()},
        {"server_status",
         {{"StartTime", buildDate},
          {"CurrentTime", buildDate},
          {"State", 4},
          {"BuildInfo", buildInfo},
          {"SecondsTillShutdown", 30},
          {"ShutdownReason", {{"locale", "en"}, {"text", "maintenance"}}}}},
        {"argument",
         {{"Name", "speed"},
          {"DataType", Variant(NodeId(11, 0)).toString(256)},
          {"ValueRank", 1},
          {"ArrayDimensions", {3}},
          {"Description", {{"locale", ""}, {"text", "rpm"}}}}},
        {"key_value_pair", {{"Key", Variant(QualifiedName("limit", 1)).toString(256)}, {"Value", 42}}},
    };
    // With the lookup of every expected name in the loop, equal sizes mean that neither side has
    // an entry the other lacks. A structure added to the fixture fails here until its members are
    // listed above.
    ASSERT_EQ(variants.size(), expected.size());
    // The second pass hands toJson a null manager: standard structures must expand even when there
    // is no connection to ask.
    for (const auto& manager : {managerWithoutDefinitions(), std::shared_ptr<NamespaceManager>()}) {
        for (const auto& [name, members] : expected) {
            SCOPED_TRACE(name + (manager ? " with the server's manager" : " without a manager"));
            // Stops with the traced name before at() would throw for a missing one.
            ASSERT_TRUE(variants.count(name));
            const Variant value = decodedVariant(variants.at(name));
            // A new capture for each value ties the check for zero lines to that value alone.
            LogCapture log;
            const std::string json = value.toJson(manager, 0);
            // The false turns off exceptions, so malformed output becomes a discarded value and
            // the next line can show the text.
            const auto parsed = nlohmann::json::parse(json, nullptr, false);
            ASSERT_FALSE(parsed.is_discarded()) << json;
            EXPECT_EQ(parsed, members) << json;
            EXPECT_EQ(missingDefinitionLines(log), 0u);
        }
    }
    // The members as the back ends that store them one by one take them.
    const auto range = decodedVariant(variants.at("range")).expand(managerWithoutDefinitions());
    // The result may be empty, and the next line dereferences it.
    ASSERT_TRUE(range);
    // The members are compared as Variants holding doubles, without going through JSON text.
    EXPECT_EQ(*range, ExpandedComplexValue({{"Low", Variant(-5.5)}, {"High", Variant(99.25)}}));
}

// What cannot be expanded is stored with its encoding id and body, never as a placeholder text,
// and an array keeps every element; the missing definition is logged once per type, not per value.
TEST(ComplexValueStandardStructuresTest, StructuresThatCannotBeExpandedKeepTheirContent)
{
    const auto variants = referenceVariants();
    // Kept in one variable because each call makes a new manager, and the log count below relies
    // on all the cases sharing one.
    const auto manager = managerWithoutDefinitions();
    // Namespace 1 is urn:plant in the manager's list, so the id belongs to the server's own types,
    // for which no definition was loaded.
    const auto unknown = [](const std::string& bodyHex) {
        return std::make_shared<EncodedExtensionObject>(ExpandedNodeId(NodeId(5001, 1)),
                                                        ExtensibleParameterBodyType::ByteString, bytesOf(bodyHex));
    };
    // 886 is the binary encoding id of the standard's Range. Its two doubles need 16 bytes, so a
    // body of 2 bytes ends inside Low although the definition is known.
    const auto shortRange = std::make_shared<EncodedExtensionObject>(
        ExpandedNodeId(NodeId(886, 0)), ExtensibleParameterBodyType::ByteString, bytesOf("0000"));
    // A value that does expand, to sit beside an unknown one in the array case.
    const Variant knownRange = decodedVariant(variants.at("range"));
    struct Case {
        const char* name;
        Variant value;
        std::string expected;
    };
    // The array case is used again below as cases[3], so keep its position when adding cases. Its
    // expected text shows the two forms side by side: members for the known element, encoding id
    // and body for the unknown one.
    const std::vector<Case> cases = {
        {"type without definition", Variant(ExtensionObject::Ptr(unknown("0a0bff"))),
         "{\n\t\"encodingId\":\t\"ns=1;i=5001\",\n\t\"encoding\":\t\"binary\",\n\t\"body\":\t\"0a0bff\"\n}\n"},
        {"body shorter than the standard's definition", Variant(ExtensionObject::Ptr(shortRange)),
         "{\n\t\"encodingId\":\t\"i=886\",\n\t\"encoding\":\t\"binary\",\n\t\"body\":\t\"0000\"\n}\n"},
        {"object without a body", Variant(ExtensionObject::Ptr()), "null"},
        {"array of a known and an unknown structure",
         Variant(std::vector<ExtensionObject::Ptr>{knownRange.value.extensionObject, unknown("01")}),
         "[\n{\n\t\"Low\":\t-5.5,\n\t\"High\":\t99.25\n\n},{\n\t\"encodingId\":\t\"ns=1;i=5001\",\n\t\"encoding\":\t"
         "\"binary\",\n\t\"body\":\t\"01\"\n\n}]\n"},
    };
    // One capture spans the rest of the test, so the counts below add up over all the calls.
    LogCapture log;
    for (const auto& c : cases) {
        const std::string json = c.value.toJson(manager, 0);
        EXPECT_EQ(json, c.expected) << c.name;
        // Also guards the table itself: an expected text that is not valid JSON fails here even
        // when the output equals it.
        EXPECT_TRUE(nlohmann::json::accept(json)) << c.name << ": not JSON: " << json;
    }
    // An array is expanded whole or not at all: the members of a part would read as all of it.
    EXPECT_FALSE(cases[3].value.expand(manager));
    for (int i = 0; i < 10; ++i) {
        (void)Variant(ExtensionObject::Ptr(unknown("01"))).toJson(manager, 0);
    }
    // One line covers the first case, the unknown array element and the ten repeats, though their
    // bodies differ. The short Range adds none, since its definition was found.
    EXPECT_EQ(missingDefinitionLines(log), 1u);
    // Another connection's manager reports the type once more.
    (void)Variant(ExtensionObject::Ptr(unknown("01"))).toJson(managerWithoutDefinitions(), 0);
    EXPECT_EQ(missingDefinitionLines(log), 2u);
}
