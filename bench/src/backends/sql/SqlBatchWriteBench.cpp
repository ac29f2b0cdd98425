// Values per second from the local buffer into PostgreSQL through the SQL back end (one
// transaction per batch, values bound), beside a naive writer that sends one INSERT per value.
// Run pinned to two cores, the server inheriting the pinning: taskset -c 0,1 bench_src_backends_sql
#include "backends/sql/PostgresSession.h"
#include "backends/sql/TimeSeriesDbManager.h"
#include "buffer/LocalbufferManager.h"
#include "configuration/DatabaseConnection.h"
#include "configuration/ConfigDatabase.h"

#include "peers/MariaDbServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/PostgresBackendSettings.h"
#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace {

// All benchmarks here build their back end through this class, so they run with the same
// deletionPause of zero, set before Init is called.
class BenchBackend : public TimeSeriesDbManager {
public:
    explicit BenchBackend(const DbSettings& settings) : TimeSeriesDbManager(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }
};

DbSettings postgresSettings(const std::string& database, uint32_t batchSize)
{
    DbSettings settings = quarvo::test::postgresBackendSettings(quarvo::test::PostgreSqlServer::shared(), database);
    // Shapes the writes only in BM_BufferToPostgreSql, where workers drain a buffer. The other
    // callers send their statements through the session themselves.
    settings.numberOfValuesInWriteBatch = batchSize;
    settings.maxWriteInterval = 100;
    settings.json = R"({"valueType": "default"})";
    return settings;
}

std::vector<TEV::OpcUa::MonitoredItemNotification> notifications(size_t count)
{
    std::vector<TEV::OpcUa::MonitoredItemNotification> items(count);
    for (size_t i = 0; i < count; ++i) {
        // Ids cycle through 1 to 1000, so the thousand items BM_BufferToPostgreSql asks for hold
        // each id once.
        items[i].clientHandle = static_cast<uint32_t>(i % 1000 + 1);
        items[i].dataValue.value = static_cast<double>(i) * 0.5;
        items[i].dataValue.sourceTimestamp.now();
    }
    return items;
}

std::string rowCount(const std::shared_ptr<SqlSession>& session)
{
    std::string count;
    // The table name is quoted because VALUES is an SQL keyword. The count stays text, and if no
    // row arrives it stays empty, which the caller's comparison with the expected total then
    // reports as a mismatch.
    session->query("SELECT count(*) FROM \"values\"", {}, [&count](const SqlSession::Row& row) { count = *row[0]; });
    return count;
}

// The back end's workers drain a buffer that holds the values already.
void BM_BufferToPostgreSql(benchmark::State& state)
{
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
    // Every entry into this function gets a database name of its own, bench_values_1, then
    // bench_values_2, so a repeated run does not count the rows of the previous one.
    static int round = 0;
    // Declared after the buffer and the folder, so the back end is destroyed before both.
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
            // Writes the same thousand items again and again, so the table has to accept rows with
            // equal source id and time for the final count to match. The requested number must be
            // a multiple of 1000: asking for 1500 would store 2000 and fail that check.
            buffer->Write(items, 1, flags);
        }
        state.ResumeTiming();
        // Handing over the buffer is what starts the draining, so it comes after the timer
        // resumes.
        backend.setLocalBuffer(buffer);
        // An empty buffer ends the measurement; whether the values really reached the table is
        // checked after the loop, outside the timing.
        while (buffer->getStats().numberOfRecords > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        total += values;
    }
    const std::string stored = rowCount(backend.getSession());
    // Both conditions are needed for a valid rate: every value has its row, and the back end
    // counted none as lost.
    if (stored != std::to_string(total) || backend.getNumberOfLostValues() != 0) {
        state.SkipWithError(("rows in the table: " + stored + " of " + std::to_string(total)).c_str());
    }
    state.SetItemsProcessed(static_cast<int64_t>(total));
}

