// The buffer on a small file system of its own (a tmpfs the test mounts; skipped where mounting
// is not allowed): a full disk refuses stores, and collection can resume once a back end has
// drained the buffer, although LMDB never gives the data file's pages back. Deletions of the
// batches the back ends take under a backlog (50,000 records) complete on a full disk and in a
// full map alike.
#include "support/BufferTestSupport.h"

#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

using quarvo::test::contexts;
using quarvo::test::TempFolder;
using quarvo::test::values;
using TEV::kzl::LocalbufferManager;
using TEV::OpcUa::StatusCode;

namespace {

// Reads and completes every record in batches of `batch`, as a back end does; the number of
// records read. Every read and completion must succeed.
int64_t drain(LocalbufferManager& manager, uint32_t batch)
{
    std::atomic<bool> cancel{false};
    int64_t read = 0;
    LocalbufferManager::UnitsPtr units;
    for (int pass = 0; pass < 100000; ++pass) {
        const auto readResult = manager.ReadBatch(batch, 0, units, cancel);
        EXPECT_TRUE(readResult.isGood()) << readResult.toString();
        if (!units || units->empty()) {
            break;
        }
        read += static_cast<int64_t>(units->size());
        const auto completed = manager.CompleteReadBatch(units);
        EXPECT_TRUE(completed.isGood()) << completed.toString();
    }
    return read;
}

class BufferDiskSpaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        mountPoint = folder.file("disk");
        std::filesystem::create_directories(mountPoint);
        if (::mount("quarvo-test", mountPoint.c_str(), "tmpfs", 0, "size=24m") != 0) {
            GTEST_SKIP() << "a tmpfs cannot be mounted here";
        }
        mounted = true;
        manager = LocalbufferManager::Create();
        auto settings = quarvo::test::bufferSettings(folder, R"({"dbReserve": 0.005859375})"); // 6 MiB
        settings.folderName = mountPoint + "/localStorage";
        ASSERT_TRUE(manager->Init(settings).isGood());
    }

    void TearDown() override
    {
        if (manager) {
            manager->setShutdownFlag(true);
            manager.reset();
        }
        if (mounted) {
            ::umount2(mountPoint.c_str(), MNT_DETACH);
        }
    }

    TEV::OpcUa::OperationResult write(size_t count, uint32_t firstHandle)
    {
        auto items = values(count, firstHandle, 400);
        auto flags = contexts(count);
        return manager->Write(items, 1, flags);
    }

    TEV::OpcUa::OperationResult writeNothing()
    {
        std::vector<TEV::OpcUa::MonitoredItemNotification> none;
        std::vector<TEV::kzl::DataChangeContext> noFlags;
        return manager->Write(none, 1, noFlags);
    }

    // Reads and completes every record in batches of `batch`; the number of records read.
    int64_t drain(uint32_t batch = 1000) { return ::drain(*manager, batch); }

    // Stores calls of 200 values of `textSize` characters until the buffer refuses one for lack
    // of space; the number of values it took.
    int64_t fill(size_t textSize, uint32_t& handle)
    {
        TEV::OpcUa::OperationResult result;
        int64_t accepted = 0;
        for (int call = 0; call < 100000 && result.isGood(); ++call) {
            auto items = values(200, handle, textSize);
            auto flags = contexts(200);
            result = manager->Write(items, 1, flags);
            handle += 200;
            accepted += result.isGood() ? 200 : 0;
        }
        EXPECT_EQ(result.code, StatusCode::BadOutOfMemory) << result.toString();
        return accepted;
    }

    TempFolder folder;
    std::string mountPoint;
    bool mounted = false;
    std::shared_ptr<LocalbufferManager> manager;
};

TEST_F(BufferDiskSpaceTest, ADrainedBufferTakesValuesAgainAndTheRefusedCallIsStoredOnce)
{
    TEV::OpcUa::OperationResult result;
    uint32_t handle = 1;
    int64_t accepted = 0;
    for (int call = 0; call < 10000 && result.isGood(); ++call) {
        result = write(200, handle);
        handle += 200;
        accepted += result.isGood() ? 200 : 0;
    }
    ASSERT_EQ(result.code, StatusCode::BadOutOfMemory) << result.toString();
    EXPECT_FALSE(writeNothing().isGood()) << "still full";
    EXPECT_EQ(manager->getStats().totalLost, 0) << "the refused call waits in memory";

    // The back end drains the buffer: the file keeps its size, its pages are free for reuse.
    const int64_t drained = drain();
    const auto resumed = writeNothing();
    EXPECT_TRUE(resumed.isGood()) << resumed.toString();
    // The refused call waited in memory and was stored once there was room, once.
    EXPECT_EQ(drained + drain(), accepted + 200);
    for (int call = 0; call < 20; ++call) {
        ASSERT_TRUE(write(200, handle).isGood()) << "call " << call;
        handle += 200;
    }
    EXPECT_EQ(manager->getStats().totalLost, 0);
}

