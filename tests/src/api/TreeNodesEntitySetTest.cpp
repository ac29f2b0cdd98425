// GET "treeNodes" over HTTP against the node-opcua plant: the server level, levels below it with
// their members and icons, the parent ids the tree accepts and refuses, the level limits, a server
// whose certificate is not trusted, and what the first connect stores in the server record.

#include "support/HttpServerFixture.h"

#include "collection/OpcUaManager.h"
#include "configuration/Config.h"
#include "peers/NodeOpcUaServer.h"
#include "support/WaitUntil.h"

#include <boost/beast/core/detail/base64.hpp>

#include <nlohmann/json.hpp>

using namespace quarvo::test;
using nlohmann::json;

namespace {

// The modules lie in the `setup` folder next to the peer's default script.
std::filesystem::path setupModule(const std::string& name)
{
    return NodeOpcUaServer::defaultScript().parent_path() / "setup" / name;
}

// Filters hold spaces, quotes, "=" and ";", which must be encoded to arrive as one query value.
std::string urlEncoded(const std::string& text) { return TEV::kzl::Helper::urlEncode(text); }

// One OPC UA peer serves the whole suite, while each test gets its own HTTP server, configuration,
// reader account and "Plant" server record. Tests ask for a level with level(), unpack it with
// children() and pick nodes with childNamed(). As the peer is shared, its output also holds
// requests of earlier tests. Every test runs once per configuration database.
class TreeNodesEntitySetTest : public HttpServerTest, public ::testing::WithParamInterface<bool> {
protected:
    // The test parameter picks the database: false is SQLite, true is PostgreSQL.
    bool onPostgreSql() const override { return GetParam(); }

    static void SetUpTestSuite()
    {
        NodeOpcUaServer::Options options;
        options.setupModules = {setupModule("plant-address-space.js"), setupModule("plant-tree-extras.js")};
        // Gives the Wide node 2500 children, more than each limit used in the tests, so every one
        // of them has something to cut.
        options.settings.push_back("tree.wide=2500");
        // Makes the peer write "REQUEST ..." lines to its output, which tests search to see which
        // service calls arrived.
        options.traceRequests = true;
        opcua = new NodeOpcUaServer(options);
    }

    static void TearDownTestSuite()
    {
        delete opcua;
        opcua = nullptr;
    }

    void SetUp() override
    {
        HttpServerTest::SetUp();
        // A skip in the base SetUp() returns from that function only. Without this check the code
        // below would run on a fixture that was not set up.
        if (IsSkipped()) {
            return;
        }
        Config config;
        config.name = "Plant";
        // AddConfig() fills in config.id, so the id is read only after the call.
        ASSERT_TRUE(manager->AddConfig(config));
        configId = config.id;
        addAccount("reader", "Reader-Pw-1234", "readOnly");
        reader = bearer(login("reader", "Reader-Pw-1234"));
        // The 0 for browseTotalReferences sets no limit of its own: the test of wide levels sees
        // this server stop at 1000. The test of the first connect checks that the stored 0
        // survives.
        plant = addServer("Plant", opcua->endpointUrl(), R"({"browseTotalReferences": 0})");
    }

    // Links the record to the test's configuration and returns the id that AddServer() wrote into
    // it. EXPECT_TRUE is used because ASSERT_TRUE cannot stand in a function that returns a value.
    // Security mode 2 makes the connection signed and encrypted, which needs a trusted
    // certificate.
    uint32_t addServer(const std::string& name, const std::string& url, const std::string& options = "{}",
                       uint32_t securityMode = 1)
    {
        Server record;
        record.name = name;
        record.endpointUrl = url;
        record.timeout = 5000;
        record.json = options;
        record.security_mode = securityMode;
        EXPECT_TRUE(manager->AddServer(record, configId));
        return record.id;
    }

