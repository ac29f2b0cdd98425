// POST "loggingNodes" over HTTP on both configuration databases, against the node-opcua boiler
// plant: adding one variable and a list, changing one by its key, adding the variables below a
// node, writing a value into a node before a change, and the refusals that change no row.

#include "EntitySetFixture.h"

#include "collection/OpcUaManager.h"
#include "configuration/Config.h"
#include "peers/NodeOpcUaServer.h"
#include "support/CommandOutput.h"

#include <opcua/types/Variant.h>

#include <nlohmann/json.hpp>

#include <set>

using namespace quarvo::test;
using nlohmann::json;
namespace http = boost::beast::http;

namespace {

// The setup modules and read-node-value.js are found relative to the default server script, so
// moving that script without them breaks both the plant and the read-back.
std::filesystem::path peersFolder() { return NodeOpcUaServer::defaultScript().parent_path(); }

// Both variants load the boiler plant and trace requests. The capped one adds a second setup
// module and a limit of 1000 references per node, which forces a browse of a wide node to continue
// over several answers.
NodeOpcUaServer::Options plantOptions(bool capped = false)
{
    NodeOpcUaServer::Options options;
    options.setupModules = {peersFolder() / "setup" / "boiler-plant.js"};
    if (capped) {
        options.setupModules.push_back(peersFolder() / "setup" / "cap-browse-references.js");
        options.settings = {"browse.maxReferencesPerNode=1000"};
    }
    // The BrowseNext test searches the server's output for a traced request line, so its check
    // depends on this being on.
    options.traceRequests = true;
    return options;
}

// The value of a node as node-opcua's own client reads it.
json readWithNodeOpcUa(const std::string& endpointUrl, const std::string& nodeId)
{
    // A separate node process does the reading, so the result does not rest on the client code
    // under test. The single quotes keep the semicolon in an id such as ns=1;s=Boiler.Mode from
    // ending the shell command, so neither argument may contain a single quote itself.
    const std::string output =
        commandOutput("node --security-revert=CVE-2023-46809 '" + (peersFolder() / "read-node-value.js").string() +
                      "' '" + endpointUrl + "' '" + nodeId + "'");
    // Text printed before the first brace is skipped. Output without a brace comes back as a JSON
    // string, so a failed comparison prints what the script said. Parsing runs with exceptions
    // off, so broken JSON gives a discarded value that fails the comparison instead of throwing.
    const auto line = output.find('{');
    return line == std::string::npos ? json(output) : json::parse(output.substr(line), nullptr, false);
}

// A record's fields as one comparable text.
std::string describe(const LoggingVariable& variable)
{
    // The before and after comparisons see only the fields named here, so a new field of the
    // record must be added or a change to it goes unnoticed. The JSON object sorts its keys, which
    // makes equal records give equal text.
    return json{{"id", variable.id},
                {"server", variable.serverId},
                {"name", variable.displayName},
                {"node", variable.opcNodeId},
                {"sampling", variable.samplingInterval},
                {"publishing", variable.publishingInterval},
                {"queue", variable.queueSize},
                {"discard", variable.discardOldest},
                {"deadbandType", static_cast<int>(variable.deadbandType)},
                {"deadband", variable.deadbandValue},
                {"euRange", variable.euRange},
                {"active", variable.active},
                {"historizing", variable.historizing},
                {"readFrom", static_cast<int>(variable.readFrom)},
                {"readType", static_cast<int>(variable.readType)},
                {"group", variable.groupId},
                {"tag", variable.tag},
                {"partition", variable.partition},
                {"expanded", variable.storeExpandedValues},
                {"browseName", variable.browseName},
                {"browsePath", variable.browsePath}}
        .dump();
}

// Each test gets its own account, configuration and server record, while the OPC UA plant behind
// them is shared by the suite. The test parameter selects the configuration database.
class LoggingNodesSaveEntitySetTest : public EntitySetTest {
protected:
    // The plant starts once and serves the tests on both databases. A value written into a node
    // therefore outlives the test that wrote it, so a test should write a value before expecting
    // it and not count on the initial one of a node that others write.
    static void SetUpTestSuite() { plant = new NodeOpcUaServer(plantOptions()); }

    static void TearDownTestSuite()
    {
        delete plant;
        plant = nullptr;
    }

