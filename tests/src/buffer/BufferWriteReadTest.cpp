#include "buffer/LocalbufferManager.h"

#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <opcua/types/MonitoringFilter.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <future>
#include <thread>

using namespace TEV::kzl;
using quarvo::test::LogCapture;
using quarvo::test::TempFolder;
using TEV::OpcUa::StatusCode;

namespace {

class BufferWriteReadTest : public ::testing::Test {
protected:
    void open(const std::string& json = "{}")
    {
        manager.reset();
        manager = LocalbufferManager::Create();
        settings = quarvo::test::bufferSettings(folder, json);
        ASSERT_TRUE(manager->Init(settings).isGood());
    }

    TEV::OpcUa::OperationResult write(size_t count, uint32_t firstHandle = 1, size_t textSize = 8)
    {
        auto flags = quarvo::test::contexts(count);
        return manager->Write(quarvo::test::values(count, firstHandle, textSize), 7, flags);
    }

    // Waits until the writer has committed `count` records: a read that the committed records
    // already fill does not wait for the staged ones, and a loaded writer commits a row of writes
    // in several passes.
    void committed(int64_t count)
    {
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return manager->getStats().numberOfRecords == count; }))
            << manager->getStats().numberOfRecords << " of " << count;
    }

    std::vector<DbId> read(uint32_t maxRecords, uint32_t wait = 0)
    {
        LocalbufferManager::UnitsPtr units;
        EXPECT_TRUE(manager->ReadBatch(maxRecords, wait, units, cancel).isGood());
        return keysOf(units);
    }

    static std::vector<DbId> keysOf(const LocalbufferManager::UnitsPtr& units)
    {
        std::vector<DbId> keys;
        for (const auto& unit : *units) {
            keys.push_back(unit.id);
        }
        return keys;
    }

    TempFolder folder;
    LocalBufferSettings settings;
    std::shared_ptr<LocalbufferManager> manager;
    std::atomic<bool> cancel{false};
};

TEST_F(BufferWriteReadTest, StoresOnlyUpdatedValuesUnderOneTimestampWithConsecutiveCounters)
{
    open();
    auto items = quarvo::test::values(3, 10);
    auto flags = quarvo::test::contexts(3);
    flags[1].isUpdated = false;
    flags[2].changedFields = std::make_shared<std::set<uint16_t>>(std::set<uint16_t>{4});
    ASSERT_TRUE(manager->Write(items, 42, flags).isGood());
    for (const auto& context : flags) {
        EXPECT_EQ(context.serverId, 42u);
    }
    LocalbufferManager::UnitsPtr units;
    ASSERT_TRUE(manager->ReadBatch(10, 0, units, cancel).isGood());
    ASSERT_EQ(units->size(), 2u);
    EXPECT_EQ((*units)[0].id.timestamp, (*units)[1].id.timestamp);
    EXPECT_EQ((*units)[0].id.counter, 1u);
    EXPECT_EQ((*units)[1].id.counter, 2u);
    EXPECT_EQ((*units)[0].data.clientHandle, 10u);
    EXPECT_EQ((*units)[1].data.clientHandle, 12u);
    EXPECT_EQ((*units)[1].data.dataValue.value, items[2].dataValue.value);
    EXPECT_EQ((*units)[1].context.serverId, 42u);
    ASSERT_NE((*units)[1].context.changedFields, nullptr);
    const auto stats = manager->getStats();
    EXPECT_EQ(stats.numberOfRecords, 2);
    EXPECT_EQ(stats.totalWrites, 2);
    EXPECT_EQ(stats.totalProgress, 2);
    EXPECT_EQ(stats.trailRecordId, (*units)[1].id);
}

