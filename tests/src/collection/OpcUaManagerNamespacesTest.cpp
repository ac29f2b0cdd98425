/*
 * Checks how a server's namespace table and operation limits travel from a connection into the
 * configuration database, and from there into a new OpcUaManager. The fixture stores one server
 * record; the tests hand namespace managers to updateNamespaceManager, directly or from a
 * connection's callback, and then read the record again to see what was written. Restoring is
 * shown with a second OpcUaManager on the same database, which has nothing cached yet. The test
 * keeps its own pointer to the database, so it can take the database away from the collection and
 * still look at the record.
 */
#include "collection/OpcUaManager.h"
#include "configuration/ConfigDbManager.h"
#include "support/ManagerFixture.h"

#include "peers/NodeOpcUaServer.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <opcua/client/Connection.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>

using quarvo::test::LogCapture;
using quarvo::test::ManagerInBothDialects;
using TEV::OpcUa::ClientConfiguration;
using TEV::OpcUa::Connection;
using TEV::OpcUa::NamespaceManager;

namespace {

// A namespace manager that serialises to text: the session's namespace table.
std::shared_ptr<NamespaceManager> managerWith(const std::string& uri)
{
    // The server's own URI comes second because OPC UA reserves index 0 for the standard
    // namespace.
    auto manager = std::make_shared<NamespaceManager>();
    manager->setName("Plant");
    manager->setSessionNamespaces({"http://opcfoundation.org/UA/", uri});
    return manager;
}

// One stored server and an OpcUaManager that can look it up, for each dialect of the base fixture.
// Collection is never run here: the tests call the manager's methods themselves.
class OpcUaManagerNamespaces : public ManagerInBothDialects {
protected:
    void SetUp() override
    {
        ManagerInBothDialects::SetUp();
        // A skip or a fatal failure in the base SetUp() only returns from that function, so it has
        // to be checked here; otherwise the lines below would go on with a manager that may not
        // have been made.
        if (IsSkipped() || HasFatalFailure()) {
            return;
        }
        // The move leaves the fixture's `manager` empty, so from here on the tests must reach the
        // database through `database`.
        database = std::shared_ptr<ConfigDbManager>(std::move(manager));
        Server server;
        server.name = "plant";
        server.endpointUrl = "opc.tcp://127.0.0.1:4840";
        ASSERT_TRUE(database->AddServer(server));
        // The id is read after AddServer(), which fills it in for the new record.
        serverId = server.id;
        collection = std::make_shared<OpcUaManager>();
        collection->setConfigDbManager(database);
    }

    void TearDown() override
    {
        // The collection goes before the database it uses, and both go before the base class takes
        // down its own part.
        collection.reset();
        database.reset();
        ManagerInBothDialects::TearDown();
    }

    Server record()
    {
        std::vector<Server> servers;
        // EXPECT and not ASSERT, because gtest's fatal assertions cannot be used in a function
        // that returns a value. If no row comes back, the default Server avoids calling front() on
        // an empty vector.
        EXPECT_TRUE(database->GetServers(servers, true, serverId));
        return servers.empty() ? Server() : servers.front();
    }