    void SetUp() override
    {
        EntitySetTest::SetUp();
        // A skip in the base set-up returns only from that function, so this one has to notice it
        // and stop before it logs in or uses the manager.
        if (IsSkipped()) {
            return;
        }
        // The argument is evaluated first, so the account exists by the time the login is sent.
        writerToken = login("writer", addWriter());
        writer = bearer(writerToken);
        Config config;
        config.name = "Plant";
        // AddConfig fills in the id, so it can be read only after this call, and addServer needs
        // it to place its record in the configuration.
        ASSERT_TRUE(manager->AddConfig(config));
        configId = config.id;
        plantServer = addServer("Plant", plant->endpointUrl());
    }

    std::string addWriter()
    {
        // The password is returned so that the call can stand directly as an argument of login.
        addAccount("writer", "Writer-Pw-1234", "readWrite");
        return "Writer-Pw-1234";
    }

    uint32_t addServer(const std::string& name, const std::string& url)
    {
        Server record;
        record.name = name;
        record.endpointUrl = url;
        record.timeout = 5000;
        record.json = "{}";
        // EXPECT is used because the fatal ASSERT macros can only stand in functions that return
        // void. AddServer writes the new id into the record, which is what the caller gets.
        EXPECT_TRUE(manager->AddServer(record, configId));
        return record.id;
    }

    // Stores the record through the manager and not over HTTP, so it does not add to
    // configChanges, and the tests can count just the changes their own requests cause. The server
    // id may name a server that does not exist; the refusal test relies on this for its orphan.
    uint32_t addVariable(uint32_t serverId, const std::string& nodeId, const std::string& name)
    {
        std::vector<LoggingVariable> records(1);
        records[0].serverId = serverId;
        records[0].opcNodeId = nodeId;
        records[0].displayName = name;
        // The prefix keeps the tag distinct from the display name, so the update test can tell
        // that a changed name left the tag alone.
        records[0].tag = "T-" + name;
        EXPECT_TRUE(manager->AddLoggingVariables(records));
        return records[0].id;
    }

    std::vector<LoggingVariable> variables()
    {
        // Reads through the manager, so the tests check what was stored and not what a reply
        // claims.
        std::vector<LoggingVariable> all;
        EXPECT_TRUE(manager->GetLoggingVariables(all, false, 0, false, 0, true));
        return all;
    }

    LoggingVariable variable(uint32_t id)
    {
        for (const auto& record : variables()) {
            if (record.id == id) {
                return record;
            }
        }
        // A missing id is reported as a non-fatal failure and a default record is returned, so the
        // test continues and its later expectations may fail as a consequence.
        ADD_FAILURE() << "no variable " << id;
        return LoggingVariable();
    }

    std::vector<std::string> rows()
    {
        // The order is the one the manager returns, so comparing two results also needs that order
        // to be unchanged.
        std::vector<std::string> described;
        for (const auto& record : variables()) {
            described.push_back(describe(record));
        }
        return described;
    }

    // The "value" object of a 201 reply.
    static json saved(const Response& reply)
    {
        // A wrong status is recorded but does not stop the test. A body that is not JSON, or has
        // no "value", gives a null result, so callers assert is_object() before indexing a
        // constant result, which would throw on null.
        EXPECT_EQ(reply.result_int(), 201u) << reply.body();
        const auto body = json::parse(reply.body(), nullptr, false);
        return body.is_object() && body.contains("value") ? body["value"] : json();
    }

    Response postVariable(const std::string& target, const json& body) { return post(target, writer, body.dump()); }

    std::string tree(uint32_t serverId, const std::string& nodeId) const
    {
        // Builds the id of a node in the browse tree: server 3 and ns=1;s=Boiler give
        // svr=3;ns=1;s=Boiler. The server to browse is taken from the first part.
        return "svr=" + std::to_string(serverId) + ";" + nodeId;
    }

    // The expected text comes from the same Variant type, so the tests do not fix how a double is
    // spelled. The argument has to be a double because the written node is one.
    static std::string shown(double value) { return TEV::OpcUa::Variant(value).toString(256); }

    // Static because the suite-level set-up and tear-down run without a fixture object.
    static inline NodeOpcUaServer* plant = nullptr;
    // Kept next to the finished header fields because KeptConnection builds its own Authorization
    // header from the bare token.
    std::string writerToken;
    Fields writer;
    uint32_t configId = 0;
    uint32_t plantServer = 0;
};

// Requests over one HTTP connection, so that they share the session and its OPC UA connections.
class KeptConnection {
public:
    using Response = http::response<http::string_body>;

    // Connects at once and holds the socket until the object is destroyed. A failed connect throws
    // out of the constructor.
    KeptConnection(const boost::asio::ip::tcp::endpoint& endpoint, std::string token)
        : stream(client), token(std::move(token))
    {
        stream.expires_after(std::chrono::seconds(120));
        stream.connect(endpoint);
    }

