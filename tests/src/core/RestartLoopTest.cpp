// The restart loop and its sync loop in this process, with stand-ins for the local buffer, the
// collection manager and the back end, on a SQLite configuration database in a temporary folder.

#include "backends/TimeSeriesDb.h"
#include "backends/TimeSeriesDbFactory.h"
#include "buffer/LocalbufferManager.h"
#include "collection/CollectionManager.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/GlobalConfig.h"
#include "app/RestartLoop.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>

using quarvo::test::ScopedEnvironment;
using quarvo::test::TempFolder;
using quarvo::test::waitUntil;
using TEV::OpcUa::OperationResult;
using TEV::OpcUa::StatusCode;

namespace fs = boost::filesystem;

namespace {

// Opens after a given number of failed attempts; keeps no records.
class BufferDouble : public TEV::kzl::LocalbufferManager {
public:
    explicit BufferDouble(int failures) : failures(failures) {}

    OperationResult Init(const TEV::kzl::LocalBufferSettings&) override
    {
        return ++initCalls <= failures ? OperationResult(StatusCode::BadInternalError, "stand-in refuses to open")
                                       : OperationResult();
    }

    OperationResult OnConfigChanged(const TEV::kzl::LocalBufferSettings&) override { return {}; }

    const int failures;
    std::atomic<int> initCalls{0};
};

// Counts what the loop and the callback ask of it.
class CollectionDouble : public CollectionManager {
public:
    explicit CollectionDouble(std::shared_ptr<BufferDouble> buffer) : buffer(std::move(buffer)) {}

    void setConfigDbManager(std::weak_ptr<ConfigDbManager>) override {}
    void setLocalBuffer(std::weak_ptr<TEV::kzl::LocalbufferManager> value) override { bufferSet = !value.expired(); }
    void setTsdbManager(std::weak_ptr<TimeSeriesDb>) override {}

    bool run() override
    {
        bufferOpeningsAtRun = buffer->initCalls.load();
        bufferSetAtRun = bufferSet.load();
        ++runs;
        return true;
    }

    void onConfigChanged() override { ++configChanges; }

    std::shared_ptr<BufferDouble> buffer;
    std::atomic<bool> bufferSet{false};
    std::atomic<int> runs{0};
    std::atomic<int> bufferOpeningsAtRun{-1};
    std::atomic<bool> bufferSetAtRun{false};
    std::atomic<int> configChanges{0};
};

// A back end that is always connected and writes nothing.
class BackEndDouble : public TimeSeriesDb {
public:
    explicit BackEndDouble(const DbSettings& settings) : TimeSeriesDb(settings) { ++created; }

    bool Init(bool, bool) override { return true; }
    bool isConnected() override { return true; }
    bool WriteBatch(Batch& /*batch*/) override { return true; }
    bool Read(std::vector<TsdbRecord>&, uint32_t, const DateTime&, const DateTime&) override { return false; }
    void onConfigChanged() override { ++configChanges; }

    static inline std::atomic<int> created{0};
    static inline std::atomic<int> configChanges{0};
};

class RestartLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"init-config-db-sqlite.sql", "upgrade-config-db-sqlite.sql"}) {
            fs::copy_file(fs::path(QUARVO_SOURCE_DIR) / "runtime" / name, folder.path() / name);
        }
        fs::current_path(folder.path());
        fs::create_directories(folder.path() / "data");
        std::ofstream(folder.file("config.json")) << R"({"configDb": {"type": "SQLite", "path": "./data/config.db"},
                   "collector-agent": {"enabled": true}, "rest-endpoint": {"enabled": false},
                   "config-endpoint": {"enabled": false},
                   "timeSeriesDataBases": [{"type": "MQTT", "displayName": "Stand-in", "host": "127.0.0.1"}]})";
        {
            auto lock = globalConfig.getLock();
            globalConfig = GlobalConfig();
            // Assignment keeps the object's own state: each test starts on a fresh database.
            globalConfig.isConfigDbInitialized = false;
            globalConfig.configFileName = folder.file("config.json");
            ASSERT_TRUE(globalConfig.loadBasicConfiguration()) << globalConfig.getErrorMessage();
        }
        for (const char* type : {"MQTT", "Kafka"}) {
            TimeSeriesDbFactory::registerType(
                type, [](const DbSettings& settings) { return std::make_shared<BackEndDouble>(settings); });
        }
        BackEndDouble::created = 0;
        BackEndDouble::configChanges = 0;
        TEV::kzl::LocalBufferFactory::registerMaker([this] {
            std::lock_guard lock(mutex);
            return buffer = std::make_shared<BufferDouble>(bufferFailures);
        });
        CollectionManagerFactory::registerMaker([this] {
            std::lock_guard lock(mutex);
            auto made = std::make_shared<CollectionDouble>(buffer);
            collection = made;
            return made;
        });
    }

    void TearDown() override
    {
        stop();
        TEV::kzl::LocalBufferFactory::registerMaker({});
        CollectionManagerFactory::registerMaker({});
        {
            auto lock = globalConfig.getLock();
            globalConfig = GlobalConfig();
        }
        fs::current_path(previousFolder);
    }

    void start()
    {
        runner = std::thread([this] {
            while (!exitFlag && loop.runPass()) {
            }
            loop.releaseKeptManagers();
        });
    }

    void stop()
    {
        exitFlag = true;
        if (runner.joinable()) {
            runner.join();
        }
    }

    // A second connection to the pass's configuration database.
    std::shared_ptr<ConfigDbManager> openDatabase()
    {
        auto database = std::make_shared<ConfigDbManager>();
        DbSettings settings;
        settings.type = "SQLite";
        settings.path = "./data/config.db";
        EXPECT_TRUE(database->Init(settings));
        return database;
    }

    // Waits until the loop has written this instance's row `count` more times.
    bool waitForIterations(ConfigDbManager& database, int count)
    {
        const std::string id = globalConfig.getInstanceId();
        const auto lastUpdate = [&] {
            Instance row;
            database.GetInstanceById(id, row);
            return row.last_update_time;
        };
        for (int iteration = 0; iteration < count; ++iteration) {
            const auto before = lastUpdate();
            if (!waitUntil([&] { return lastUpdate() > before; })) {
                return false;
            }
        }
        return true;
    }

    std::shared_ptr<CollectionDouble> currentCollection()
    {
        std::lock_guard lock(mutex);
        return collection.lock();
    }

    TempFolder folder{"restart-loop"};
    fs::path previousFolder = fs::current_path();
    ScopedEnvironment port{"KZL_PORT", std::nullopt};
    ScopedEnvironment password{"KZL_USER_PASSWORD", std::string("Sup3r-Secret-Pw")};
    std::atomic<bool> exitFlag{false};
    std::atomic<bool> restartFlag{false};
    RestartLoop loop{exitFlag, restartFlag, 20};
    std::thread runner;
    int bufferFailures = 0;
    std::mutex mutex;
    std::shared_ptr<BufferDouble> buffer;
    // Weak: the loop waits at its end until nothing else holds the collection manager.
    std::weak_ptr<CollectionDouble> collection;
};

