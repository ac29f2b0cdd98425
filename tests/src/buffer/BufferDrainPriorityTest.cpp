// Collection never waits behind a drain: while several back-end workers read and delete a large
// backlog in batches of the size they take for one (50,000), the store calls of collection each
// wait no longer than a small step of the drain, and the drain still finishes with every record
// delivered exactly once.
#include "buffer/LocalbufferManager.h"

#include "support/BufferTestSupport.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

using namespace TEV::kzl;
using namespace std::chrono_literals;
using quarvo::test::TempFolder;

namespace {

struct DrainCase {
    const char* name;
    uint32_t workers;
    uint32_t batchSize;
};

class BufferDrainPriority : public ::testing::TestWithParam<DrainCase> {};

TEST_P(BufferDrainPriority, StoresNeverWaitBehindTheDrain)
{
    const DrainCase& drain = GetParam();
    TempFolder folder;
    auto manager = LocalbufferManager::Create();
    // Commits without waiting for the disk: what is measured is the wait for the drain's steps, not
    // the disk's latency on a busy machine.
    ASSERT_TRUE(manager->Init(quarvo::test::bufferSettings(folder, R"({"noSync": true})")).isGood());

    // The backlog, in store calls of collection's size; each value has its own variable id, so
    // that every delivery can be told apart.
    constexpr uint32_t backlog = 300000;
    constexpr uint32_t valuesPerCall = 1000;
    for (uint32_t first = 1; first <= backlog; first += valuesPerCall) {
        auto flags = quarvo::test::contexts(valuesPerCall);
        ASSERT_TRUE(manager->Write(quarvo::test::values(valuesPerCall, first), 1, flags).isGood());
    }

    std::mutex deliveredMutex;
    std::multiset<uint32_t> delivered;
    std::atomic<bool> storing{true};
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::vector<std::thread> workers;
    for (uint32_t share = 0; share < drain.workers; ++share) {
        workers.emplace_back([&, share] {
            quarvo::test::drainUntil(*manager, stop, drain.batchSize, deliveredMutex, delivered, failures,
                                     drain.workers, share);
        });
    }

    // Collection: a store call of 100 values every 10 ms, as a publish loop makes them, while the
    // backlog drains.
    constexpr uint32_t storedPerCall = 100;
    uint32_t stored = 0;
    std::chrono::steady_clock::duration longestStore{};
    const auto drainStart = std::chrono::steady_clock::now();
    const auto drainDeadline = drainStart + 240s;
    auto waitingRecords = [&] { return manager->getStats().numberOfRecords; };
    while (std::chrono::steady_clock::now() < drainDeadline) {
        auto flags = quarvo::test::contexts(storedPerCall);
        const auto items = quarvo::test::values(storedPerCall, backlog + stored + 1);
        const auto start = std::chrono::steady_clock::now();
        const bool good = manager->Write(items, 1, flags).isGood();
        longestStore = std::max(longestStore, std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(good);
        stored += storedPerCall;
        {
            std::lock_guard<std::mutex> lock(deliveredMutex);
            if (delivered.size() >= backlog) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    storing = false;
    const auto drainTook = std::chrono::steady_clock::now() - drainStart;
    const uint32_t total = backlog + stored;
    while (std::chrono::steady_clock::now() < drainDeadline + 30s) {
        {
            std::lock_guard<std::mutex> lock(deliveredMutex);
            if (delivered.size() >= total && waitingRecords() == 0) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    for (auto& worker : workers) {
        worker.join();
    }

    const auto longest = std::chrono::duration_cast<std::chrono::milliseconds>(longestStore);
    RecordProperty("longestStoreMilliseconds", static_cast<int>(longest.count()));
    RecordProperty("drainMilliseconds",
                   static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(drainTook).count()));
    // A step of the drain is about a thousand records; a store that waited for whole batches
    // shows seconds here.
    EXPECT_LT(longest, 300ms) << "stores during a drain of " << backlog << " records by " << drain.workers
                              << " workers";
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(delivered.size(), total);
    for (uint32_t handle = 1; handle <= total; ++handle) {
        ASSERT_EQ(delivered.count(handle), 1u) << handle;
    }
    const auto stats = manager->getStats();
    EXPECT_EQ(stats.numberOfRecords, 0);
    EXPECT_EQ(stats.totalProgress, 0);
    EXPECT_EQ(stats.totalDeletes, static_cast<int64_t>(total));
}

INSTANTIATE_TEST_SUITE_P(Drains, BufferDrainPriority,
                         ::testing::Values(DrainCase{"FourWorkers", 4, 50000}, DrainCase{"EightWorkers", 8, 50000},
                                           DrainCase{"OneWorkerLargeBatches", 1, 300000}),
                         [](const ::testing::TestParamInfo<DrainCase>& info) { return info.param.name; });

} // namespace
