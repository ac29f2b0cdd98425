#include "backends/sql/InDoubtCommits.h"
#include "backends/sql/MySqlClientOptions.h"
#include "backends/sql/TimeSeriesDbManager.h"
#include "support/SqlTestBackend.h"

#include "peers/MariaDbServer.h"
#include "support/BreakingProxy.h"
#include "support/BufferTestSupport.h"
#include "support/LogCapture.h"
#include "support/SilentProxy.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <opcua/runtime/FileUtils.h>

#include <mysql.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <sstream>

using quarvo::test::MariaDbServer;

namespace {

using Backend = quarvo::test::SqlTestBackend;

class MySqlBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (MariaDbServer::skipHere()) {
            GTEST_SKIP() << "MariaDB is not installed";
        }
        server = &MariaDbServer::shared();
    }

    DbSettings settings(const std::string& database, const std::string& options = "{}")
    {
        DbSettings result;
        result.type = "MySQL";
        result.host = server->host();
        result.port = server->port();
        result.userName = server->user();
        result.password = server->password();
        result.path = database;
        result.connectionWaitTimeInSeconds = 5;
        result.json = options;
        return result;
    }

    // The values 0 .. count - 1 of 100 variables, each at its own time.
    static std::vector<TEV::kzl::StorageUnit> numberedUnits(int count)
    {
        std::vector<TEV::kzl::StorageUnit> units;
        units.reserve(static_cast<size_t>(count));
        for (int i = 0; i < count; ++i) {
            units.push_back(quarvo::test::unitOf(1 + i % 100, TEV::OpcUa::Variant(static_cast<double>(i)),
                                                 fmt::format("2024-05-01 10:00:{:02}.{:03}", i / 1000, i % 1000)));
        }
        return units;
    }

    // Writes the batch and, as a worker does after a failed write, connects again and writes it
    // again whole; true once it was stored.
    static bool writtenAgainUntilStored(Backend& backend, const std::vector<TEV::kzl::StorageUnit>& units)
    {
        bool stored = backend.writeUnits(units);
        for (int attempt = 0; !stored && attempt < 3; ++attempt) {
            stored = backend.Init(true, true) && backend.writeUnits(units);
        }
        return stored;
    }

    // The rows, the rows of distinct variables and times, and the sum of the values.
    static constexpr const char* storedSummary =
        "SELECT COUNT(*), COUNT(DISTINCT sourceid, time), SUM(COALESCE(value, double_value)) FROM `values`";

    static std::string freshName()
    {
        static std::atomic<int> counter{0};
        return "tsdb_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }

    MariaDbServer* server = nullptr;
};

TEST_F(MySqlBackendTest, CreatesTheDatabaseAndRunsBothScriptsTwice)
{
    for (const char* script : {"init-db-mysql.sql", "init-db-memsql.sql"}) {
        SCOPED_TRACE(script);
        const std::string name = freshName();
        const std::string options =
            std::string(R"({"initScriptName": ")") + QUARVO_SOURCE_DIR + "/runtime/" + script + "\"" +
            (std::string(script) == "init-db-memsql.sql" ? R"(, "MemSQL": true, "MYSQL_DEFAULT_AUTH": "")" : "") + "}";
        for (int run = 0; run < 2; ++run) {
            Backend backend(settings(name, options));
            ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
            EXPECT_TRUE(backend.getMySqlDb());
            EXPECT_EQ(
                backend.getAllFieldsInsertStatement(),
                "INSERT INTO `" + name +
                    "`.`values` (time,sourceid,status,data_type,value,double_value,int_value,string_value) VALUES ");
        }
        server->query(
            "INSERT INTO `values` (time, sourceid, status, data_type) VALUES ('2024-05-01 10:00:00.123456', 5, 0, 0)",
            name);
        EXPECT_EQ(server->query("SELECT time, value IS NULL FROM `values`", name), "2024-05-01 10:00:00.123456|1\n");
    }
}

TEST_F(MySqlBackendTest, WrongPasswordFailsWithoutThePassword)
{
    auto wrong = settings(freshName());
    wrong.password = "not-the-secret-77a";
    wrong.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql";
    Backend backend(wrong);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.Init(false, true));
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_NE(backend.getLastError().find("Failed to create database"), std::string::npos) << backend.getLastError();
    EXPECT_EQ(backend.getLastError().find("not-the-secret-77a"), std::string::npos);
    EXPECT_EQ(output.find("not-the-secret-77a"), std::string::npos);
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
}