    // GET of the level below the parent id (empty: the server level).
    Response level(const std::string& parentId, const std::string& extra = std::string())
    {
        // The configuration matters for the server level. Below it the parent id names the server,
        // and some tests leave this parameter out.
        std::string target = "/odata/treeNodes?$config_id=" + std::to_string(configId);
        if (!parentId.empty()) {
            // For server 3 and node i=85 the filter reads parent_id eq 'svr=3;i=85' before
            // encoding.
            target += "&$filter=" + urlEncoded("parent_id eq '" + parentId + "'");
        }
        // `extra` is appended as it is, so callers begin it with "&" and encode what needs
        // encoding.
        return get(target + extra, reader);
    }

    // The status check does not stop the test. A body that is not JSON, such as a plain-text
    // refusal, then makes parse() throw.
    static json children(const Response& reply)
    {
        EXPECT_EQ(reply.result_int(), 200) << reply.body();
        return json::parse(reply.body())["value"];
    }

    // Gives the first match, or a null value if there is none, which is why callers test
    // is_object(). Nodes of the server level have a null browse name and are never found.
    static json childNamed(const json& nodes, const std::string& name)
    {
        for (const auto& node : nodes) {
            if (node["browse_name"] == name) {
                return node;
            }
        }
        return json();
    }

    // Builds the tree's id for a node of the "Plant" server: with record 3, "i=85" becomes
    // "svr=3;i=85".
    std::string id(const std::string& nodeId) const { return "svr=" + std::to_string(plant) + ";" + nodeId; }