// The records are counted by the variable id they carry, from plain and from compressed records
// alike; the bytes of the id are read in their stored order.
TEST_F(BufferWriteReadTest, RecordsAreCountedByTheirVariable)
{
    ASSERT_NO_FATAL_FAILURE(open());
    std::map<uint32_t, uint64_t> counts;
    ASSERT_TRUE(manager->countRecordsByVariable(counts).isGood());
    EXPECT_TRUE(counts.empty());
    ASSERT_TRUE(write(3, 1).isGood());
    ASSERT_TRUE(write(3, 1).isGood());
    ASSERT_TRUE(write(2, 70000, 2000).isGood());
    ASSERT_TRUE(write(1, 0x01020304).isGood());
    ASSERT_TRUE(manager->countRecordsByVariable(counts).isGood());
    const std::map<uint32_t, uint64_t> expected{{1, 2}, {2, 2}, {3, 2}, {70000, 1}, {70001, 1}, {0x01020304, 1}};
    EXPECT_EQ(counts, expected);
    manager.reset();
    const auto raw = quarvo::test::readRaw(settings.folderName);
    EXPECT_EQ(std::count_if(raw.begin(), raw.end(), [](const auto& record) { return record.value.at(0) == 1; }), 2);
}

TEST_F(BufferWriteReadTest, NothingToStoreIsGoodAndStoresNothing)
{
    open();
    std::vector<DataChangeContext> none;
    EXPECT_TRUE(manager->Write({}, 1, none).isGood());
    auto flags = quarvo::test::contexts(2, false);
    EXPECT_TRUE(manager->Write(quarvo::test::values(2), 5, flags).isGood());
    EXPECT_EQ(flags[0].serverId, 5u);
    EXPECT_EQ(manager->getStats().numberOfRecords, 0);
    EXPECT_EQ(manager->getStats().statusString, "OK");
    auto wrongSize = quarvo::test::contexts(1);
    EXPECT_EQ(manager->Write(quarvo::test::values(2), 5, wrongSize).code, StatusCode::BadInvalidArgument);
}

TEST_F(BufferWriteReadTest, AValueThatCannotBeEncodedRefusesTheWholeCall)
{
    open();
    auto items = quarvo::test::values(3);
    // A monitoring filter is no value a record can hold: its encoding fails.
    items[1].dataValue.value = TEV::OpcUa::Variant(std::make_shared<TEV::OpcUa::DataChangeFilter>());
    auto flags = quarvo::test::contexts(3);
    const auto result = manager->Write(items, 1, flags);
    EXPECT_EQ(result.code, StatusCode::BadInternalError);
    EXPECT_EQ(result.text.text.rfind("Local Storage: write transaction failed with error [", 0), 0u)
        << result.text.text;
    const auto stats = manager->getStats();
    EXPECT_EQ(stats.numberOfRecords, 0);
    EXPECT_EQ(stats.totalLost, 3);
    EXPECT_TRUE(read(10).empty());
    // The next call stores normally.
    EXPECT_TRUE(write(2).isGood());
    EXPECT_EQ(read(10).size(), 2u);
}

TEST_F(BufferWriteReadTest, FullMapWithoutExpansionRefusesTheWholeCall)
{
    open(R"({"dbSize": 0.0009765625, "dbAutoExpand": false, "dbReserve": 0})");
    TEV::OpcUa::OperationResult result;
    int64_t stored = 0;
    for (int call = 0; call < 1000 && result.isGood(); ++call) {
        result = write(10, 1, 200);
        if (result.isGood()) {
            stored += 10;
        }
        // Each call committed (or refused) before the next, whose answer then says so.
        manager->getStats();
    }
    ASSERT_EQ(result.code, StatusCode::BadOutOfMemory);
    EXPECT_EQ(result.text.text.rfind("Local Storage: database is full ( ", 0), 0u) << result.text.text;
    const auto stats = manager->getStats();
    // The refused calls wait in the memory queue for room: nothing is lost yet. The call that
    // was refused first answered Good, as the refusal comes after the store.
    EXPECT_EQ(stats.totalLost, 0);
    EXPECT_EQ(stats.numberOfRecords, stored - 10);
    EXPECT_EQ(stats.waitingInMemory, 20);
    EXPECT_EQ(stats.statusString, result.toString());
    EXPECT_EQ(static_cast<int64_t>(quarvo::test::readRaw(settings.folderName).size()), stats.numberOfRecords);
}