    Response ask(http::verb method, const std::string& target, const std::string& body = {})
    {
        http::request<http::string_body> message{method, target, 11};
        message.set(http::field::host, "127.0.0.1");
        message.set(http::field::authorization, "Bearer " + token);
        message.keep_alive(true);
        message.body() = body;
        // Sets the length header from the body, so it has to come after the body is assigned.
        message.prepare_payload();
        http::write(stream, message);
        // A buffer local to one call is enough because the next request is sent only after this
        // reply has been read in full, so no bytes of a later reply can be left in it.
        boost::beast::flat_buffer buffer;
        Response reply;
        http::read(stream, buffer, reply);
        return reply;
    }

private:
    // Must be declared before the stream, which is constructed from it and has to be destroyed
    // first.
    boost::asio::io_context client;
    boost::beast::tcp_stream stream;
    std::string token;
};

// Covers both body shapes, a bare record and a "nodes" list. configChanges rises by one per
// request and not per record: it is 1 after the single variable and 2 after the list of two.
TEST_P(LoggingNodesSaveEntitySetTest, AddsOneVariableAndAList)
{
    const json one = saved(postVariable("/odata/loggingNodes", {{"server_id", plantServer},
                                                                {"opc_node_id", "ns=1;s=Boiler.Pressure"},
                                                                {"display_name", "Pressure"},
                                                                {"queue_size", 7},
                                                                {"partition", -3},
                                                                {"variableTag", "P1"},
                                                                {"deadband_type", 1},
                                                                {"deadband_value", 0.5},
                                                                {"readfrom", 1},
                                                                {"browse_path", "Objects/Plant/Boiler/Pressure"}}));
    ASSERT_TRUE(one.is_object());
    // The id is not known beforehand, so it is taken from the reply itself. Comparing the whole
    // object proves that nothing else is in it, such as the "value" that a value write adds.
    EXPECT_EQ(one, json({{"id", one["id"]}, {"count", 1}}));
    EXPECT_EQ(configChanges, 1);
    const LoggingVariable stored = variable(one["id"]);
    EXPECT_EQ(stored.serverId, plantServer);
    EXPECT_EQ(stored.opcNodeId, "ns=1;s=Boiler.Pressure");
    EXPECT_EQ(stored.queueSize, 7);
    EXPECT_EQ(stored.partition, -3);
    EXPECT_EQ(stored.tag, "P1");
    // The body carries enumerations as numbers: deadband_type 1 is stored as Absolute, and
    // readfrom 1 as opcuaServer.
    EXPECT_EQ(stored.deadbandType, DeadBandType::Absolute);
    EXPECT_FLOAT_EQ(stored.deadbandValue, 0.5F);
    EXPECT_EQ(stored.readFrom, ReadFrom::opcuaServer);
    EXPECT_EQ(stored.browsePath, "Objects/Plant/Boiler/Pressure");
    // Members left out keep the defaults of a new record.
    EXPECT_TRUE(stored.active);
    EXPECT_DOUBLE_EQ(stored.publishingInterval, 1000.0);

    // Neither entry has a node id, and both are stored, so an absent id is accepted where a
    // malformed one is refused. The single id in the reply belongs to the first entry, A.
    const json list = saved(postVariable(
        "/odata/loggingNodes",
        {{"nodes", json::array({{{"server_id", plantServer}, {"display_name", "A"}},
                                {{"server_id", plantServer}, {"display_name", "B"}, {"active", false}}})}}));
    ASSERT_TRUE(list.is_object());
    EXPECT_EQ(list["count"], 2);
    EXPECT_EQ(configChanges, 2);
    const auto all = variables();
    ASSERT_EQ(all.size(), 3u);
    // Collecting the names in a set keeps the check independent of the order in which the records
    // come back.
    std::set<std::string> names;
    for (const auto& record : all) {
        names.insert(record.displayName);
        if (record.displayName == "A") {
            EXPECT_EQ(record.id, list["id"].get<uint32_t>());
        }
        if (record.displayName == "B") {
            EXPECT_FALSE(record.active);
        }
    }
    EXPECT_EQ(names, (std::set<std::string>{"Pressure", "A", "B"}));
}

TEST_P(LoggingNodesSaveEntitySetTest, UpdatesOneVariableByItsKey)
{
    const uint32_t id = addVariable(plantServer, "ns=1;s=Boiler.Mode", "Mode");
    const json reply = saved(postVariable("/odata/loggingNodes(" + std::to_string(id) + ")",
                                          {{"display_name", "Operating mode"}, {"active", false}, {"queue_size", 9}}));
    // An update answers with the key it was given and a count of 1, in the same form as an insert.
    EXPECT_EQ(reply, json({{"id", id}, {"count", 1}}));
    EXPECT_EQ(configChanges, 1);
    const LoggingVariable stored = variable(id);
    EXPECT_EQ(stored.displayName, "Operating mode");
    EXPECT_FALSE(stored.active);
    EXPECT_EQ(stored.queueSize, 9);
    // Members that the body leaves out keep their values.
    EXPECT_EQ(stored.tag, "T-Mode");
    EXPECT_EQ(stored.opcNodeId, "ns=1;s=Boiler.Mode");
    // MERGE reaches the same branch.
    EXPECT_EQ(request(http::verb::merge, "/odata/loggingNodes(" + std::to_string(id) + ")", writer,
                      json({{"display_name", "Mode"}}).dump())
                  .result_int(),
              201u);
    EXPECT_EQ(variable(id).displayName, "Mode");
}

TEST_P(LoggingNodesSaveEntitySetTest, RefusalsChangeNoRow)
{
    const uint32_t setpoint = addVariable(plantServer, "ns=1;s=Boiler.Setpoint", "Setpoint");
    // No server has this id, so a value write to this variable fails when the connection is
    // created, before any node is touched.
    const uint32_t orphan = addVariable(plantServer + 1000, "ns=1;s=Boiler.Setpoint", "Orphan");
    const std::string key = "/odata/loggingNodes(" + std::to_string(setpoint) + ")";
    // Taken after both variables are stored, so any later difference comes from the refused
    // requests.
    const auto before = rows();
    // An empty message stands for a reply without a body; the loop checks that separately.
    struct Case {
        std::string target;
        std::string body;
        unsigned status;
        std::string message;
    };
    // A wrong JSON type and a value out of range give different texts: "x" as queue_size is an
    // invalid type, 70000 an invalid value. For partition, -3 is accepted in the first test while
    // 3000000000, above the signed 32-bit maximum of 2147483647, is refused. List errors carry a
    // zero-based index, as in nodes[1].queue_size, and a valid entry before the bad one is not
    // stored either.
    const std::vector<Case> cases = {
        {"/odata/loggingNodes", "{", 400, "Failed to parse the request body."},
        {"/odata/loggingNodes", "[]", 400, "Request body must be a JSON object."},
        {key, "{\"display_name\": 5}", 400, "Field \"display_name\" has an invalid type."},
        {key, "{\"active\": \"yes\"}", 400, "Field \"active\" has an invalid type."},
        {"/odata/loggingNodes", "{\"colour\": 1}", 400, "Unknown field \"colour\"."},
        {key, "{\"queue_size\": 70000}", 400, "Field \"queue_size\" has an invalid value."},
        {key, "{\"server_id\": -1}", 400, "Field \"server_id\" has an invalid value."},
        {key, "{\"readtype\": 3}", 400, "Field \"readtype\" has an invalid value."},
        {key, "{\"store_expanded_values\": 1.5}", 400, "Field \"store_expanded_values\" has an invalid type."},
        {key, "{\"partition\": 3000000000}", 400, "Field \"partition\" has an invalid value."},
        {"/odata/loggingNodes", "{\"nodes\": [1]}", 400, "Field \"nodes[0]\" has an invalid type."},
        {"/odata/loggingNodes", "{\"nodes\": [{}, {\"queue_size\": \"x\"}]}", 400,
         "Field \"nodes[1].queue_size\" has an invalid type."},
        {"/odata/loggingNodes", "{\"nodes\": [{\"colour\": 1}]}", 400, "Unknown field \"nodes[0].colour\"."},
        {key, "{\"opc_node_id\": \"this is not a node id\"}", 400,
         "Field \"opc_node_id\" is not an OPC UA node id: [this is not a node id]."},
        {"/odata/loggingNodes", "{\"nodes\": [{\"opc_node_id\": \"ns=1;s=Boiler\"}, {\"opc_node_id\": \"ns=x;i=1\"}]}",
         400, "Field \"nodes[1].opc_node_id\" is not an OPC UA node id: [ns=x;i=1]."},
        {"/odata/loggingNodes", "{\"nodes\": [{\"group_id\": -2}]}", 400,
         "Field \"nodes[0].group_id\" has an invalid value."},
        {"/odata/loggingNodes", "{\"nodes\": {}}", 400, "Field \"nodes\" has an invalid type."},
        {"/odata/loggingNodes", "{\"options\": {\"browseAndAdd\": 1, \"groupId\": -1}}", 400,
         "Field \"options.groupId\" has an invalid value."},
        {"/odata/loggingNodes", "{\"options\": {\"browseAndAdd\": 1, \"itemData\": {\"server_id\": \"1\"}}}", 400,
         "Field \"options.itemData.server_id\" has an invalid type."},
        // Nothing to add.
        {"/odata/loggingNodes", "{\"nodes\": []}", 500, ""},
        {"/odata/loggingNodes", "{\"options\": {}}", 500, ""},
        {"/odata/loggingNodes", "{\"options\": {\"browseAndAdd\": true}}", 500, ""},
        {"/odata/loggingNodes", "{\"options\": {\"browseAndAdd\": true, \"itemData\": {\"id\": \"svr=x\"}}}", 500, ""},
        // A browse that finds no variable.
        {"/odata/loggingNodes",
         json({{"options", {{"browseAndAdd", true}, {"itemData", {{"id", tree(plantServer, "ns=1;s=Boiler.Mode")}}}}}})
             .dump(),
         500, ""},
        {"/odata/loggingNodes",
         json(
             {{"options", {{"browseAndAdd", true}, {"itemData", {{"id", tree(plantServer + 1000, "ns=1;s=Boiler")}}}}}})
             .dump(),
         500, "Failed to create connection to the server with id = " + std::to_string(plantServer + 1000) + "."},
        // Changes of a variable that is not there.
        {"/odata/loggingNodes(99999)", "{\"display_name\": \"x\"}", 500,
         "Failed to read record with id = 99999 from database."},
        // Value writes refused before anything is written.
        {key, "{\"value\": 5}", 400, "Failed to evaluate value to write. Hint: the value must be String type."},
        {key, "{\"value\": \"1e999x\", \"active\": false}", 400,
         "Failed to convert value [1e999x] to the data type of node [ns=1;s=Boiler.Setpoint]."},
        {"/odata/loggingNodes(" + std::to_string(orphan) + ")", "{\"value\": \"1\"}", 500,
         "Failed to create connection to the server with id = " + std::to_string(plantServer + 1000) + "."},
    };
    for (const auto& testCase : cases) {
        // Names the request in each failure, since the cases share one loop.
        SCOPED_TRACE(testCase.target + " " + testCase.body);
        const auto reply = post(testCase.target, writer, testCase.body);
        EXPECT_EQ(reply.result_int(), testCase.status) << reply.body();
        EXPECT_EQ(errorMessage(reply), testCase.message);
        if (testCase.message.empty()) {
            EXPECT_TRUE(reply.body().empty()) << reply.body();
        }
    }
    // Compared once after the loop, so a failure here shows that some case changed a row but not
    // which one.
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(configChanges, 0);
}

TEST_P(LoggingNodesSaveEntitySetTest, BrowseAndAddTakesTheVariablesBelowANodeOnce)
{
    // The group's settings are meant to be seen in the new records. An inactive group with a
    // publishing interval of 500 differs from a new record's defaults, active and 1000, so finding
    // these values shows that they were copied from the group.
    VariableGroup group;
    group.name = "Boiler house";
    group.samplingInterval = 250.0;
    group.publishingInterval = 500.0;
    group.queueSize = 5;
    group.discardOldest = false;
    group.deadbandType = DeadBandType::Percent;
    group.deadbandValue = 2.5F;
    group.euRange = 40.0;
    group.active = false;
    group.readFrom = ReadFrom::opcuaServer;
    group.readType = ReadType::HistoryReadRaw;
    group.storeExpandedValues = 1;
    ASSERT_TRUE(manager->AddVariableGroup(group));
    // One of Boiler's variables is logged already.
    addVariable(plantServer, "ns=1;s=Boiler.Running", "Running");

    // The request gives no sampling, queue or deadband settings, so those can only come from the
    // group. "browse_path" is the prefix of each stored path: Objects/Plant/Boiler and Pressure
    // give Objects/Plant/Boiler/Pressure.
    const json options = {{"browseAndAdd", true},
                          {"groupId", group.id},
                          {"itemData",
                           {{"id", tree(plantServer, "ns=1;s=Boiler")},
                            {"browse_path", "Objects/Plant/Boiler"},
                            {"name", "Boiler"},
                            {"type", "object"}}}};
    const json added = saved(postVariable("/odata/loggingNodes", {{"options", options}}));
    ASSERT_TRUE(added.is_object());
    // Pressure, reached through three references, comes once.
    EXPECT_EQ(added["count"], 5);
    EXPECT_EQ(configChanges, 1);
    // A map keyed by browse name would hide a variable stored twice, which is why the count of 5
    // in the reply is checked as well.
    std::map<std::string, LoggingVariable> byName;
    for (const auto& record : variables()) {
        if (record.displayName != "Running") {
            byName[record.browseName] = record;
        }
    }
    ASSERT_EQ(byName.size(), 5u);
    const std::set<std::string> expected{"Band", "Mode", "Pressure", "Setpoint", "Temperature"};
    for (const auto& name : expected) {
        SCOPED_TRACE(name);
        // Has to be fatal, because the lookup below would insert an empty record for a missing
        // name.
        ASSERT_EQ(byName.count(name), 1u);
        const LoggingVariable& record = byName[name];
        EXPECT_EQ(record.browsePath, "Objects/Plant/Boiler/" + name);
        EXPECT_EQ(record.displayName, name);
        EXPECT_EQ(record.opcNodeId, "ns=1;s=Boiler." + name);
        EXPECT_EQ(record.serverId, plantServer);
        EXPECT_EQ(record.groupId, group.id);
        EXPECT_DOUBLE_EQ(record.samplingInterval, 250.0);
        EXPECT_DOUBLE_EQ(record.publishingInterval, 500.0);
        EXPECT_EQ(record.queueSize, 5);
        EXPECT_FALSE(record.discardOldest);
        EXPECT_EQ(record.deadbandType, DeadBandType::Percent);
        EXPECT_FLOAT_EQ(record.deadbandValue, 2.5F);
        EXPECT_DOUBLE_EQ(record.euRange, 40.0);
        EXPECT_FALSE(record.active);
        EXPECT_EQ(record.readFrom, ReadFrom::opcuaServer);
        EXPECT_EQ(record.readType, ReadType::HistoryReadRaw);
        EXPECT_EQ(record.storeExpandedValues, 1u);
    }
    // The id of the first variable stored: the lowest of them.
    uint32_t first = std::numeric_limits<uint32_t>::max();
    // The lowest id is searched for because the map is ordered by name and not by id.
    for (const auto& [name, record] : byName) {
        first = std::min(first, record.id);
    }
    EXPECT_EQ(added["id"], first);

    // Again, named by node id and server id: every variable is logged already.
    const auto before = rows();
    // This form uses 1 instead of true, and a node id with a server id instead of a tree id.
    // Finding only variables that are already logged is a success with id 0 and count 0, and no
    // configuration change, whereas a browse that meets no variable at all is refused with 500.
    const json again = saved(postVariable(
        "/odata/loggingNodes",
        {{"options",
          {{"browseAndAdd", 1}, {"itemData", {{"opc_node_id", "ns=1;s=Boiler"}, {"server_id", plantServer}}}}}}));
    EXPECT_EQ(again, json({{"id", 0}, {"count", 0}}));
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(configChanges, 1);
}

TEST_P(LoggingNodesSaveEntitySetTest, BrowseAndAddFollowsBrowseNextToTheEnd)
{
    // Needs a server of its own because the shared plant runs without the cap. With 2500 variables
    // and at most 1000 references per answer, one browse reply cannot hold them.
    NodeOpcUaServer capped(plantOptions(true));
    const uint32_t cappedServer = addServer("Capped", capped.endpointUrl());
    // The search below starts at this offset, so only requests traced after this point count.
    const std::size_t mark = capped.output().size();
    const json added = saved(postVariable(
        "/odata/loggingNodes",
        {{"options", {{"browseAndAdd", true}, {"itemData", {{"id", tree(cappedServer, "ns=1;s=Wide")}}}}}}));
    ASSERT_TRUE(added.is_object());
    EXPECT_EQ(added["count"], 2500);
    EXPECT_NE(capped.output().find("REQUEST BrowseNextRequest", mark), std::string::npos);
    std::set<std::string> nodes;
    // The checks are folded into one flag so that a fault shared by the 2500 records gives one
    // failure and not thousands.
    bool pathsAreNames = true;
    for (const auto& record : variables()) {
        nodes.insert(record.opcNodeId);
        pathsAreNames = pathsAreNames && record.browsePath == record.browseName && record.serverId == cappedServer;
    }
    // The set drops repeats, so 2500 distinct ids prove that no portion was taken twice and, with
    // the count in the reply, that none was lost.
    EXPECT_EQ(nodes.size(), 2500u);
    EXPECT_EQ(nodes.count("ns=1;s=Wide.2500"), 1u);
    // Without "browse_path" the path is the browse name alone.
    EXPECT_TRUE(pathsAreNames);
}

TEST_P(LoggingNodesSaveEntitySetTest, AValueWriteAloneKeepsTheRecord)
{
    const uint32_t id = addVariable(plantServer, "ns=1;s=Boiler.Setpoint", "Setpoint");
    const auto before = rows();
    // The value is sent as text, the only form accepted; a JSON number is refused in the test
    // above.
    const json reply = saved(postVariable("/odata/loggingNodes(" + std::to_string(id) + ")", {{"value", "42"}}));
    EXPECT_EQ(reply, json({{"id", id}, {"count", 1}, {"value", shown(42.0)}}));
    // The value goes to the node and not into the record, so a request with nothing else in it
    // changes no row and raises no configuration change.
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(configChanges, 0);
    const json read = readWithNodeOpcUa(plant->endpointUrl(), "ns=1;s=Boiler.Setpoint");
    // The type must still be Double, which shows that the text "42" was converted to the node's
    // type before it was written.
    EXPECT_EQ(read, json({{"status", "Good"}, {"dataType", "Double"}, {"value", 42.0}})) << read.dump();
}

TEST_P(LoggingNodesSaveEntitySetTest, AValueWriteWithAChangeStoresBoth)
{
    const uint32_t id = addVariable(plantServer, "ns=1;s=Boiler.Setpoint", "Setpoint");
    const json reply =
        saved(postVariable("/odata/loggingNodes(" + std::to_string(id) + ")", {{"value", "61.25"}, {"active", false}}));
    EXPECT_EQ(reply, json({{"id", id}, {"count", 1}, {"value", shown(61.25)}}));
    EXPECT_FALSE(variable(id).active);
    EXPECT_EQ(configChanges, 1);
    // 61.25 has an exact binary form, so comparing for equality is sound.
    EXPECT_EQ(readWithNodeOpcUa(plant->endpointUrl(), "ns=1;s=Boiler.Setpoint")["value"], 61.25);
}

TEST_P(LoggingNodesSaveEntitySetTest, RefusedWritesLeaveTheRecord)
{
    // The four variables fail at different steps: converting the text, writing the value, reading
    // the current value that precedes a write, and connecting.
    const uint32_t running = addVariable(plantServer, "ns=1;s=Boiler.Running", "Running");
    const uint32_t temperature = addVariable(plantServer, "ns=1;s=Boiler.Temperature", "Temperature");
    const uint32_t missing = addVariable(plantServer, "ns=1;s=Boiler.Nothing", "Nothing");
    // The port was free when it was picked, so with nothing listening there the connection fails.
    // The server record does exist, which gives 400 here, unlike the 500 for an id without a
    // record.
    const uint32_t down =
        addVariable(addServer("Down", "opc.tcp://127.0.0.1:" + std::to_string(NodeOpcUaServer::freeLoopbackPort())),
                    "ns=1;s=Boiler.Setpoint", "Down");
    const auto before = rows();
    // Every request also carries changes to the record, so the unchanged rows below show that a
    // failed write drops the rest of the body too.
    const auto refusal = [&](uint32_t id, const std::string& value) {
        const auto reply = postVariable("/odata/loggingNodes(" + std::to_string(id) + ")",
                                        {{"value", value}, {"active", false}, {"display_name", "changed"}});
        EXPECT_EQ(reply.result_int(), 400u) << reply.body();
        return errorMessage(reply);
    };
    EXPECT_EQ(refusal(running, "maybe"),
              "Failed to convert value [maybe] to the data type of node [ns=1;s=Boiler.Running].");
    const std::string notWritable = refusal(temperature, "5");
    // Searching backwards from position 0 can only match at the start, so this is a prefix test.
    // The text after the status code is left open.
    EXPECT_EQ(notWritable.rfind("Failed to write value [5] into node [ns=1;s=Boiler.Temperature], operation result: "
                                "[0x803b0000",
                                0),
              0u)
        << notWritable;
    const std::string unknown = refusal(missing, "5");
    EXPECT_EQ(unknown.rfind("Failed to read current value before writing new value [5] into node "
                            "[ns=1;s=Boiler.Nothing], operation result: [0x80340000",
                            0),
              0u)
        << unknown;
    const std::string unreachable = refusal(down, "5");
    EXPECT_EQ(unreachable.rfind("Failed to connect to the server before writing value [5] into node "
                                "[ns=1;s=Boiler.Setpoint], error: [",
                                0),
              0u)
        << unreachable;
    EXPECT_EQ(rows(), before);
    EXPECT_EQ(configChanges, 0);
    // Relies on the plant starting with this value at true, so no test on the shared plant may
    // write it successfully.
    EXPECT_EQ(readWithNodeOpcUa(plant->endpointUrl(), "ns=1;s=Boiler.Running")["value"], true);
}

TEST_P(LoggingNodesSaveEntitySetTest, AWriteAfterTheServerRestartedReconnectsOnce)
{
    // This server is restarted and killed, which would break the other tests if it were the shared
    // plant.
    NodeOpcUaServer own(plantOptions());
    const uint32_t id = addVariable(addServer("Own", own.endpointUrl()), "ns=1;s=Boiler.Setpoint", "Setpoint");
    const std::string target = "/odata/loggingNodes(" + std::to_string(id) + ")";
    // Both writes must share one session, so that the second meets the OPC UA connection that the
    // restart broke. With a new HTTP connection for each request, the reconnect would not be
    // exercised.
    KeptConnection connection(endpoint(), writerToken);
    EXPECT_EQ(connection.ask(http::verb::post, target, json({{"value", "1"}}).dump()).result_int(), 201u);
    // The stored server record is not changed, so the restarted server has to be reachable at the
    // same URL.
    own.restart();
    const auto reply = connection.ask(http::verb::post, target, json({{"value", "2"}}).dump());
    EXPECT_EQ(saved(reply), json({{"id", id}, {"count", 1}, {"value", shown(2.0)}}));
    EXPECT_EQ(readWithNodeOpcUa(own.endpointUrl(), "ns=1;s=Boiler.Setpoint")["value"], 2.0);

    // While the server is down the write gives the connect text.
    own.kill();
    const auto refused = connection.ask(http::verb::post, target, json({{"value", "3"}}).dump());
    EXPECT_EQ(refused.result_int(), 400u);
    // Only the start of the text is fixed, as the step at which the dead server is noticed may
    // differ.
    EXPECT_EQ(errorMessage(refused).rfind("Failed to", 0), 0u) << refused.body();
}

TEST_P(LoggingNodesSaveEntitySetTest, TheNextListOnTheSameConnectionShowsTheWrittenValue)
{
    {
        // The block releases the lock before any request is sent, so the test does not hold it
        // while the server handles them.
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.configId = configId;
        globalConfig.instanceSettings.collectorEnabled = true;
    }
    // A collection that has collected nothing: its cache has no value of the variable.
    const auto collection = std::make_shared<OpcUaManager>();
    // The collection gets its database before the server can reach it through the next call.
    collection->setConfigDbManager(manager);
    server->setOpcUaManager(collection);
    const uint32_t id = addVariable(plantServer, "ns=1;s=Boiler.Setpoint", "Setpoint");
    // A variable missing from the list gives null, which differs from the empty text expected for
    // one without a value, so the two cases cannot be confused.
    const auto listedValue = [id](const KeptConnection::Response& reply) {
        EXPECT_EQ(reply.result_int(), 200u) << reply.body();
        const auto body = json::parse(reply.body(), nullptr, false);
        for (const auto& entry : body["d"]["results"]) {
            if (entry["id"] == id) {
                return entry["value"];
            }
        }
        return json();
    };
    KeptConnection connection(endpoint(), writerToken);
    // Fixes the starting point: the collection has no value yet, so the one listed after the write
    // can only come from that write.
    EXPECT_EQ(listedValue(connection.ask(http::verb::get, "/odata/loggingNodes")), "");
    const auto written = connection.ask(http::verb::post, "/odata/loggingNodes(" + std::to_string(id) + ")",
                                        json({{"value", "42.5"}}).dump());
    EXPECT_EQ(saved(written)["value"], shown(42.5));
    // The collection still has nothing cached, so the value is the one this session remembered
    // from its own write.
    EXPECT_EQ(listedValue(connection.ask(http::verb::get, "/odata/loggingNodes")), shown(42.5));
    // The session of another connection wrote nothing.
    EXPECT_EQ(listedValue(get("/odata/loggingNodes", writer)), "");
    // Detaches the server before the local shared pointer goes out of scope and the collection is
    // released.
    server->setOpcUaManager(std::weak_ptr<OpcUaManager>());
}

// Runs each test once per configuration database; databaseName turns the flag into the suffix of
// the test's name.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, LoggingNodesSaveEntitySetTest, ::testing::Values(false, true),
                         databaseName);

} // namespace
