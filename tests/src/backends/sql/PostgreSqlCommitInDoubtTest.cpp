// A PostgreSQL back end whose COMMIT gets no answer: a proxy between it and the server loses the
// COMMIT of a batch on the way, after the server performed it (the answer withheld) or before (the
// COMMIT swallowed, its transaction left open). Whatever became of the batch, and however the back
// end goes on (a stop and a new start on the same buffer, later batches cut otherwise), every value
// ends up stored once.

#include "support/SqlTestBackend.h"

#include "backends/sql/InDoubtCommits.h"
#include "buffer/LocalbufferManager.h"
#include "peers/PostgreSqlServer.h"
#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/PostgresBackendSettings.h"
#include "support/SilentProxy.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using quarvo::test::PostgreSqlServer;
using quarvo::test::SilentProxy;
using quarvo::test::SqlTestBackend;
using quarvo::test::TempFolder;
using quarvo::test::waitUntil;
using TEV::OpcUa::DateTime;

namespace {

class PostgreSqlCommitInDoubtTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        server = &PostgreSqlServer::shared();
    }

    // A new proxy and a new database for each case.
    void startCase()
    {
        proxy.reset();
        proxy.emplace(server->port());
        database = "in_doubt_" + std::to_string(::getpid()) + "_" + std::to_string(++databases);
    }

    // The back end's settings, reaching the server through the proxy. Its script makes the table
    // alone: a transaction left open by a swallowed COMMIT holds a lock on the table, which
    // the script's ALTER TABLE and CREATE INDEX would wait for at every connection.
    DbSettings settings(const std::string& json = "{\"valueType\": \"default\"}") const
    {
        DbSettings result = quarvo::test::postgresBackendSettings(*server, database);
        result.port = proxy->port();
        result.json = json;
        result.initScript = scriptFolder.file("table.sql");
        TEV::OpcUa::Utils::saveStringToFile("CREATE TABLE IF NOT EXISTS [TableName] (time TIMESTAMP(6) NULL, sourceid "
                                            "INTEGER NOT NULL, status INTEGER NOT NULL, data_type SMALLINT NOT NULL, "
                                            "value [ValueType] NULL, double_value DOUBLE PRECISION NULL, int_value "
                                            "BIGINT NULL, string_value TEXT NULL);\n",
                                            result.initScript);
        return result;
    }

    // The stored values of each variable, in their order.
    std::map<uint32_t, std::vector<int64_t>> storedValues() const
    {
        std::map<uint32_t, std::vector<int64_t>> stored;
        std::istringstream lines(server->psql("SELECT sourceid, int_value FROM \"values\" ORDER BY sourceid, time, "
                                              "int_value",
                                              database));
        std::string line;
        while (std::getline(lines, line)) {
            const size_t bar = line.find('|');
            if (bar != std::string::npos) {
                stored[std::stoul(line.substr(0, bar))].push_back(std::stoll(line.substr(bar + 1)));
            }
        }
        return stored;
    }

    // The in-doubt file of a buffer.
    static std::string inDoubtFile(const TEV::kzl::LocalbufferManager& buffer)
    {
        return TEV::OpcUa::Utils::combinePath(buffer.getDatabaseFolder(), InDoubtCommits::fileName);
    }

    // Each variable 1..variables holds 0..perVariable-1, each once.
    void expectEachValueOnce(uint32_t variables, int64_t perVariable) const
    {
        const auto stored = storedValues();
        EXPECT_EQ(stored.size(), variables);
        std::vector<int64_t> expected(static_cast<size_t>(perVariable));
        for (int64_t i = 0; i < perVariable; ++i) {
            expected[static_cast<size_t>(i)] = i;
        }
        for (const auto& [variable, values] : stored) {
            EXPECT_EQ(values, expected) << "variable " << variable;
        }
    }

    PostgreSqlServer* server = nullptr;
    TempFolder scriptFolder;
    std::optional<SilentProxy> proxy;
    std::string database;
    inline static int databases = 0;
};