// The workers take 50,000 records at a time from a backlog and delete them together once
// stored; on a full disk that deletion must not need more room than the disk has left.
TEST_F(BufferDiskSpaceTest, BatchesOfABacklogLeaveAFullDiskAndItTakesValuesAgain)
{
    uint32_t handle = 1;
    for (int round = 0; round < 2; ++round) {
        const int64_t accepted = fill(8, handle);
        ASSERT_GT(accepted, 100000) << "round " << round;
        EXPECT_FALSE(writeNothing().isGood());
        // The refused call waits in memory and is stored, once, as soon as the drain makes room.
        EXPECT_EQ(drain(50000), accepted + 200) << "round " << round;
        const auto stats = manager->getStats();
        EXPECT_EQ(stats.numberOfRecords, 0) << stats.statusString;
        EXPECT_EQ(stats.totalProgress, 0);
        const auto resumed = writeNothing();
        ASSERT_TRUE(resumed.isGood()) << "round " << round << ": " << resumed.toString();
    }
    EXPECT_EQ(manager->getStats().totalLost, 0);
}

// A deletion that finds no room at all (another file took the rest of the disk) keeps its
// records from being handed out again and is tried again by itself once there is room.
TEST_F(BufferDiskSpaceTest, AFailedDeletionIsTriedAgainAndItsRecordsAreNotHandedOutMeanwhile)
{
    // One transaction on a fresh file: the file has no free pages that a deletion could use.
    auto items = values(20000, 1, 8);
    auto flags = contexts(20000);
    ASSERT_TRUE(manager->Write(items, 1, flags).isGood());
    ASSERT_EQ(manager->getStats().numberOfRecords, 20000) << "committed before the disk fills";
    const std::string ballast = mountPoint + "/ballast";
    {
        std::ofstream file(ballast, std::ios::binary);
        const std::string block(4096, 'x');
        for (int i = 0; i < 10000 && file.write(block.data(), block.size()); ++i) {
            file.flush();
        }
    }
    std::atomic<bool> cancel{false};
    LocalbufferManager::UnitsPtr units;
    ASSERT_TRUE(manager->ReadBatch(50000, 0, units, cancel).isGood());
    ASSERT_EQ(units->size(), 20000u);
    // Delivered: the back end is done with the batch even when its deletion has to wait.
    const auto completed = manager->CompleteReadBatch(units);
    EXPECT_TRUE(completed.isGood()) << completed.toString();
    ASSERT_EQ(manager->getStats().numberOfRecords, 20000) << "the disk had room for the deletion";
    ASSERT_TRUE(manager->ReadBatch(50000, 0, units, cancel).isGood());
    EXPECT_TRUE(units->empty()) << "delivered records are not handed out again";

    std::filesystem::remove(ballast);
    EXPECT_TRUE(quarvo::test::waitUntil(
        [&] {
            manager->ReadBatch(50000, 10, units, cancel);
            return units->empty() && manager->getStats().numberOfRecords == 0;
        },
        std::chrono::seconds(30)))
        << manager->getStats().statusString;
    const auto stats = manager->getStats();
    EXPECT_EQ(stats.totalProgress, 0);
    EXPECT_EQ(stats.totalDeletes, 20000);
}

// A buffer in a map of 16 MiB that may grow by a quarter to at most 20 MiB, keeping 1 MiB in
// reserve; null when it does not open.
std::shared_ptr<LocalbufferManager> openSmallMap(const TempFolder& folder)
{
    auto manager = LocalbufferManager::Create();
    const auto settings = quarvo::test::bufferSettings(
        folder, R"({"dbSize": 0.015625, "dbMaxSize": 0.01953125, "dbReserve": 0.0009765625})");
    const auto opened = manager->Init(settings);
    EXPECT_TRUE(opened.isGood()) << opened.toString();
    return opened.isGood() ? manager : nullptr;
}

