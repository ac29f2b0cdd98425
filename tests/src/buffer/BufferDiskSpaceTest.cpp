// The buffer on a small file system of its own (a tmpfs the test mounts; skipped where mounting
// is not allowed): a full disk refuses stores, and collection can resume once a back end has
// drained the buffer, although LMDB never gives the data file's pages back.
#include "support/BufferTestSupport.h"

#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <atomic>
#include <filesystem>
#include <string>

using quarvo::test::contexts;
using quarvo::test::TempFolder;
using quarvo::test::values;
using TEV::kzl::LocalbufferManager;
using TEV::OpcUa::StatusCode;

namespace {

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

    // Reads and completes every record; the number of records read.
    int64_t drain()
    {
        std::atomic<bool> cancel{false};
        int64_t read = 0;
        LocalbufferManager::UnitsPtr units;
        for (int pass = 0; pass < 10000; ++pass) {
            EXPECT_TRUE(manager->ReadBatch(1000, 0, units, cancel).isGood());
            if (!units || units->empty()) {
                break;
            }
            read += static_cast<int64_t>(units->size());
            EXPECT_TRUE(manager->CompleteReadBatch(units).isGood());
        }
        return read;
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
    EXPECT_EQ(drain(), accepted);
    const auto resumed = writeNothing();
    EXPECT_TRUE(resumed.isGood()) << resumed.toString();
    // The refused call was stored by that check, once.
    EXPECT_EQ(manager->getStats().numberOfRecords, 200);
    EXPECT_EQ(drain(), 200);
    for (int call = 0; call < 20; ++call) {
        ASSERT_TRUE(write(200, handle).isGood()) << "call " << call;
        handle += 200;
    }
    EXPECT_EQ(manager->getStats().totalLost, 0);
}

} // namespace