// As the program runs it, with the default workers and batch size: the first batch's COMMIT is lost
// and the back end stops while it waits for the answer (a SIGTERM of the program), then a new one
// starts on the same buffer. The server's answer to what became of that transaction may still
// be "in progress" at the new start (a swallowed COMMIT until the proxy lets its connection go).
TEST_F(PostgreSqlCommitInDoubtTest, AStopWhileTheCommitWaitsForItsAnswerNeitherLosesNorRepeatsTheBatch)
{
    struct Case {
        const char* name;
        SilentProxy::Commit commit;
        const char* resolution;
    };
    for (const Case& c : {Case{"performed, answer withheld", SilentProxy::Commit::AnswerWithheld, "was stored."},
                          Case{"swallowed", SilentProxy::Commit::Swallowed, "was not stored and is written again."}}) {
        SCOPED_TRACE(c.name);
        startCase();
        TempFolder bufferFolder;
        auto buffer = TEV::kzl::LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(bufferFolder)).isGood());
        // The stop, not the back end's timeout, ends the wait for the answer.
        auto options = settings();
        options.timeout = 120000;
        {
            SqlTestBackend first(options);
            first.setLocalBuffer(buffer);
            ASSERT_TRUE(first.Init(false, false));
            ASSERT_TRUE(waitUntil([&] { return first.isConnected(); }, 60s)) << first.getLastError();
            proxy->loseNextCommit(c.commit, "COPY");
            ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, 40, 100));
            ASSERT_TRUE(waitUntil([&] { return proxy->lostCommits() == 1; }, 60s));
            first.SetStopFlag();
        }
        const std::string file =
            TEV::OpcUa::Utils::combinePath(buffer->getDatabaseFolder(), "postgresql-commits-in-doubt.txt");
        EXPECT_TRUE(TEV::OpcUa::Utils::fileExists(file)) << "the question is handed to the next run";

        quarvo::test::LogCapture log;
        SqlTestBackend second(settings());
        second.setLocalBuffer(buffer);
        ASSERT_TRUE(second.Init(false, false));
        if (c.commit == SilentProxy::Commit::Swallowed) {
            // The transaction stays open on the server: the records wait, the others go on.
            ASSERT_TRUE(waitUntil([&] { return quarvo::test::linesContaining(log, "still in progress") > 0; }, 60s))
                << second.getLastError();
            proxy->releaseHeldServers();
        }
        ASSERT_TRUE(waitUntil([&] { return buffer->getStats().numberOfRecords == 0; }, 120s)) << second.getLastError();
        expectEachValueOnce(40, 100);
        // Another worker's COMMIT cut short by the stop is in doubt as well, and answered alike.
        EXPECT_GE(quarvo::test::linesContaining(log, c.resolution), 1u);
        EXPECT_EQ(InDoubtCommits::recordsIn(file), 0u) << "nothing left once answered";
    }
}

// Within one run the records of the batch in doubt come back cut otherwise: some with other
// values in the next batch, the rest in the one after. A COMMIT the server performed stores each
// value once, and a swallowed one is written again only once the server ended its transaction;
// meanwhile the records wait and the write says why.
TEST_F(PostgreSqlCommitInDoubtTest, RecordsOfABatchInDoubtAreSettledInWhicheverLaterBatchTheyCome)
{
    for (const auto commit : {SilentProxy::Commit::AnswerWithheld, SilentProxy::Commit::Swallowed}) {
        SCOPED_TRACE(commit == SilentProxy::Commit::Swallowed ? "swallowed" : "answer withheld");
        startCase();
        // A short timeout: the lost COMMIT fails by it.
        auto options = settings("{\"valueType\": \"default\", \"numberOfConnections\": 1}");
        options.timeout = 5000;
        SqlTestBackend backend(options);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
        testing::internal::GetCapturedStdout();

        // A batch of the default size: 10 variables, 100 values each, as the buffer numbers them.
        std::vector<TEV::kzl::StorageUnit> units;
        for (int64_t counter = 0; counter < 110; ++counter) {
            for (uint32_t variable = 1; variable <= 10; ++variable) {
                auto unit = quarvo::test::unitOf(variable, counter);
                unit.data.dataValue.sourceTimestamp.fromMillisecondsSinceUnixEpoch(1714557600000 + counter);
                unit.id = {1714557600000, units.size() + 1};
                units.push_back(unit);
            }
        }
        const std::vector<TEV::kzl::StorageUnit> inDoubt(units.begin(), units.begin() + 1000);
        const std::vector<TEV::kzl::StorageUnit> newer(units.begin() + 1000, units.end());

        proxy->loseNextCommit(commit, "COPY");
        quarvo::test::LogCapture log;
        EXPECT_FALSE(backend.writeUnits(inDoubt));
        ASSERT_EQ(proxy->lostCommits(), 1);
        ASSERT_TRUE(waitUntil([&] { return backend.Init(true, true); }, 30s)) << backend.getLastError();

        // The first 400 records with 100 newer values, then the other 600.
        std::vector<TEV::kzl::StorageUnit> next(inDoubt.begin(), inDoubt.begin() + 400);
        next.insert(next.end(), newer.begin(), newer.end());
        const std::vector<TEV::kzl::StorageUnit> rest(inDoubt.begin() + 400, inDoubt.end());
        if (commit == SilentProxy::Commit::Swallowed) {
            EXPECT_FALSE(backend.writeUnits(next));
            EXPECT_NE(backend.getLastError().find("still in progress"), std::string::npos) << backend.getLastError();
            EXPECT_FALSE(backend.writeUnits(rest));
            EXPECT_EQ(quarvo::test::linesContaining(log, "the batch whose commit got no answer is still in progress"),
                      1u)
                << "once, then summarised";
            proxy->releaseHeldServers();
            ASSERT_TRUE(waitUntil([&] { return backend.writeUnits(next); }, 30s)) << backend.getLastError();
        } else {
            ASSERT_TRUE(backend.writeUnits(next)) << backend.getLastError();
        }
        ASSERT_TRUE(backend.writeUnits(rest)) << backend.getLastError();
        expectEachValueOnce(10, 110);
        EXPECT_EQ(quarvo::test::linesContaining(log, "the batch whose commit got no answer was"), 1u);
    }
}

