/*
 * Checks the JSON conversion of browse rows, node ids, node classes, lists of booleans, and server
 * and variable group objects. Most tests turn objects into text and parse that text again, so they
 * see what a receiver of the JSON would see. The reading tests feed hand-written JSON instead, and
 * pin down which bad input drops a whole row and which only leaves a member at its default. The
 * tests share two small helpers and no state, so they can run in any order.
 */
#include <gtest/gtest.h>

#include "browse/NodeInfo.h"
#include "browse/Serializer.h"
#include "core/Helper.h"

#include <opcua/types/Guid.h>

using TEV::kzl::NodeInfo;
using TEV::kzl::Serializer;
using TEV::OpcUa::NodeClass;
using TEV::OpcUa::NodeId;

namespace {

// A text that does not parse is recorded as a failure and printed, but the test goes on with
// whatever the document then holds.
rapidjson::Document parsed(const std::string& text)
{
    rapidjson::Document document;
    EXPECT_TRUE(TEV::kzl::Helper::jsonFromString(text, document)) << text;
    return document;
}

// Only text leaves this function: RapidJSON values made with a document's allocator must not
// outlive that document, and it is destroyed on return.
std::string rowsText(const std::vector<NodeInfo>& rows)
{
    rapidjson::Document document;
    rapidjson::Value array = Serializer::ToJson(rows, document);
    return TEV::kzl::Helper::jsonToString(array);
}

TEST(Serializer, FreshRowShowsTheDefaults)
{
    TEV::OpcUa::ReferenceDesciption reference;
    reference.nodeId = TEV::OpcUa::ExpandedNodeId(NodeId("Pump.Speed", 3));
    reference.nodeClass = NodeClass::variable;
    reference.browseName.name = "Speed";
    reference.displayName = "Pump speed";
    const auto document = parsed(rowsText({NodeInfo(reference)}));
    // Indexing a value that is not an array trips an assertion inside RapidJSON, so the test has
    // to stop here first.
    ASSERT_TRUE(document.IsArray());
    const auto& row = document[0];
    // The vectors are compared position by position, so a member added, renamed or moved in the
    // writer fails the test. This list must be changed together with the writer.
    const std::vector<std::string> order{"Id",
                                         "NodeId",
                                         "NodeClass",
                                         "DisplayName",
                                         "BrowseName",
                                         "BrowsePath",
                                         "ReferenceTypeId",
                                         "TypeDefinitionId",
                                         "Exists",
                                         "Selected",
                                         "BrowseMembers",
                                         "Active",
                                         "Historizing",
                                         "Topic",
                                         "Tag",
                                         "Partition",
                                         "DataCollectionType",
                                         "DeadbandType",
                                         "DeadbandValue",
                                         "DiscardOldest",
                                         "EuRange",
                                         "PublishingInterval",
                                         "SamplingInterval",
                                         "QueueSize",
                                         "StoreExpandedValues",
                                         "GroupId"};
    std::vector<std::string> names;
    for (const auto& member : row.GetObject()) {
        names.emplace_back(member.name.GetString());
    }
    EXPECT_EQ(names, order);
    EXPECT_EQ(row["Id"].GetUint(), 0u);
    // The typed getters of RapidJSON assert on a value of another kind, so these lines also
    // require real booleans, not 0 or "false".
    EXPECT_FALSE(row["Exists"].GetBool());
    EXPECT_FALSE(row["Selected"].GetBool());
    EXPECT_FALSE(row["BrowseMembers"].GetBool());
    EXPECT_TRUE(row["Active"].GetBool());
    EXPECT_TRUE(row["DiscardOldest"].GetBool());
    EXPECT_EQ(row["QueueSize"].GetUint(), 2u);
    EXPECT_EQ(row["PublishingInterval"].GetDouble(), 1000.0);
    EXPECT_EQ(row["SamplingInterval"].GetDouble(), -1.0);
    EXPECT_EQ(row["StoreExpandedValues"].GetUint(), 1u);
    EXPECT_EQ(row["GroupId"].GetUint(), 0u);
    EXPECT_EQ(std::string(row["NodeClass"].GetString()), "Variable");
    // The node id is a nested object. For NodeId("Pump.Speed", 3) it holds Namespace 3, IdType 1
    // for a string identifier, and the identifier itself under Id.
    EXPECT_EQ(row["NodeId"]["Namespace"].GetUint(), 3u);
    EXPECT_EQ(row["NodeId"]["IdType"].GetUint(), 1u);
    EXPECT_EQ(std::string(row["NodeId"]["Id"].GetString()), "Pump.Speed");
}

TEST(Serializer, NodeIdsTravelBothWays)
{
    TEV::OpcUa::Guid guid;
    ASSERT_TRUE(guid.parse("{72962b91-fa75-4ae6-8d28-b404dc7daf63}"));
    TEV::OpcUa::ByteString twelve;
    // The bytes run 0, 21, 42 up to 11 * 21 = 231. They include a zero and values above 127, so an
    // identifier handled as a zero-terminated or plain ASCII string would not come back equal.
    for (uint8_t index = 0; index < 12; ++index) {
        twelve.push_back(static_cast<uint8_t>(index * 21));
    }
    // Covers the numeric, string, GUID and opaque kinds in several namespaces. The last id has an
    // empty byte string, which must come back as a valid id and not count as unreadable.
    for (const NodeId& id : {NodeId(85, 0), NodeId(4711, 2), NodeId("Pump.Speed", 3), NodeId(guid, 1),
                             NodeId(twelve, 4), NodeId(TEV::OpcUa::ByteString(), 1)}) {
        rapidjson::Document document;
        const rapidjson::Value value = Serializer::ToJson(id, document);
        // Starts as false, so the check below passes only when the reader itself reports success.
        bool valid = false;
        EXPECT_EQ(Serializer::NodeIdFromJson(value, valid), id) << id.toString();
        EXPECT_TRUE(valid) << id.toString();
    }
}

TEST(Serializer, NodeIdsThatCannotBeReadAreNeverMadeUp)
{
    struct Case {
        std::string json;
        std::string expected; // text of the NodeId read
        bool valid;
    };
    // A bare number is a numeric id in namespace 0. A JSON string is not parsed as id text: it
    // gives the null id i=0 and still counts as valid. An Id that does not fit its IdType gives
    // i=0 and invalid, while a Namespace of the wrong type is merely taken as 0, so the last case
    // reads as s=x.
    const std::vector<Case> cases{
        {"85", "i=85", true},
        {"\"ns=2;s=a\"", "i=0", true},
        {R"({"Namespace": 2, "IdType": 0, "Id": 7})", "ns=2;i=7", true},
        {R"({"Namespace": 2, "IdType": 2, "Id": "not a guid"})", "i=0", false},
        {R"({"Namespace": 2, "IdType": 3, "Id": "[zz]"})", "i=0", false},
        {R"({"Namespace": 2, "IdType": 4, "Id": 7})", "i=0", false},
        {R"({"Namespace": 2, "IdType": 1, "Id": 7})", "i=0", false},
        {R"({"Namespace": "2", "IdType": 1, "Id": "x"})", "s=x", true},
    };
    for (const Case& item : cases) {
        const auto document = parsed(item.json);
        // Preset to the opposite of the expected answer, so a reader that leaves the flag
        // untouched fails. For "85" it starts as false and must become true.
        bool valid = !item.valid;
        EXPECT_EQ(Serializer::NodeIdFromJson(document, valid).toString(), item.expected) << item.json;
        EXPECT_EQ(valid, item.valid) << item.json;
    }
    // A row whose node id cannot be read is dropped, the others stay.
    const auto rows = Serializer::NodeInfoArrayFromJson(
        R"([{"NodeId": {"IdType": 2, "Id": "bad"}}, 5, {"NodeId": {"Namespace": 1, "IdType": 1, "Id": "ok"}}])");
    // Of the three elements the first has a malformed GUID and the second is no object, so just
    // the third is left. Stopping on a wrong count also protects the access to rows[0].
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].referenceDescription.nodeId.nodeId, NodeId("ok", 1));
}