// A connection that breaks between two statements of a batch's transaction (the batch of a backlog,
// 10,000 values, takes two INSERTs): the statements after the break never run on a new connection
// outside the transaction. The batch fails, is written again whole as the worker does, and every
// value is stored once.
TEST_F(MySqlBackendTest, ABatchCutOffByALostConnectionIsStoredWholeOnce)
{
    const std::string name = freshName();
    quarvo::test::BreakingProxy proxy(server->port());
    auto viaProxy = settings(name);
    viaProxy.port = proxy.port();
    viaProxy.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql";
    Backend backend(viaProxy);
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    const auto units = numberedUnits(10000);
    ASSERT_GT(units.size(), backend.rowsPerStatement());

    proxy.breakAfterNextExecute();
    EXPECT_TRUE(writtenAgainUntilStored(backend, units)) << backend.getLastError();
    EXPECT_EQ(proxy.broken(), 1);
    EXPECT_EQ(server->query(storedSummary, name), "10000|10000|49995000\n");
}

// The COMMIT of a batch reaches the server, which stores the batch, but its answer never comes
// back: before the batch is written again, the connection that sent the COMMIT is ended and the
// batch looked up; found stored, its records are left out.
TEST_F(MySqlBackendTest, ABatchWhoseCommitGotNoAnswerIsStoredOnce)
{
    const std::string name = freshName();
    quarvo::test::SilentProxy proxy(server->port());
    auto viaProxy = settings(name);
    viaProxy.port = proxy.port();
    viaProxy.timeout = 1000;
    viaProxy.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql";
    Backend backend(viaProxy);
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    const auto units = numberedUnits(10000);
    proxy.loseNextCommit(quarvo::test::SilentProxy::Commit::AnswerWithheld, "");
    EXPECT_TRUE(writtenAgainUntilStored(backend, units)) << backend.getLastError();
    EXPECT_EQ(proxy.lostCommits(), 1);
    EXPECT_EQ(server->query(storedSummary, name), "10000|10000|49995000\n");
}

// As the program runs it: the first batch's COMMIT gets no answer and the back end stops while it
// waits (a SIGTERM of the program); a new back end then starts on the same buffer. A COMMIT the
// server performed is not stored again, a swallowed one (its transaction still open at the
// server, which the new back end ends) is written again: each value once either way.
TEST_F(MySqlBackendTest, AStopWhileTheCommitWaitsForItsAnswerNeitherLosesNorRepeatsTheBatch)
{
    using Commit = quarvo::test::SilentProxy::Commit;
    for (const auto commit : {Commit::AnswerWithheld, Commit::Swallowed}) {
        SCOPED_TRACE(commit == Commit::Swallowed ? "swallowed" : "answer withheld");
        const std::string name = freshName();
        quarvo::test::SilentProxy proxy(server->port());
        auto options = settings(name, R"({"valueType": "default"})");
        options.port = proxy.port();
        options.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql";
        quarvo::test::TempFolder bufferFolder;
        auto buffer = TEV::kzl::LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(bufferFolder)).isGood());
        {
            // The stop, not the back end's timeout, ends the wait for the answer.
            auto waiting = options;
            waiting.timeout = 120000;
            Backend first(waiting);
            first.setLocalBuffer(buffer);
            ASSERT_TRUE(first.Init(false, false));
            ASSERT_TRUE(quarvo::test::waitUntil([&] { return first.isConnected(); }, std::chrono::seconds(60)))
                << first.getLastError();
            proxy.loseNextCommit(commit, "");
            ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, 40, 100));
            ASSERT_TRUE(quarvo::test::waitUntil([&] { return proxy.lostCommits() == 1; }, std::chrono::seconds(60)));
            first.SetStopFlag();
        }
        const std::string file =
            TEV::OpcUa::Utils::combinePath(buffer->getDatabaseFolder(), "mysql-commits-in-doubt.txt");
        EXPECT_GE(InDoubtCommits::recordsIn(file).value_or(0), 1u) << "the question is handed to the next run";

        Backend second(options);
        second.setLocalBuffer(buffer);
        ASSERT_TRUE(second.Init(false, false));
        ASSERT_TRUE(
            quarvo::test::waitUntil([&] { return buffer->getStats().numberOfRecords == 0; }, std::chrono::seconds(120)))
            << second.getLastError();
        EXPECT_EQ(server->query("SELECT COUNT(*), COUNT(DISTINCT sourceid, time), SUM(int_value) FROM `values`", name),
                  "4000|4000|198000\n");
        EXPECT_EQ(InDoubtCommits::recordsIn(file), 0u) << "nothing left once answered";
    }
}

