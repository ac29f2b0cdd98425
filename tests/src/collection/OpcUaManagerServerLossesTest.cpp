// What a server drops is counted and said: values that arrive with the Overflow bit (the queue of
// their monitored item was full, so the server discarded older ones) are counted in the collection's
// statistics and logged at once, then summarised once a window.

#include "src/collection/CollectionFixture.h"

#include <chrono>
#include <string>

namespace {

using quarvo::test::CollectionFixture;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::waitUntil;

constexpr auto firstLine = "arrived with the Overflow bit: the server discarded older values of each, as";
constexpr auto summaryLine = "arrived with the Overflow bit in the last";

bool carriesOverflow(TEV::OpcUa::StatusCode code) { return (static_cast<uint32_t>(code) & 0x480u) == 0x480u; }

class OpcUaManagerServerLosses : public CollectionFixture {
protected:
    std::vector<std::string> linesWith(const std::string& part) const
    {
        std::vector<std::string> found;
        for (const auto& line : log.lines()) {
            if (line.text.find(part) != std::string::npos) {
                found.push_back(line.text);
            }
        }
        return found;
    }

    // Collection of five of the plant's values, which change every 50 ms and are sampled as often,
    // each in a queue of two that is emptied once a second: the server discards most samples. Gives
    // the server's id; the collection is not run yet.
    uint32_t collectOverflowingValues(const NodeOpcUaServer& server, std::chrono::seconds summaryWindow)
    {
        collection->setLogSummaryWindow(summaryWindow);
        const uint32_t serverId = addServer("Plant", server.endpointUrl());
        std::vector<VariableWanted> wanted;
        for (int i = 1; i <= 5; ++i) {
            wanted.push_back({"ns=1;s=Value" + std::to_string(i), true, 1000.0, 2});
        }
        addVariables(serverId, wanted);
        return serverId;
    }
};

TEST_F(OpcUaManagerServerLosses, ValuesTheServerDiscardedAreCountedAndSummarised)
{
    NodeOpcUaServer server(plantServer());
    const uint32_t serverId = collectOverflowingValues(server, std::chrono::seconds(2));
    ASSERT_TRUE(collection->run());

    ASSERT_TRUE(waitUntil([&] { return !linesWith(summaryLine).empty(); }, std::chrono::seconds(30)))
        << ::testing::PrintToString(linesWith(""));
    collection->stop();
    const auto first = linesWith(firstLine);
    ASSERT_EQ(first.size(), 1u) << ::testing::PrintToString(linesWith("Overflow"));
    EXPECT_NE(first.front().find("Server " + std::to_string(serverId) + "/Plant: "), std::string::npos)
        << first.front();
    const std::string summary = linesWith(summaryLine).front();
    EXPECT_NE(summary.find(" of 5 variables "), std::string::npos) << summary;

    // Every value with the bit counted, and stored as the server sent it.
    uint64_t flagged = 0;
    for (const auto& record : bufferedRecords()) {
        flagged += carriesOverflow(record.data.dataValue.statusCode) ? 1 : 0;
    }
    EXPECT_GT(flagged, 5u);
    EXPECT_EQ(collection->getLostAtServer(), flagged);
    EXPECT_EQ(collection->getLostAtServer2(), flagged);
    collection->resetStatistics();
    EXPECT_EQ(collection->getLostAtServer2(), 0u);
    EXPECT_EQ(collection->getLostAtServer(), flagged);
}

// The log accounts for every counted value, the part of the window still running at a stop too.
TEST_F(OpcUaManagerServerLosses, AStopLogsTheValuesOfTheRunningWindow)
{
    NodeOpcUaServer server(plantServer());
    // A window longer than the test: only the first line and the stop's line can say anything.
    collectOverflowingValues(server, std::chrono::seconds(600));
    ASSERT_TRUE(collection->run());
    // The first line, and then more flagged values within the window.
    ASSERT_TRUE(waitUntil([&] { return !linesWith(firstLine).empty(); }, std::chrono::seconds(30)));
    const uint64_t atFirstLine = collection->getLostAtServer();
    ASSERT_TRUE(waitUntil([&] { return collection->getLostAtServer() > atFirstLine; }, std::chrono::seconds(30)));
    collection->stop();
    uint64_t logged = 0;
    for (const auto& line : linesWith("arrived with the Overflow bit")) {
        const auto colon = line.find("/Plant: ");
        ASSERT_NE(colon, std::string::npos) << line;
        logged += std::stoull(line.substr(colon + 8));
    }
    EXPECT_EQ(logged, collection->getLostAtServer()) << ::testing::PrintToString(linesWith("Overflow"));
}

TEST_F(OpcUaManagerServerLosses, AQueueThatHoldsEverySampleLosesNothing)
{
    NodeOpcUaServer server(plantServer());
    collection->setLogSummaryWindow(std::chrono::seconds(2));
    const uint32_t serverId = addServer("Plant", server.endpointUrl());
    addVariables(serverId, {{"ns=1;s=Value1", true, 200.0, 50}});
    ASSERT_TRUE(collection->run());
    ASSERT_TRUE(waitUntil([&] { return collection->getTotalReadValues() >= 60; }, std::chrono::seconds(30)));
    collection->stop();
    EXPECT_EQ(collection->getLostAtServer(), 0u);
    EXPECT_TRUE(linesWith("Overflow").empty()) << ::testing::PrintToString(linesWith("Overflow"));
}

} // namespace
