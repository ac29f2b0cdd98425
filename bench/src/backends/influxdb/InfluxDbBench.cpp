// The InfluxDB back end's hot paths: AddToBatch per value (no server), and values per second from
// the local buffer through the workers to influxd 1.6 beside a naive writer that posts one point
// per request in the same run. Pin both to two cores: taskset -c 0,1 bench_src_backends_influxdb
#include "peers/InfluxDbServer.h"
#include "support/InfluxDbTestBackend.h"
#include "support/BufferTestSupport.h"
#include "support/StructureDefinitions.h"

#include "core/Helper.h"
#include "core/RestClient.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <sys/resource.h>

#include <thread>

namespace {

using quarvo::test::InfluxDbTestBackend;
using TEV::OpcUa::DateTime;
using TEV::OpcUa::Variant;

std::vector<TEV::kzl::StorageUnit> units(size_t count, const std::function<Variant(size_t)>& valueOf,
                                         size_t variables = 100)
{
    std::vector<TEV::kzl::StorageUnit> result(count);
    for (size_t i = 0; i < count; ++i) {
        result[i].data.clientHandle = 1 + static_cast<uint32_t>(i % variables);
        result[i].data.dataValue.value = valueOf(i);
        result[i].data.dataValue.sourceTimestamp.fromMillisecondsSinceUnixEpoch(1714557600000 +
                                                                                static_cast<int64_t>(i));
    }
    return result;
}

std::unique_ptr<InfluxDbTestBackend> offlineBackend()
{
    auto backend =
        std::make_unique<InfluxDbTestBackend>(quarvo::test::influxSettings("127.0.0.1", 1, R"({"version":"1.8"})"));
    backend->Init(true, true);
    backend->markInitialised();
    for (uint32_t id = 1; id <= 100; ++id) {
        backend->setNames(id, "plant", "n=variable" + std::to_string(id) + ",site=north");
    }
    return backend;
}

// Lines written per value: 1, or the members of a structure (then expanded with `types`).
void addAll(benchmark::State& state, const std::vector<TEV::kzl::StorageUnit>& values,
            std::shared_ptr<TEV::OpcUa::NamespaceManager> types = nullptr, size_t linesPerValue = 1)
{
    spdlog::set_level(spdlog::level::err);
    auto backend = offlineBackend();
    backend->namespaceManager = std::move(types);
    for (auto _ : state) {
        for (const auto& unit : values) {
            backend->AddToBatch(unit);
        }
        state.PauseTiming();
        backend->takeBatch();
        state.ResumeTiming();
    }
    // Lines written, so that the figures of structures compare with the scalar ones.
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values.size() * linesPerValue));
}

void BM_AddToBatchDouble(benchmark::State& state)
{
    addAll(state, units(10000, [](size_t i) { return Variant(static_cast<double>(i) * 0.25); }));
}

void BM_AddToBatchShortString(benchmark::State& state)
{
    addAll(state, units(10000, [](size_t i) { return Variant("value " + std::to_string(i)); }));
}

// Structures of ten Double members, each member one line under its own tag key.
void BM_AddToBatchStructure(benchmark::State& state)
{
    std::vector<TEV::OpcUa::FieldType> members;
    std::string body;
    for (int i = 0; i < 10; ++i) {
        members.push_back(quarvo::test::field("m" + std::to_string(i), "Double"));
        body += "000000000000f03f"; // 1.0
    }
    quarvo::test::TestTypes types({quarvo::test::structure("Sample", std::move(members))});
    auto values = units(1000, [&](size_t) { return quarvo::test::TestTypes::value(0, body); });
    for (auto& unit : values) {
        unit.context.storageType = 1;
    }
    addAll(state, values, types.manager, 10);
}

constexpr size_t bufferedValues = 1000000;