// The COMMIT of a batch never reaches the server (its transaction stays open there until the
// settlement ends the connection, which rolls it back), and the table holds a row of the batch's
// first variable at its first time already: a value of the same source time stored before, as
// repeated source times and the repeats of an at-least-once delivery make. The settlement tells the
// batch from that row: its values are written again, each once.
TEST_F(MySqlBackendTest, ABatchRolledBackBehindARowOfItsFirstVariableAndTimeIsWrittenAgain)
{
    const std::string name = freshName();
    quarvo::test::SilentProxy proxy(server->port());
    auto viaProxy = settings(name);
    viaProxy.port = proxy.port();
    // The lost COMMIT fails by it.
    viaProxy.timeout = 2000;
    viaProxy.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql";
    Backend backend(viaProxy);
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    const auto units = numberedUnits(1000);
    // Variable 1 at the batch's first time, with another value.
    ASSERT_TRUE(backend.writeUnits({quarvo::test::unitOf(1, TEV::OpcUa::Variant(-1.0), "2024-05-01 10:00:00.000")}))
        << backend.getLastError();

    proxy.loseNextCommit(quarvo::test::SilentProxy::Commit::Swallowed, "");
    quarvo::test::LogCapture log;
    EXPECT_FALSE(backend.writeUnits(units));
    ASSERT_EQ(proxy.lostCommits(), 1);
    EXPECT_TRUE(writtenAgainUntilStored(backend, units)) << backend.getLastError();
    EXPECT_EQ(quarvo::test::linesContaining(log, "was not stored and is written again"), 1u);
    EXPECT_EQ(server->query(storedSummary, name), "1001|1000|499499\n");
}

// The file of an earlier version names a batch in doubt by its first row, and that row is in the
// table (the batch was rolled back behind a row of the same variable and time): no exact sign of the
// batch, so its records are written again, each once, never left out. The file is then written in
// this version's form.
TEST_F(MySqlBackendTest, ABatchInDoubtInTheFileOfAnEarlierVersionIsWrittenAgain)
{
    const std::string name = freshName();
    auto options = settings(name, R"({"valueType": "default"})");
    options.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql";
    {
        Backend maker(options);
        ASSERT_TRUE(maker.Init(false, true)) << maker.getLastError();
    }
    // The first row of the batch below: variable 1 at its first time, with another value.
    server->query("INSERT INTO `values` (time, sourceid, status, data_type, int_value) VALUES "
                  "('2024-05-01 10:00:00.000', 1, 0, 6, -1)",
                  name);
    quarvo::test::TempFolder bufferFolder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(bufferFolder)).isGood());
    ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, 5, 10));
    std::vector<TEV::kzl::DbId> records;
    {
        auto batch = std::make_shared<std::vector<TEV::kzl::StorageUnit>>();
        std::atomic<bool> cancel{false};
        ASSERT_TRUE(buffer->ReadBatch(1000, 0, batch, cancel).isGood());
        ASSERT_EQ(batch->size(), 50u);
        for (const auto& unit : *batch) {
            records.push_back(unit.id);
        }
        ASSERT_TRUE(buffer->CancelReadBatch(batch).isGood());
    }
    // As an earlier version wrote it: the slots named after PostgreSQL, "server" twice, the batch
    // named "<server start> <connection> <sourceid> <time>" (of a server run before this one).
    const std::string file = TEV::OpcUa::Utils::combinePath(buffer->getDatabaseFolder(), InDoubtCommits::mySqlFileName);
    {
        InDoubtCommits earlier;
        earlier.open(InDoubtCommits::Database::PostgreSQL, file,
                     fmt::format("server {}:{}, database {}", server->host(), server->port(), name));
        earlier.add("1000 7 1 2024-05-01 10:00:00.000", records);
    }
    ASSERT_EQ(InDoubtCommits::recordsIn(file), 50u);

    quarvo::test::LogCapture log;
    Backend backend(options);
    backend.setLocalBuffer(buffer);
    ASSERT_TRUE(backend.Init(false, false));
    ASSERT_TRUE(
        quarvo::test::waitUntil([&] { return buffer->getStats().numberOfRecords == 0; }, std::chrono::seconds(60)))
        << backend.getLastError();
    EXPECT_EQ(server->query("SELECT COUNT(*), COUNT(DISTINCT sourceid, int_value), SUM(int_value) FROM `values`", name),
              "51|51|224\n");
    EXPECT_EQ(quarvo::test::linesContaining(log, "may be stored twice"), 1u);
    EXPECT_EQ(InDoubtCommits::recordsIn(file), 0u);
    // Both slots of the file: "<slot line> <sequence> <length> <checksum>", then the state; the
    // newer holds nothing, the older the state as it was taken over, both in this version's form.
    std::string text;
    TEV::OpcUa::Utils::readFileToString(file, text, false);
    uint64_t newest = 0;
    std::string newestState;
    for (const size_t slot : {size_t{0}, text.size() / 2}) {
        const std::string header = text.substr(slot, text.find('\n', slot) - slot);
        EXPECT_EQ(header.rfind("quarvo mysql commits in doubt, slot ", 0), 0u) << header;
        std::istringstream fields(header.substr(header.rfind("slot ") + 5));
        uint64_t sequence = 0;
        size_t length = 0;
        fields >> sequence >> length;
        const std::string state = text.substr(slot + header.size() + 1, length);
        EXPECT_EQ(state.rfind("of database " + name + "\n", 0), 0u) << state;
        if (sequence > newest) {
            newest = sequence;
            newestState = state;
        }
    }
    EXPECT_EQ(newestState, "of database " + name + "\n");
}

