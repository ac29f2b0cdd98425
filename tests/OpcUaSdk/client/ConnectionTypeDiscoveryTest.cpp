// Type discovery on connect against node-opcua with a nodeset of its own types.
#include "TestConfiguration.h"
#include "TestConnection.h"

#include <peers/NodeOpcUaServer.h>
#include <support/LogCapture.h>

#include <chrono>
#include <filesystem>
#include <iostream>

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using namespace std::chrono_literals;
using quarvo::test::TestConnection;

namespace {

// The server assigns namespace indexes, so the test looks the index up by this URI after the
// connect instead of fixing a number.
constexpr const char* typesUri = "urn:quarvo:test-types";

// The definitions files of the standard are read from the working folder: the tests run in the
// folder the program's run-time files are installed to.
class ProgramFolder {
public:
    // The member initializer runs before the body, so previous holds the old folder by the time
    // the working folder changes. The working folder belongs to the whole process, which is why it
    // has to be put back.
    ProgramFolder() : previous(std::filesystem::current_path()) { std::filesystem::current_path(QUARVO_PROGRAM_DIR); }
    ~ProgramFolder() { std::filesystem::current_path(previous); }

private:
    std::filesystem::path previous;
};

// Switches discovery on over the plain session configuration. Tests that need a different depth
// limit change the returned copy before they build the connection.
ClientConfiguration discoveryConfiguration(const std::string& url)
{
    ClientConfiguration configuration = quarvo::test::plainSessionConfiguration(url);
    configuration.readTypeDefinitionsOnConnect = true;
    return configuration;
}

class ConnectionTypeDiscoveryTest : public ::testing::Test {
protected:
    // GoogleTest calls this once, before the first fixture object exists, so the tests share one
    // server process and it starts in the original working folder, not in the program folder.
    static void SetUpTestSuite()
    {
        const std::filesystem::path peers = std::filesystem::path(QUARVO_TESTS_DIR) / "peers";
        quarvo::test::NodeOpcUaServer::Options options;
        options.nodesets = {peers / "nodesets" / "quarvo-test-types.xml"};
        options.setupModules = {peers / "setup" / "type-samples.js"};
        server = std::make_unique<quarvo::test::NodeOpcUaServer>(options);
    }
    // Ends the server here rather than during static destruction, when other globals it might use
    // could already be gone.
    static void TearDownTestSuite() { server.reset(); }

    // The name is the part after the common prefix: "Measurement" reads the string node id
    // TypeSamples.Measurement in the given namespace. An answer without results records a failure
    // and yields a default DataValue, so the caller never indexes an empty list.
    static DataValue readValue(Connection& connection, uint16_t namespaceIndex, const std::string& name)
    {
        auto request = std::make_shared<ReadRequest>(NodeId("TypeSamples." + name, namespaceIndex));
        const auto response = connection.send(request).get();
        EXPECT_EQ(response->results.size(), 1u);
        return response->results.empty() ? DataValue() : response->results[0];
    }

