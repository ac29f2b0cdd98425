#include "support/InfluxDbTestBackend.h"

#include "peers/InfluxDbServer.h"
#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/SilentProxy.h"
#include "support/TestBackend.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

using quarvo::test::InfluxDbServer;
using quarvo::test::InfluxDbTestBackend;
using quarvo::test::influxSettings;
using quarvo::test::LogCapture;
using quarvo::test::TempFolder;
using quarvo::test::waitUntil;
using TEV::kzl::LocalbufferManager;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::Variant;

namespace {

// The back end's workers read from a real local buffer and write to influxd.
class InfluxDb1WorkerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (InfluxDbServer::skipHere()) {
            GTEST_SKIP() << "influxd is not installed";
        }
        buffer = LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    }

    std::unique_ptr<InfluxDbTestBackend> start(const std::string& database, const std::string& options)
    {
        auto& server = InfluxDbServer::shared();
        auto settings = influxSettings(server.host(), server.port(), options);
        settings.path = database;
        settings.userName = server.user();
        settings.password = server.password();
        settings.numberOfValuesInWriteBatch = 100;
        settings.maxWriteInterval = 100;
        auto backend = std::make_unique<InfluxDbTestBackend>(settings);
        backend->setLocalBuffer(buffer);
        EXPECT_TRUE(backend->Init(false, false)) << backend->getLastError();
        return backend;
    }

    // `perVariable` values of each of `variables` variables, one second apart.
    void store(uint32_t variables, uint32_t perVariable, int64_t firstSecond)
    {
        std::vector<TEV::OpcUa::MonitoredItemNotification> items;
        for (uint32_t i = 0; i < perVariable; ++i) {
            for (uint32_t id = 1; id <= variables; ++id) {
                TEV::OpcUa::MonitoredItemNotification item;
                item.clientHandle = id;
                item.dataValue.value = Variant(static_cast<double>(i));
                item.dataValue.sourceTimestamp =
                    DateTime(DateTime::ticksFrom1601To1970 + (firstSecond + i) * int64_t{10000000});
                items.push_back(item);
            }
        }
        auto flags = quarvo::test::contexts(items.size());
        ASSERT_TRUE(buffer->Write(items, 7, flags).isGood());
    }

    int64_t records() { return buffer->getStats().numberOfRecords; }

    TempFolder folder;
    std::shared_ptr<LocalbufferManager> buffer;
};

TEST_F(InfluxDb1WorkerTest, ThousandValuesFromTheBufferAreStoredAndTheBufferEmpties)
{
    // On the two workers of a new back end, each with its share of the variables.
    LogCapture log;
    store(10, 100, 1000000);
    auto backend = start("quarvo_worker", R"({"version":"1.6"})");
    EXPECT_TRUE(log.waitFor(backend->getInfo() + ": starting 2 worker thread(s)."));
    auto& server = InfluxDbServer::shared();
    ASSERT_TRUE(waitUntil([&] { return records() == 0; }, std::chrono::seconds(60)));
    EXPECT_EQ(server.scalar("SELECT count(v) FROM \"Unknown\"", "quarvo_worker"), "1000");
    EXPECT_EQ(backend->getTotalNumberOfWrittenValues(), 1000u);
    EXPECT_EQ(backend->getNumberOfLostValues(), 0u);
}

// A server that takes fewer values a second than a whole catch-up batch needs within the timeout
// (here the path to it, 400 KB/s): the write runs out of time, the batch is halved for the next
// try, and the backlog drains; once writes are quick again the batches grow back to their size.
TEST_F(InfluxDb1WorkerTest, ABacklogDrainsIntoAServerTooSlowForAWholeBatchWithinTheTimeLimit)
{
    auto& server = InfluxDbServer::shared();
    quarvo::test::SilentProxy proxy(static_cast<uint16_t>(server.port()));
    proxy.limitClientBytesPerSecond(400 * 1024);
    auto settings = influxSettings(server.host(), proxy.port(), R"({"version":"1.6","numberOfConnections":1})");
    settings.path = "quarvo_slow";
    settings.userName = server.user();
    settings.password = server.password();
    settings.timeout = 2000;
    constexpr uint32_t variables = 100;
    ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, variables, 600, 0));

    LogCapture log;
    auto backend = std::make_unique<InfluxDbTestBackend>(settings);
    backend->setLocalBuffer(buffer);
    ASSERT_TRUE(backend->Init(false, false)) << backend->getLastError();
    const bool slowDrained = quarvo::test::drainsLikeTheProgram(*backend, *buffer, std::chrono::seconds(90));
    EXPECT_GE(quarvo::test::linesContaining(log, "was not written within the time limit"), 1u);

    proxy.limitClientBytesPerSecond(0);
    ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, variables, 300, 600));
    const bool quickDrained =
        slowDrained && quarvo::test::drainsLikeTheProgram(*backend, *buffer, std::chrono::seconds(90));
    std::string lines;
    for (const auto& line : quarvo::test::logged(log)) {
        lines += line + "\n";
    }
    ASSERT_TRUE(slowDrained) << backend->getLastError() << "\n" << lines;
    ASSERT_TRUE(quickDrained) << backend->getLastError();
    EXPECT_GE(quarvo::test::linesContaining(log, "writes batches of the full size again"), 1u);
    // Every value of every variable: 900 each, 0 to 899.
    EXPECT_EQ(server.scalar("SELECT count(v) FROM \"Unknown\"", "quarvo_slow"), "90000");
    EXPECT_EQ(server.scalar("SELECT sum(v) FROM \"Unknown\"", "quarvo_slow"), "40455000");
}

TEST_F(InfluxDb1WorkerTest, StatusPointsStartedRunningStopped)
{
    {
        // Each worker writes its own "Started" and "Stopped"; two workers starting within the same
        // millisecond write the same point.
        auto backend = start(
            "quarvo_status",
            R"({"version":"1.6","numberOfConnections":1,"statusLog":{"interval":1,"tagName":"host","tagValue":"t1"}})");
        auto& server = InfluxDbServer::shared();
        ASSERT_TRUE(waitUntil(
            [&] {
                return server.scalar("SELECT count(status) FROM logger WHERE status = 'Running'", "quarvo_status") >=
                       "2";
            },
            std::chrono::seconds(20)));
        backend->StopQueueProcessing();
    }
    auto& server = InfluxDbServer::shared();
    EXPECT_EQ(
        server.scalar("SELECT count(status) FROM logger WHERE status = 'Started' AND host = 't1'", "quarvo_status"),
        "1");
    EXPECT_EQ(
        server.scalar("SELECT count(status) FROM logger WHERE status = 'Stopped' AND host = 't1'", "quarvo_status"),
        "1");

    // Without "statusLog" nothing is written.
    {
        auto backend = start("quarvo_no_status", R"({"version":"1.6"})");
        backend->StopQueueProcessing();
    }
    EXPECT_EQ(server.scalar("SELECT count(status) FROM logger", "quarvo_no_status"), "");
}

} // namespace
