/*
 * Checks that values buffered during a server outage reach InfluxDB once it is back. A producer
 * thread writes into a local buffer while the main thread keeps the backend connected, stops
 * influxd, waits and starts it again. After the producer has ended, the buffer must drain, and the
 * number of points on the server must equal the number of values the buffer accepted.
 */
#include "support/InfluxDbTestBackend.h"

#include "peers/InfluxDbServer.h"
#include "support/BufferTestSupport.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

using quarvo::test::InfluxDbServer;
using quarvo::test::InfluxDbTestBackend;
using quarvo::test::influxSettings;
using quarvo::test::TempFolder;
using TEV::kzl::LocalbufferManager;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::Variant;

namespace {

// Seconds influxd stays down; QUARVO_INFLUX_OUTAGE_SECONDS makes it longer (minutes) by hand.
std::chrono::seconds outageLength()
{
    const char* text = std::getenv("QUARVO_INFLUX_OUTAGE_SECONDS");
    // atoi yields 0 for text that is not a number, so unset, unreadable, zero and negative
    // settings all end in the default of 30 seconds.
    const int seconds = text ? std::atoi(text) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

TEST(InfluxDb1OutageTest, EveryValueArrivesOnceAfterTheServerWasDown)
{
    if (InfluxDbServer::skipHere()) {
        GTEST_SKIP() << "influxd is not installed";
    }
    // A server of its own instead of the shared one, because this test stops and restarts it.
    InfluxDbServer server;
    TempFolder folder;
    auto buffer = LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());

    auto settings = influxSettings(server.host(), server.port(), R"({"version":"1.6"})");
    settings.path = "quarvo_outage";
    settings.userName = server.user();
    settings.password = server.password();
    settings.numberOfValuesInWriteBatch = 100;
    settings.maxWriteInterval = 100;
    settings.timeout = 2000;
    settings.connectionWaitTimeInSeconds = 1;
    InfluxDbTestBackend backend(settings);
    // The buffer is attached before Init, so it is in place when the backend first connects.
    backend.setLocalBuffer(buffer);
    ASSERT_TRUE(backend.Init(false, false)) << backend.getLastError();

    // A producer: 10 counting variables, one value each every 20 ms, 1 ms apart in time per tick.
    std::atomic<bool> producing{true};
    std::atomic<uint64_t> produced{0};
    // From here until the join there are no ASSERT macros in the test body: an early return would
    // destroy a joinable thread and terminate the program.
    std::thread producer([&] {
        int64_t tick = 0;
        const int64_t start = DateTime(true).value;
        while (producing) {
            std::vector<TEV::OpcUa::MonitoredItemNotification> items(10);
            for (uint32_t i = 0; i < 10; ++i) {
                items[i].clientHandle = i + 1;
                items[i].dataValue.value = Variant(static_cast<double>(tick));
                // OPC UA times count 100 ns steps, so 10000 is 1 ms. InfluxDB overwrites a point
                // that has the same series and timestamp, so repeated times would lower the final
                // count.
                items[i].dataValue.sourceTimestamp = DateTime(start + tick * 10000);
            }
            auto flags = quarvo::test::contexts(items.size());
            // Counts accepted writes alone, which makes produced the exact number expected on the
            // server.
            if (buffer->Write(items, 7, flags).isGood()) {
                produced += items.size();
            }
            ++tick;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // What the program's start-up loop does: Init(true, false) about once a second while not connected.
    const auto keepConnecting = [&](std::chrono::steady_clock::duration length) {
        const auto end = std::chrono::steady_clock::now() + length;
        while (std::chrono::steady_clock::now() < end) {
            if (!backend.isConnected()) {
                backend.Init(true, false);
            }
            // The end time is checked once per round, so a call can overrun its length by about a
            // second plus the time Init takes.
            std::this_thread::sleep_for(std::chrono::seconds(1));
        }
    };

    keepConnecting(std::chrono::seconds(2));
    server.stop();
    keepConnecting(outageLength());
    server.start();
    keepConnecting(std::chrono::seconds(3));
    // Production ends before draining starts, so produced is final and the buffer gets no new
    // records.
    producing = false;
    producer.join();

    // Bounds the wait, so a buffer that does not drain fails the checks below instead of hanging
    // the test.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (buffer->getStats().numberOfRecords != 0 && std::chrono::steady_clock::now() < deadline) {
        keepConnecting(std::chrono::seconds(1));
    }
    EXPECT_EQ(buffer->getStats().numberOfRecords, 0);
    EXPECT_TRUE(backend.isConnected());
    EXPECT_EQ(server.scalar("SELECT count(v) FROM \"Unknown\"", "quarvo_outage"), std::to_string(produced.load()));
    EXPECT_EQ(backend.getNumberOfLostValues(), 0u);
    backend.StopQueueProcessing();
}

} // namespace
