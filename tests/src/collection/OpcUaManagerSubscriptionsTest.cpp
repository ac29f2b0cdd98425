#include "src/collection/CollectionFixture.h"

#include "backends/sql/TimeSeriesDbManager.h"

#include "support/CommandOutput.h"

#include <set>

namespace {

using quarvo::test::CollectionFixture;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::waitUntil;
using TEV::OpcUa::ConnectionState;

class OpcUaManagerSubscriptions : public CollectionFixture {
protected:
    std::set<uint32_t> bufferedHandles()
    {
        std::set<uint32_t> handles;
        for (const auto& unit : bufferedRecords()) {
            handles.insert(unit.data.clientHandle);
        }
        return handles;
    }

    bool allReachTheBuffer(const std::vector<uint32_t>& ids)
    {
        return waitUntil(
            [&] {
                const auto handles = bufferedHandles();
                for (uint32_t id : ids) {
                    if (handles.count(id) == 0) {
                        return false;
                    }
                }
                return true;
            },
            std::chrono::seconds(30));
    }

    static bool printed(const NodeOpcUaServer& server, const std::string& line)
    {
        return waitUntil([&] { return server.output().find(line + "\n") != std::string::npos; },
                         std::chrono::seconds(30));
    }
};

TEST_F(OpcUaManagerSubscriptions, TheItemLimitSplitsAnIntervalIntoSeveralSubscriptions)
{
    NodeOpcUaServer server(plantServer({"report-subscriptions.js"}));
    const uint32_t serverId = addServer("Plant", server.endpointUrl(), R"({"maxMonitoredItemsPerSubscription": 2})");
    const auto ids = addVariables(serverId, values(5));
    ASSERT_TRUE(collection->run());
    EXPECT_TRUE(printed(server, "SUBSCRIPTIONS 3: 2,2,1")) << server.output();
    EXPECT_TRUE(allReachTheBuffer(ids));
    // Counted in both statistics windows, the status says values arrived.
    EXPECT_GT(collection->getTotalReadValues(), 0u);
    EXPECT_EQ(collection->getServerStatus(serverId).state, ConnectionState::Connected);
}

TEST_F(OpcUaManagerSubscriptions, IntervalsOfTheSameWholeMillisecondShareASubscription)
{
    NodeOpcUaServer server(plantServer({"report-subscriptions.js"}));
    const uint32_t serverId = addServer("Plant", server.endpointUrl());
    addVariables(serverId,
                 {{"ns=1;s=Value1", true, 300.0}, {"ns=1;s=Value2", true, 300.7}, {"ns=1;s=Value3", true, 500.0}});
    ASSERT_TRUE(collection->run());
    EXPECT_TRUE(printed(server, "SUBSCRIPTIONS 2: 2,1")) << server.output();
}

TEST_F(OpcUaManagerSubscriptions, ADeadbandTheServerCannotApplyGoesIntoTheCache)
{
    NodeOpcUaServer server(plantServer());
    const uint32_t serverId = addServer("Plant", server.endpointUrl(), R"({"supportsPercentDeadband": false})");
    auto ids = addVariables(serverId, values(2));
    std::vector<LoggingVariable> records;
    ASSERT_TRUE(configDb.manager->GetLoggingVariables(records, true, serverId, false, 0, true));
    ASSERT_EQ(records.size(), 2u);
    records[0].deadbandType = DeadBandType::Percent;
    records[0].deadbandValue = 10.0F;
    records[0].euRange = 100000.0;
    records[1].deadbandType = DeadBandType::Absolute;
    records[1].deadbandValue = 0.5F;
    ASSERT_TRUE(configDb.manager->UpdateLoggingVariables(records));
    ASSERT_TRUE(collection->run());
    {
        auto lock = collection->getLock();
        const auto& percent = collection->getLastValue(records[0].id);
        ASSERT_TRUE(percent.dataChangeFilter);
        EXPECT_EQ(percent.dataChangeFilter->deadbandType, TEV::OpcUa::DataChangeFilter::DadbandType_Percent_2);
        EXPECT_DOUBLE_EQ(percent.dataChangeFilter->deadbandValue, 10.0);
        // The server applies the absolute deadband itself.
        EXPECT_FALSE(collection->getLastValue(records[1].id).dataChangeFilter);
    }
    // node-opcua refuses a percent deadband on a variable without an engineering range: both
    // items were created, so the percent filter did not go to the server.
    EXPECT_TRUE(allReachTheBuffer(ids));
}

// Values go from the server through the buffer into the SQLite back end's "values" table;
// restarting the server and then the back end loses none of them.
TEST_F(OpcUaManagerSubscriptions, EndToEndIntoSqliteThroughServerAndBackEndRestarts)
{
    NodeOpcUaServer server(plantServer());
    const uint32_t serverId = addServer("Plant", server.endpointUrl());
    addVariables(serverId, values(5));

    DbSettings settings;
    settings.type = "SQLite";
    settings.path = folder.file("values.sqlite");
    settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
    settings.connectionWaitTimeInSeconds = 5;
    settings.maxWriteInterval = 100;
    auto startBackEnd = [&] {
        auto backEnd = std::make_shared<TimeSeriesDbManager>(settings);
        backEnd->setLocalBuffer(buffer);
        EXPECT_TRUE(backEnd->Init(false, false)) << backEnd->getLastError();
        collection->setTsdbManager(backEnd);
        return backEnd;
    };
    auto rows = [&] {
        const std::string text = quarvo::test::sqliteShell(settings.path, "SELECT COUNT(*) FROM \"values\"");
        // A read that meets the writer's lock, or a table not there yet, counts as none.
        try {
            return std::stol(text);
        } catch (const std::exception&) {
            return 0L;
        }
    };
    auto backEnd = startBackEnd();
    ASSERT_TRUE(collection->run());
    ASSERT_TRUE(waitUntil([&] { return rows() >= 20; }, std::chrono::seconds(30)));

    server.restart();
    ASSERT_TRUE(waitUntil([&] { return collection->getServerStatus(serverId).state == ConnectionState::Connected; },
                          std::chrono::seconds(30)));
    const long afterServerRestart = rows();
    ASSERT_TRUE(waitUntil([&] { return rows() >= afterServerRestart + 20; }, std::chrono::seconds(30)));

    // Without a back end the values wait in the buffer; a new back end delivers them.
    backEnd.reset();
    const auto waiting = buffer->getStats().numberOfRecords;
    ASSERT_TRUE(
        waitUntil([&] { return buffer->getStats().numberOfRecords >= waiting + 20; }, std::chrono::seconds(30)));
    backEnd = startBackEnd();

    collection->stop();
    ASSERT_TRUE(waitUntil([&] { return buffer->getStats().numberOfRecords == 0; }, std::chrono::seconds(30)));
    const auto stats = buffer->getStats();
    EXPECT_EQ(stats.totalLost, 0);
    // Delivery is at least once: every value the buffer took is in the table.
    EXPECT_GE(rows(), stats.totalWrites);
    EXPECT_GT(stats.totalWrites, 60);
}

} // namespace
