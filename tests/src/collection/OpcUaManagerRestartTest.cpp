/*
 * Checks how collection reacts to configuration changes, failed starts and servers that hang
 * during a stop. A call to onConfigChanged() only asks for a restart, which the manager carries
 * out later by itself, so the tests follow it through its log lines and measure time between them.
 * A paused server process plays the hanging server: its session stays open and unanswered, which
 * stretches a stop to a known length.
 */
#include "src/collection/CollectionFixture.h"

#include <fmt/format.h>

namespace {

using quarvo::test::CollectionFixture;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::waitUntil;
using TEV::OpcUa::ConnectionState;
using Clock = std::chrono::steady_clock;

constexpr auto stopping = "OpcUaManager stopping to apply configuration changes";
// A plain run() does not log this line, so a count of 1 means that the first restart has finished.
constexpr auto started = "OpcUaManager started.";
// A frozen server never answers CloseSession: the disconnection waits this long for it.
constexpr auto slowCloseSession = R"({"requestTimeouts": {"closeSession": 30000}})";

class OpcUaManagerRestart : public CollectionFixture {
protected:
    // Gives false if the server is not connected within 30 seconds, which the caller has to
    // assert.
    bool connected(uint32_t serverId)
    {
        return waitUntil([&] { return collection->getServerStatus(serverId).state == ConnectionState::Connected; },
                         std::chrono::seconds(30));
    }