TEST_F(BufferWriteReadTest, ExpansionStopsAtTheMaximumSize)
{
    open(
        R"({"dbSize": 0.0009765625, "dbMaxSize": 0.002, "dbReserve": 0, "dbExpandMode": "fixed", "dbExpandSize": 0.0009765625})");
    TEV::OpcUa::OperationResult result;
    for (int call = 0; call < 1000 && result.isGood(); ++call) {
        result = write(10, 1, 200);
        // Each call committed (or refused) before the next, whose answer then says so.
        manager->getStats();
    }
    ASSERT_EQ(result.code, StatusCode::BadOutOfMemory);
    EXPECT_EQ(result.text.text,
              "Local Storage: the database is full, reached maximum size 0.002 Gb and cannot be expanded.");
    EXPECT_EQ(manager->getStats().dbMapSize, 2ull << 20);
}

// A maximum below the initial size: the map opens at the maximum, and the refusal of a full map
// names a size that is true.
TEST_F(BufferWriteReadTest, AMaximumBelowTheInitialSizeIsApplied)
{
    LogCapture log;
    open(R"({"dbSize": 0.064, "dbMaxSize": 0.001953125, "dbReserve": 0})");
    EXPECT_EQ(manager->getStats().dbMapSize, 2ull << 20);
    EXPECT_TRUE(log.contains(spdlog::level::warn, "is above the maximum \"dbMaxSize\" 0.001953125 GB"))
        << ::testing::PrintToString(log.texts(spdlog::level::warn));
    TEV::OpcUa::OperationResult result;
    for (int call = 0; call < 1000 && result.isGood(); ++call) {
        result = write(10, 1, 200);
        // Each call committed (or refused) before the next, whose answer then says so.
        manager->getStats();
    }
    ASSERT_EQ(result.code, StatusCode::BadOutOfMemory);
    EXPECT_LE(manager->getStats().dbMapSize, 2ull << 20);
    EXPECT_LE(std::filesystem::file_size(settings.folderName + "/data.mdb"), 2ull << 20);
}

TEST_F(BufferWriteReadTest, OneCallLargerThanTheFreeSpaceGrowsTheMapAndIsStored)
{
    open(R"({"dbSize": 0.0009765625, "dbReserve": 0})");
    ASSERT_TRUE(write(4000, 1, 300).isGood());
    EXPECT_EQ(manager->getStats().numberOfRecords, 4000);
    const uint64_t grown = manager->getStats().dbMapSize;
    EXPECT_GT(grown, 1ull << 20);
    // A larger setting that is still below the map in force does not shrink the map.
    auto larger = settings;
    larger.dbSize = 0.00146484375; // 1.5 MiB
    ASSERT_LT(LocalbufferManager::toBytesFromGb(larger.dbSize), grown);
    EXPECT_TRUE(manager->OnConfigChanged(larger).isGood());
    EXPECT_EQ(manager->getStats().dbMapSize, grown);
    EXPECT_TRUE(write(10).isGood());
}

TEST_F(BufferWriteReadTest, ConcurrentReadersGetDisjointBatchesAndCancelledRecordsComeBack)
{
    open();
    ASSERT_TRUE(write(15).isGood());
    LocalbufferManager::UnitsPtr first;
    LocalbufferManager::UnitsPtr second;
    std::atomic<bool> cancelFirst{false};
    std::atomic<bool> cancelSecond{false};
    auto a = std::async(std::launch::async, [&] { return manager->ReadBatch(10, 1000, first, cancelFirst); });
    auto b = std::async(std::launch::async, [&] { return manager->ReadBatch(10, 1000, second, cancelSecond); });
    ASSERT_TRUE(a.get().isGood());
    ASSERT_TRUE(b.get().isGood());
    EXPECT_EQ(first->size() + second->size(), 15u);
    std::set<DbId> all;
    for (const auto& units : {first, second}) {
        for (const auto& unit : *units) {
            EXPECT_TRUE(all.insert(unit.id).second);
        }
    }
    EXPECT_TRUE(read(10).empty()) << "everything is in progress";

    ASSERT_TRUE(manager->CompleteReadBatch(first).isGood());
    ASSERT_TRUE(manager->CancelReadBatch(second).isGood());
    EXPECT_EQ(read(20), keysOf(second));
    const auto stats = manager->getStats();
    EXPECT_EQ(stats.numberOfRecords, static_cast<int64_t>(second->size()));
    EXPECT_EQ(stats.totalDeletes, static_cast<int64_t>(first->size()));
    EXPECT_EQ(stats.totalProgress, static_cast<int64_t>(second->size()));
    EXPECT_EQ(stats.lastDeletedRecordId, first->back().id);
}