// The first run writes a backlog through a proxy and is stopped while the path is silent (the proxy
// forwards nothing, either way) at one of several moments: with a COMMIT the server performed and
// whose answer is lost, while a batch is on its way, and after the write's time-out, while the back
// end connects again. What waited on the way reaches the server once the path speaks, after the
// stop. The next run reaches the same server directly (the proxy taken away) and writes what the
// first left in the buffer: every value once.
TEST_F(MySqlBackendTest, AStopBehindASilentPathNeitherLosesNorRepeatsValues)
{
    using namespace std::chrono_literals;
    using Commit = quarvo::test::SilentProxy::Commit;
    enum class Moment { CommitAnswerLost, Writing, Connecting };
    for (const auto moment : {Moment::CommitAnswerLost, Moment::Writing, Moment::Connecting}) {
        SCOPED_TRACE(moment == Moment::CommitAnswerLost ? "commit answer lost"
                     : moment == Moment::Writing        ? "writing"
                                                        : "connecting");
        const std::string name = freshName();
        quarvo::test::SilentProxy proxy(server->port());
        auto options = settings(name, R"({"valueType": "default"})");
        options.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql";
        options.timeout = 1000;
        quarvo::test::TempFolder bufferFolder;
        auto buffer = TEV::kzl::LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(bufferFolder)).isGood());
        const auto rows = [&] {
            return std::strtoll(server->query("SELECT COUNT(*) FROM `values`", name).c_str(), nullptr, 10);
        };
        {
            auto viaProxy = options;
            viaProxy.port = proxy.port();
            Backend first(viaProxy);
            first.setLocalBuffer(buffer);
            ASSERT_TRUE(first.Init(false, false));
            ASSERT_TRUE(quarvo::test::waitUntil([&] { return first.isConnected(); }, 60s)) << first.getLastError();
            if (moment == Moment::CommitAnswerLost) {
                proxy.loseNextCommit(Commit::AnswerWithheld, "");
            }
            ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, 100, 300));
            if (moment == Moment::CommitAnswerLost) {
                ASSERT_TRUE(quarvo::test::waitUntil([&] { return proxy.lostCommits() == 1; }, 60s));
            } else {
                ASSERT_TRUE(quarvo::test::waitUntil([&] { return rows() > 0; }, 60s)) << first.getLastError();
            }
            proxy.silence();
            if (moment == Moment::Connecting) {
                ASSERT_TRUE(quarvo::test::waitUntil([&] { return !first.isConnected(); }, 60s));
            }
            first.SetStopFlag();
        }
        proxy.speak();

        Backend second(options);
        second.setLocalBuffer(buffer);
        ASSERT_TRUE(second.Init(false, false));
        ASSERT_TRUE(quarvo::test::waitUntil([&] { return buffer->getStats().numberOfRecords == 0; }, 120s))
            << second.getLastError();
        EXPECT_EQ(server->query("SELECT COUNT(*), COUNT(DISTINCT sourceid, time), SUM(int_value) FROM `values`", name),
                  "30000|30000|4485000\n");
    }
}

