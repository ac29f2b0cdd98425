// The road of subscribed values: a publish notification of 1,000 changed Double values through
// the last-value cache into the local buffer (one LMDB write transaction per notification).
#include "configuration/LocalBufferSettings.h"
#include "buffer/LocalbufferManager.h"
#include "collection/OpcUaManager.h"

#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <opcua/client/Connection.h>

namespace {

constexpr size_t valuesPerNotification = 1000;

// Each iteration delivers one notification for the same 1,000 client handles. Manager and buffer
// are made anew for each run of this function, so the total checked at the end belongs to this run
// alone.
void BM_NotificationIntoTheBuffer(benchmark::State& state)
{
    quarvo::test::TempFolder folder("bench-notifications");
    TEV::kzl::LocalBufferSettings settings;
    settings.parse(R"({"dbSize": 2, "dbMaxSize": 64, "noSync": true})");
    settings.folderName = folder.file("localStorage");
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    if (!buffer->Init(settings).isGood()) {
        state.SkipWithError("the local buffer did not open");
        return;
    }
    auto manager = std::make_shared<OpcUaManager>();
    manager->setLocalBuffer(buffer);
    // An empty pointer stands in for the connection, since the notifications are made here and
    // come from no server.
    const std::weak_ptr<TEV::OpcUa::Connection> noConnection;
    int64_t round = 0;
    for (auto _ : state) {
        // Building the message is kept out of the time; only onPublishNotification is measured.
        state.PauseTiming();
        TEV::OpcUa::NotificationMessage message;
        message.sequenceNumber = static_cast<uint32_t>(round + 1);
        auto changes = std::make_shared<TEV::OpcUa::DataChangeNotification>();
        changes->monitoredItems.resize(valuesPerNotification);
        TEV::OpcUa::DateTime now;
        now.now();
        for (size_t i = 0; i < valuesPerNotification; ++i) {
            auto& item = changes->monitoredItems[i];
            item.clientHandle = static_cast<uint32_t>(i + 1);
            // Handle 5 (i = 4) gets 0 + 4 * 0.5 = 2.0 in round 0 and 3.0 in round 1. Each value
            // differs from the one cached in the round before, so it counts as a change.
            item.dataValue.value = TEV::OpcUa::Variant(static_cast<double>(round) + static_cast<double>(i) * 0.5);
            item.dataValue.sourceTimestamp = now;
            item.dataValue.serverTimestamp = now;
        }
        message.notificationData.push_back(changes);
        ++round;
        state.ResumeTiming();
        manager->onPublishNotification(message, "bench", noConnection, 1);
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * valuesPerNotification));
    // Guards against a fast time that comes from dropped values: 20 iterations must show 20,000
    // writes.
    if (buffer->getStats().totalWrites != static_cast<int64_t>(state.iterations() * valuesPerNotification)) {
        state.SkipWithError("not every value reached the buffer");
    }
}
BENCHMARK(BM_NotificationIntoTheBuffer)->Unit(benchmark::kMicrosecond);

} // namespace
