#include "support/TestBackend.h"

#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quarvo::test::backendSettings;
using quarvo::test::TempFolder;
using quarvo::test::TestBackend;
using quarvo::test::waitUntil;
using TEV::kzl::LocalbufferManager;

namespace {

class TimeSeriesDbWorkersTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        buffer = LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    }

    std::unique_ptr<TestBackend> backend(const std::string& options = "{}", uint32_t batchSize = 10,
                                         uint32_t maxWriteInterval = 1000, const std::string& type = "PostgreSQL")
    {
        auto settings = backendSettings(type, options);
        settings.numberOfValuesInWriteBatch = batchSize;
        settings.maxWriteInterval = maxWriteInterval;
        auto result = std::make_unique<TestBackend>(settings);
        result->setLocalBuffer(buffer);
        EXPECT_TRUE(result->Init(false, false));
        return result;
    }

    void store(size_t count, uint32_t firstHandle = 1)
    {
        auto flags = quarvo::test::contexts(count);
        ASSERT_TRUE(buffer->Write(quarvo::test::values(count, firstHandle), 7, flags).isGood());
    }

    int64_t records() { return buffer->getStats().numberOfRecords; }

    // The passes (polls) the back end's workers make over a second of waiting.
    struct Passes {
        uint64_t count = 0;
        double seconds = 0.0;
    };
    static Passes passesOverASecond(const TestBackend& db)
    {
        const uint64_t before = db.polls.load();
        const auto from = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(1s);
        return {db.polls.load() - before,
                std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count()};
    }

    // Every record still in the buffer and free to be read: none is left handed out.
    size_t readableRecords()
    {
        LocalbufferManager::UnitsPtr units;
        std::atomic<bool> cancel{false};
        EXPECT_TRUE(buffer->ReadBatch(100000, 0, units, cancel).isGood());
        const size_t count = units->size();
        EXPECT_TRUE(buffer->CancelReadBatch(units).isGood() || count == 0);
        return count;
    }

    TempFolder folder;
    std::shared_ptr<LocalbufferManager> buffer;
};

TEST_F(TimeSeriesDbWorkersTest, SuccessfulWritesEmptyTheBufferAndAreCounted)
{
    store(50);
    auto db = backend();
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 50; }));
    db->StopThreads();
    EXPECT_EQ(records(), 0);
    EXPECT_EQ(db->getNumberOfSuccessfulWrites(), 5u);
    EXPECT_EQ(db->getNumberOfSuccessfulWrites2(), 5u);
    EXPECT_EQ(db->getNumberOfFailedWrites(), 0u);
    const auto keys = db->writtenKeys();
    ASSERT_EQ(keys.size(), 50u);
    EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end())) << "one worker delivers oldest first";
}

// A backlog beyond 10,000 values is taken in batches of 10,000, so that per-batch commits and
// per-batch deletions do not hold the road back; the rest goes at the configured size. So is it by
// a back end whose broker confirms the records one by one.
TEST_F(TimeSeriesDbWorkersTest, LargeBacklogIsTakenInLargerBatches)
{
    struct Case {
        bool deleteAfterWrite;
        uint32_t batchSize;
        std::vector<size_t> batches;
    };
    const std::vector<Case> cases = {
        {true, 1000, {10000, 10000, 1000, 1000, 1000, 1000, 1000}},
        {true, 20000, {20000, 5000}},
        {false, 1000, {10000, 10000, 1000, 1000, 1000, 1000, 1000}},
    };
    for (const auto& c : cases) {
        store(25000);
        auto db = backend("{}", c.batchSize);
        db->deleteAfterWrite = c.deleteAfterWrite;
        ASSERT_TRUE(db->StartQueueProcessing());
        ASSERT_TRUE(waitUntil([&] { return db->writtenKeys().size() == 25000; }, 30s));
        db->StopThreads();
        const auto keys = db->writtenKeys();
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(db->batchSizes(), c.batches) << "batch size " << c.batchSize;
        if (c.deleteAfterWrite) {
            EXPECT_EQ(records(), 0);
        } else {
            // Still handed out: confirm them all, so that the next case starts from an empty buffer.
            ASSERT_TRUE(buffer->CompleteReadBatch(keys).isGood());
        }
    }
}