TEST(Serializer, RowsReadBackWithWhatTheWriterWrites)
{
    // The fields get values unlike the defaults listed in the first test, such as queue size 9
    // instead of 2, so a field lost on the way out or back shows up as a difference.
    NodeInfo row;
    row.referenceDescription.nodeId = TEV::OpcUa::ExpandedNodeId(NodeId("Tank1", 1));
    row.referenceDescription.nodeClass = NodeClass::variable;
    row.referenceDescription.referenceTypeId = NodeId(47, 0);
    row.referenceDescription.typeDefiniton = TEV::OpcUa::ExpandedNodeId(NodeId(63, 0));
    row.referenceDescription.browseName.name = "Tank1";
    row.referenceDescription.displayName = "Tank 1";
    row.browsePath = "Objects/Plant/Tank1";
    row.id = 12;
    row.existing = row.isSelected = row.browseMembers = row.historizing = true;
    row.active = row.discardOldest = false;
    row.topic = "t";
    row.tag = "g";
    row.partition = -3;
    row.dataCollectionType = DataCollectionType::Poll;
    row.deadbandType = DeadBandType::Percent;
    // 0.1F has no exact binary form, yet the comparison below is exact: the float has to survive
    // the way through decimal text without losing a bit.
    row.deadbandValue = 0.1F;
    row.euRange = 5.5;
    row.publishingInterval = 250;
    row.samplingInterval = 125;
    row.queueSize = 9;
    row.storeExpandedValues = 3;
    row.variableGroupId = 4;
    // Deliberately not the default, since otherwise the last check could not tell a skipped field
    // from one that was carried over.
    row.readFrom = ReadFrom::opcuaServer;
    const auto rows = Serializer::NodeInfoArrayFromJson(rowsText({row}));
    ASSERT_EQ(rows.size(), 1u);
    const NodeInfo& back = rows[0];
    EXPECT_EQ(back.referenceDescription.nodeId.nodeId, NodeId("Tank1", 1));
    EXPECT_EQ(back.referenceDescription.nodeClass, NodeClass::variable);
    EXPECT_EQ(back.referenceDescription.referenceTypeId, NodeId(47, 0));
    EXPECT_EQ(back.referenceDescription.typeDefiniton.nodeId, NodeId(63, 0));
    EXPECT_EQ(back.referenceDescription.browseName.name, "Tank1");
    EXPECT_EQ(back.referenceDescription.displayName.text, "Tank 1");
    EXPECT_EQ(back.browsePath, row.browsePath);
    EXPECT_EQ(back.id, 12u);
    EXPECT_TRUE(back.existing && back.isSelected && back.browseMembers && back.historizing);
    EXPECT_FALSE(back.active || back.discardOldest);
    EXPECT_EQ(back.topic, "t");
    EXPECT_EQ(back.tag, "g");
    EXPECT_EQ(back.partition, -3);
    EXPECT_EQ(back.dataCollectionType, DataCollectionType::Poll);
    EXPECT_EQ(back.deadbandType, DeadBandType::Percent);
    EXPECT_EQ(back.deadbandValue, 0.1F);
    EXPECT_EQ(back.euRange, 5.5);
    EXPECT_EQ(back.publishingInterval, 250);
    EXPECT_EQ(back.samplingInterval, 125);
    EXPECT_EQ(back.queueSize, 9u);
    EXPECT_EQ(back.storeExpandedValues, 3u);
    EXPECT_EQ(back.variableGroupId, 4u);
    // Not written, so back at its default.
    EXPECT_EQ(back.readFrom, ReadFrom::tsdb);
}

