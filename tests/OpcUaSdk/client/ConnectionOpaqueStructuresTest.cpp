// Structures of a type the node-opcua server does not describe (setup module
// opaque-structures.js): read and subscribed with the client. node-opcua writes such a structure
// intact only where it hands out the value it holds; where it copies the value first, the copy has
// lost its encoding id and its body, and the structure arrives as a null encoding id with a null
// body. Such a value is lost on its own, with BadDecodingError; the other values of the same
// response arrive.

#include "TestConfiguration.h"
#include "TestConnection.h"

#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <peers/NodeOpcUaServer.h>
#include <support/SubscriptionValues.h>
#include <support/WaitUntil.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::TestConnection;
using quarvo::test::waitUntil;

namespace {

NodeOpcUaServer::Options serverOptions()
{
    NodeOpcUaServer::Options options;
    options.setupModules = {NodeOpcUaServer::defaultScript().parent_path() / "setup" / "opaque-structures.js"};
    return options;
}

ClientConfiguration opaqueServerConfiguration(const std::string& url)
{
    ClientConfiguration result = quarvo::test::testConfiguration(url, true);
    result.certificateSettings.validationRules.acceptAnyCertificate = true;
    result.securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
    result.connectionSettings.autoReconnect = false;
    return result;
}

NodeId opaqueNode(const std::string& name) { return NodeId("Opaque." + name, 1); }

// The structure as the setup module holds it: encoding ns=1;i=5001, body 0a 0b ff.
void expectIntactStructure(const ExtensionObject::Ptr& object)
{
    const auto* encoded = dynamic_cast<const EncodedExtensionObject*>(object.get());
    ASSERT_NE(encoded, nullptr);
    EXPECT_EQ(encoded->typeId.toString(), "ns=1;i=5001");
    EXPECT_EQ(encoded->bodyType, ExtensibleParameterBodyType::ByteString);
    EXPECT_EQ(encoded->body, (ByteString{0x0a, 0x0b, 0xff}));
}

} // namespace

TEST(ConnectionOpaqueStructuresTest, ReadKeepsIntactStructuresAndLosesOnlyTheOnesWithoutEncoding)
{
    NodeOpcUaServer server(serverOptions());
    auto connection =
        TestConnection::make(opaqueServerConfiguration(server.endpointUrl()), &Connection::ignoreStateChange);
    const OperationResult connected = connection->connect(nullptr).get();
    ASSERT_TRUE(connected.isGood()) << connected.toString() << "\n" << server.output();

    auto read = std::make_shared<ReadRequest>();
    for (const char* name : {"Scalar", "Array", "Bound", "Plain"}) {
        read->nodesToRead.emplace_back(opaqueNode(name), valueAttributeId);
    }
    const auto response = connection->send(read).get();
    ASSERT_TRUE(response->isGood()) << StatusCodeUtil::toString(response->header.serviceResult, true);
    ASSERT_EQ(response->results.size(), 4u);

    // The copied scalar and the bound one arrive without encoding id and body.
    for (const size_t index : {size_t{0}, size_t{2}}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(response->results[index].statusCode, StatusCode::BadDecodingError);
        EXPECT_EQ(response->results[index].value.type, Variant::T_Empty);
    }
    // The array is handed out as the server holds it, and is kept as it came.
    const DataValue& array = response->results[1];
    EXPECT_EQ(array.statusCode, StatusCode::Good);
    ASSERT_EQ(array.value.type, Variant::T_ExtensionObject);
    ASSERT_TRUE(array.value.isArray);
    ASSERT_EQ(array.value.value.extensionObjectArray.size(), 2u);
    for (const ExtensionObject::Ptr& element : array.value.value.extensionObjectArray) {
        expectIntactStructure(element);
    }
    const std::string element =
        "{\n\t\"encodingId\":\t\"ns=1;i=5001\",\n\t\"encoding\":\t\"binary\",\n\t\"body\":\t\"0a0bff\"\n\n}";
    EXPECT_EQ(array.value.toJson(nullptr, 0), "[\n" + element + "," + element + "]\n");
    EXPECT_EQ(response->results[3].statusCode, StatusCode::Good);
    EXPECT_EQ(response->results[3].value.type, Variant::T_Double);
}

TEST(ConnectionOpaqueStructuresTest, SubscriptionDeliversTheOtherValuesOfEveryPublishAnswer)
{
    NodeOpcUaServer server(serverOptions());
    // Declared before the connection: it may deliver until the connection is destroyed.
    quarvo::test::SubscriptionValues collector;
    auto connection =
        TestConnection::make(opaqueServerConfiguration(server.endpointUrl()), &Connection::ignoreStateChange);
    const OperationResult connected = connection->connect(nullptr).get();
    ASSERT_TRUE(connected.isGood()) << connected.toString() << "\n" << server.output();

    auto subscription = std::make_shared<CreateSubscriptionRequest>();
    subscription->requestedPublishingInterval = 200;
    const auto created = connection->send(subscription, collector.callback(), true).get();
    ASSERT_TRUE(created->isGood());
    auto items = std::make_shared<CreateMonitoredItemsRequest>();
    items->subscriptionId = created->subscriptionId;
    for (const char* name : {"Scalar", "Array", "Plain"}) {
        items->itemsToCreate.emplace_back(opaqueNode(name), 100.0, 20);
    }
    const auto itemsCreated = connection->send(items, true).get();
    ASSERT_TRUE(itemsCreated->isGood());
    std::vector<uint32_t> handles;
    for (const MonitoredItemCreateRequest& item : items->itemsToCreate) {
        handles.push_back(item.monitoringParameters.clientHandle);
    }

    // The counting variable goes on arriving, answer after answer.
    const auto plainValues = [&] {
        std::vector<double> good;
        for (const DataValue& value : collector.all(handles[2])) {
            if (value.statusCode == StatusCode::Good && value.value.type == Variant::T_Double) {
                good.push_back(value.value.value.Double);
            }
        }
        return good;
    };
    ASSERT_TRUE(waitUntil([&] { return plainValues().size() >= 10; }, 60s)) << server.output();
    const std::vector<double> good = plainValues();
    for (size_t index = 1; index < good.size(); ++index) {
        EXPECT_GT(good[index], good[index - 1]);
    }
    // node-opcua copies both structures before it publishes them: each is lost alone.
    for (const uint32_t handle : {handles[0], handles[1]}) {
        SCOPED_TRACE(handle);
        const std::vector<DataValue> values = collector.all(handle);
        ASSERT_FALSE(values.empty());
        for (const DataValue& value : values) {
            EXPECT_EQ(value.statusCode, StatusCode::BadDecodingError);
            EXPECT_EQ(value.value.type, Variant::T_Empty);
        }
    }
}