// Readers of different shares of the variables each get only their own variables' values, in the
// buffer's order, and between them every value; a share with nothing of its own left gets nothing
// even while the other share's records wait.
TEST_F(BufferWriteReadTest, SharedReadersSplitTheValuesByVariableInOrder)
{
    open();
    // Three writes of handles 1..6: each variable has three values, one per write.
    for (int round = 0; round < 3; ++round) {
        ASSERT_TRUE(write(6).isGood());
    }
    std::map<uint32_t, std::vector<DbId>> readByShare;
    for (uint32_t share = 0; share < 2; ++share) {
        LocalbufferManager::UnitsPtr units;
        ASSERT_TRUE(manager->ReadBatch(100, 0, units, cancel, 2, share).isGood());
        ASSERT_EQ(units->size(), 9u);
        for (const auto& unit : *units) {
            EXPECT_EQ(unit.data.clientHandle % 2, share) << unit.data.clientHandle;
            readByShare[share].push_back(unit.id);
        }
        EXPECT_TRUE(std::is_sorted(readByShare[share].begin(), readByShare[share].end()));
    }
    LocalbufferManager::UnitsPtr none;
    ASSERT_TRUE(manager->ReadBatch(100, 0, none, cancel, 2, 0).isGood());
    EXPECT_TRUE(none->empty());
    // Share 1's values come back after a cancellation, to share 1 only.
    LocalbufferManager::UnitsPtr again;
    ASSERT_TRUE(manager->CompleteReadBatch(readByShare[0]).isGood());
    std::vector<DbId> oddKeys = readByShare[1];
    ASSERT_TRUE(manager->CancelReadBatch(oddKeys[0]).isGood());
    ASSERT_TRUE(manager->ReadBatch(100, 0, none, cancel, 2, 0).isGood());
    EXPECT_TRUE(none->empty());
    ASSERT_TRUE(manager->ReadBatch(100, 0, again, cancel, 2, 1).isGood());
    EXPECT_EQ(keysOf(again), std::vector<DbId>{oddKeys[0]});
}

// A share's next read goes on after its last one, past the batches it still holds, and yet every
// record released in between comes back to it in order: a cancelled batch, a single record given
// back, all reads cancelled; readers with another number of shares start from the oldest record.
TEST_F(BufferWriteReadTest, ASharesNextReadGoesOnAfterItsLastAndReleasedRecordsComeBack)
{
    open();
    // Four writes of handles 1..6: share 0 of 2 holds handles 2, 4, 6, twelve records.
    for (int round = 0; round < 4; ++round) {
        ASSERT_TRUE(write(6).isGood());
    }
    ASSERT_NO_FATAL_FAILURE(committed(24));
    const auto readShare = [&](uint32_t maxRecords, uint32_t shares, uint32_t share) {
        LocalbufferManager::UnitsPtr units;
        EXPECT_TRUE(manager->ReadBatch(maxRecords, 0, units, cancel, shares, share).isGood());
        return units;
    };
    const auto first = readShare(4, 2, 0);
    const auto second = readShare(4, 2, 0);
    ASSERT_EQ(first->size(), 4u);
    ASSERT_EQ(second->size(), 4u);
    EXPECT_LT(keysOf(first).back(), keysOf(second).front());

    ASSERT_TRUE(manager->CancelReadBatch(first).isGood());
    const auto third = keysOf(readShare(100, 2, 0));
    ASSERT_EQ(third.size(), 8u);
    EXPECT_EQ(std::vector<DbId>(third.begin(), third.begin() + 4), keysOf(first));
    EXPECT_TRUE(std::is_sorted(third.begin(), third.end()));
    EXPECT_TRUE(readShare(100, 2, 0)->empty());

    ASSERT_TRUE(manager->CancelReadBatch(keysOf(second)[2]).isGood());
    EXPECT_EQ(keysOf(readShare(100, 2, 0)), std::vector<DbId>{keysOf(second)[2]});

    // Share 0 of 3 (handles 3 and 6) finds the records of handle 3, which no read has taken.
    const auto ofThree = readShare(100, 3, 0);
    ASSERT_EQ(ofThree->size(), 4u);
    for (const auto& unit : *ofThree) {
        EXPECT_EQ(unit.data.clientHandle, 3u);
    }

    ASSERT_TRUE(manager->CancelAllReads().isGood());
    const auto all = readShare(100, 2, 0);
    ASSERT_EQ(all->size(), 12u);
    for (const auto& unit : *all) {
        EXPECT_EQ(unit.data.clientHandle % 2, 0u);
    }
    const auto allKeys = keysOf(all);
    EXPECT_TRUE(std::is_sorted(allKeys.begin(), allKeys.end()));
}

