// Values per second from the local buffer into PostgreSQL through the SQL back end (one
// transaction per batch, values bound), beside a naive writer that sends one INSERT per value.
// Run pinned to two cores, the server inheriting the pinning: taskset -c 0,1 bench_src_backends_sql
#include "backends/sql/PostgresSession.h"
#include "backends/sql/TimeSeriesDbManager.h"
#include "buffer/LocalbufferManager.h"
#include "configuration/DatabaseConnection.h"
#include "configuration/ConfigDatabase.h"

#include "peers/PostgreSqlServer.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace {

class BenchBackend : public TimeSeriesDbManager {
public:
    explicit BenchBackend(const DbSettings& settings) : TimeSeriesDbManager(settings) {
        deletionPause = std::chrono::milliseconds(0);
    }
};

DbSettings postgresSettings(const std::string& database, uint32_t batchSize) {
    auto& server = quarvo::test::PostgreSqlServer::shared();
    DbSettings settings;
    settings.type = "PostgreSQL";
    settings.host = server.host();
    settings.port = server.port();
    settings.userName = server.user();
    settings.password = server.password();
    settings.path = database;
    settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql";
    settings.numberOfValuesInWriteBatch = batchSize;
    settings.maxWriteInterval = 100;
    settings.json = R"({"valueType": "default"})";
    return settings;
}

std::vector<TEV::OpcUa::MonitoredItemNotification> notifications(size_t count) {
    std::vector<TEV::OpcUa::MonitoredItemNotification> items(count);
    for (size_t i = 0; i < count; ++i) {
        items[i].clientHandle = static_cast<uint32_t>(i % 1000 + 1);
        items[i].dataValue.value = static_cast<double>(i) * 0.5;
        items[i].dataValue.sourceTimestamp.now();
    }
    return items;
}

std::string rowCount(const std::shared_ptr<SqlSession>& session) {
    std::string count;
    session->query("SELECT count(*) FROM \"values\"", {}, [&count](const SqlSession::Row& row) { count = *row[0]; });
    return count;
}

// The back end's workers drain a buffer that holds the values already.
void BM_BufferToPostgreSql(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const size_t values = static_cast<size_t>(state.range(0));
    const auto batchSize = static_cast<uint32_t>(state.range(1));
    quarvo::test::TempFolder folder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    TEV::kzl::LocalBufferSettings bufferSettings;
    bufferSettings.parse(R"({"dbSize": 16, "dbMaxSize": 1024, "noSync": true})");
    bufferSettings.folderName = folder.file("localStorage");
    if (!buffer->Init(bufferSettings).isGood()) {
        state.SkipWithError("buffer did not open");
        return;
    }
    static int round = 0;
    BenchBackend backend(postgresSettings("bench_values_" + std::to_string(++round), batchSize));
    if (!backend.Init(false, true)) {
        state.SkipWithError(backend.getLastError().c_str());
        return;
    }
    const auto items = notifications(1000);
    std::vector<TEV::kzl::DataChangeContext> flags(items.size(), TEV::kzl::DataChangeContext{true, nullptr, 0, 0});
    size_t total = 0;
    for (auto _ : state) {
        state.PauseTiming();
        // The workers take nothing until the buffer is handed to the back end.
        for (size_t stored = 0; stored < values; stored += items.size()) {
            buffer->Write(items, 1, flags);
        }
        state.ResumeTiming();
        backend.setLocalBuffer(buffer);
        while (buffer->getStats().numberOfRecords > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        total += values;
    }
    const std::string stored = rowCount(backend.getSession());
    if (stored != std::to_string(total) || backend.getNumberOfLostValues() != 0) {
        state.SkipWithError(("rows in the table: " + stored + " of " + std::to_string(total)).c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

// One INSERT statement (and transaction) per value, on one connection.
void BM_NaiveOneRowPerStatement(benchmark::State& state) {
    spdlog::set_level(spdlog::level::warn);
    const size_t values = static_cast<size_t>(state.range(0));
    BenchBackend backend(postgresSettings("bench_naive", 1));
    if (!backend.Init(false, true)) {
        state.SkipWithError(backend.getLastError().c_str());
        return;
    }
    const auto session = backend.getSession();
    const std::string insert = "INSERT INTO \"values\" (time,sourceid,status,data_type,double_value) VALUES "
                               "($1,$2,$3,$4,$5)";
    for (auto _ : state) {
        for (size_t i = 0; i < values; ++i) {
            session->execute(insert, {"2024-05-01 10:00:00.123", std::to_string(i % 1000 + 1), "0", "11",
                                      std::to_string(static_cast<double>(i) * 0.5)});
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
}

BENCHMARK(BM_BufferToPostgreSql)
    ->Args({1000000, 5000})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_NaiveOneRowPerStatement)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