    // Static because the suite functions create and delete it outside any single test.
    static inline NodeOpcUaServer* opcua = nullptr;
    uint32_t configId = 0;
    uint32_t plant = 0;
    Fields reader;
};

TEST_P(TreeNodesEntitySetTest, ServerLevelListsTheServersOfTheConfiguration)
{
    // Nothing needs to listen at this address, as the server level is made from the stored records
    // alone.
    const uint32_t second = addServer("Second", "opc.tcp://127.0.0.1:1");
    const json nodes = children(level(""));
    ASSERT_EQ(nodes.size(), 2u);
    // Comparing whole objects also catches additional members. It says nothing about their order,
    // which is checked on the raw text below.
    const json expected = {{"server_id", plant},
                           {"id", "svr=" + std::to_string(plant)},
                           {"parent_id", nullptr},
                           {"name", "Plant"},
                           {"browse_name", nullptr},
                           {"browse_path", nullptr},
                           {"icon", "pic/serverBlue.png"},
                           {"type", "server"},
                           {"selected", false},
                           {"has_items", true}};
    EXPECT_EQ(nodes[0], expected);
    EXPECT_EQ(nodes[1]["server_id"], second);
    // Members in the documented order.
    const std::string body = level("").body();
    // Positions of the first occurrence in the text, so these compare the members of the first
    // node.
    EXPECT_LT(body.find("\"server_id\""), body.find("\"id\""));
    EXPECT_LT(body.find("\"browse_path\""), body.find("\"icon\""));

    // Icons by the collection status.
    auto collection = std::make_shared<OpcUaManager>();
    // The states are written straight into the map, so the icons can be tested without any
    // connection. Connected gives green and Disconnected red, while blue was shown with no
    // collection attached.
    collection->mapServerStatuses[plant].state = TEV::OpcUa::ConnectionState::Connected;
    collection->mapServerStatuses[second].state = TEV::OpcUa::ConnectionState::Disconnected;
    server->setOpcUaManager(collection);
    const json withStatus = children(level(""));
    EXPECT_EQ(withStatus[0]["icon"], "pic/serverGreen.png");
    EXPECT_EQ(withStatus[1]["icon"], "pic/serverRed.png");
    // Detached before the local `collection` ends, so the last request runs without it.
    server->setOpcUaManager(std::weak_ptr<OpcUaManager>());

    // Another configuration, or none, lists other servers.
    EXPECT_TRUE(children(get("/odata/treeNodes", reader)).empty());
}

TEST_P(TreeNodesEntitySetTest, LevelsCarryTheirMembersAndIcons)
{
    // A parent id with a server but no node gives the children of the root, among them Objects.
    const json root = children(level("svr=" + std::to_string(plant)));
    const json objects = childNamed(root, "Objects");
    ASSERT_TRUE(objects.is_object()) << root.dump();
    EXPECT_EQ(objects["id"], id("i=85"));
    EXPECT_EQ(objects["icon"], "pic/folder.gif");
    EXPECT_EQ(objects["type"], "object");
    // The first node of a browsed level carries `completionResult`. It is empty when no limit cut
    // the level short.
    EXPECT_EQ(root[0]["completionResult"], "");

    const json below = children(level(id("i=85")));
    const json plantFolder = childNamed(below, "Plant");
    ASSERT_TRUE(plantFolder.is_object());
    // The path starts below Objects, so a child of Objects has just its own name.
    EXPECT_EQ(plantFolder["browse_path"], "Plant");

    // Logged variables show whether they are active.
    std::vector<LoggingVariable> logged(2);
    logged[0].serverId = plant;
    logged[0].opcNodeId = "ns=1;s=Plant.Boiler.Temperature";
    logged[0].displayName = "Temperature";
    // Copied from the first entry, then given its own node id and switched off. The two differ
    // only in what the icon depends on.
    logged[1] = logged[0];
    logged[1].opcNodeId = "ns=1;s=Plant.Boiler.Pressure";
    logged[1].active = false;
    VariableGroup group;
    group.name = "Line";
    ASSERT_TRUE(manager->AddVariableGroup(group));
    // The group had to be stored first, because its id exists only after AddVariableGroup().
    logged[0].groupId = logged[1].groupId = group.id;
    ASSERT_TRUE(manager->AddLoggingVariables(logged));

    // `$browse_path` hands over the parent's path and the child's name is added to it:
    // "Plant/Boiler" becomes "Plant/Boiler/Temperature".
    const json boiler = children(level(id("ns=1;s=Plant.Boiler"), "&$browse_path='Plant/Boiler'"));
    const json temperature = childNamed(boiler, "Temperature");
    ASSERT_TRUE(temperature.is_object()) << boiler.dump();
    const std::vector<std::string> order{"id",          "parent_id", "name",    "server_id",   "browse_name",
                                         "browse_path", "icon",      "type",    "opc_node_id", "has_items",
                                         "historizing", "eu_range",  "selected"};
    // nlohmann sorts the keys: their order is checked on the body text below.
    EXPECT_EQ(temperature["parent_id"], id("ns=1;s=Plant.Boiler"));
    EXPECT_EQ(temperature["browse_path"], "Plant/Boiler/Temperature");
    // Three icons tell variables apart: TagOn for one logged and active, TagOnNotActive for one
    // logged but switched off, and TagOff, seen on Semi below, for one not logged.
    EXPECT_EQ(temperature["icon"], "pic/TagOn.png");
    EXPECT_EQ(temperature["opc_node_id"], "ns=1;s=Plant.Boiler.Temperature");
    EXPECT_EQ(temperature["historizing"], true);
    EXPECT_EQ(temperature["eu_range"], 200.0);
    // Matched by node id to the second logging variable, whose display name is still
    // "Temperature", so the icon does not depend on that name.
    EXPECT_EQ(childNamed(boiler, "Pressure")["icon"], "pic/TagOnNotActive.png");
    EXPECT_EQ(childNamed(boiler, "Pressure")["historizing"], false);
    EXPECT_EQ(childNamed(boiler, "Pressure")["eu_range"], 0.0);
    const std::string body = level(id("ns=1;s=Plant.Boiler")).body();
    size_t at = 0;
    // Each search starts where the previous key was found, so the keys must follow one another.
    // The quotes around the key keep "id" from matching inside "parent_id" or "server_id".
    for (const auto& key : order) {
        const size_t found = body.find("\"" + key + "\"", at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found;
    }

    // Plant: the HasNotifier reference to Temperature never shows; Tank1 is there once.
    const json plantLevel = children(level(id("ns=1;s=Plant")));
    EXPECT_FALSE(childNamed(plantLevel, "Temperature").is_object());
    EXPECT_EQ(childNamed(plantLevel, "Tanks")["icon"], "pic/folder.gif");
    EXPECT_EQ(childNamed(plantLevel, "Boiler")["icon"], "pic/objectIcon.gif");
    // The node id itself contains ";". Only the first one separates the server part, so the rest
    // must come back whole.
    EXPECT_EQ(childNamed(plantLevel, "Semi")["id"], id("ns=1;s=Plant.A;B"));
    EXPECT_EQ(childNamed(plantLevel, "Semi")["icon"], "pic/TagOff.png");
}

TEST_P(TreeNodesEntitySetTest, ParentIdsTheTreeAcceptsAndRefuses)
{
    // Line2 organizes the Shared variable of Line1 too; a suffix after "_#" is ignored.
    const json line2 = children(level(id("ns=1;s=Plant.Lines.Line2") + "_#7"));
    EXPECT_EQ(line2.size(), 2u) << line2.dump();
    EXPECT_TRUE(childNamed(line2, "Shared").is_object());
    // "$node_id" names the node to browse in place of the parent id.
    EXPECT_EQ(children(level(id("i=85"), "&$node_id=" + urlEncoded("'" + id("ns=1;s=Plant.Lines.Line2") + "'"))).size(),
              2u);
    // A string id holding ";" browses (a variable has no hierarchical children here).
    EXPECT_TRUE(children(level(id("ns=1;s=Plant.A;B"))).empty());

    // An id without a server part is no error and gives an empty level.
    EXPECT_TRUE(children(level("abc")).empty());
    auto reply = level("svr=x;i=85");
    EXPECT_EQ(reply.result_int(), 400);
    // This refusal is plain text, unlike the JSON error object of the next one.
    EXPECT_EQ(reply.body(), "Invalid server id");
    // The server part is valid, but "x" is no node id type. The text fails to parse and is quoted
    // in the message.
    reply = level(id("ns=1;x=nothing"));
    EXPECT_EQ(reply.result_int(), 500);
    EXPECT_EQ(json::parse(reply.body())["error"]["code"], "opcuaerror");
    EXPECT_EQ(json::parse(reply.body())["error"]["message"],
              "Failed to parse node id from string value [ns=1;x=nothing]");
    // A well-formed id whose server record does not exist is answered with 500, not with an empty
    // level.
    reply = level("svr=4242;i=85");
    EXPECT_EQ(reply.result_int(), 500);
}

TEST_P(TreeNodesEntitySetTest, WideLevelsStopAtTheirLimits)
{
    const json wide = children(level(id("ns=1;s=Plant.Wide")));
    // Fatal, because the checks below read the first two elements.
    ASSERT_EQ(wide.size(), 1000u);
    EXPECT_EQ(wide[0]["completionResult"],
              "Browsing returned 2500 references, taking only 1000 as configured by option browseTotalReferences.")
        << wide[0]["completionResult"];
    // Only the first node carries the message, so clients look for it there.
    EXPECT_FALSE(wide[1].contains("completionResult"));

    // A server that hands out 100 references a call: the limit is reached through BrowseNext.
    const uint32_t paged =
        addServer("Paged", opcua->endpointUrl(), R"({"maxReferencesPerNode": 100, "browseTotalReferences": 1500})");
    const json many = children(get("/odata/treeNodes?$filter=" +
                                       urlEncoded("parent_id eq 'svr=" + std::to_string(paged) + ";ns=1;s=Plant.Wide'"),
                                   reader));
    // At 100 references a call, 1500 take fifteen calls. The limit therefore counts across all of
    // them and not per call. The request has no `$config_id`, as the server id in the parent is
    // enough.
    EXPECT_EQ(many.size(), 1500u);

    // A server that answers at most 1,000 references a Browse, whatever the client asks: the limit
    // is reached through BrowseNext.
    NodeOpcUaServer::Options cappedOptions;
    cappedOptions.setupModules = {setupModule("plant-address-space.js"), setupModule("plant-tree-extras.js"),
                                  setupModule("cap-browse-references.js")};
    // The cap sits in the peer this time, and the record added below sets no
    // `maxReferencesPerNode`. The 1500 wanted need a second call after the first 1000.
    cappedOptions.settings = {"tree.wide=2500", "browse.maxReferencesPerNode=1000"};
    cappedOptions.traceRequests = true;
    // A peer of its own, so the cap does not touch the shared one. It ends with the test.
    NodeOpcUaServer cappedServer(cappedOptions);
    const uint32_t capped = addServer("Capped", cappedServer.endpointUrl(), R"({"browseTotalReferences": 1500})");
    // The length of the output so far. Searching from here finds only calls caused by the request
    // that follows.
    const std::size_t mark = cappedServer.output().size();
    const json fromCapped = children(get(
        "/odata/treeNodes?$filter=" + urlEncoded("parent_id eq 'svr=" + std::to_string(capped) + ";ns=1;s=Plant.Wide'"),
        reader));
    EXPECT_EQ(fromCapped.size(), 1500u);
    // The count alone would not show how the nodes were fetched. The trace line proves that
    // BrowseNext was used.
    EXPECT_NE(cappedServer.output().find("REQUEST BrowseNextRequest", mark), std::string::npos)
        << cappedServer.output().substr(mark);

    // The BrowseNext loop ends once the level took longer than allowed.
    const uint32_t slow =
        addServer("Slow", opcua->endpointUrl(),
                  R"({"maxReferencesPerNode": 10, "browseTotalReferences": 1500, "browseTotalTimeout": 1})");
    const json cut = children(get("/odata/treeNodes?$filter=" +
                                      urlEncoded("parent_id eq 'svr=" + std::to_string(slow) + ";ns=1;s=Plant.Wide'"),
                                  reader));
    // Twenty nodes are two rounds of 10, the Browse and one BrowseNext, after which the time was
    // found to be used up. What was read until then is still returned.
    ASSERT_EQ(cut.size(), 20u);
    EXPECT_EQ(cut[0]["completionResult"],
              "Browsing takes too long time, exceeding duration set by option as configured "
              "by option browseTotalTimeout, stopping. Got 20 references so far.");
}

TEST_P(TreeNodesEntitySetTest, UntrustedServerCertificateComesWithTheError)
{
    const uint32_t secure = addServer("Secure", opcua->endpointUrl(), "{}", 2);
    const auto reply =
        get("/odata/treeNodes?$filter=" + urlEncoded("parent_id eq 'svr=" + std::to_string(secure) + "'"), reader);
    // A refused certificate is reported with 200: the level is empty and the reason stands in
    // `error` next to `value`.
    ASSERT_EQ(reply.result_int(), 200) << reply.body();
    const json body = json::parse(reply.body());
    EXPECT_TRUE(body["value"].empty());
    EXPECT_EQ(body["error"]["code"], "opcuaerror");
    // A reference into `body`, which must therefore outlive it.
    const json& certificate = body["error"]["certificate"];
    ASSERT_TRUE(certificate.is_object()) << reply.body();
    EXPECT_EQ(certificate["serverId"], secure);
    EXPECT_TRUE(certificate["fields"].is_object());
    ASSERT_TRUE(certificate["lookup"].is_array());
    EXPECT_FALSE(certificate["lookup"].empty());
    // The certificate travels as base64 text. Decoded, it must equal the peer's own certificate
    // byte for byte, which is compared as vectors because the decoder returns a string.
    const std::string der = TEV::kzl::Helper::base64decode(certificate["body"].get<std::string>());
    const auto expected = opcua->serverCertificate();
    EXPECT_EQ(std::vector<uint8_t>(der.begin(), der.end()), expected);
}

// An administrator posts the certificate of the error with "addToTrustList"; the next level of the
// same server connects over Basic256Sha256 SignAndEncrypt.
TEST_P(TreeNodesEntitySetTest, TrustingTheCertificateOfTheErrorLetsTheNextLevelConnect)
{
    const std::string parent = "svr=" + std::to_string(addServer("Secure", opcua->endpointUrl(), "{}", 2));
    const auto refused = level(parent);
    ASSERT_EQ(refused.result_int(), 200) << refused.body();
    // Copied by value, since the parsed body is a temporary that ends with this statement.
    const json certificate = json::parse(refused.body())["error"]["certificate"];
    ASSERT_TRUE(certificate.is_object()) << refused.body();

    // The reader account has read rights only, so trusting a certificate needs an administrator.
    addAccount("boss", "Boss-Pw-1234", "admin");
    const auto trusted = post(
        "/odata/certificates", bearer(login("boss", "Boss-Pw-1234")),
        json{{"id", "trust-1"}, {"action", "addToTrustList"}, {"chainIndex", 0}, {"certificate", certificate["body"]}}
            .dump());
    ASSERT_EQ(trusted.result_int(), 201) << trusted.body();

    // The same parent id as before, so the only thing that changed is the trust list.
    const auto connected = level(parent);
    const json body = json::parse(connected.body());
    EXPECT_FALSE(body.contains("error")) << connected.body();
    EXPECT_FALSE(children(connected).empty()) << connected.body();
}

TEST_P(TreeNodesEntitySetTest, FirstConnectStoresTheNamespacesAndLimitsOnly)
{
    // The record before any connection, to compare with the one the first connect leaves behind.
    std::vector<Server> before;
    ASSERT_TRUE(manager->GetServers(before, true, plant));
    ASSERT_EQ(before.size(), 1u);
    // Sent for its side effect, the connection. The nodes themselves are not looked at.
    children(level("svr=" + std::to_string(plant)));
    std::vector<Server> after;
    ASSERT_TRUE(waitUntil(
        [&] {
            // Reads the record again at each attempt, so `after` holds the complete one once the
            // wait succeeds. The size is tested before after[0] is touched. Polling keeps the test
            // independent of whether the record is written before or after the reply.
            return manager->GetServers(after, true, plant) && after.size() == 1 && !after[0].nsm.empty() &&
                   after[0].hasOption("operationLimits.maxNodesPerRead");
        },
        std::chrono::seconds(20)));
    // Connecting may add to the record but must not change what was configured.
    EXPECT_EQ(after[0].name, before[0].name);
    EXPECT_EQ(after[0].endpointUrl, before[0].endpointUrl);
    EXPECT_EQ(after[0].security_mode, before[0].security_mode);
    EXPECT_EQ(after[0].timeout, before[0].timeout);
    // The option from SetUp() is still there beside the new limits, so the stored options were
    // extended and not replaced.
    EXPECT_EQ(after[0].getOptionUInt("browseTotalReferences"), 0u);
    EXPECT_TRUE(after[0].hasOption("operationLimits.maxMonitoredItemsPerCall"));
}

TEST_P(TreeNodesEntitySetTest, SavingAServerFromTheTree)
{
    addAccount("writer", "Writer-Pw-1234", "readWrite");
    const Fields writer = bearer(login("writer", "Writer-Pw-1234"));
    // The values are chosen so that the save shows in them: the time-out lies under the minimum,
    // and security mode 3 differs from the 1 and 2 that the Boolean form gives.
    Server stored;
    stored.name = "Old";
    stored.endpointUrl = "opc.tcp://127.0.0.1:1";
    stored.timeout = 500;
    stored.security_mode = 3;
    ASSERT_TRUE(manager->AddServer(stored, configId));

    // Only URL and name: the rest stays, a short time-out is raised.
    auto reply = post("/odata/treeNodes('svr=" + std::to_string(stored.id) + "')", writer,
                      json({{"endpoint_url", opcua->endpointUrl()}, {"name", "New"}, {"type", "server"}}).dump());
    ASSERT_EQ(reply.result_int(), 201) << reply.body();
    // The reply describes the saved server like a node of the server level, but without
    // `browse_name` and `browse_path`.
    const json expected = {{"server_id", stored.id},
                           {"id", "svr=" + std::to_string(stored.id)},
                           {"parent_id", nullptr},
                           {"name", "New"},
                           {"icon", "pic/serverBlue.png"},
                           {"type", "server"},
                           {"selected", false},
                           {"has_items", true}};
    EXPECT_EQ(json::parse(reply.body())["value"], expected);
    std::vector<Server> servers;
    ASSERT_TRUE(manager->GetServers(servers, true, stored.id));
    EXPECT_EQ(servers[0].name, "New");
    EXPECT_EQ(servers[0].endpointUrl, opcua->endpointUrl());
    // Raised from 500 to 1000 although the request did not mention it, while security mode 3 below
    // stays as stored.
    EXPECT_EQ(servers[0].timeout, 1000u);
    EXPECT_EQ(servers[0].security_mode, 3u);
    // One save reports exactly one configuration change.
    EXPECT_EQ(configChanges.load(), 1);

    // Security mode as a Boolean; a password is stored encrypted and never shown.
    reply = post("/odata/treeNodes(" + std::to_string(stored.id) + ")", writer,
                 json({{"security_mode", true},
                       {"password", secret("Op-Pw-4711")},
                       {"userName", "operator"},
                       {"identityTokenType", 1},
                       {"active", false}})
                     .dump());
    ASSERT_EQ(reply.result_int(), 201) << reply.body();
    // Searched in the whole reply text, so the password may not appear under any member.
    EXPECT_EQ(reply.body().find("Op-Pw-4711"), std::string::npos);
    ASSERT_TRUE(manager->GetServers(servers, true, stored.id));
    // `true` became 2 and replaced the stored 3. The new server below shows that `false` becomes
    // 1.
    EXPECT_EQ(servers[0].security_mode, 2u);
    EXPECT_FALSE(servers[0].active);
    // Two checks, as the stored text must be recognised as encrypted and must also decrypt to what
    // was sent.
    EXPECT_TRUE(TEV::kzl::Helper::isEncrypted(servers[0].getPassword()));
    EXPECT_EQ(TEV::kzl::Helper::decrypt(servers[0].getPassword()), "Op-Pw-4711");

    // A new server: linked to the configuration named, its node in the reply.
    reply = post("/odata/treeNodes", writer,
                 json({{"id", "svr=12"},
                       {"is_new", true},
                       {"endpoint_url", "opc.tcp://h:4840"},
                       {"name", "Fresh"},
                       {"config_id", configId},
                       {"security_mode", false}})
                     .dump());
    ASSERT_EQ(reply.result_int(), 201) << reply.body();
    // The id is taken from the reply: "svr=12" in the request is no stored server, and `is_new`
    // asks for a new record.
    const uint32_t fresh = json::parse(reply.body())["value"]["server_id"];
    ASSERT_TRUE(manager->GetServers(servers, true, fresh));
    EXPECT_EQ(servers[0].security_mode, 1u);
    // Plant from SetUp(), the server stored above and the new one. The refusals that follow must
    // not add to them.
    EXPECT_EQ(children(level("")).size(), 3u);

    // Refusals change nothing.
    EXPECT_EQ(post("/odata/treeNodes", writer, json({{"endpoint_url", "opc.tcp://h"}}).dump()).result_int(), 400);
    EXPECT_EQ(errorMessage(post("/odata/treeNodes", writer, json({{"name", "x"}}).dump())),
              "Request failed: field endpoint URL is empty");
    // An id in the address means changing an existing record, so an unknown one is an error and
    // creates nothing.
    reply = post("/odata/treeNodes(4242)", writer, json({{"endpoint_url", "opc.tcp://h"}, {"name", "x"}}).dump());
    EXPECT_EQ(reply.result_int(), 500);
    EXPECT_EQ(errorMessage(reply), "Failed to find server with id = 4242.");
    // Valid JSON, but an array where an object is needed.
    EXPECT_EQ(post("/odata/treeNodes", writer, "[]").result_int(), 400);
    // The body has the URL and name a new server needs, so the missing write right is the only
    // reason for the 403.
    EXPECT_EQ(
        post("/odata/treeNodes", reader, json({{"endpoint_url", "opc.tcp://h"}, {"name", "x"}}).dump()).result_int(),
        403);
}

// All requests go over one kept-alive connection, on which the OPC UA session is expected to be
// reused until the server record is saved. The peer's trace shows how many sessions were opened.
TEST_P(TreeNodesEntitySetTest, AfterSavingTheNextLevelOpensANewSession)
{
    addAccount("writer", "Writer-Pw-1234", "readWrite");
    const std::string token = login("writer", "Writer-Pw-1234");
    boost::asio::io_context client;
    boost::beast::tcp_stream stream(client);
    stream.expires_after(std::chrono::seconds(60));
    stream.connect(endpoint());
    // Writes one request and reads its reply before returning, so requests never overlap on the
    // stream. The 11 stands for HTTP/1.1.
    const auto ask = [&](boost::beast::http::verb method, const std::string& target, const std::string& body) {
        boost::beast::http::request<boost::beast::http::string_body> message{method, target, 11};
        message.set(boost::beast::http::field::host, "127.0.0.1");
        message.set(boost::beast::http::field::authorization, "Bearer " + token);
        message.keep_alive(true);
        message.body() = body;
        // Sets the content length from the body, so it must come after the body is assigned.
        message.prepare_payload();
        boost::beast::http::write(stream, message);
        boost::beast::flat_buffer buffer;
        Response reply;
        boost::beast::http::read(stream, buffer, reply);
        return reply;
    };
    const std::string levelTarget =
        "/odata/treeNodes?$filter=" + urlEncoded("parent_id eq 'svr=" + std::to_string(plant) + "'");
    // Counts the session requests in the whole output, moving on by one character after each
    // match. The output is copied first, so the count works on one fixed text.
    const auto sessions = [] {
        const std::string output = opcua->output();
        size_t count = 0;
        for (size_t at = output.find("REQUEST CreateSessionRequest "); at != std::string::npos;
             at = output.find("REQUEST CreateSessionRequest ", at + 1)) {
            ++count;
        }
        return count;
    };
    // The peer is shared by the suite and its output keeps the sessions of earlier tests, so only
    // the difference to this number counts.
    const size_t before = sessions();
    EXPECT_EQ(ask(boost::beast::http::verb::get, levelTarget, "").result_int(), 200);
    EXPECT_EQ(ask(boost::beast::http::verb::get, levelTarget, "").result_int(), 200);
    // Two levels but one new session: the second request reused the first one's.
    EXPECT_EQ(sessions() - before, 1u);
    // Only the name changes, not the address, and even that must end the kept session.
    EXPECT_EQ(ask(boost::beast::http::verb::post, "/odata/treeNodes(" + std::to_string(plant) + ")",
                  json({{"name", "Plant 2"}}).dump())
                  .result_int(),
              201);
    EXPECT_EQ(ask(boost::beast::http::verb::get, levelTarget, "").result_int(), 200);
    // The level after the save opened one more session, which makes two since the start of the
    // test.
    EXPECT_EQ(sessions() - before, 2u);
}

// Runs each test once per value, so a test added above covers both databases without further code.
INSTANTIATE_TEST_SUITE_P(ConfigurationDatabases, TreeNodesEntitySetTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& info) {
                             // GoogleTest puts this at the end of the test name, as in
                             // ".../SavingAServerFromTheTree/Sqlite". It must be unique per value
                             // and contain no spaces or dashes.
                             return info.param ? "PostgreSql" : "Sqlite";
                         });

} // namespace
