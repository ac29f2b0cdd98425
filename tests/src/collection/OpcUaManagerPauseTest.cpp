/*
 * Drives collection into a full local buffer and out again, to check that it pauses, says why and
 * resumes without being told to. A test server fills a tiny buffer that nothing empties; then a
 * SQLite back end is attached to the same buffer and drains it. Both turns are recognised by their
 * log lines, and the state is polled with waitUntil because it changes while the test is running.
 */
#include "src/collection/CollectionFixture.h"

#include "backends/sql/TimeSeriesDbManager.h"

#include <opcua/types/StatusCode.h>

#include <chrono>
#include <string>

namespace {

using quarvo::test::CollectionFixture;
using quarvo::test::NodeOpcUaServer;
using quarvo::test::waitUntil;
using TEV::OpcUa::ConnectionState;
using TEV::OpcUa::StatusCode;

constexpr auto pausedLine = "OpcUaManager: collection paused, the local buffer refused";
constexpr auto resumedLine =
    "OpcUaManager: the local buffer accepts values again, collection resumes after a pause of ";

class OpcUaManagerPause : public CollectionFixture {
protected:
    // A search with rfind from position 0 can match only at the very start, so a line that merely
    // contains the text further on is not counted.
    size_t linesStartingWith(const std::string& prefix) const
    {
        size_t count = 0;
        for (const auto& line : log.lines()) {
            count += line.text.rfind(prefix, 0) == 0 ? 1 : 0;
        }
        return count;
    }

    DbSettings sqliteBackEnd() const
    {
        DbSettings settings;
        settings.type = "SQLite";
        settings.path = folder.file("values.sqlite");
        settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
        settings.connectionWaitTimeInSeconds = 5;
        settings.maxWriteInterval = 100;
        return settings;
    }
};

TEST_F(OpcUaManagerPause, AFullBufferPausesCollectionUntilTheBackEndHasDrainedIt)
{
    // A 1 MiB buffer that may not grow, no back end yet.
    buffer.reset();
    bufferSettings.folderName = folder.file("small-buffer");
    // The size is given in GiB, so 1/1024 makes the 1 MiB.
    bufferSettings.dbSize = 1.0 / 1024.0;
    bufferSettings.dbAutoExpand = false;
    bufferSettings.dbReserve = 0;
    ASSERT_NO_FATAL_FAILURE(openBuffer());
    collection->setLocalBuffer(buffer);

    NodeOpcUaServer server(plantServer());
    // The interval is in seconds: a read every 10 ms is asked for, to fill the buffer within the
    // 60 seconds allowed below.
    const uint32_t serverId = addServer("Plant", server.endpointUrl(), R"({"readValuesInterval": 0.01})");
    addVariables(serverId, {{"ns=1;s=Text1"}, {"ns=1;s=Text2"}, {"ns=1;s=Text3"}, {"ns=1;s=Value1"}});
    ASSERT_TRUE(collection->run());

    ASSERT_TRUE(waitUntil([&] { return linesStartingWith(pausedLine) == 1; }, std::chrono::seconds(60)));
    // Taken when the line is noticed, so slightly after the real start of the pause; the logged
    // length is compared with it at the end.
    const auto pausedAt = std::chrono::steady_clock::now();
    EXPECT_TRUE(collection->isPausedForFullBuffer());
    // The connection is stopped and the status says why.
    ASSERT_TRUE(waitUntil([&] { return collection->getConnections().empty(); }, std::chrono::seconds(15)));
    const auto status = collection->getServerStatus(serverId);
    EXPECT_EQ(status.state, ConnectionState::Disconnected);
    EXPECT_EQ(status.result.code, StatusCode::BadOutOfMemory);
    EXPECT_EQ(status.result.text.text.rfind("Collection paused: the local buffer is full", 0), 0u)
        << status.result.text.text;
    // The refused values wait in the buffer's memory queue instead of being lost.
    EXPECT_EQ(buffer->getStats().totalLost, 0);
    // Read once the connections are gone. The same number after the server has closed the session
    // shows that no late value was stored.
    const auto stored = buffer->getStats().numberOfRecords;
    EXPECT_GT(stored, 0);
    // Paused: nothing more arrives, and the pause was reported once.
    EXPECT_TRUE(waitUntil([&] { return server.output().find("SESSION CLOSED 0") != std::string::npos; }));
    EXPECT_EQ(buffer->getStats().numberOfRecords, stored);
    EXPECT_EQ(linesStartingWith(pausedLine), 1u);
    EXPECT_EQ(linesStartingWith(resumedLine), 0u);

    // The back end starts and drains the buffer; collection resumes by itself.
    auto backEnd = std::make_shared<TimeSeriesDbManager>(sqliteBackEnd());
    backEnd->setLocalBuffer(buffer);
    ASSERT_TRUE(backEnd->Init(false, false)) << backEnd->getLastError();
    collection->setTsdbManager(backEnd);
    ASSERT_TRUE(waitUntil([&] { return linesStartingWith(resumedLine) == 1; }, std::chrono::seconds(60)))
        << buffer->getStats().getStatusString() << " records " << buffer->getStats().numberOfRecords << " written "
        << backEnd->getTotalNumberOfWrittenValues() << " error " << backEnd->getLastError() << " connected "
        << backEnd->isConnected();
    // The resumption says how long the pause was.
    const double seen = std::chrono::duration<double>(std::chrono::steady_clock::now() - pausedAt).count();
    double logged = -1.0;
    for (const auto& line : log.lines()) {
        if (line.text.rfind(resumedLine, 0) == 0) {
            // The number follows the prefix directly, and stod stops at the first character that
            // does not belong to it.
            logged = std::stod(line.text.substr(std::string(resumedLine).size()));
        }
    }
    // The test sees both turns a little late, hence the margins: a logged pause of 20 seconds
    // passes if the test measured more than 19 and less than 25.
    EXPECT_GT(logged, seen - 5.0);
    EXPECT_LT(logged, seen + 1.0);
    EXPECT_TRUE(waitUntil([&] { return collection->getServerStatus(serverId).state == ConnectionState::Connected; },
                          std::chrono::seconds(30)));
    // At least, not exactly: the values that waited in the memory queue and those read after the
    // resumption may be counted as well.
    EXPECT_GE(backEnd->getTotalNumberOfWrittenValues(), static_cast<uint64_t>(stored));
    // Collection stops before the back end is released, so the source of values ends before their
    // destination.
    collection->stop();
    backEnd.reset();
}

} // namespace