// A shared read stops after a bounded walk past records that are not its own, so that a reader
// far ahead of another does not walk the other's whole backlog on every read.
TEST_F(BufferWriteReadTest, SharedReadWalksABoundedDistancePastOtherRecords)
{
    open();
    // 100 values of even handles, then one of an odd handle.
    for (int round = 0; round < 50; ++round) {
        ASSERT_TRUE(write(1, 2).isGood());
        ASSERT_TRUE(write(1, 4).isGood());
    }
    ASSERT_TRUE(write(1, 3).isGood());
    ASSERT_NO_FATAL_FAILURE(committed(101));
    LocalbufferManager::UnitsPtr units;
    // At most 2 records x 2 shares x 4 are walked: the odd value lies beyond.
    ASSERT_TRUE(manager->ReadBatch(2, 0, units, cancel, 2, 1).isGood());
    EXPECT_TRUE(units->empty());
    // A larger batch reaches it.
    ASSERT_TRUE(manager->ReadBatch(20, 0, units, cancel, 2, 1).isGood());
    ASSERT_EQ(units->size(), 1u);
    EXPECT_EQ(units->front().data.clientHandle, 3u);
}

TEST_F(BufferWriteReadTest, AWriteEndsAWaitingRead)
{
    open();
    LocalbufferManager::UnitsPtr units;
    const auto start = std::chrono::steady_clock::now();
    auto reader = std::async(std::launch::async, [&] { return manager->ReadBatch(10, 2000, units, cancel); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50)); // let the reader start waiting
    ASSERT_TRUE(write(1).isGood());
    ASSERT_TRUE(reader.get().isGood());
    EXPECT_EQ(units->size(), 1u);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1900));
}

TEST_F(BufferWriteReadTest, EmptyBufferWaitsAndShutdownEndsTheWait)
{
    open();
    LocalbufferManager::UnitsPtr units;
    EXPECT_TRUE(manager->ReadBatch(10, 20, units, cancel).isGood());
    EXPECT_TRUE(units->empty());
    auto reader = std::async(std::launch::async, [&] { return manager->ReadBatch(10, 5000, units, cancel); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    manager->setShutdownFlag(true);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(3)), std::future_status::ready);
    EXPECT_EQ(reader.get().code, StatusCode::BadShutdown);
    cancel = true;
    manager->setShutdownFlag(false);
    EXPECT_EQ(manager->ReadBatch(10, 0, units, cancel).code, StatusCode::BadRequestCancelledByClient);
}

TEST_F(BufferWriteReadTest, CompletionByKeyListAndSingleKey)
{
    open();
    ASSERT_TRUE(write(4).isGood());
    const auto keys = read(4);
    ASSERT_EQ(keys.size(), 4u);
    ASSERT_TRUE(manager->CompleteReadBatch(std::vector<DbId>{keys[0], keys[1]}).isGood());
    ASSERT_TRUE(manager->CompleteReadBatch(keys[2]).isGood());
    // A key completed twice is gone already: nothing blocks.
    EXPECT_TRUE(manager->CompleteReadBatch(keys[2]).isGood());
    EXPECT_EQ(manager->CancelReadBatch(keys[0]).code, StatusCode::BadUnexpectedError);
    ASSERT_TRUE(manager->CancelAllReads().isGood());
    EXPECT_EQ(read(10), std::vector<DbId>{keys[3]});
    const auto stats = manager->getStats();
    EXPECT_EQ(stats.numberOfRecords, 1);
    EXPECT_EQ(stats.totalProgress, 1);
}