// Under a backlog the worker reads the next batch and deletes the committed one while it writes:
// the writes still come oldest first, a record leaves the buffer only after the write of its batch,
// and a failed write lets the batch read ahead go too, so that the next write starts again at the
// failed batch. Every value arrives once, in order.
TEST_F(TimeSeriesDbWorkersTest, BatchesReadAheadKeepTheOrderAndLeaveOnlyAfterTheirWrite)
{
    struct Case {
        const char* name;
        uint64_t failingCall;
    };
    const std::vector<Case> cases = {{"every write succeeds", 0}, {"the third write fails once", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        constexpr size_t total = 120000;
        for (size_t first = 0; first < total; first += 20000) {
            store(20000, static_cast<uint32_t>(first + 1));
        }
        auto db = backend("{}", 1000);
        db->failingCall = c.failingCall;
        ASSERT_TRUE(db->StartQueueProcessing());
        ASSERT_TRUE(waitUntil([&] { return db->writtenKeys().size() == total && records() == 0; }, 60s))
            << db->writtenKeys().size() << " written, " << records() << " left";
        db->StopThreads();
        const auto keys = db->writtenKeys();
        EXPECT_TRUE(std::is_sorted(keys.begin(), keys.end()));
        EXPECT_EQ(std::adjacent_find(keys.begin(), keys.end()), keys.end()) << "a value was written twice";
        // At every write, nothing of its batch or of the batches after it has left the buffer.
        const auto sizes = db->batchSizes();
        const auto recordsAtWrite = db->recordsAtWrites();
        int64_t writtenBefore = 0;
        size_t accepted = 0;
        for (uint64_t call = 1; call <= recordsAtWrite.size(); ++call) {
            EXPECT_GE(recordsAtWrite[call - 1], static_cast<int64_t>(total) - writtenBefore) << "write " << call;
            if (call != c.failingCall && accepted < sizes.size()) {
                writtenBefore += static_cast<int64_t>(sizes[accepted++]);
            }
        }
        EXPECT_GT(*std::max_element(sizes.begin(), sizes.end()), 10000u) << "a large backlog goes in large batches";
        EXPECT_EQ(db->getNumberOfFailedWrites(), c.failingCall == 0 ? 0u : 1u);
    }
}

// A value is counted stored once it has left the buffer, not before: while a backlog drains with the
// batches read ahead, the values counted stored and the records in the buffer never add up to more
// than the values stored into the buffer.
TEST_F(TimeSeriesDbWorkersTest, StoredAndBufferedValuesNeverExceedWhatCameIn)
{
    constexpr size_t total = 100000;
    for (size_t first = 0; first < total; first += 20000) {
        store(20000, static_cast<uint32_t>(first + 1));
    }
    auto db = backend("{}", 1000);
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == total && records() == 0; }, 60s))
        << db->getTotalNumberOfWrittenValues() << " counted, " << records() << " left";
    db->StopThreads();
    const auto sums = db->storedAndBufferedAtWrites();
    ASSERT_FALSE(sums.empty());
    EXPECT_LE(*std::max_element(sums.begin(), sums.end()), total) << ::testing::PrintToString(sums);
    EXPECT_EQ(db->getTotalNumberOfWrittenValues(), total);
}

TEST_F(TimeSeriesDbWorkersTest, FailingWritesKeepEveryRecordAndCountOneFailurePerPass)
{
    store(20);
    auto db = backend();
    db->writeSucceeds = false;
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return db->getNumberOfFailedWrites() >= 3; }));
    db->StopThreads();
    EXPECT_EQ(db->getNumberOfFailedWrites(), db->writeCalls.load());
    EXPECT_EQ(db->getNumberOfFailedWrites2(), db->writeCalls.load());
    EXPECT_EQ(db->getTotalNumberOfWrittenValues(), 0u);
    EXPECT_EQ(records(), 20);
    EXPECT_EQ(readableRecords(), 20u);
}