TEST(Serializer, MembersOfAnotherTypeAreIgnored)
{
    // The values here have the wrong type or do not fit their field, apart from the node ids. The
    // row must survive, with the affected fields at their defaults.
    const auto rows = Serializer::NodeInfoArrayFromJson(R"([{
        "NodeId": 85, "TypeDefinitionId": 61, "TypeDefiniton": 58, "NodeClass": true,
        "Selected": "yes", "Active": 0, "GroupId": -1, "QueueSize": "many", "Partition": 1.5,
        "PublishingInterval": "fast", "Id": "x", "BrowseName": 7, "Tag": null}])");
    ASSERT_EQ(rows.size(), 1u);
    const NodeInfo& row = rows[0];
    EXPECT_EQ(row.referenceDescription.nodeId.nodeId, NodeId(85, 0));
    // With both keys present, the 58 under TypeDefiniton wins over the 61 under TypeDefinitionId.
    // The round trip above shows that TypeDefinitionId is read when it stands alone, so both
    // spellings have to stay supported.
    EXPECT_EQ(row.referenceDescription.typeDefiniton.nodeId, NodeId(58, 0));
    EXPECT_EQ(row.referenceDescription.nodeClass, NodeClass::unspecifided);
    // Comparing with a fresh object instead of literals keeps the test right when a default
    // changes.
    const NodeInfo defaults;
    EXPECT_EQ(row.isSelected, defaults.isSelected);
    // Active is true by default, so a 0 converted to false would be noticed here.
    EXPECT_EQ(row.active, defaults.active);
    // -1 is a number but does not fit an unsigned id. It must be ignored, not wrapped round to a
    // huge group id.
    EXPECT_EQ(row.variableGroupId, defaults.variableGroupId);
    EXPECT_EQ(row.queueSize, defaults.queueSize);
    // 1.5 must not be cut down to partition 1.
    EXPECT_EQ(row.partition, defaults.partition);
    EXPECT_EQ(row.publishingInterval, defaults.publishingInterval);
    EXPECT_EQ(row.id, defaults.id);
    EXPECT_EQ(row.referenceDescription.browseName.name, "");
    EXPECT_EQ(row.tag, "");
}