    static std::unique_ptr<quarvo::test::NodeOpcUaServer> server;
    // GoogleTest builds a new fixture for each test, so the working folder is switched before the
    // test body runs and restored after it, also when an ASSERT ends the body early.
    ProgramFolder folder;
};

std::unique_ptr<quarvo::test::NodeOpcUaServer> ConnectionTypeDiscoveryTest::server;

TEST_F(ConnectionTypeDiscoveryTest, ServerTypesAreDiscoveredOnConnect)
{
    // Has to exist before the connect: the line about the skipped union is logged during discovery
    // and is checked much later in the test.
    quarvo::test::LogCapture capture;
    auto connection =
        TestConnection::make(discoveryConfiguration(server->endpointUrl()), &Connection::ignoreStateChange);
    // The time is printed for information and has no limit, so a slow machine does not fail the
    // test.
    const auto started = std::chrono::steady_clock::now();
    const OperationResult result = connection->connect(nullptr).get();
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
    std::cout << "connect with type discovery (standard nodeset and the test types): " << elapsed.count() << " ms"
              << std::endl;
    ASSERT_TRUE(result.isGood()) << result.toString();
    ASSERT_TRUE(connection->isConnected());

    const auto manager = connection->getNamespaceManager();
    ASSERT_TRUE(manager);
    const uint16_t ns = manager->getIndexByUri(typesUri);
    // Index 0 belongs to the OPC UA namespace itself, so a namespace of the server's own types
    // can't have it.
    ASSERT_NE(ns, 0);

    // Both structures under their "Default Binary" encodings, the derived one with all its fields.
    const auto measurement = manager->getTypeDefinition(ExpandedNodeId(NodeId(5002, ns)));
    ASSERT_TRUE(measurement);
    EXPECT_EQ(measurement->name, QualifiedName("MeasurementType", ns));
    ASSERT_EQ(measurement->fields.size(), 3u);
    // Value rank 1 is a one-dimensional array in OPC UA, so this field has to be decoded as a list
    // and not as a single value.
    EXPECT_EQ(measurement->fields[1].valueRank, 1);
    EXPECT_EQ(measurement->fields[2].typeName, QualifiedName("RangeType", ns));
    const auto extended = manager->getTypeDefinition(ExpandedNodeId(NodeId(5003, ns)));
    ASSERT_TRUE(extended);
    EXPECT_EQ(extended->baseType, QualifiedName("MeasurementType", ns));
    // The server lists the inherited fields too; the values carry them base first, so the
    // definition keeps its own field only.
    ASSERT_EQ(extended->fields.size(), 1u);
    EXPECT_EQ(extended->fields[0].name, "Unit");

    // The union is skipped with its line; the enumeration has its two texts; the String subtype is a String.
    EXPECT_FALSE(manager->getTypeDefinition(ExpandedNodeId(NodeId(5004, ns))));
    EXPECT_TRUE(capture.contains(spdlog::level::err, "has un-supported Structure Type 2, skipped."));
    const auto mode = manager->getTypeDefinition(ExpandedNodeId(NodeId(3005, ns)));
    ASSERT_TRUE(mode);
    EXPECT_EQ(mode->type, StructuredTypeDefinition::EnumeratedType);
    ASSERT_EQ(mode->fields.size(), 2u);
    EXPECT_EQ(mode->fields[0].name, "Off");
    EXPECT_EQ(mode->fields[0].value, 0u);
    EXPECT_EQ(mode->fields[1].name, "On");
    EXPECT_EQ(mode->fields[1].value, 1u);
    EXPECT_EQ(mode->fields[1].typeName, QualifiedName("LocalizedText", 0));
    EXPECT_EQ(manager->getTypeName(NodeId(3006, ns)), QualifiedName("String", 0));

    // Values of the structure variables expand into their fields and render as JSON.
    const DataValue value = readValue(*connection, ns, "Measurement");
    ASSERT_EQ(value.statusCode, StatusCode::Good);
    const auto expanded = value.value.expand(manager);
    ASSERT_TRUE(expanded);
    const std::string json = value.value.toJson(manager, -1);
    EXPECT_NE(json.find("21.5"), std::string::npos) << json;
    EXPECT_NE(json.find("Samples"), std::string::npos) << json;
    EXPECT_NE(json.find("99.25"), std::string::npos) << json;
    // The derived definition keeps one field of its own, so finding both texts below shows that
    // expansion also walks through the fields of the base type.
    const std::string extendedJson = readValue(*connection, ns, "ExtendedMeasurement").value.toJson(manager, -1);
    EXPECT_NE(extendedJson.find("bar"), std::string::npos) << extendedJson;
    EXPECT_NE(extendedJson.find("99.25"), std::string::npos) << extendedJson;

    EXPECT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());
}

TEST_F(ConnectionTypeDiscoveryTest, NoDepthAllowedFailsTheConnectWithoutBrowsing)
{
    ClientConfiguration configuration = discoveryConfiguration(server->endpointUrl());
    // The limit is checked against the first level of subtypes already, so 0 makes discovery fail,
    // and with it the whole connect, although the server itself is reachable.
    configuration.maxSubtypeDepth = 0;
    auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
    const OperationResult result = connection->connect(nullptr).get();
    EXPECT_EQ(result.code, StatusCode::BadConfigurationError);
    EXPECT_NE(result.toString().find("readPrimitiveSubtypes: Subtypes deeper then level 1 not supported."),
              std::string::npos)
        << result.toString();
    // A failed discovery must not leave a half-open connection: the state is back to disconnected
    // and no partly filled manager is handed out.
    EXPECT_TRUE(connection->isDisconnected());
    EXPECT_FALSE(connection->getNamespaceManager());
}

// A reconnect whose discovery fails leaves the manager of the earlier connect in place.
TEST_F(ConnectionTypeDiscoveryTest, FailedRediscoveryKeepsTheEarlierManager)
{
    ClientConfiguration configuration = discoveryConfiguration(server->endpointUrl());
    auto connection = TestConnection::make(configuration, &Connection::ignoreStateChange);
    ASSERT_TRUE(connection->connect(nullptr).get().isGood());
    // Kept for the comparison at the end. Holding it also lets the test tell the earlier manager
    // from one built anew with the same content.
    const auto first = connection->getNamespaceManager();
    ASSERT_TRUE(first);
    ASSERT_TRUE(connection->disconnect(false, true, nullptr).get().isGood());

    // The first connect ran with the default depth and succeeded. A limit of 1 is still too small
    // for these types, and it reaches the connection through setConfiguration, called while
    // disconnected and ahead of the second connect.
    configuration.maxSubtypeDepth = 1;
    connection->setConfiguration(configuration);
    const OperationResult again = connection->connect(nullptr).get();
    EXPECT_EQ(again.code, StatusCode::BadConfigurationError) << again.toString();
    EXPECT_EQ(connection->getNamespaceManager(), first);
}

} // namespace