// A small map that may not grow beyond its maximum, on an ordinary disk.
TEST(BufferFullMapTest, BatchesOfABacklogLeaveAFullMapAndItTakesValuesAgain)
{
    TempFolder folder;
    const auto manager = openSmallMap(folder);
    ASSERT_NE(manager, nullptr);
    uint32_t handle = 1;
    for (int round = 0; round < 2; ++round) {
        TEV::OpcUa::OperationResult result;
        int64_t accepted = 0;
        for (int call = 0; call < 100000 && result.isGood(); ++call) {
            auto items = values(200, handle, 8);
            auto flags = contexts(200);
            result = manager->Write(items, 1, flags);
            handle += 200;
            accepted += result.isGood() ? 200 : 0;
        }
        ASSERT_EQ(result.code, StatusCode::BadOutOfMemory) << result.toString();
        ASSERT_GT(accepted, 100000) << "round " << round;
        // The refused call waits in memory and is stored, once, as soon as the drain makes room.
        EXPECT_EQ(drain(*manager, 50000), accepted + 200) << "round " << round;
        const auto stats = manager->getStats();
        EXPECT_EQ(stats.numberOfRecords, 0) << stats.statusString;
        EXPECT_EQ(stats.totalProgress, 0);
        // The deletions fitted into the map: it did not grow beyond its maximum for them.
        EXPECT_LE(stats.dbMapSize, 20u << 20) << "round " << round;
        std::vector<TEV::OpcUa::MonitoredItemNotification> none;
        std::vector<TEV::kzl::DataChangeContext> noFlags;
        const auto resumed = manager->Write(none, 1, noFlags);
        ASSERT_TRUE(resumed.isGood()) << "round " << round << ": " << resumed.toString();
    }
    EXPECT_EQ(manager->getStats().totalLost, 0);
    manager->setShutdownFlag(true);
}

// A full map that a drain has just begun to empty passes the check of an empty store, the next
// stores take the reserve again and one is refused within moments. The check of room for some
// thousands of values says so; once the drain has freed room for them, it finds it.
TEST(BufferFullMapTest, RoomForTheNextStoresLeavesTheReserveFree)
{
    TempFolder folder;
    const auto manager = openSmallMap(folder);
    ASSERT_NE(manager, nullptr);
    uint32_t handle = 1;
    const auto store = [&](size_t count) {
        auto items = values(count, handle, 8);
        auto flags = contexts(count);
        handle += static_cast<uint32_t>(count);
        return manager->Write(items, 1, flags);
    };
    TEV::OpcUa::OperationResult result;
    for (int call = 0; call < 100000 && result.isGood(); ++call) {
        result = store(200);
        // Each store committed (or refused) before the next, whose answer then says so.
        manager->getStats();
    }
    ASSERT_EQ(result.code, StatusCode::BadOutOfMemory) << result.toString();

    // The oldest 10,000 records delivered.
    std::atomic<bool> cancel{false};
    LocalbufferManager::UnitsPtr units;
    ASSERT_TRUE(manager->ReadBatch(10000, 0, units, cancel).isGood());
    ASSERT_TRUE(manager->CompleteReadBatch(units).isGood());
    std::vector<TEV::OpcUa::MonitoredItemNotification> none;
    std::vector<TEV::kzl::DataChangeContext> noFlags;
    EXPECT_TRUE(manager->Write(none, 1, noFlags).isGood());
    constexpr size_t room = 20000;
    const auto checked = manager->CheckRoom(room);
    EXPECT_EQ(checked.code, StatusCode::BadOutOfMemory) << checked.toString();
    // The check stored nothing; stores of 200 values, as collection would make them, are refused
    // before 20,000 values went in.
    size_t taken = 0;
    while (taken < room && store(200).isGood()) {
        taken += 200;
        // Each store committed (or refused) before the next, whose answer then says so.
        manager->getStats();
    }
    EXPECT_LT(taken, room);

    // Delivered half of what is held: now there is room for them.
    ASSERT_TRUE(
        manager->ReadBatch(static_cast<uint32_t>(manager->getStats().numberOfRecords / 2), 0, units, cancel).isGood());
    ASSERT_TRUE(manager->CompleteReadBatch(units).isGood());
    EXPECT_TRUE(manager->CheckRoom(room).isGood());
    for (taken = 0; taken < room; taken += 200) {
        ASSERT_TRUE(store(200).isGood()) << taken;
    }
    EXPECT_EQ(manager->getStats().totalLost, 0);
    manager->setShutdownFlag(true);
}

} // namespace
