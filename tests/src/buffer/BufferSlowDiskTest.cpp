// A disk whose commits are slow: the store calls of collection never wait for a commit, also while
// a drain reads and deletes a backlog, and every value still arrives once. The commits of the
// buffer are slowed by the test build's delay point.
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

// Every commit of a write transaction takes this long at least.
constexpr auto commitDelay = 200ms;
// Long enough that a deletion and a store queued during one commit meet on a busy machine.
constexpr auto longCommitDelay = 500ms;

class SlowCommits : public ::testing::Test {
protected:
    void SetUp() override { LocalbufferManager::setCommitDelayForTests(0ms); }
    void TearDown() override { LocalbufferManager::setCommitDelayForTests(0ms); }
};

TEST_F(SlowCommits, StoresDuringADrainDoNotWaitForTheCommits)
{
    TempFolder folder;
    auto manager = LocalbufferManager::Create();
    ASSERT_TRUE(manager->Init(quarvo::test::bufferSettings(folder)).isGood());

    // A backlog, stored at full speed.
    constexpr uint32_t backlog = 20000;
    constexpr uint32_t valuesPerCall = 500;
    for (uint32_t first = 1; first <= backlog; first += valuesPerCall) {
        auto flags = quarvo::test::contexts(valuesPerCall);
        ASSERT_TRUE(manager->Write(quarvo::test::values(valuesPerCall, first), 1, flags).isGood());
    }
    ASSERT_EQ(manager->getStats().numberOfRecords, backlog);

    LocalbufferManager::setCommitDelayForTests(commitDelay);
    std::mutex deliveredMutex;
    std::multiset<uint32_t> delivered;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread drain([&] { quarvo::test::drainUntil(*manager, stop, 2000, deliveredMutex, delivered, failures); });

    // Collection: a call of 100 values every 10 ms for two seconds, the counters read beside it.
    constexpr uint32_t storedPerCall = 100;
    uint32_t stored = 0;
    std::chrono::steady_clock::duration longestStore{};
    const auto storeEnd = std::chrono::steady_clock::now() + 2s;
    while (std::chrono::steady_clock::now() < storeEnd) {
        auto flags = quarvo::test::contexts(storedPerCall);
        const auto items = quarvo::test::values(storedPerCall, backlog + stored + 1);
        const auto start = std::chrono::steady_clock::now();
        const bool good = manager->Write(items, 1, flags).isGood();
        longestStore = std::max(longestStore, std::chrono::steady_clock::now() - start);
        ASSERT_TRUE(good);
        stored += storedPerCall;
        // Every value handed over is stored, waiting in memory or lost, at every moment.
        const auto stats = manager->getStats(false);
        ASSERT_EQ(stats.totalWrites + stats.waitingInMemory + stats.totalLost, backlog + stored);
        ASSERT_EQ(stats.numberOfRecords, stats.totalWrites - stats.totalDeletes);
        std::this_thread::sleep_for(10ms);
    }
    const uint32_t total = backlog + stored;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(deliveredMutex);
            if (delivered.size() >= total && manager->getStats(false).numberOfRecords == 0) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    stop = true;
    drain.join();
    LocalbufferManager::setCommitDelayForTests(0ms);

    // A store that waited for a commit took at least the commit's delay.
    EXPECT_LT(longestStore, commitDelay / 2);
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(delivered.size(), total);
    for (uint32_t handle = 1; handle <= total; ++handle) {
        ASSERT_EQ(delivered.count(handle), 1u) << handle;
    }
    const auto stats = manager->getStats();
    EXPECT_EQ(stats.numberOfRecords, 0);
    EXPECT_EQ(stats.totalLost, 0);
    EXPECT_EQ(stats.waitingInMemory, 0);
    EXPECT_EQ(stats.totalDeletes, static_cast<int64_t>(total));
}

TEST_F(SlowCommits, AStoreAndADeletionShareOneCommit)
{
    TempFolder folder;
    auto manager = LocalbufferManager::Create();
    ASSERT_TRUE(manager->Init(quarvo::test::bufferSettings(folder)).isGood());
    auto flags = quarvo::test::contexts(1000);
    ASSERT_TRUE(manager->Write(quarvo::test::values(1000, 1), 1, flags).isGood());
    std::atomic<bool> cancel{false};
    LocalbufferManager::UnitsPtr units;
    ASSERT_TRUE(manager->ReadBatch(1000, 0, units, cancel).isGood());
    ASSERT_EQ(units->size(), 1000u);

    // While the writer is in a slow commit, a deletion and a store both queue: one commit takes
    // them together.
    LocalbufferManager::setCommitDelayForTests(longCommitDelay);
    auto busy = quarvo::test::contexts(1);
    ASSERT_TRUE(manager->Write(quarvo::test::values(1, 5000), 1, busy).isGood());
    std::this_thread::sleep_for(longCommitDelay / 10);
    const uint64_t before = manager->writerCommits();
    std::thread deletion([&] { EXPECT_TRUE(manager->CompleteReadBatch(units).isGood()); });
    auto more = quarvo::test::contexts(100);
    ASSERT_TRUE(manager->Write(quarvo::test::values(100, 2000), 1, more).isGood());
    deletion.join();
    const auto stats = manager->getStats();
    LocalbufferManager::setCommitDelayForTests(0ms);
    EXPECT_EQ(stats.numberOfRecords, 101);
    EXPECT_EQ(stats.totalDeletes, 1000);
    // The commit in progress, then one for both.
    EXPECT_LE(manager->writerCommits() - before, 2u);
}

} // namespace