TEST(Serializer, NodeClassesAndBooleanLists)
{
    // The names are matched with their case: "Variable" is known, while "variable" gives
    // unspecifided just like an unknown or empty name.
    const std::vector<std::pair<std::string, NodeClass>> classes{
        {"Variable", NodeClass::variable},     {"Object", NodeClass::object},        {"View", NodeClass::view},
        {"variable", NodeClass::unspecifided}, {"Unknown", NodeClass::unspecifided}, {"", NodeClass::unspecifided}};
    for (const auto& [text, nodeClass] : classes) {
        EXPECT_EQ(Serializer::NodeClassFromString(text), nodeClass) << text;
    }
    // A node class may also come as a number, and 1 is read as object.
    EXPECT_EQ(Serializer::NodeInfoFromJson(parsed(R"({"NodeClass": 1})")).referenceDescription.nodeClass,
              NodeClass::object);

    // The result has one entry per array element, so positions are kept, and just a JSON true
    // counts as true: the number 1 gives false. Text that is no array, or no JSON at all, gives an
    // empty list.
    const std::vector<std::pair<std::string, std::vector<bool>>> lists{
        {"[true, 1, false, null]", {true, false, false, false}},
        {"{\"a\": true}", {}},
        {"Exception happened: no", {}},
        {"[]", {}},
    };
    for (const auto& [text, expected] : lists) {
        EXPECT_EQ(Serializer::BoolArrayFromJson(text), expected) << text;
    }
    // An object without a NodeId is kept, unlike one whose NodeId is unreadable. Only the 3 is
    // dropped, which leaves two rows.
    EXPECT_EQ(Serializer::NodeInfoArrayFromJson("[{}, 3, {}]").size(), 2u);
    EXPECT_TRUE(Serializer::NodeInfoArrayFromJson("not json").empty());
}

TEST(Serializer, ServerAndVariableGroupObjects)
{
    Server server;
    server.endpointUrl = "opc.tcp://plant:4840";
    TEV::OpcUa::ApplicationDescription description;
    description.applicationName = "Plant server";
    description.applicationUri = "urn:plant";
    description.productUri = "urn:product";
    VariableGroup group;
    group.id = 3;
    group.name = "Fast";
    group.deadbandValue = 0.1F;
    group.tag = "fast";
    // Both conversions below use this document, so it has to live until the second one has been
    // turned into text.
    rapidjson::Document document;
    const std::string serverText = TEV::kzl::Helper::jsonToString(Serializer::ToJson(server, description, document));
    const auto serverJson = parsed(serverText);
    EXPECT_EQ(std::string(serverJson["EndpointUrl"].GetString()), "opc.tcp://plant:4840");
    EXPECT_EQ(std::string(serverJson["ApplicationName"].GetString()), "Plant server");
    EXPECT_EQ(std::string(serverJson["ApplicationUri"].GetString()), "urn:plant");
    EXPECT_EQ(std::string(serverJson["ProductUri"].GetString()), "urn:product");
    const auto groupJson = parsed(TEV::kzl::Helper::jsonToString(Serializer::ToJson(group, document)));
    std::vector<std::string> names;
    for (const auto& member : groupJson.GetObject()) {
        names.emplace_back(member.name.GetString());
    }
    // The order counts here too, as for the rows.
    EXPECT_EQ(names, (std::vector<std::string>{"Id", "Name", "Active", "DeadbandType", "DeadbandValue", "DiscardOldest",
                                               "EuRange", "PublishingInterval", "QueueSize", "ReadFrom", "ReadType",
                                               "SamplingInterval", "StoreExpandedValues", "Tag"}));
    // The float widened to double is about 0.1000000015, so a comparison with the literal 0.1
    // would fail.
    EXPECT_EQ(groupJson["DeadbandValue"].GetDouble(), static_cast<double>(0.1F));
}

} // namespace