// One INSERT statement (and transaction) per value, on one connection.
void BM_NaiveOneRowPerStatement(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    const size_t values = static_cast<size_t>(state.range(0));
    // No buffer is attached to this back end. It supplies the prepared database and the session,
    // and the benchmark thread does the inserting itself.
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
            // Parameters travel as text, and the time is the same for all rows. For i = 1500 the
            // source id is "501" and the value "750.000000".
            session->execute(insert, {"2024-05-01 10:00:00.123", std::to_string(i % 1000 + 1), "0", "11",
                                      std::to_string(static_cast<double>(i) * 0.5)});
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
}

// Read of 100,000 rows of one variable: SQLite (0), PostgreSQL (1), MariaDB (2).
void BM_ReadHundredThousandRows(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    constexpr size_t rows = 100000;
    quarvo::test::TempFolder folder;
    DbSettings settings;
    settings.json = R"({"valueType": "default"})";
    const std::string runtime = std::string(QUARVO_SOURCE_DIR) + "/runtime/";
    if (state.range(0) == 0) {
        settings.type = "SQLite";
        settings.path = folder.file("read.sqlite");
        settings.initScript = runtime + "init-db-sqlite.sql";
    } else if (state.range(0) == 1) {
        // The assignment replaces the whole structure, including the json set above, so options
        // for PostgreSQL have to be set after it.
        settings = postgresSettings("bench_read", 1000);
        settings.json = R"({"valueType": "default"})";
    } else {
        auto& server = quarvo::test::MariaDbServer::shared();
        settings.type = "MySQL";
        settings.host = server.host();
        settings.port = server.port();
        settings.userName = server.user();
        settings.password = server.password();
        // For a server this field carries the database name, while for SQLite it is the file path.
        settings.path = "bench_read";
        settings.initScript = runtime + "init-db-mysql.sql";
    }
    BenchBackend backend(settings);
    if (!backend.Init(false, true)) {
        state.SkipWithError(backend.getLastError().c_str());
        return;
    }
    // Rows a millisecond apart, written as batches of the back end.
    const auto session = backend.getSession();
    TEV::OpcUa::DateTime start;
    start.parse("2024-05-01 00:00:00");
    for (size_t first = 0; first < rows; first += 1000) {
        std::vector<SqlSession::Row> batch;
        SqlSession::Row parameters;
        for (size_t i = first; i < first + 1000; ++i) {
            TEV::kzl::StorageUnit unit;
            unit.data.clientHandle = 5;
            unit.data.dataValue.value = static_cast<double>(i);
            // OPC UA time counts steps of 100 ns, so 10,000 of them are one millisecond: row 1500
            // lies 1.5 seconds after the start.
            unit.data.dataValue.sourceTimestamp = start.value + static_cast<int64_t>(i) * 10000;
            const auto row = backend.batchRow(unit);
            // The rows are joined into one flat list, in order, to fill the placeholders of a
            // single insert for 1000 rows. The number given to batchInsertText must equal the
            // number of rows collected here.
            parameters.insert(parameters.end(), row.begin(), row.end());
        }
        session->execute(backend.batchInsertText(1000), parameters);
    }
    // 100,000 rows a millisecond apart put the end at 00:01:40, one millisecond after the last row
    // at 00:01:39.999, so the range covers all rows whether or not its end is inclusive.
    TEV::OpcUa::DateTime end = start.value + static_cast<int64_t>(rows) * 10000;
    std::vector<TsdbRecord> records;
    for (auto _ : state) {
        // The same vector serves all iterations, so the size check also requires that Read
        // replaces the old records: appending would give 200,000 on the second pass.
        if (!backend.Read(records, 5, start, end) || records.size() != rows) {
            state.SkipWithError("the read did not return every row");
            return;
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * rows));
}

BENCHMARK(BM_ReadHundredThousandRows)
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Keep the single iteration: after the first pass the back end still holds the buffer, and a
// second filling would be drained while the timer is paused.
BENCHMARK(BM_BufferToPostgreSql)->Args({1000000, 5000})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
// Writes a tenth of the values of the buffered run, so compare the two by items per second and not
// by total time.
BENCHMARK(BM_NaiveOneRowPerStatement)->Arg(100000)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
