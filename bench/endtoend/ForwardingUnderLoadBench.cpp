// Collection and forwarding at the same time: a collector thread stores N changing Doubles every
// period into the local buffer (one Write per Publish response, as the collection manager does),
// while the workers of a PostgreSQL back end forward them. Buffer and back end run with the
// defaults of a new record; the PostgreSQL server commits to disk (fsync on). Prints the values per
// second stored into the buffer and committed into the table, the backlog's growth per second and
// the program's CPU over the measured window.
// Run pinned to two cores: taskset -c 0,1 bench_endtoend --benchmark_filter=Forwarding
// QUARVO_BENCH_SECONDS sets the measured window (30 s by default, 300 s for a sustained run).
#include "EndToEndSupport.h"

#include "backends/sql/TimeSeriesDbManager.h"
#include "buffer/LocalbufferManager.h"

#include "peers/PostgreSqlServer.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace {

class ForwardingBackend : public TimeSeriesDbManager {
public:
    explicit ForwardingBackend(const DbSettings& settings) : TimeSeriesDbManager(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }
    using TimeSeriesDbManager::StopQueueProcessing;
};

// Stores `items` changing Doubles every `period` until stopped, in Publish-sized writes.
class Collector {
public:
    Collector(std::shared_ptr<TEV::kzl::LocalbufferManager> buffer, size_t items, std::chrono::milliseconds period)
        : buffer(std::move(buffer)), items(items), period(period), thread([this] { run(); })
    {}
    ~Collector()
    {
        stopFlag = true;
        thread.join();
    }
    uint64_t stored() const { return storedValues.load(); }
    uint64_t refused() const { return refusedValues.load(); }

private:
    void run()
    {
        constexpr size_t publishSize = 5000;
        std::vector<std::vector<TEV::OpcUa::MonitoredItemNotification>> publishes;
        for (size_t first = 0; first < items; first += publishSize) {
            std::vector<TEV::OpcUa::MonitoredItemNotification> publish(std::min(publishSize, items - first));
            for (size_t i = 0; i < publish.size(); ++i) {
                publish[i].clientHandle = static_cast<uint32_t>(first + i + 1);
            }
            publishes.push_back(std::move(publish));
        }
        std::vector<TEV::kzl::DataChangeContext> contexts;
        auto next = std::chrono::steady_clock::now();
        double value = 0;
        while (!stopFlag) {
            for (auto& publish : publishes) {
                TEV::OpcUa::DateTime now(true);
                for (auto& item : publish) {
                    item.dataValue.value = (value += 0.25);
                    item.dataValue.sourceTimestamp = now;
                    item.dataValue.serverTimestamp = now;
                }
                contexts.assign(publish.size(), TEV::kzl::DataChangeContext{true, nullptr, 0, 0});
                if (buffer->Write(publish, 1, contexts).isGood()) {
                    storedValues += publish.size();
                } else {
                    refusedValues += publish.size();
                }
            }
            next += period;
            // A collector that fell behind does not make up for lost periods: a server would not.
            const auto now = std::chrono::steady_clock::now();
            if (next < now) {
                next = now;
            }
            while (!stopFlag && std::chrono::steady_clock::now() < next) {
                std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
                    next - std::chrono::steady_clock::now(), std::chrono::milliseconds(50)));
            }
        }
    }

    std::shared_ptr<TEV::kzl::LocalbufferManager> buffer;
    size_t items;
    std::chrono::milliseconds period;
    std::atomic<bool> stopFlag{false};
    std::atomic<uint64_t> storedValues{0};
    std::atomic<uint64_t> refusedValues{0};
    std::thread thread;
};

// Arguments: items, period in milliseconds, values per batch (0: the default), connections (0: the
// default).
void BM_ForwardingUnderLoad(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    const auto items = static_cast<size_t>(state.range(0));
    const auto period = std::chrono::milliseconds(state.range(1));
    auto& server = endtoend::durablePostgreSql();
    quarvo::test::TempFolder folder("quarvo-bench");
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    TEV::kzl::LocalBufferSettings bufferSettings;
    bufferSettings.folderName = folder.file("localStorage");
    if (!buffer->Init(bufferSettings).isGood()) {
        state.SkipWithError("buffer did not open");
        return;
    }
    const std::string database = server.createDatabase();
    DbSettings settings = endtoend::postgresBackendSettings(server, database);
    if (state.range(2) > 0) {
        settings.numberOfValuesInWriteBatch = static_cast<uint32_t>(state.range(2));
    }
    if (state.range(3) > 0) {
        settings.json = R"({"numberOfConnections": )" + std::to_string(state.range(3)) + "}";
    }
    ForwardingBackend backend(settings);
    if (!backend.Init(false, true)) {
        state.SkipWithError(backend.getLastError().c_str());
        return;
    }
    backend.setLocalBuffer(buffer);

    for (auto _ : state) {
        Collector collector(buffer, items, period);
        // The first seconds fill the caches and open the connections.
        std::this_thread::sleep_for(std::chrono::seconds(5));
        const endtoend::Sample first = endtoend::sample(collector.stored(), endtoend::committedRows(server, database),
                                                        buffer->getStats().numberOfRecords);
        std::this_thread::sleep_for(endtoend::measuredWindow());
        const endtoend::Sample last = endtoend::sample(collector.stored(), endtoend::committedRows(server, database),
                                                       buffer->getStats().numberOfRecords);
        endtoend::report(state, first, last);
        state.counters["refused"] = static_cast<double>(collector.refused());
    }
    backend.StopQueueProcessing();
}

BENCHMARK(BM_ForwardingUnderLoad)
    ->ArgNames({"items", "periodMs", "batch", "connections"})
    ->Args({2000, 10, 0, 0})
    ->Args({2000, 10, 0, 2})
    ->Args({2000, 10, 20000, 2})
    ->Args({20000, 100, 0, 0})
    ->Args({20000, 100, 0, 2})
    ->Args({100000, 1000, 0, 0})
    ->Args({100000, 1000, 0, 2})
    ->Iterations(1)
    ->Unit(benchmark::kSecond)
    ->UseRealTime();

} // namespace