TEST_F(BufferWriteReadTest, CancellingTwiceReportsTheMissingKeys)
{
    open();
    ASSERT_TRUE(write(3).isGood());
    LocalbufferManager::UnitsPtr units;
    ASSERT_TRUE(manager->ReadBatch(3, 0, units, cancel).isGood());
    ASSERT_TRUE(manager->CancelReadBatch(units).isGood());
    LogCapture log;
    ASSERT_TRUE(manager->CancelReadBatch(units).isGood());
    EXPECT_EQ(log.texts(spdlog::level::critical).size(), 4u);
    EXPECT_EQ(manager->getStats().totalProgress, 0);
}

TEST_F(BufferWriteReadTest, UndecodableRecordIsSetAsideAndDoesNotBlockTheOthers)
{
    open();
    ASSERT_TRUE(write(2).isGood());
    manager.reset();
    // A key between the two records' keys: same millisecond, counter 1 and a half is not possible,
    // so use the first record's timestamp with a counter after both.
    const auto raw = quarvo::test::readRaw(settings.folderName);
    ASSERT_EQ(raw.size(), 2u);
    auto brokenKey = raw[0].key;
    brokenKey[8] = 0; // counter 0 sorts first
    ASSERT_EQ(quarvo::test::putRaw(settings.folderName, brokenKey, {1, 'b', 'a', 'd'}), MDB_SUCCESS);
    uint64_t shortKey = 1;
    std::vector<uint8_t> invalidKey(8);
    std::memcpy(invalidKey.data(), &shortKey, 8);
    ASSERT_EQ(quarvo::test::putRaw(settings.folderName, invalidKey, {0, 0}), MDB_SUCCESS);

    manager = LocalbufferManager::Create();
    ASSERT_TRUE(manager->Init(settings).isGood());
    LogCapture log;
    LocalbufferManager::UnitsPtr units;
    ASSERT_TRUE(manager->ReadBatch(10, 0, units, cancel).isGood());
    ASSERT_EQ(units->size(), 2u);
    EXPECT_EQ((*units)[0].data.clientHandle, 1u);
    ASSERT_TRUE(manager->CompleteReadBatch(units).isGood());
    EXPECT_EQ(manager->getStats().totalUndecodable, 1);
    std::ifstream setAside(settings.folderName + "/" + LocalbufferManager::undecodableRecordsFileName);
    std::string line;
    ASSERT_TRUE(std::getline(setAside, line));
    EXPECT_NE(line.find(" 0 01626164 "), std::string::npos) << line;
    // Only the record with the invalid key is left, and it is never handed out.
    EXPECT_TRUE(read(10).empty());
    manager.reset();
    EXPECT_EQ(quarvo::test::readRaw(settings.folderName).size(), 1u);
}

TEST_F(BufferWriteReadTest, RecordsHandedOutButNotCompletedComeBackAfterAReopenInKeyOrder)
{
    open();
    ASSERT_TRUE(write(5).isGood());
    ASSERT_TRUE(write(5, 6).isGood());
    auto keys = read(4);
    ASSERT_EQ(keys.size(), 4u);
    ASSERT_TRUE(manager->CompleteReadBatch(std::vector<DbId>{keys[0]}).isGood());
    open();
    LocalbufferManager::UnitsPtr units;
    ASSERT_TRUE(manager->ReadBatch(100, 0, units, cancel).isGood());
    ASSERT_EQ(units->size(), 9u);
    for (size_t i = 0; i < units->size(); ++i) {
        EXPECT_EQ((*units)[i].data.clientHandle, i + 2);
    }
    EXPECT_EQ((*units)[0].id, keys[1]);
}

TEST_F(BufferWriteReadTest, NewManagerCountsAgainFromOneAfterTheOlderRecords)
{
    open();
    ASSERT_TRUE(write(2).isGood());
    std::this_thread::sleep_for(std::chrono::milliseconds(2)); // the next store gets a later millisecond
    open();
    ASSERT_TRUE(write(1, 3).isGood());
    LocalbufferManager::UnitsPtr units;
    ASSERT_TRUE(manager->ReadBatch(10, 0, units, cancel).isGood());
    ASSERT_EQ(units->size(), 3u);
    EXPECT_EQ((*units)[2].id.counter, 1u);
    EXPECT_EQ((*units)[2].data.clientHandle, 3u);
}