TEST_F(TimeSeriesDbWorkersTest, RefusedUnitReleasesTheBatch)
{
    store(5);
    auto db = backend();
    db->refuseHandle = 3;
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return db->getNumberOfFailedWrites() >= 2; }));
    db->StopThreads();
    EXPECT_EQ(db->writeCalls.load(), 0u);
    EXPECT_EQ(readableRecords(), 5u);
}

TEST_F(TimeSeriesDbWorkersTest, ExceptionInASubclassReleasesTheBatchAndTheWorkerGoesOn)
{
    quarvo::test::LogCapture log;
    store(10);
    auto db = backend();
    db->throwInWrite = true;
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return db->writeCalls.load() >= 2; }));
    EXPECT_EQ(records(), 10);
    db->throwInWrite = false;
    ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 10; }));
    db->StopThreads();
    EXPECT_EQ(records(), 0);
    EXPECT_GE(log.count(db->getInfo() + ": exception in queue processing thread #1 (batch): write exploded"), 1u);
}

TEST_F(TimeSeriesDbWorkersTest, AFailingBackEndIsTriedLessOftenAndItsErrorLoggedOnce)
{
    quarvo::test::LogCapture log;
    store(10);
    auto db = backend(R"({"reconnectInterval": 1000})");
    db->throwInWrite = true;
    ASSERT_TRUE(db->StartQueueProcessing());
    std::this_thread::sleep_for(2500ms); // the span whose attempts are counted
    const uint64_t attempts = db->writeCalls.load();
    // Pauses of 1, 2, 4 ... ms up to the reconnect interval: about a dozen attempts, not thousands.
    EXPECT_GE(attempts, 3u);
    EXPECT_LE(attempts, 20u);
    const std::string line = db->getInfo() + ": exception in queue processing thread #1 (batch): write exploded";
    EXPECT_EQ(log.count(line), 1u);
    db->throwInWrite = false;
    ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 10; }, 3s));
    db->StopThreads();
}

TEST(WorkersRepeatedLineLogTest, ARepeatedLineIsCountedAndSummarisedOncePerWindow)
{
    quarvo::test::LogCapture log;
    RepeatedLineLog lines(std::chrono::milliseconds(200));
    auto logger = spdlog::default_logger();
    EXPECT_TRUE(lines.log(logger, spdlog::level::critical, "disk full"));
    for (int i = 0; i < 50; ++i) {
        EXPECT_FALSE(lines.log(logger, spdlog::level::critical, "disk full"));
    }
    EXPECT_EQ(log.lines().size(), 1u);
    std::this_thread::sleep_for(250ms);
    lines.flush(logger);
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[1].text.rfind("disk full ... repeated 50 times in the last ", 0), 0u) << log.lines()[1].text;
    lines.flush(logger);
    EXPECT_EQ(log.lines().size(), 2u) << "nothing more to summarise";
    // Lines that take turns, as a failure in two steps writes them, are held back each on its own.
    EXPECT_FALSE(lines.log(logger, spdlog::level::critical, "disk full"));
    EXPECT_TRUE(lines.log(logger, spdlog::level::err, "connection lost"));
    for (int i = 0; i < 20; ++i) {
        EXPECT_FALSE(lines.log(logger, spdlog::level::critical, "disk full"));
        EXPECT_FALSE(lines.log(logger, spdlog::level::err, "connection lost"));
    }
    ASSERT_EQ(log.lines().size(), 3u);
    EXPECT_EQ(log.lines()[2].text, "connection lost");
    EXPECT_EQ(log.lines()[2].level, spdlog::level::err);
    std::this_thread::sleep_for(250ms);
    lines.flush(logger);
    const auto all = log.lines();
    ASSERT_EQ(all.size(), 5u);
    EXPECT_EQ(all[3].text.rfind("disk full ... repeated 21 times", 0), 0u) << all[3].text;
    EXPECT_EQ(all[4].text.rfind("connection lost ... repeated 20 times", 0), 0u) << all[4].text;
    EXPECT_EQ(all[4].level, spdlog::level::err);
    // A line that stayed away for a whole window is logged again as it stands.
    std::this_thread::sleep_for(250ms);
    EXPECT_TRUE(lines.log(logger, spdlog::level::err, "connection lost"));
    EXPECT_EQ(log.lines().back().text, "connection lost");
}