    size_t linesContaining(const std::string& part) const
    {
        size_t count = 0;
        for (const auto& line : log.lines()) {
            count += line.text.find(part) != std::string::npos ? 1 : 0;
        }
        return count;
    }
};

TEST_F(OpcUaManagerRestart, ABurstOfChangesRestartsOnceThreeToFiveSecondsAfterTheLast)
{
    ASSERT_TRUE(collection->run());
    // Ten changes 90 ms apart take about 0.9 seconds, well inside the three seconds of quiet that
    // a restart waits for, so they must end in a single restart.
    for (int i = 0; i < 10; ++i) {
        collection->onConfigChanged();
        std::this_thread::sleep_for(std::chrono::milliseconds(90));
    }
    const auto last = Clock::now();
    ASSERT_TRUE(log.waitFor(stopping, 1, std::chrono::seconds(8)));
    const auto waited = Clock::now() - last;
    // `last` is taken after the final sleep, some 90 ms after the last change, so a wait of three
    // seconds measures as little as about 2910 ms here.
    EXPECT_GE(waited, std::chrono::milliseconds(2900));
    EXPECT_LE(waited, std::chrono::milliseconds(5500));
    ASSERT_TRUE(log.waitFor(started, 1, std::chrono::seconds(10)));
    EXPECT_EQ(log.count(stopping), 1u);
}

TEST_F(OpcUaManagerRestart, AFailedStartIsReportedAndTriedAgain)
{
    ASSERT_TRUE(collection->run());
    // The first run() has already succeeded; without a database it is the restart that cannot read
    // its settings.
    collection->setConfigDbManager({});
    collection->onConfigChanged();
    ASSERT_TRUE(log.waitFor("OpcUaManager failed to start, trying again in 5 seconds.", 1, std::chrono::seconds(10)));
    EXPECT_EQ(log.count(started), 0u);
    // Checked well within the five seconds before the next try, so the reason has been logged once
    // only.
    EXPECT_EQ(log.count("OpcUaManager::run - Failed to get configuration settings, so cannot collect data from OPC UA "
                        "Servers."),
              1u);
    // Tried again while the database is still gone, then with it back.
    ASSERT_TRUE(log.waitFor("OpcUaManager failed to start, trying again in 5 seconds.", 2, std::chrono::seconds(10)));
    // No further onConfigChanged() is needed: the next try finds the database again.
    collection->setConfigDbManager(configDb.manager);
    EXPECT_TRUE(log.waitFor(started, 1, std::chrono::seconds(10)));
}

TEST_F(OpcUaManagerRestart, WithTheCollectorAgentOffConnectionsStayUnstarted)
{
    {
        auto lock = globalConfig.getLock();
        globalConfig.instanceSettings.collectorEnabled = false;
    }
    NodeOpcUaServer server(plantServer());
    const uint32_t first = addServer("First", server.endpointUrl());
    const uint32_t second = addServer("Second", server.endpointUrl());
    const uint32_t switchedOff = addServer("Switched off", server.endpointUrl(), "{}", false);
    addVariables(first, values(2));
    addVariables(second, values(1));
    addVariables(switchedOff, values(1));

    EXPECT_TRUE(collection->run());
    // One line for each of the two active servers; the switched-off one gets no connection and so
    // no line.
    EXPECT_EQ(log.count("OPC UA Manager: Not connecting OPC UA Servers, Collector Agent is not enabled"), 2u);
    const auto connections = collection->getConnections();
    ASSERT_EQ(connections.size(), 2u);
    for (const auto& [id, connection] : connections) {
        EXPECT_TRUE(connection->isDisconnected()) << id;
    }
    const auto statuses = collection->getServerStatuses();
    // A connection that was never started leaves no status behind, while the switched-off server
    // has one that gives the reason.
    EXPECT_EQ(statuses.count(first), 0u);
    EXPECT_EQ(statuses.count(second), 0u);
    ASSERT_EQ(statuses.count(switchedOff), 1u);
    EXPECT_FALSE(statuses.at(switchedOff).isActive);
    EXPECT_EQ(statuses.at(switchedOff).result.text.text, "The server node is not active");
    // The server is running and could be reached, so the missing session shows that no connection
    // was attempted.
    EXPECT_EQ(server.output().find("SESSION CREATED"), std::string::npos);
}

TEST_F(OpcUaManagerRestart, StopReportsAFrozenServerAfterTenSecondsAndStopsTheOthersAtOnce)
{
    NodeOpcUaServer frozen(plantServer());
    NodeOpcUaServer healthy(plantServer());
    // The close request may take 30 seconds, longer than stop() waits, so it is stop() that gives
    // up after ten and not the request that times out first.
    const uint32_t frozenId = addServer("Frozen", frozen.endpointUrl(), slowCloseSession);
    const uint32_t healthyId = addServer("Healthy", healthy.endpointUrl());
    addVariables(frozenId, values(1));
    addVariables(healthyId, values(1));
    ASSERT_TRUE(collection->run());
    ASSERT_TRUE(connected(frozenId));
    ASSERT_TRUE(connected(healthyId));

    // Frozen only once connected, so that there is an open session whose closing gets no answer.
    frozen.pause();
    const auto begin = Clock::now();
    collection->stop();
    const auto took = Clock::now() - begin;
    frozen.resume();
    EXPECT_GE(took, std::chrono::milliseconds(9500));
    // Also rules out a full wait for both servers one after the other, which would take 20
    // seconds.
    EXPECT_LE(took, std::chrono::seconds(15));
    // The two counts belong together: there is one such line in all, and it is the frozen
    // server's.
    EXPECT_EQ(linesContaining("failed to disconnect within expected time."), 1u);
    EXPECT_EQ(linesContaining("Frozen failed to disconnect within expected time."), 1u);
    EXPECT_TRUE(collection->getConnections().empty());
    // The healthy server closed its session when asked.
    EXPECT_TRUE(waitUntil([&] { return healthy.output().find("SESSION CLOSED 0") != std::string::npos; }));
}

TEST_F(OpcUaManagerRestart, AChangeDuringARestartGetsARestartOfItsOwn)
{
    NodeOpcUaServer frozen(plantServer());
    const uint32_t frozenId = addServer("Frozen", frozen.endpointUrl(), slowCloseSession);
    addVariables(frozenId, values(1));
    ASSERT_TRUE(collection->run());
    ASSERT_TRUE(connected(frozenId));

    // The first restart hangs for 10 s on the frozen server; a change comes meanwhile.
    frozen.pause();
    collection->onConfigChanged();
    ASSERT_TRUE(log.waitFor(stopping, 1, std::chrono::seconds(8)));
    // The first restart is already under way and may have passed the point where it would notice
    // this change, so the change needs a second one.
    collection->onConfigChanged();
    // The wait covers the ten seconds lost on the frozen server and the start that follows.
    ASSERT_TRUE(log.waitFor(started, 1, std::chrono::seconds(15)));
    frozen.resume();
    EXPECT_TRUE(log.waitFor(stopping, 2, std::chrono::seconds(10)));
    EXPECT_TRUE(log.waitFor(started, 2, std::chrono::seconds(15)));
}

} // namespace