// Argument: the variables the values belong to. Each is written under its own name, one series
// each, as the program writes them (measurement the server's name, tag the variable's id).
void BM_BufferToInfluxDb(benchmark::State& state)
{
    const auto variables = static_cast<size_t>(state.range(0));
    spdlog::set_level(spdlog::level::err);
    auto& server = quarvo::test::InfluxDbServer::shared();
    quarvo::test::TempFolder folder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    if (!buffer->Init(quarvo::test::bufferSettings(folder, R"({"dbSize": 256, "dbMaxSize": 1024, "dbReserve": 1})"))
             .isGood()) {
        state.SkipWithError("buffer");
        return;
    }
    const auto values = units(
        bufferedValues, [](size_t i) { return Variant(static_cast<double>(i)); }, variables);
    for (auto _ : state) {
        state.PauseTiming();
        server.query("DROP DATABASE bench");
        for (size_t first = 0; first < values.size(); first += 10000) {
            std::vector<TEV::OpcUa::MonitoredItemNotification> part;
            for (size_t i = first; i < first + 10000; ++i) {
                part.push_back(values[i].data);
            }
            auto flags = quarvo::test::contexts(part.size());
            const auto written = buffer->Write(part, 7, flags);
            if (!written.isGood()) {
                state.SkipWithError(("buffer write: " + written.toString()).c_str());
                return;
            }
        }
        // The settings of a new back end (one worker, 1,000 values per batch) and a buffer that
        // commits to disk, as the program runs them.
        auto settings = quarvo::test::influxSettings(server.host(), server.port(), R"({"version":"1.6"})");
        settings.path = "bench";
        settings.userName = server.user();
        // Stored as the REST API stores it.
        settings.password = TEV::kzl::Helper::encrypt(server.password());
        auto backend = std::make_unique<InfluxDbTestBackend>(settings);
        backend->Init(false, false);
        backend->takeConfigChange();
        for (size_t id = 1; id <= variables; ++id) {
            backend->setNames(static_cast<uint32_t>(id), "plant", "n=" + std::to_string(id));
        }
        state.ResumeTiming();
        backend->setLocalBuffer(buffer);
        while (buffer->getStats().numberOfRecords != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        state.PauseTiming();
        backend->StopQueueProcessing();
        const std::string count = server.scalar("SELECT count(v) FROM plant", "bench");
        if (count != std::to_string(bufferedValues) || backend->getNumberOfLostValues() != 0) {
            state.SkipWithError(("stored " + count + ", lost " + std::to_string(backend->getNumberOfLostValues()) +
                                 ", last error " + backend->getLastError())
                                    .c_str());
            break;
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * bufferedValues));
}

// History read-back of 100,000 points of one variable from influxd 1.6; the peak resident memory
// of the process is reported beside the time (the reply body and the records dominate it).
void BM_ReadHundredThousandPoints(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::err);
    auto& server = quarvo::test::InfluxDbServer::shared();
    auto settings = quarvo::test::influxSettings(server.host(), server.port(), R"({"version":"1.6"})");
    settings.path = "bench_read";
    settings.userName = server.user();
    settings.password = server.password();
    auto backend = std::make_unique<InfluxDbTestBackend>(settings);
    if (!backend->Init(true, false)) {
        state.SkipWithError("init");
        return;
    }
    backend->setNames(1, "history", "n=one");
    constexpr size_t points = 100000;
    server.query("DROP SERIES FROM history", "bench_read");
    const auto values = units(points, [](size_t i) { return Variant(static_cast<double>(i) * 0.5); });
    for (size_t i = 0; i < values.size(); ++i) {
        auto unit = values[i];
        unit.data.clientHandle = 1;
        backend->AddToBatch(unit);
        if ((i + 1) % 10000 == 0 && !backend->WriteBatch()) {
            state.SkipWithError("write");
            return;
        }
    }
    rusage before{};
    getrusage(RUSAGE_SELF, &before);
    std::vector<TsdbRecord> records;
    for (auto _ : state) {
        if (!backend->Read(records, 1, values.front().data.dataValue.sourceTimestamp,
                           values.back().data.dataValue.sourceTimestamp) ||
            records.size() != points) {
            state.SkipWithError(("read " + std::to_string(records.size())).c_str());
            return;
        }
    }
    rusage after{};
    getrusage(RUSAGE_SELF, &after);
    state.counters["peakRssMiB"] = static_cast<double>(after.ru_maxrss) / 1024.0;
    state.counters["peakRssGrowthMiB"] = static_cast<double>(after.ru_maxrss - before.ru_maxrss) / 1024.0;
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * points));
}

// The naive way: one HTTP request per point.
void BM_NaiveOnePointPerRequest(benchmark::State& state)
{
    auto& server = quarvo::test::InfluxDbServer::shared();
    server.query("CREATE DATABASE naive");
    TEV::kzl::RestClient client;
    const TEV::kzl::RestClient::Fields headers{
        {"Authorization", "Basic " + TEV::kzl::Helper::base64encode(server.user() + ":" + server.password())}};
    int64_t point = 0;
    for (auto _ : state) {
        client.post(server.url() + "/write", "naive,n=x v=" + std::to_string(point) + " " + std::to_string(point + 1),
                    {{"db", "naive"}, {"precision", "ms"}}, headers);
        ++point;
    }
    state.SetItemsProcessed(state.iterations());
}

} // namespace

BENCHMARK(BM_AddToBatchDouble)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddToBatchShortString)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_AddToBatchStructure)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BufferToInfluxDb)
    ->ArgName("variables")
    ->Arg(2000)
    ->Arg(20000)
    ->Arg(100000)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ReadHundredThousandPoints)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_NaiveOnePointPerRequest)->Iterations(2000)->UseRealTime();
