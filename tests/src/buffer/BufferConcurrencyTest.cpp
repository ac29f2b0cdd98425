// Writers, readers, completers, cancellers and a growing map at once: every value is delivered and
// deleted exactly once, and nothing deadlocks. Also run under ThreadSanitizer.
#include "buffer/LocalbufferManager.h"

#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

using namespace TEV::kzl;
using quarvo::test::TempFolder;

namespace {

// Two writers, two readers and a thread that enlarges the map share one manager. Handles identify
// the values, so the main thread can wait until all have been delivered and then check each for
// loss or duplication.
TEST(BufferConcurrencyTest, WritersReadersCompletersAndMapGrowthTogether)
{
    TempFolder folder;
    auto manager = LocalbufferManager::Create();
    // Sizes are in GiB, so the map starts at 2 MiB and the growing thread below has reason to
    // matter while data flows.
    auto settings = quarvo::test::bufferSettings(folder, R"({"dbSize": 0.001953125, "dbReserve": 0, "noSync": true})");
    ASSERT_TRUE(manager->Init(settings).isGood());

    constexpr uint32_t writers = 2;
    constexpr uint32_t callsPerWriter = 60;
    constexpr uint32_t valuesPerCall = 10;
    constexpr size_t total = writers * callsPerWriter * valuesPerCall;

    std::mutex deliveredMutex;
    // A multiset keeps duplicates, so a value delivered twice is counted as two; a plain set would
    // hide it.
    std::multiset<uint32_t> delivered;
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};

    std::vector<std::thread> threads;
    for (uint32_t w = 0; w < writers; ++w) {
        threads.emplace_back([&, w] {
            for (uint32_t call = 0; call < callsPerWriter; ++call) {
                auto flags = quarvo::test::contexts(valuesPerCall);
                // Gives each call its own range without gaps. Writer 0 ends with the handles 591
                // to 600, and writer 1 starts at (60 + 0) * 10 + 1 = 601, so together they cover 1
                // to 1200.
                const uint32_t first = (w * callsPerWriter + call) * valuesPerCall + 1;
                if (!manager->Write(quarvo::test::values(valuesPerCall, first, 120), w, flags).isGood()) {
                    ++failures;
                }
            }
        });
    }
    for (uint32_t r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            std::atomic<bool> cancel{false};
            LocalbufferManager::UnitsPtr units;
            uint32_t round = 0;
            while (!stop) {
                if (!manager->ReadBatch(25, 20, units, cancel).isGood()) {
                    ++failures;
                    continue;
                }
                if (units->empty()) {
                    continue;
                }
                // Every third batch "fails to deliver" and is released again.
                if (++round % 3 == r) {
                    if (!manager->CancelReadBatch(units).isGood()) {
                        ++failures;
                    }
                    // A released batch is neither recorded nor completed; its values have to come
                    // again in a later read.
                    continue;
                }
                {
                    std::lock_guard<std::mutex> lock(deliveredMutex);
                    for (const auto& unit : *units) {
                        delivered.insert(unit.data.clientHandle);
                    }
                }
                if (!manager->CompleteReadBatch(units).isGood()) {
                    ++failures;
                }
            }
        });
    }
    threads.emplace_back([&] {
        auto growing = settings;
        for (int step = 1; step <= 20 && !stop; ++step) {
            // Step 1 doubles the initial size and step 20 reaches 21 times that size, 42 MiB.
            growing.dbSize = 0.001953125 * (1 + step);
            manager->OnConfigChanged(growing);
            manager->getStats();
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(deliveredMutex);
            if (delivered.size() >= total) {
                break;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Values are recorded before their batch is completed, so the total can be reached while
    // completions are still running. A reader looks at this flag only between rounds, so after the
    // joins these completions are done and the statistics below are final.
    stop = true;
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    ASSERT_EQ(delivered.size(), total);
    for (uint32_t handle = 1; handle <= total; ++handle) {
        EXPECT_EQ(delivered.count(handle), 1u) << handle;
    }
    const auto stats = manager->getStats();
    EXPECT_EQ(stats.numberOfRecords, 0);
    EXPECT_EQ(stats.totalProgress, 0);
    // Released batches must not count as deletions, so the figure equals the number of values
    // exactly.
    EXPECT_EQ(stats.totalDeletes, static_cast<int64_t>(total));
}

// The statistics read while batches are handed out, completed and released: the in-progress count
// and the records handed out agree in every snapshot, so no false "incorrect statistics" warning.
TEST(BufferConcurrencyTest, StatisticsAgreeWhileBatchesComeAndGo)
{
    quarvo::test::LogCapture log;
    TempFolder folder;
    auto manager = LocalbufferManager::Create();
    ASSERT_TRUE(manager->Init(quarvo::test::bufferSettings(folder, R"({"noSync": true})")).isGood());
    constexpr uint32_t total = 40000;
    // Fills the buffer with 40 calls of 1000 values before any reader starts, so the readers work
    // on a backlog of known size.
    for (uint32_t first = 1; first <= total; first += 1000) {
        auto flags = quarvo::test::contexts(1000);
        ASSERT_TRUE(manager->Write(quarvo::test::values(1000, first, 120), 0, flags).isGood());
    }

    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::atomic<uint32_t> completed{0};
    std::vector<std::thread> threads;
    for (uint32_t r = 0; r < 2; ++r) {
        threads.emplace_back([&, r] {
            std::atomic<bool> cancel{false};
            LocalbufferManager::UnitsPtr units;
            uint32_t round = 0;
            while (!stop) {
                if (!manager->ReadBatch(100, 20, units, cancel).isGood()) {
                    ++failures;
                    continue;
                }
                if (units->empty()) {
                    continue;
                }
                // Each reader releases one batch in four: reader 0 its rounds 4, 8, 12 and reader
                // 1 its rounds 1, 5, 9.
                const bool release = ++round % 4 == r;
                if (!(release ? manager->CancelReadBatch(units) : manager->CompleteReadBatch(units)).isGood()) {
                    ++failures;
                }
                if (!release) {
                    // The size is taken after the completion, so this relies on CompleteReadBatch
                    // leaving the units in place. Released batches are left out because their
                    // values are read again.
                    completed += static_cast<uint32_t>(units->size());
                }
            }
        });
    }
    // Several readers of the statistics, as status requests come: one that waits for the figures
    // gives a batch the time to come or go between its two looks.
    std::atomic<uint64_t> snapshots{0};
    std::vector<std::thread> statsReaders;
    statsReaders.reserve(4);
    for (int reader = 0; reader < 4; ++reader) {
        statsReaders.emplace_back([&] {
            while (!stop) {
                (void)manager->getStats();
                ++snapshots;
            }
        });
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // The deadline ends the wait when values go missing; the equality check below then reports the
    // shortfall.
    while (completed < total && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    for (auto& thread : statsReaders) {
        thread.join();
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    // Exact equality also catches a batch completed twice, which would push the count above the
    // total.
    EXPECT_EQ(completed, total);
    // Without a fair number of snapshots, the absence of a warning would prove little.
    EXPECT_GT(snapshots.load(), 100u);
    const auto lines = log.lines();
    // Looks for part of the message only. The wording must stay in line with the manager's
    // warning, or the search finds nothing and the test passes without checking anything.
    const auto warned = std::find_if(lines.begin(), lines.end(), [](const auto& line) {
        return line.text.find("incorrect statistics") != std::string::npos;
    });
    EXPECT_EQ(warned, lines.end()) << (warned != lines.end() ? warned->text : "");
}

} // namespace