// A file that cannot be read is said once and renamed aside with the time, and its records are
// written again; the next start finds a file of its own and says nothing about it.
TEST_F(PostgreSqlCommitInDoubtTest, AFileThatCannotBeReadIsSetAsideOnce)
{
    startCase();
    TempFolder bufferFolder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(bufferFolder)).isGood());
    const std::string file = inDoubtFile(*buffer);
    const std::string garbage = "quarvo postgresql commits in doubt\nnot a server line\n";
    ASSERT_EQ(TEV::OpcUa::Utils::saveStringToFile(garbage, file), "");
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "first start" : "next start");
        quarvo::test::LogCapture log;
        SqlTestBackend backend(settings());
        backend.setLocalBuffer(buffer);
        ASSERT_TRUE(backend.Init(false, false));
        ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, 5, 10, start * 10));
        ASSERT_TRUE(waitUntil([&] { return buffer->getStats().numberOfRecords == 0; }, 60s)) << backend.getLastError();
        EXPECT_EQ(quarvo::test::linesContaining(log, "cannot be read"), start == 0 ? 1u : 0u);
        backend.SetStopFlag();
    }
    expectEachValueOnce(5, 20);
    std::vector<std::string> aside;
    for (const auto& entry : std::filesystem::directory_iterator(buffer->getDatabaseFolder())) {
        if (entry.path().filename().string().rfind(std::string(InDoubtCommits::fileName) + ".unreadable-", 0) == 0) {
            std::string text;
            TEV::OpcUa::Utils::readFileToString(entry.path().string(), text, false);
            EXPECT_EQ(text, garbage) << "kept as it was";
            aside.push_back(entry.path().filename().string());
        }
    }
    ASSERT_EQ(aside.size(), 1u);
    // The time in the name: "<file>.unreadable-20240501T100000Z".
    EXPECT_EQ(aside[0].size(), std::string(InDoubtCommits::fileName).size() + 28) << aside[0];
    EXPECT_EQ(InDoubtCommits::recordsIn(file), 0u);
}

// The buffer's disk fills while a COMMIT waits for its answer (it filled during the outage that
// cut the answer short): the state is kept all the same, and the next run, still on a full disk,
// leaves the batch the server committed out and stores every value once.
TEST_F(PostgreSqlCommitInDoubtTest, TheStateIsKeptOnAFullBufferDisk)
{
    TempFolder folder;
    const std::string disk = folder.file("disk");
    std::filesystem::create_directories(disk);
    if (::mount("quarvo-test", disk.c_str(), "tmpfs", 0, "size=24m") != 0) {
        GTEST_SKIP() << "a tmpfs cannot be mounted here";
    }
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{disk};
    startCase();
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    auto bufferSettings = quarvo::test::bufferSettings(folder, R"({"dbReserve": 0.005859375})"); // 6 MiB
    bufferSettings.folderName = disk + "/localStorage";
    ASSERT_TRUE(buffer->Init(bufferSettings).isGood());
    const std::string file = inDoubtFile(*buffer);
    auto options = settings();
    options.timeout = 120000;
    {
        SqlTestBackend first(options);
        first.setLocalBuffer(buffer);
        ASSERT_TRUE(first.Init(false, false));
        ASSERT_TRUE(waitUntil([&] { return first.isConnected(); }, 60s)) << first.getLastError();
        proxy->loseNextCommit(SilentProxy::Commit::AnswerWithheld, "COPY");
        ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, 40, 100));
        ASSERT_TRUE(waitUntil([&] { return proxy->lostCommits() == 1; }, 60s));
        // Every byte of the disk taken.
        std::ofstream filler(disk + "/filler", std::ios::binary);
        const std::string block(64 * 1024, 'x');
        while (filler.write(block.data(), static_cast<std::streamsize>(block.size())) && filler.flush()) {
        }
        filler.clear();
        while (filler.write("x", 1) && filler.flush()) {
        }
        ASSERT_NE(TEV::OpcUa::Utils::saveStringToFile("x", disk + "/probe"), "") << "the disk is full";
        first.SetStopFlag();
    }
    EXPECT_GT(InDoubtCommits::recordsIn(file).value_or(0), 0u) << "the question is handed to the next run";

    quarvo::test::LogCapture log;
    SqlTestBackend second(settings());
    second.setLocalBuffer(buffer);
    ASSERT_TRUE(second.Init(false, false));
    // The answer is kept on the full disk as well; then the disk gets room for the buffer's
    // deletions, which LMDB makes on pages of their own.
    ASSERT_TRUE(waitUntil([&] { return quarvo::test::linesContaining(log, "was stored.") > 0; }, 60s))
        << second.getLastError();
    std::filesystem::remove(disk + "/filler");
    ASSERT_TRUE(waitUntil([&] { return buffer->getStats().numberOfRecords == 0; }, 120s)) << second.getLastError();
    expectEachValueOnce(40, 100);
    EXPECT_EQ(quarvo::test::linesContaining(log, "could not be kept"), 0u);
    EXPECT_EQ(InDoubtCommits::recordsIn(file), 0u);
}

} // namespace