TEST_F(RestartLoopTest, CollectionStartsInTheIterationInWhichTheBufferFinallyOpens)
{
    // The pass's own attempt and those of the first two iterations fail.
    bufferFailures = 3;
    start();
    ASSERT_TRUE(waitUntil([&] {
        auto manager = currentCollection();
        return manager && manager->runs > 0;
    }));
    auto manager = currentCollection();
    EXPECT_EQ(manager->bufferOpeningsAtRun, 4);
    EXPECT_TRUE(manager->bufferSetAtRun);
    // Later iterations leave the open buffer alone and do not start collection again.
    auto database = openDatabase();
    ASSERT_TRUE(waitForIterations(*database, 3));
    EXPECT_EQ(manager->buffer->initCalls, 4);
    EXPECT_EQ(manager->runs, 1);
    // The back end was made afresh around the opened buffer, once.
    EXPECT_EQ(BackEndDouble::created, 2);
}

TEST_F(RestartLoopTest, BufferThatOpensAtOnceGetsCollectionStartedByThePass)
{
    start();
    ASSERT_TRUE(waitUntil([&] {
        auto manager = currentCollection();
        return manager && manager->runs > 0;
    }));
    EXPECT_EQ(currentCollection()->bufferOpeningsAtRun, 1);
}

// The managers' last references go on another thread (an HTTP thread, a callback of a client
// library), which destroys them there; the back end's destructor pauses a second. The loop's end,
// after which the program closes its libraries and ends, waits until they are destroyed, not
// only until nothing holds them.
TEST_F(RestartLoopTest, TheLoopEndsOnlyOnceManagersReleasedOnAnotherThreadAreDestroyed)
{
    start();
    ASSERT_TRUE(waitUntil([&] {
        auto manager = currentCollection();
        return manager && manager->runs > 0 && loop.currentTsdbManager() != nullptr;
    }));
    std::atomic<bool> destroyed{false};
    std::thread holder(
        [this, &destroyed, heldCollection = currentCollection(), heldBackEnd = loop.currentTsdbManager()]() mutable {
            // Let go while the loop waits for them at its end.
            while (!exitFlag) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            heldCollection.reset();
            heldBackEnd.reset();
            destroyed = true;
        });
    stop();
    EXPECT_TRUE(destroyed) << "the loop ended while the managers were still being destroyed";
    holder.join();
}

// Meant for a ThreadSanitizer build as well: HTTP threads call the callback while the loop
// replaces the back end.
TEST_F(RestartLoopTest, CallbackWhileTheLoopReplacesTheBackEnd)
{
    start();
    ASSERT_TRUE(waitUntil([&] { return BackEndDouble::created >= 1 && currentCollection() != nullptr; }));

    std::atomic<bool> stopCalling{false};
    std::vector<std::thread> callers;
    callers.reserve(3);
    for (int index = 0; index < 3; ++index) {
        callers.emplace_back([&] {
            while (!stopCalling) {
                loop.onConfigChanged();
                std::this_thread::yield();
            }
        });
    }

    auto database = openDatabase();
    uint32_t tsdbId = 0;
    {
        auto lock = globalConfig.getLock();
        tsdbId = globalConfig.instanceSettings.tsdbId;
    }
    for (int change = 1; change <= 6; ++change) {
        DbSettings record;
        ASSERT_TRUE(database->GetTsdbById(tsdbId, record));
        record.type = change % 2 == 1 ? "Kafka" : "MQTT";
        ASSERT_TRUE(database->UpdateTsdb(record));
        ASSERT_TRUE(waitUntil([&] { return BackEndDouble::created >= change + 1; })) << change;
        ASSERT_TRUE(waitUntil([&] {
            auto backEnd = loop.currentTsdbManager();
            return backEnd && backEnd->getType() == record.type;
        }));
    }
    stopCalling = true;
    for (auto& caller : callers) {
        caller.join();
    }
    EXPECT_GT(BackEndDouble::configChanges, 0);
    EXPECT_GT(currentCollection()->configChanges, 0);
    stop();
    EXPECT_EQ(loop.currentTsdbManager(), nullptr);
}

} // namespace
