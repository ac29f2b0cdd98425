#include "BufferBenchSupport.h"

#include <benchmark/benchmark.h>

#include <lmdb.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

using namespace TEV::kzl;

namespace {

// Write: range(0) values per call (one transaction), range(1) 1 = no fsync per commit.
void BM_Write(benchmark::State& state)
{
    quarvo::test::TempFolder folder;
    auto manager = LocalbufferManager::Create();
    manager->Init(bench::settings(folder, state.range(1) != 0));
    const auto items = bench::values(static_cast<size_t>(state.range(0)), 16);
    auto contexts = std::vector<DataChangeContext>(items.size(), DataChangeContext{true, nullptr, 0, 0});
    for (auto _ : state) {
        auto result = manager->Write(items, 1, contexts);
        if (result.code == TEV::OpcUa::StatusCode::BadResourceUnavailable) {
            // The memory stage is full: the disk sets the pace.
            manager->getStats();
            result = manager->Write(items, 1, contexts);
        }
        if (!result.isGood()) {
            state.SkipWithError("Write failed");
            break;
        }
    }
    // Committed, not only handed over: the writer's last pass is part of the time.
    const auto stats = manager->getStats();
    state.counters["lost"] = static_cast<double>(stats.totalLost);
    state.counters["commits"] = static_cast<double>(manager->writerCommits());
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_Write)
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->ArgNames({"values", "noSync"})
    ->UseRealTime();

// The same records put with LMDB alone: the same environment flags, key order and record bytes,
// encoded in the loop as Write does, one transaction per call.
void BM_RawPut(benchmark::State& state)
{
    quarvo::test::TempFolder folder;
    const auto settings = bench::settings(folder, state.range(1) != 0);
    boost::filesystem::create_directories(settings.folderName);
    MDB_env* env = nullptr;
    mdb_env_create(&env);
    mdb_env_set_mapsize(env, LocalbufferManager::toBytesFromGb(settings.dbSize));
    mdb_env_open(env, settings.folderName.c_str(), MDB_NOLOCK | (state.range(1) != 0 ? MDB_NOSYNC : 0), 0664);
    MDB_txn* txn = nullptr;
    MDB_dbi dbi = 0;
    mdb_txn_begin(env, nullptr, 0, &txn);
    mdb_dbi_open(txn, nullptr, 0, &dbi);
    mdb_set_compare(txn, dbi, lmdbComparator);
    mdb_txn_commit(txn);

    const auto items = bench::values(static_cast<size_t>(state.range(0)), 16);
    const DataChangeContext context{true, nullptr, 0, 1};
    auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
    uint64_t counter = 0;
    for (auto _ : state) {
        mdb_txn_begin(env, nullptr, 0, &txn);
        const uint64_t now = static_cast<uint64_t>(TEV::OpcUa::DateTime(true).toMillisecondsSinceUnixEpoch());
        for (const auto& item : items) {
            DbId id{now, ++counter};
            MDB_val key = LocalbufferManager::fromIdToLmdbKey(id);
            MDB_val value = LocalbufferManager::fromMonitoredItemToSlice(item, context, buffer);
            if (mdb_put(txn, dbi, &key, &value, MDB_NOOVERWRITE) != MDB_SUCCESS) {
                state.SkipWithError("put failed");
                break;
            }
        }
        mdb_txn_commit(txn);
    }
    mdb_env_close(env);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawPut)
    ->Args({100, 1})
    ->Args({1000, 1})
    ->Args({100, 0})
    ->Args({1000, 0})
    ->ArgNames({"values", "noSync"})
    ->UseRealTime();

// Store calls of 1000 values, every commit synced, while a drain reads and deletes a backlog of
// 500,000 values in batches of 10,000: the time of one call is what a publish callback waits. The
// counters give the longest call and the writer's commits per second.
void BM_WriteDuringDrain(benchmark::State& state)
{
    quarvo::test::TempFolder folder;
    auto manager = LocalbufferManager::Create();
    manager->Init(bench::settings(folder, false));
    const auto items = bench::values(1000, 16);
    auto contexts = std::vector<DataChangeContext>(items.size(), DataChangeContext{true, nullptr, 0, 0});
    for (int call = 0; call < 500; ++call) {
        manager->Write(items, 1, contexts);
    }
    manager->getStats();
    std::atomic<bool> stop{false};
    std::thread drain([&] {
        std::atomic<bool> cancel{false};
        LocalbufferManager::UnitsPtr units;
        while (!stop) {
            manager->ReadBatch(10000, 10, units, cancel);
            if (units && !units->empty()) {
                manager->CompleteReadBatch(units);
            }
        }
    });
    const uint64_t commitsBefore = manager->writerCommits();
    const auto start = std::chrono::steady_clock::now();
    std::chrono::steady_clock::duration longest{};
    for (auto _ : state) {
        const auto callStart = std::chrono::steady_clock::now();
        manager->Write(items, 1, contexts);
        longest = std::max(longest, std::chrono::steady_clock::now() - callStart);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    stop = true;
    drain.join();
    state.counters["longestCallMs"] = std::chrono::duration<double, std::milli>(longest).count();
    state.counters["commitsPerSecond"] = static_cast<double>(manager->writerCommits() - commitsBefore) / seconds;
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WriteDuringDrain)->UseRealTime()->Iterations(3000);

// A batch of 1000 handed out and deleted, refilled outside the timing.
void BM_ReadAndCompleteBatch(benchmark::State& state)
{
    quarvo::test::TempFolder folder;
    auto manager = LocalbufferManager::Create();
    manager->Init(bench::settings(folder, true));
    const auto items = bench::values(1000, 16);
    auto contexts = std::vector<DataChangeContext>(items.size(), DataChangeContext{true, nullptr, 0, 0});
    std::atomic<bool> cancel{false};
    LocalbufferManager::UnitsPtr units;
    for (auto _ : state) {
        state.PauseTiming();
        manager->Write(items, 1, contexts);
        state.ResumeTiming();
        manager->ReadBatch(1000, 0, units, cancel);
        if (units->size() != 1000 || !manager->CompleteReadBatch(units).isGood()) {
            state.SkipWithError("batch incomplete");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ReadAndCompleteBatch)->UseRealTime();

} // namespace
