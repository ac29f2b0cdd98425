// Values per second the back end's worker pool moves from the local buffer through a back end
// that accepts every batch at once: the cost of the read, the hand-over and the delete.
#include "backends/TimeSeriesDb.h"
#include "buffer/LocalbufferManager.h"

#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace {

// Fills a local buffer with 100,000 values, starts the workers of a stub back end and waits until
// the buffer is empty. The benchmark thread writes and polls while the workers drain, so the
// buffer is all they share. Filling and stopping are outside the timing, and the workers are
// stopped before the next round refills the buffer.
class AcceptingBackend : public TimeSeriesDb {
public:
    explicit AcceptingBackend(const DbSettings& settings) : TimeSeriesDb(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
        // Set by hand because Init is never called on this back end.
        initialized = true;
    }
    // Workers call the WriteBatch overridden here, so they must end before this part of the object
    // is destroyed.
    ~AcceptingBackend() override { StopQueueProcessing(); }
    bool Read(std::vector<TsdbRecord>&, uint32_t, const DateTime&, const DateTime&) override { return false; }
    using TimeSeriesDb::StartQueueProcessing;
    using TimeSeriesDb::StopThreads;

protected:
    bool WriteBatch(Batch& /*batch*/) override { return true; }
};

void BM_WorkerPoolMovesValues(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    const auto workers = static_cast<int>(state.range(0));
    constexpr size_t valuesPerRound = 100000;
    quarvo::test::TempFolder folder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    TEV::kzl::LocalBufferSettings bufferSettings;
    bufferSettings.parse(R"({"dbSize": 2, "dbMaxSize": 64, "noSync": true})");
    bufferSettings.folderName = folder.file("localStorage");
    if (!buffer->Init(bufferSettings).isGood()) {
        state.SkipWithError("buffer did not open");
        return;
    }
    DbSettings settings;
    settings.type = "PostgreSQL";
    // The worker count travels in the JSON: 4 gives {"numberOfConnections": 4}.
    settings.json = R"({"numberOfConnections": )" + std::to_string(workers) + "}";
    settings.numberOfValuesInWriteBatch = 1000;
    // Declared after the folder and the buffer, so it is destroyed, and its workers stopped,
    // before either of them.
    AcceptingBackend backend(settings);
    backend.setLocalBuffer(buffer);

    std::vector<TEV::OpcUa::MonitoredItemNotification> items(1000);
    for (size_t i = 0; i < items.size(); ++i) {
        items[i].clientHandle = static_cast<uint32_t>(i + 1);
        items[i].dataValue.value = static_cast<int>(i);
        items[i].dataValue.sourceTimestamp.now();
    }
    std::vector<TEV::kzl::DataChangeContext> flags(items.size(), TEV::kzl::DataChangeContext{true, nullptr, 0, 0});

    for (auto _ : state) {
        state.PauseTiming();
        // 100 writes of the same 1,000 items make up the 100,000 values.
        for (size_t stored = 0; stored < valuesPerRound; stored += items.size()) {
            buffer->Write(items, 1, flags);
        }
        state.ResumeTiming();
        backend.StartQueueProcessing();
        // Looking every 200 microseconds can add about that much to a round.
        while (buffer->getStats().numberOfRecords > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // Idle workers wait in their read for up to the write interval: not part of moving values.
        state.PauseTiming();
        backend.StopThreads();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * valuesPerRound));
}

// The work happens on the worker threads while this one sleeps, so its own CPU time would say
// little; wall-clock time is used.
BENCHMARK(BM_WorkerPoolMovesValues)->Arg(1)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
