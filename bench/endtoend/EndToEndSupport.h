#pragma once

#include "configuration/DbSettings.h"

#include "peers/PostgreSqlServer.h"
#include "support/PostgresBackendSettings.h"
#include "support/ProcessCpuTime.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

namespace endtoend {

// The PostgreSQL server of the benchmarks: its commits reach the disk, as in production.
inline quarvo::test::PostgreSqlServer& durablePostgreSql()
{
    static std::unique_ptr<quarvo::test::PostgreSqlServer> server;
    if (!server) {
        quarvo::test::PostgreSqlServer::Options options;
        options.durable = true;
        // QUARVO_BENCH_PG_SETTINGS: server settings for sizing runs, "name=value" separated by
        // spaces, such as "shared_buffers=1GB".
        if (const char* settings = std::getenv("QUARVO_BENCH_PG_SETTINGS")) {
            std::istringstream words(settings);
            for (std::string setting; words >> setting;) {
                options.settings.push_back(setting);
            }
        }
        server = std::make_unique<quarvo::test::PostgreSqlServer>(options);
    }
    return *server;
}

using quarvo::test::postgresBackendSettings;

// Rows committed into the values table so far (0 before the table exists).
inline uint64_t committedRows(const quarvo::test::PostgreSqlServer& server, const std::string& database)
{
    const std::string text = server.psql(
        "SELECT coalesce((SELECT count(*) FROM \"values\"), 0) WHERE to_regclass('\"values\"') IS NOT NULL", database);
    return text.empty() ? 0 : std::strtoull(text.c_str(), nullptr, 10);
}

// The measured window: QUARVO_BENCH_SECONDS, else 30 seconds.
inline std::chrono::seconds measuredWindow()
{
    const char* text = std::getenv("QUARVO_BENCH_SECONDS");
    const long seconds = text != nullptr ? std::strtol(text, nullptr, 10) : 0;
    return std::chrono::seconds(seconds > 0 ? seconds : 30);
}

struct Sample {
    std::chrono::steady_clock::time_point time;
    uint64_t stored = 0;
    uint64_t committed = 0;
    int64_t backlog = 0;
    double cpuSeconds = 0;
};

inline Sample sample(uint64_t stored, uint64_t committed, int64_t backlog)
{
    return Sample{std::chrono::steady_clock::now(), stored, committed, backlog, quarvo::test::processCpuSeconds()};
}

// Rates over the window between two samples, as counters of the benchmark.
inline void report(benchmark::State& state, const Sample& first, const Sample& last)
{
    const double seconds = std::chrono::duration<double>(last.time - first.time).count();
    state.counters["inPerSecond"] = static_cast<double>(last.stored - first.stored) / seconds;
    state.counters["committedPerSecond"] = static_cast<double>(last.committed - first.committed) / seconds;
    state.counters["backlogPerSecond"] = static_cast<double>(last.backlog - first.backlog) / seconds;
    state.counters["backlogAtEnd"] = static_cast<double>(last.backlog);
    state.counters["cpuPercent"] = (last.cpuSeconds - first.cpuSeconds) / seconds * 100.0;
}

} // namespace endtoend