TEST_F(TimeSeriesDbWorkersTest, ConfirmedRecordsAreDeletedWithinTheWriteInterval)
{
    store(30);
    auto db = backend("{}", 1000, 200);
    db->deleteAfterWrite = false;
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return db->writtenKeys().size() == 30; }));
    EXPECT_EQ(records(), 30) << "written but unconfirmed records stay";
    for (auto key : db->writtenKeys()) {
        db->completeReadRecord(key);
    }
    const auto confirmed = std::chrono::steady_clock::now();
    ASSERT_TRUE(waitUntil([&] { return records() == 0; }, 5s));
    // Within maxWriteInterval plus one worker pass (the read wait); generous for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - confirmed, 3s);
    db->StopThreads();
}

// Each deletion of confirmed records is one synchronised transaction of the buffer: while a
// backlog waits, one deletion takes up to 10,000 of them, else up to the configured batch size.
TEST_F(TimeSeriesDbWorkersTest, ConfirmedRecordsOfABacklogLeaveInLargerGroups)
{
    struct Case {
        size_t stored;
        size_t confirmed;
        int64_t left;
    };
    const std::vector<Case> cases = {
        {25000, 5000, 20000}, // 20,000 still waiting: all 5,000 in one deletion
        {3000, 2000, 2000},   // 1,000 waiting: the configured 1,000
    };
    for (const auto& c : cases) {
        store(c.stored);
        auto db = backend("{}", 1000, 60000);
        db->deleteAfterWrite = false;
        LocalbufferManager::UnitsPtr units;
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(buffer->ReadBatch(c.confirmed, 0, units, cancel).isGood());
        ASSERT_EQ(units->size(), c.confirmed);
        for (auto& unit : *units) {
            db->completeReadRecord(unit.id);
        }
        // The first call finds the deletion clock unset and deletes one group.
        db->processCompletedRecordsQueue(false);
        EXPECT_EQ(records(), c.left) << c.stored << " stored";
        db->processCompletedRecordsQueue(true);
        ASSERT_EQ(records(), static_cast<int64_t>(c.stored - c.confirmed));
        // The next case starts from an empty buffer.
        LocalbufferManager::UnitsPtr remaining;
        ASSERT_TRUE(buffer->ReadBatch(100000, 0, remaining, cancel).isGood());
        ASSERT_TRUE(buffer->CompleteReadBatch(remaining).isGood());
        ASSERT_EQ(records(), 0);
    }
}

TEST_F(TimeSeriesDbWorkersTest, ExitingWorkerDeletesEveryConfirmedRecord)
{
    store(30);
    auto db = backend("{}", 1000, 60000);
    db->deleteAfterWrite = false;
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return db->writtenKeys().size() == 30; }));
    // Let the first flush (the queue's clock starts unset) pass, so that only the exit flushes.
    ASSERT_TRUE(waitUntil([&] { return db->writeCalls.load() >= 1; }));
    std::this_thread::yield();
    for (auto key : db->writtenKeys()) {
        db->completeReadRecord(key);
    }
    db->StopThreads();
    EXPECT_EQ(records(), 0);
}