    std::shared_ptr<ConfigDbManager> database;
    std::shared_ptr<OpcUaManager> collection;
    uint32_t serverId = 0;
};

TEST_P(OpcUaManagerNamespaces, CachedAfterAnUpdateAndRestoredFromTheRecord)
{
    // An empty "nsm" gives none, and the record is read again on the next call.
    EXPECT_EQ(collection->getNamespaceManager(serverId), nullptr);
    EXPECT_EQ(collection->getNamespaceManager(serverId), nullptr);

    // A user edits the record meanwhile: the update keeps the edit.
    Server edited = record();
    edited.name = "plant renamed";
    ASSERT_TRUE(database->UpdateServer(edited));

    const auto manager = managerWith("urn:plant");
    collection->updateNamespaceManager(serverId, manager, std::weak_ptr<Connection>());
    const Server stored = record();
    EXPECT_FALSE(stored.nsm.empty());
    EXPECT_EQ(stored.name, "plant renamed");
    EXPECT_FALSE(stored.modifiedAt.is_not_a_date_time());
    // Without a connection no option is written.
    EXPECT_FALSE(stored.hasOption("maxMonitoredItemsPerSubscription"));
    EXPECT_FALSE(stored.hasOption("operationLimits.maxNodesPerRead"));

    // The connection's own object, without reading the database.
    collection->setConfigDbManager(std::weak_ptr<ConfigDbManager>());
    // The pointers are compared, not the contents: with no database to read, only a cached object
    // can come back.
    EXPECT_EQ(collection->getNamespaceManager(serverId), manager);

    // A new collection manager (a restart of the program) restores it from the record.
    auto restarted = std::make_shared<OpcUaManager>();
    restarted->setConfigDbManager(database);
    const auto restored = restarted->getNamespaceManager(serverId);
    ASSERT_TRUE(restored);
    // Another object with an equal table shows that it was built from the stored text. The second
    // call must then return this same object, so the restored one is cached too.
    EXPECT_NE(restored, manager);
    EXPECT_EQ(restored->getSessionNamespaces(), manager->getSessionNamespaces());
    EXPECT_EQ(restarted->getNamespaceManager(serverId), restored);

    // A null manager changes nothing.
    collection->setConfigDbManager(database);
    // The database is back in place first, so an unchanged text means that the null was ignored,
    // not that there was nowhere to write.
    const std::string text = record().nsm;
    collection->updateNamespaceManager(serverId, nullptr, std::weak_ptr<Connection>());
    EXPECT_EQ(record().nsm, text);
    EXPECT_EQ(collection->getNamespaceManager(serverId), manager);
}

TEST_P(OpcUaManagerNamespaces, OperationLimitsCorrectTheConfiguredMonitoredItems)
{
    // `option` and `serverLimit` are what the update finds; `expected` is the option stored
    // afterwards, and `corrected` says whether a critical log line must announce the change.
    struct Case {
        const char* name;
        std::optional<unsigned> option; // "maxMonitoredItemsPerSubscription" before
        uint32_t serverLimit;           // maxMonitoredItemsPerCall
        unsigned expected;
        bool corrected;
    };
    // An absent option falls back on the connection's 5000, which is above the limit of 1000, so
    // 1000 is stored. A 0 is replaced too, although it is the smaller number, while 500 fits and
    // stays. A server limit of 0 means that there is none, so the 5000 is stored unchanged and
    // nothing is reported.
    const std::vector<Case> cases{
        {"absent, server 1000", std::nullopt, 1000, 1000, true},
        {"0, server 1000", 0u, 1000, 1000, true},
        {"500, server 1000", 500u, 1000, 500, false},
        {"absent, no server limit", std::nullopt, 0, 5000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Server server = record();
        // Each row starts without options; otherwise those written by the row before would still
        // be in the record.
        server.json = "{}";
        if (c.option) {
            server.setOptionUInt("maxMonitoredItemsPerSubscription", *c.option);
        }
        ASSERT_TRUE(database->UpdateServer(server));
        ClientConfiguration configuration("opc.tcp://127.0.0.1:4840", true);
        configuration.maxMonitoredItemsPerSubscription = 5000;
        configuration.limits.maxMonitoredItemsPerCall = c.serverLimit;
        configuration.limits.maxNodesPerRead = 250;
        // Created but never connected: the limits are taken from the configuration above, so no
        // server has to run.
        auto connection = Connection::create(configuration);

        LogCapture log;
        collection->updateNamespaceManager(serverId, managerWith("urn:plant"), connection);
        const Server stored = record();
        EXPECT_EQ(stored.getOptionUInt("maxMonitoredItemsPerSubscription"), c.expected);
        EXPECT_EQ(stored.getOptionUInt("operationLimits.maxMonitoredItemsPerCall"), c.serverLimit);
        EXPECT_EQ(stored.getOptionUInt("operationLimits.maxNodesPerRead"), 250u);
        // Only the lines of this update: the connection's own threads may log meanwhile.
        std::vector<std::string> corrections;
        for (const auto& line : log.texts(spdlog::level::critical)) {
            if (line.find("configured option 'maxMonitoredItemsPerSubscription'") != std::string::npos) {
                corrections.push_back(line);
            }
        }
        ASSERT_EQ(corrections.size(), c.corrected ? 1u : 0u);
        if (c.corrected) {
            // The line quotes the value in force before the correction: 5000 where the option was
            // absent, 0 where it was set to 0.
            EXPECT_NE(corrections[0].find("has value " + std::to_string(c.option.value_or(5000)) +
                                          " conflicting with the server side operation limit "
                                          "'maxMonitoredItemsPerCall'=1000."),
                      std::string::npos)
                << corrections[0];
        }
        size_t limitLines = 0;
        for (const auto& line : log.texts(spdlog::level::info)) {
            // The comparison adds 0 or 1. Two lines are expected in every row, also in the one
            // where the server limit is 0.
            limitLines += line.find(": operationLimit.") != std::string::npos;
        }
        EXPECT_EQ(limitLines, 2u);
    }
}

// The limits as a server reports them on connect, through the connection's update callback.
TEST_P(OpcUaManagerNamespaces, ServerLimitsOfARealConnection)
{
    if (!sqlite()) {
        GTEST_SKIP() << "the database side is covered by the other tests";
    }
    quarvo::test::NodeOpcUaServer::Options options;
    options.setupModules = {std::filesystem::path(QUARVO_SOURCE_DIR) /
                            "tests/peers/setup/max-monitored-items-per-call-1000.js"};
    quarvo::test::NodeOpcUaServer opcServer(options);
    quarvo::test::TempFolder pki("namespaces-pki");
    ClientConfiguration configuration(opcServer.endpointUrl(), true);
    configuration.certificateSettings.rootFolder = pki.path().string();
    configuration.certificateSettings.validationRules.acceptAnyCertificate = true;
    // A reconnect could run the callback below once more, and its promise accepts only one
    // set_value().
    configuration.connectionSettings.autoReconnect = false;
    auto connection = Connection::create(configuration);
    // The callback gets weak pointers because the connection stores it: a shared pointer to the
    // connection in there would keep the connection alive through itself.
    std::weak_ptr<OpcUaManager> weakCollection = collection;
    std::weak_ptr<Connection> weakConnection = connection;
    const uint32_t id = serverId;
    std::promise<void> updated;
    connection->SetNamespaceManagerUpdatedCallback([&, weakCollection, weakConnection, id](auto manager) {
        if (const auto owner = weakCollection.lock()) {
            owner->updateNamespaceManager(id, manager, weakConnection);
        }
        // Set after the update, so the record has been written by the time the test stops waiting.
        updated.set_value();
    });
    LogCapture log;
    auto connected = connection->connect(nullptr);
    ASSERT_EQ(connected.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    ASSERT_TRUE(connected.get().isGood()) << connected.get().toString();
    ASSERT_EQ(updated.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);

    const Server stored = record();
    // Neither the record nor the configuration sets this option. The connection's default of 5000,
    // quoted in the log line checked below, was cut to the 1000 of the server's setup script.
    EXPECT_EQ(stored.getOptionUInt("maxMonitoredItemsPerSubscription"), 1000u);
    EXPECT_EQ(stored.getOptionUInt("operationLimits.maxMonitoredItemsPerCall"), 1000u);
    size_t corrections = 0;
    for (const auto& line : log.texts(spdlog::level::critical)) {
        corrections += line.find("has value 5000 conflicting with the server side operation limit "
                                 "'maxMonitoredItemsPerCall'=1000.") != std::string::npos;
    }
    EXPECT_EQ(corrections, 1u);
    // The collection must cache the very object that the connection holds, not a copy of it.
    EXPECT_EQ(collection->getNamespaceManager(serverId), connection->getNamespaceManager());

    auto restarted = std::make_shared<OpcUaManager>();
    restarted->setConfigDbManager(database);
    const auto restored = restarted->getNamespaceManager(serverId);
    ASSERT_TRUE(restored);
    EXPECT_EQ(restored->getSessionNamespaces(), connection->getNamespaceManager()->getSessionNamespaces());
    // Waits for the session to close while the server process and the certificate folder, both
    // local to this test, still exist.
    connection->disconnect(false, true, nullptr).wait_for(std::chrono::seconds(10));
}

QUARVO_MANAGER_IN_BOTH_DIALECTS(OpcUaManagerNamespaces);

} // namespace