// A server that writes fewer rows a second than a whole catch-up batch needs within the timeout:
// the client's wait for the answer runs out, the batch is halved for the next try, and the backlog
// drains; once writes are quick again the batches grow back to their full size.
TEST_F(MySqlBackendTest, ABacklogDrainsIntoADatabaseTooSlowForAWholeBatchWithinTheTimeLimit)
{
    const std::string name = freshName();
    // 10 ms for every 100 rows (the rows of one of the 100 variables): 50,000 values take 5 s,
    // past the limit of 4 s; 25,000 take 2.5 s.
    std::string script;
    TEV::OpcUa::Utils::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-mysql.sql", script, false);
    script += "\nCREATE TRIGGER IF NOT EXISTS slow_rows BEFORE INSERT ON [databaseName].[TableName] FOR EACH ROW "
              "SET @slept = IF(NEW.sourceid = 1, SLEEP(0.01), 0);\n";
    quarvo::test::TempFolder folder;
    TEV::OpcUa::Utils::saveStringToFile(script, folder.file("slow.sql"));
    auto options = settings(name, R"({"valueType": "default", "numberOfConnections": 1})");
    options.initScript = folder.file("slow.sql");
    options.timeout = 4000;

    auto buffer = TEV::kzl::LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    constexpr uint32_t variables = 100;
    ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, variables, 600, 0));

    quarvo::test::LogCapture log;
    Backend backend(options);
    backend.setLocalBuffer(buffer);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(backend.Init(false, false));
    const bool slowDrained = backend.drains(*buffer, std::chrono::seconds(90));
    EXPECT_GE(quarvo::test::linesContaining(log, "was not written within the time limit"), 1u);

    // Quick again: the next backlog goes in batches of the full size once more.
    server->query("DROP TRIGGER slow_rows", name);
    ASSERT_NO_FATAL_FAILURE(quarvo::test::storeCountingValues(*buffer, variables, 300, 600));
    const bool quickDrained = slowDrained && backend.drains(*buffer, std::chrono::seconds(90));
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(slowDrained) << backend.getLastError();
    ASSERT_TRUE(quickDrained) << backend.getLastError();
    EXPECT_GE(quarvo::test::linesContaining(log, "writes batches of the full size again"), 1u);
    // Every value once, each variable's 900 values in order: no part of a timed-out batch stayed.
    EXPECT_EQ(server->query("SELECT COUNT(*), COUNT(DISTINCT sourceid, time), COUNT(DISTINCT sourceid), "
                            "MIN(int_value), MAX(int_value), SUM(int_value) FROM `values`",
                            name),
              "90000|90000|100|0|899|40455000\n");
}

TEST(MySqlClientOptionsTest, OptionsTheClientRefusesAreReported)
{
    struct Case {
        const char* options;
        size_t warnings;
    };
    const std::vector<Case> cases = {
        {"{}", 0},
        {R"({"MYSQL_OPT_SSL_MODE": 4, "MYSQL_OPT_SSL_CA": "/etc/ca.pem"})", 0},
        {R"({"MYSQL_OPT_SSL_MODE": "4"})", 0},
        {R"({"MYSQL_OPT_RETRY_COUNT": 3})", 1},
        {R"({"MYSQL_OPT_SSL_KEY": "", "MYSQL_OPT_RECONNECT": false})", 0},
        // The back end reconnects itself; the client's own reconnect is never turned on.
        {R"({"MYSQL_OPT_RECONNECT": true})", 1},
        {"not json", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        DbSettings settings;
        settings.json = c.options;
        quarvo::test::LogCapture log;
        MYSQL* handle = mysql_init(nullptr);
        EXPECT_EQ(MySqlClientOptions::apply(handle, settings).size(), c.warnings);
        mysql_close(handle);
        if (std::string(c.options) == "not json") {
            EXPECT_EQ(log.texts(spdlog::level::err).size(), 1u);
        }
    }
}

} // namespace