TEST_F(BufferWriteReadTest, FolderSizeTimerMeasuresTheFolder)
{
    open(R"({"folderSizeUpdateInterval": 1})");
    ASSERT_TRUE(write(3).isGood());
    EXPECT_TRUE(
        quarvo::test::waitUntil([&] { return manager->getStats().databaseFolderSize > 0; }, std::chrono::seconds(10)));
    EXPECT_GT(manager->getStats().availableSpace, 0u);
}

} // namespace

namespace {

// Deleting needs free pages too: a map filled to the last page (by LMDB alone, past the reserve that
// Write keeps) makes the delete commit fail with MAP_FULL; the completion grows the map and deletes.
TEST(BufferFullMapTest, CompletionInAFullMapGrowsTheMapAndDeletes)
{
    // Also without automatic expansion: a map that can never be emptied would refuse every store.
    for (bool autoExpand : {true, false}) {
        SCOPED_TRACE(autoExpand);
        TempFolder folder;
        const auto path = folder.file("localStorage");
        boost::filesystem::create_directories(path);
        MDB_env* env = nullptr;
        mdb_env_create(&env);
        mdb_env_set_mapsize(env, 1 << 20);
        ASSERT_EQ(mdb_env_open(env, path.c_str(), MDB_NOLOCK | MDB_NOSYNC, 0664), MDB_SUCCESS);
        MDB_txn* txn = nullptr;
        MDB_dbi dbi = 0;
        mdb_txn_begin(env, nullptr, 0, &txn);
        mdb_dbi_open(txn, nullptr, 0, &dbi);
        mdb_set_compare(txn, dbi, lmdbComparator);
        mdb_txn_commit(txn);
        auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
        const auto items = quarvo::test::values(1, 1, 300);
        uint64_t stored = 0;
        for (int code = MDB_SUCCESS; code == MDB_SUCCESS;) {
            mdb_txn_begin(env, nullptr, 0, &txn);
            DbId id{1000, stored + 1};
            MDB_val key = LocalbufferManager::fromIdToLmdbKey(id);
            MDB_val value =
                LocalbufferManager::fromMonitoredItemToSlice(items[0], DataChangeContext{true, nullptr, 0, 0}, buffer);
            code = mdb_put(txn, dbi, &key, &value, 0);
            if (code == MDB_SUCCESS) {
                code = mdb_txn_commit(txn);
            } else {
                mdb_txn_abort(txn);
            }
            if (code == MDB_SUCCESS) {
                ++stored;
            }
        }
        mdb_env_sync(env, 1);
        mdb_env_close(env);

        LogCapture log;
        auto manager = LocalbufferManager::Create();
        auto settings = quarvo::test::bufferSettings(
            folder, autoExpand ? R"({"dbSize": 0.0009765625, "dbReserve": 0})"
                               : R"({"dbSize": 0.0009765625, "dbReserve": 0, "dbAutoExpand": false})");
        ASSERT_TRUE(manager->Init(settings).isGood());
        std::atomic<bool> cancel{false};
        LocalbufferManager::UnitsPtr units;
        ASSERT_TRUE(manager->ReadBatch(200, 0, units, cancel).isGood());
        ASSERT_EQ(units->size(), 200u);
        const auto result = manager->CompleteReadBatch(units);
        EXPECT_TRUE(result.isGood()) << result.toString();
        EXPECT_GE(log.count("Local Storage: detected invalid state of the database (records cannot be deleted when "
                            "database is full)."),
                  1u);
        const auto stats = manager->getStats();
        EXPECT_GT(stats.dbMapSize, 1ull << 20);
        EXPECT_EQ(stats.numberOfRecords, static_cast<int64_t>(stored) - 200);
        EXPECT_EQ(stats.totalProgress, 0);
        manager.reset();
        EXPECT_EQ(quarvo::test::readRaw(path).size(), stored - 200);
    }
}

} // namespace