TEST_F(TimeSeriesDbWorkersTest, WorkerCountOptions)
{
    struct Case {
        const char* type;
        const char* options;
        int32_t threads;
    };
    const std::vector<Case> cases = {
        {"PostgreSQL", "{}", 1},
        {"PostgreSQL", R"({"numberOfThreads": 3})", 3},
        {"PostgreSQL", R"({"numberOfConnections": 2, "numberOfThreads": 4})", 2},
        {"PostgreSQL", R"({"numberOfConnections": 0})", 1},
        {"PostgreSQL", R"({"numberOfConnections": 1000})", 512},
        {"SQLite", R"({"numberOfConnections": 4})", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        auto db = backend(c.options, 10, 1000, c.type);
        ASSERT_TRUE(db->StartQueueProcessing());
        EXPECT_EQ(db->threadCount(), c.threads);
        EXPECT_EQ(db->runningThreads(), static_cast<size_t>(c.threads));
        db->StopThreads();
        EXPECT_EQ(db->runningThreads(), 0u);
    }
}

TEST_F(TimeSeriesDbWorkersTest, StartingTwiceLeavesOneSetOfWorkers)
{
    auto db = backend(R"({"numberOfConnections": 3})");
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(db->StartQueueProcessing());
    EXPECT_EQ(db->runningThreads(), 3u);
    store(40);
    ASSERT_TRUE(waitUntil([&] { return records() == 0; }));
    EXPECT_LE(db->writerThreads().size(), 3u);
}

TEST_F(TimeSeriesDbWorkersTest, StopDuringAReadWaitReturnsWithinTheWait)
{
    store(1);
    auto db = backend("{}", 10, 4000);
    ASSERT_TRUE(db->StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return records() == 0; }));
    // The worker now waits up to the rest of the 4 s write interval for the next record.
    const auto start = std::chrono::steady_clock::now();
    db->StopThreads();
    EXPECT_LT(std::chrono::steady_clock::now() - start, 4500ms);
}

TEST_F(TimeSeriesDbWorkersTest, AWorkerChecksTheConnectionFirstAndIdlesWhileNotConnected)
{
    store(5);
    auto settings = backendSettings("PostgreSQL");
    TestBackend db(settings);
    db.setLocalBuffer(buffer);
    ASSERT_TRUE(db.StartQueueProcessing());
    ASSERT_TRUE(waitUntil([&] { return db.connectionChecks.load() >= 1; }));
    // Idle: the connection is tried once a second, and the passes between wait rather than spin
    // (a load that slows the worker only makes them fewer).
    const Passes passes = passesOverASecond(db);
    EXPECT_LE(static_cast<double>(passes.count), 100.0 * passes.seconds * db.threadCount())
        << passes.count << " passes in " << passes.seconds << " s";
    db.StopThreads();
    EXPECT_EQ(db.writeCalls.load(), 0u);
    EXPECT_EQ(records(), 5);
}

// An idle worker waits in the buffer's read, which wakes it when values come: it looks at its
// connection a few dozen times a second rather than every few milliseconds, and values stored
// then are still written.
TEST_F(TimeSeriesDbWorkersTest, AnIdleWorkerWaitsForValuesInsteadOfLookingAgainAndAgain)
{
    for (const uint32_t workers : {1u, 4u}) {
        SCOPED_TRACE(std::to_string(workers) + " workers");
        auto db = backend(R"({"numberOfThreads": )" + std::to_string(workers) + "}", 10, 100);
        ASSERT_TRUE(db->StartQueueProcessing());
        ASSERT_EQ(db->threadCount(), static_cast<int32_t>(workers));
        ASSERT_TRUE(waitUntil([&] { return db->polls.load() >= workers; }));
        std::this_thread::sleep_for(200ms);
        // A load that slows the workers only makes the passes fewer.
        const Passes passes = passesOverASecond(*db);
        EXPECT_LE(static_cast<double>(passes.count), 30.0 * passes.seconds * workers)
            << passes.count << " passes in " << passes.seconds << " s";
        store(25);
        ASSERT_TRUE(waitUntil([&] { return db->getTotalNumberOfWrittenValues() == 25; }));
        db->StopThreads();
        EXPECT_EQ(records(), 0);
    }
}

} // namespace
