// Values per second from the local buffer into SQLite through the SQL back end, with the settings
// of a new back end and a new buffer (synchronised commits on both sides), beside a bare writer
// that inserts the same rows straight into a table of the same shape in transactions of 10,000:
// the rate one SQLite writer on these cores can take at all.
// Run pinned to two cores: taskset -c 0,1 bench_src_backends_sql --benchmark_filter=Sqlite
#include "backends/sql/TimeSeriesDbManager.h"
#include "buffer/LocalbufferManager.h"

#include "support/TempFolder.h"

#include <benchmark/benchmark.h>

#include <spdlog/spdlog.h>

#include <sqlite3.h>

#include <chrono>
#include <thread>

namespace {

class SqliteBenchBackend : public TimeSeriesDbManager {
public:
    explicit SqliteBenchBackend(const DbSettings& settings) : TimeSeriesDbManager(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }
};

std::vector<TEV::OpcUa::MonitoredItemNotification> sqliteNotifications(size_t count, size_t variables)
{
    std::vector<TEV::OpcUa::MonitoredItemNotification> items(count);
    for (size_t i = 0; i < count; ++i) {
        items[i].clientHandle = static_cast<uint32_t>(i % variables + 1);
        items[i].dataValue.value = static_cast<double>(i) * 0.5;
        items[i].dataValue.sourceTimestamp.now();
        items[i].dataValue.serverTimestamp.now();
    }
    return items;
}

// The back end's worker drains a buffer that holds the values already. Arguments: values, and the
// variables they belong to: the index on (sourceid, time) takes each variable's rows in its own
// place, so the pages a batch touches grow with the variables.
void BM_BufferToSqlite(benchmark::State& state)
{
    spdlog::set_level(spdlog::level::warn);
    const size_t values = static_cast<size_t>(state.range(0));
    const size_t variables = static_cast<size_t>(state.range(1));
    quarvo::test::TempFolder folder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    TEV::kzl::LocalBufferSettings bufferSettings;
    bufferSettings.folderName = folder.file("localStorage");
    if (!buffer->Init(bufferSettings).isGood()) {
        state.SkipWithError("buffer did not open");
        return;
    }
    DbSettings settings;
    settings.type = "SQLite";
    settings.path = folder.file("values.sqlite");
    settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-sqlite.sql";
    SqliteBenchBackend backend(settings);
    if (!backend.Init(false, true)) {
        state.SkipWithError(backend.getLastError().c_str());
        return;
    }
    const auto items = sqliteNotifications(values, variables);
    constexpr size_t perWrite = 10000;
    std::vector<TEV::kzl::DataChangeContext> flags(perWrite, TEV::kzl::DataChangeContext{true, nullptr, 0, 0});
    for (auto _ : state) {
        state.PauseTiming();
        // The worker takes nothing until the buffer is handed to the back end.
        for (size_t first = 0; first < items.size(); first += perWrite) {
            const std::vector<TEV::OpcUa::MonitoredItemNotification> part(
                items.begin() + static_cast<std::ptrdiff_t>(first),
                items.begin() + static_cast<std::ptrdiff_t>(std::min(items.size(), first + perWrite)));
            flags.resize(part.size(), TEV::kzl::DataChangeContext{true, nullptr, 0, 0});
            if (!buffer->Write(part, 1, flags).isGood()) {
                state.SkipWithError("the buffer refused the values");
                return;
            }
        }
        state.ResumeTiming();
        backend.setLocalBuffer(buffer);
        while (buffer->getStats().numberOfRecords > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    if (backend.getNumberOfLostValues() != 0) {
        state.SkipWithError("values were lost");
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
}

// The same rows (time text, source id, status, type, value) through one prepared statement, in
// transactions of 10,000 rows, into a table with the back end's columns and index.
void BM_BareSqliteInserts(benchmark::State& state)
{
    const size_t values = static_cast<size_t>(state.range(0));
    const size_t variables = static_cast<size_t>(state.range(1));
    quarvo::test::TempFolder folder;
    sqlite3* database = nullptr;
    if (sqlite3_open(folder.file("bare.sqlite").c_str(), &database) != SQLITE_OK) {
        state.SkipWithError("the database did not open");
        sqlite3_close(database);
        return;
    }
    sqlite3_exec(database,
                 "CREATE TABLE \"values\" (time TEXT NOT NULL, sourceid INTEGER NOT NULL, status INTEGER NOT NULL, "
                 "data_type INTEGER NOT NULL, value REAL NULL, int_value INTEGER NULL, string_value TEXT NULL, "
                 "client_time TEXT NULL);"
                 "CREATE INDEX values_source_time ON \"values\" (sourceid, time);",
                 nullptr, nullptr, nullptr);
    sqlite3_stmt* insert = nullptr;
    sqlite3_prepare_v2(database,
                       "INSERT INTO \"values\" (time, sourceid, status, data_type, value) VALUES (?, ?, 0, 11, ?)", -1,
                       &insert, nullptr);
    constexpr size_t rowsPerTransaction = 10000;
    for (auto _ : state) {
        for (size_t first = 0; first < values; first += rowsPerTransaction) {
            sqlite3_exec(database, "BEGIN", nullptr, nullptr, nullptr);
            const std::string time = TEV::OpcUa::DateTime(true).toString();
            for (size_t i = first; i < std::min(values, first + rowsPerTransaction); ++i) {
                sqlite3_bind_text(insert, 1, time.data(), static_cast<int>(time.size()), SQLITE_STATIC);
                sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i % variables) + 1);
                sqlite3_bind_double(insert, 3, static_cast<double>(i) * 0.5);
                sqlite3_step(insert);
                sqlite3_reset(insert);
            }
            sqlite3_exec(database, "COMMIT", nullptr, nullptr, nullptr);
        }
    }
    sqlite3_finalize(insert);
    sqlite3_close(database);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * values));
}

// One timed run for each load: the values, and the variables they belong to.
void oneRunEach(benchmark::internal::Benchmark* benchmark)
{
    benchmark->ArgNames({"values", "variables"})->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();
}

// Two million values of as many variables as the end-to-end loads have.
void sqliteLoads(benchmark::internal::Benchmark* benchmark)
{
    oneRunEach(benchmark);
    for (const int64_t variables : {2000, 20000, 100000}) {
        benchmark->Args({2000000, variables});
    }
}

// Ten million values, about the table that a minute or two of collection leaves: the index then
// outgrows SQLite's page cache, and each row costs more than in a small table.
void largeSqliteTables(benchmark::internal::Benchmark* benchmark)
{
    oneRunEach(benchmark);
    for (const int64_t variables : {20000, 100000}) {
        benchmark->Args({10000000, variables});
    }
}

BENCHMARK(BM_BufferToSqlite)->Apply(sqliteLoads)->Apply(largeSqliteTables);
BENCHMARK(BM_BareSqliteInserts)->Apply(sqliteLoads);

} // namespace
