/*
 * Runs a storage back end against a real PostgreSQL server that is stopped, restarted, given
 * another certificate or slowed down, and checks which values end up in the table. In the buffered
 * tests notifications go into a local buffer, the back end's workers write them in batches, and
 * the test reads the rows back through the back end's own session. Each variable counts up from
 * zero, so a lost, repeated or swapped value shows as a difference between a value and its place.
 * Tests that stop the server own one, while the others share one server and use database names
 * with the process id in them.
 */
#include "support/SqlTestBackend.h"

#include "peers/PostgreSqlServer.h"
#include "support/BufferTestSupport.h"
#include "support/CommandOutput.h"
#include "support/LogCapture.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <opcua/runtime/FileUtils.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <numeric>
#include <regex>
#include <sstream>
#include <thread>

using namespace std::chrono_literals;
using quarvo::test::PostgreSqlServer;
using quarvo::test::SqlTestBackend;
using quarvo::test::TempFolder;
using quarvo::test::waitUntil;
using TEV::OpcUa::DateTime;

namespace {

// Tests that stop and start their own PostgreSQL server.
class PostgreSqlOutageTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip in SetUp keeps the test body from running, so no test tries to create a server
        // where none is installed.
        if (PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
    }

    // Starts the back end on a buffer that holds values already and waits until it has taken them.
    static ::testing::AssertionResult drainInto(SqlTestBackend& backend,
                                                const std::shared_ptr<TEV::kzl::LocalbufferManager>& buffer)
    {
        backend.setLocalBuffer(buffer);
        // GoogleTest allows one capture of stdout at a time, so a caller must not hold one of its
        // own when it calls this helper.
        testing::internal::CaptureStdout();
        const bool started = backend.Init(false, false);
        // The wait is entered only after a successful Init, so a back end that did not start fails
        // at once instead of after 60 s.
        const bool drained = started && waitUntil([&] { return buffer->getStats().numberOfRecords == 0; }, 60s);
        // Ends the capture on success and failure alike, before the result is built, so that later
        // output is visible again.
        testing::internal::GetCapturedStdout();
        if (drained) {
            return ::testing::AssertionSuccess();
        }
        return ::testing::AssertionFailure() << (started ? "not drained: " : "not started: ") << backend.getLastError();
    }

    // The values table's script with an identity column that numbers the rows as they arrive.
    std::string arrivalScript()
    {
        // The statement is appended, so it runs after those of the script it extends, and IF NOT
        // EXISTS lets it run again on a table that has the column. With several connections the
        // numbers of different variables interleave, but the rows of one variable can still be
        // compared in their order. The file lies in the fixture's folder and is valid as long as
        // the fixture.
        std::string script;
        TEV::OpcUa::Utils::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql", script,
                                            false);
        script += "\nALTER TABLE [TableName] ADD COLUMN IF NOT EXISTS arrival BIGINT GENERATED ALWAYS AS IDENTITY;\n";
        TEV::OpcUa::Utils::saveStringToFile(script, folder.file("arrival.sql"));
        return folder.file("arrival.sql");
    }

    static DbSettings settings(const PostgreSqlServer& server, const std::string& database,
                               const std::string& options = "{}")
    {
        // Callers get their own copy and change single fields afterwards, such as the wait time or
        // the script. The options are the text of a JSON object, and the default is an empty one.
        DbSettings result;
        result.type = "PostgreSQL";
        result.host = server.host();
        result.port = server.port();
        result.userName = server.user();
        result.password = server.password();
        result.path = database;
        result.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql";
        result.connectionWaitTimeInSeconds = 5;
        result.json = options;
        return result;
    }

    // A fixture member outlives the local servers, buffers and back ends of the test body, which
    // keep using files in this folder until they are destroyed.
    TempFolder folder;
};

TEST_F(PostgreSqlOutageTest, AServerStartedLateWithinTheWaitIsReachedByTheSameCall)
{
    PostgreSqlServer server;
    server.stopServer();
    auto late = settings(server, "late_start");
    // The server is started after 3 s, which leaves about 7 s of this window for its start and a
    // new attempt.
    late.connectionWaitTimeInSeconds = 10;
    SqlTestBackend backend(late);
    testing::internal::CaptureStdout();
    std::atomic<bool> connected{false};
    // The server is started from this thread: it ends with the thread that started it.
    std::thread connecting([&] { connected = backend.Init(false, true); });
    // The delay is what the test is about.
    std::this_thread::sleep_for(3s);
    server.startServer();
    // Init may still print and set the last error until the thread ends, so the output and the
    // error are read only after the join.
    connecting.join();
    const std::string output = testing::internal::GetCapturedStdout();
    EXPECT_TRUE(connected) << backend.getLastError();
    // The message of a failed attempt proves that Init began while the server was down. Without
    // this check the test would also pass if the first attempt came after the start.
    EXPECT_NE(output.find("Failed to connect to the TSDB data base [PostgreSQL] at 127.0.0.1:"), std::string::npos);
}

TEST_F(PostgreSqlOutageTest, TlsVerifiesTheServerAgainstTheConfiguredAuthority)
{
    // A test authority, a certificate for 127.0.0.1 and one for another host name.
    const auto file = [this](const char* name) { return folder.file(name); };
    // Each word of the loop holds a name and a subject alternative name, split at the first colon:
    // "other:DNS:other.example" gives n=other and san=DNS:other.example. Both certificates are
    // signed by the same authority, so they differ in the host they are valid for, not in who
    // vouches for them.
    std::ostringstream commands;
    commands << "(cd " << folder.file("") << " && "
             << "openssl req -x509 -newkey rsa:2048 -nodes -keyout ca.key -out ca.crt -days 2 -subj /CN=quarvo-test-ca "
                "&& "
             << "for name in good:IP:127.0.0.1 other:DNS:other.example; do n=${name%%:*}; san=${name#*:}; "
             << "openssl req -newkey rsa:2048 -nodes -keyout $n.key -out $n.csr -subj /CN=$n && "
             << "printf 'subjectAltName=%s\\n' $san > $n.ext && "
             << "openssl x509 -req -in $n.csr -CA ca.crt -CAkey ca.key -CAcreateserial -out $n.crt -days 2 "
                "-extfile $n.ext || exit 1; done)";
    const std::string output = quarvo::test::commandOutput(commands.str());
    // This is the last file the commands produce. A failed step ends the chain, so it is reached
    // only after the steps before it worked.
    ASSERT_TRUE(TEV::OpcUa::Utils::fileExists(file("other.crt"))) << output;

    std::string text;
    TEV::OpcUa::Utils::readFileToString(file("other.crt"), text, false);
    TEV::OpcUa::Utils::saveStringToFile(text, file("server.crt"));
    TEV::OpcUa::Utils::readFileToString(file("other.key"), text, false);
    TEV::OpcUa::Utils::saveStringToFile(text, file("server.key"));
    PostgreSqlServer::Options options;
    // The server gets fixed file names. The second half of the test can then exchange the
    // certificate by overwriting the two files, with the same options.
    options.tlsCertificate = file("server.crt");
    options.tlsKey = file("server.key");
    PostgreSqlServer server(options);

    // The pieces join to a JSON object of the form {"sslrootcert": "<folder>/ca.crt"}.
    auto secure = settings(server, "tls_db", R"({"sslrootcert": ")" + file("ca.crt") + "\"}");
    secure.useSecureMode = true;
    // The refusal is expected and does not go away by waiting, so no time is granted for further
    // attempts.
    secure.connectionWaitTimeInSeconds = 0;
    {
        SqlTestBackend backend(secure);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(backend.Init(false, true)) << "a certificate for another host is refused";
        testing::internal::GetCapturedStdout();
        // The error has to name the host in the certificate. This tells a refusal for the wrong
        // host from other failures, such as a server that is not running.
        EXPECT_NE(backend.getLastError().find("other.example"), std::string::npos) << backend.getLastError();
    }

    // PostgreSQL reads its certificate and key when it starts or reloads its configuration, so new
    // files need the restart to take effect.
    server.stopServer();
    TEV::OpcUa::Utils::readFileToString(file("good.crt"), text, false);
    TEV::OpcUa::Utils::saveStringToFile(text, file("server.crt"));
    TEV::OpcUa::Utils::readFileToString(file("good.key"), text, false);
    TEV::OpcUa::Utils::saveStringToFile(text, file("server.key"));
    server.startServer();
    {
        SqlTestBackend backend(secure);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(backend.Init(false, true)) << backend.getLastError();
        testing::internal::GetCapturedStdout();
        // The row for the session's own server process shows that this very connection is
        // encrypted, which a successful Init alone would not prove.
        EXPECT_EQ(quarvo::test::rowsOf(backend, "SELECT ssl FROM pg_stat_ssl WHERE pid = pg_backend_pid()"), "t\n");
    }
}

TEST_F(PostgreSqlOutageTest, AReadAfterTheServerStoppedFailsAndAReadAfterItsRestartSucceeds)
{
    PostgreSqlServer server;
    SqlTestBackend backend(settings(server, "reads"));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(backend.Init(false, true)) << backend.getLastError();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(backend.writeUnits({quarvo::test::unitOf(5, 1.5)}));
    DateTime from;
    from.parse("2024-05-01 10:00:00");
    DateTime to;
    to.parse("2024-05-01 11:00:00");
    std::vector<TsdbRecord> records;
    // This read shows that the range is right while the server runs. It also leaves one record in
    // the vector, which gives the later check for an empty vector its meaning.
    ASSERT_TRUE(backend.Read(records, 5, from, to));
    ASSERT_EQ(records.size(), 1u);

    server.stopServer();
    // Created after the stop, so the counts below cover only what is logged during the outage.
    quarvo::test::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(backend.Read(records, 5, from, to));
    testing::internal::GetCapturedStderr();
    // The record of the earlier read must be gone: a failed read leaves no old values that a
    // caller could take for a result.
    EXPECT_TRUE(records.empty());
    EXPECT_EQ(quarvo::test::linesContaining(log, "lost the connection to the database while reading"), 1u);
    // A write fails alike, and says it was a write.
    EXPECT_FALSE(backend.writeUnits({quarvo::test::unitOf(5, 2.5)}));
    EXPECT_EQ(quarvo::test::linesContaining(log, "writing values failed"), 1u);
    // rfind with position 0 looks for the text at the very start, so a result of 0 means that the
    // error begins with it.
    EXPECT_EQ(backend.getLastError().rfind("writing 1 values failed: [", 0), 0u) << backend.getLastError();
    // Lines for the operator name no place in the source.
    const std::regex sourceLocation(R"(\.(cpp|h)\b|src/\w+/\d+)");
    // The pattern finds a file name such as "Store.cpp" and a path with a number such as
    // "src/sql/120". Lines below the warning level are not checked and may contain either.
    for (const auto& line : log.lines()) {
        if (line.level >= spdlog::level::warn) {
            EXPECT_FALSE(std::regex_search(line.text, sourceLocation)) << line.text;
        }
    }

    server.startServer();
    // The failed write took the back end's connection down: connected again as the start-up loop
    // does.
    testing::internal::CaptureStdout();
    EXPECT_TRUE(waitUntil([&] { return backend.Init(true, true); }, 30s)) << backend.getLastError();
    testing::internal::GetCapturedStdout();
    // The same range that could not be read during the outage gives its one record again.
    EXPECT_TRUE(backend.Read(records, 5, from, to));
    EXPECT_EQ(records.size(), 1u);
}

// Ten counting variables flow through the buffer into PostgreSQL while the server is stopped
// for a while (QUARVO_OUTAGE_SECONDS, 30 by default) and started again: every value arrives once
// and in order per variable.
TEST_F(PostgreSqlOutageTest, EveryValueArrivesExactlyOnceAcrossAnOutage)
{
    // A text that is not a number becomes 0 in atoi, and the server is then started again right
    // after it was stopped.
    const char* configured = std::getenv("QUARVO_OUTAGE_SECONDS");
    const auto outage = std::chrono::seconds(configured != nullptr ? std::atoi(configured) : 30);
    PostgreSqlServer server;
    // The test's script: the values table with an identity column that shows the order of arrival.
    std::string script;
    TEV::OpcUa::Utils::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql", script,
                                        false);
    script += "\nALTER TABLE [TableName] ADD COLUMN IF NOT EXISTS arrival BIGINT GENERATED ALWAYS AS IDENTITY;\n";
    TEV::OpcUa::Utils::saveStringToFile(script, folder.file("outage.sql"));
    auto options = settings(server, "outage", R"({"valueType": "default"})");
    options.initScript = folder.file("outage.sql");
    // The producer makes at most 10 values every 10 ms, or 1,000 a second. An outage of 30 s thus
    // leaves up to 30,000 values waiting, which is 150 batches of this size.
    options.numberOfValuesInWriteBatch = 200;
    options.maxWriteInterval = 100;

    auto buffer = TEV::kzl::LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    SqlTestBackend backend(options);
    backend.setLocalBuffer(buffer);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(backend.Init(false, false));
    // The result of Init is not taken as proof of a connection. The connection is awaited
    // separately, so that the outage later interrupts a back end that was really connected.
    ASSERT_TRUE(waitUntil([&] { return backend.isConnected(); }, 30s)) << backend.getLastError();

    std::atomic<bool> producing{true};
    std::atomic<int64_t> produced{0};
    std::thread producer([&] {
        int64_t counter = 0;
        while (producing) {
            std::vector<TEV::OpcUa::MonitoredItemNotification> items(10);
            for (uint32_t variable = 0; variable < 10; ++variable) {
                items[variable].clientHandle = variable + 1;
                items[variable].dataValue.value = counter;
                items[variable].dataValue.sourceTimestamp = DateTime(true);
            }
            auto flags = quarvo::test::contexts(items.size());
            // The counter moves on only when the buffer took the values, so a refused write is
            // repeated with the same number. The buffered sequence has no gaps of its own, which
            // the comparison of value and place relies on.
            if (buffer->Write(items, 1, flags).isGood()) {
                ++counter;
                produced += 10;
            }
            std::this_thread::sleep_for(10ms);
        }
    });
    // As the start-up loop does: ask for a connection each second while not connected.
    auto keepConnecting = [&](std::chrono::steady_clock::duration period) {
        // The period is a lower limit: a pass that begins just before the end still finishes its
        // Init and its sleep.
        const auto end = std::chrono::steady_clock::now() + period;
        while (std::chrono::steady_clock::now() < end) {
            // A working connection is left alone, and Init is called again only after it was lost.
            if (!backend.isConnected()) {
                backend.Init(true, false);
            }
            std::this_thread::sleep_for(1s);
        }
    };
    keepConnecting(3s);
    server.stopServer();
    keepConnecting(outage);
    server.startServer();
    // The producer still runs here, so new values join the backlog while it is being written. This
    // is where an error in the order would show.
    keepConnecting(3s);
    // The producer is stopped and joined before the drain. Otherwise the buffer would keep filling
    // and the number of produced values would still change.
    producing = false;
    producer.join();
    const bool drained = backend.drains(*buffer, 120s);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(drained) << backend.getLastError();

    std::map<uint32_t, std::vector<int64_t>> arrived;
    // A missing value is recorded as -1, which matches no place because places start at 0.
    backend.getSession()->query(
        "SELECT sourceid, int_value FROM \"values\" ORDER BY arrival", {},
        [&](const SqlSession::Row& row) { arrived[std::stoul(*row[0])].push_back(row[1] ? std::stoll(*row[1]) : -1); });
    int64_t total = 0;
    for (const auto& [variable, values] : arrived) {
        total += static_cast<int64_t>(values.size());
        for (size_t i = 0; i < values.size(); ++i) {
            // The value must equal its place. With 0, 1, 1, 2 the repeated 1 is reported at place
            // 2, and with 0, 2 the lost 1 is noticed at place 1. Only the first difference of a
            // variable is reported, as the ones after it mostly follow from it.
            if (values[i] != static_cast<int64_t>(i)) {
                ADD_FAILURE() << "variable " << variable << ": value " << values[i] << " arrived at place " << i;
                break;
            }
        }
    }
    EXPECT_EQ(arrived.size(), 10u);
    // The comparison above cannot see values missing at the end: 0 to 98 looks complete even if 99
    // was produced. The total finds them.
    EXPECT_EQ(total, produced.load());
}

// Each worker of a PostgreSQL back end writes on its own connection, and the values of one
// variable still arrive in their order.
TEST_F(PostgreSqlOutageTest, SeveralWorkersWriteOnTheirOwnConnectionsAndKeepEachVariablesOrder)
{
    PostgreSqlServer& server = PostgreSqlServer::shared();
    int run = 0;
    // A new back end runs four workers; "numberOfConnections" sets their number.
    struct Case {
        const char* json;
        // The expected count as text with its line end, as the query helper returns it: four
        // workers and the back end's own connection give "5\n".
        const char* connections;
    };
    for (const Case& c : {Case{"{\"valueType\": \"default\"}", "5\n"},
                          Case{"{\"valueType\": \"default\", \"numberOfConnections\": 2}", "3\n"}}) {
        SCOPED_TRACE(c.json);
        // Each case gets its own database, so that neither the rows nor the connections of the
        // other case are counted.
        auto options =
            settings(server, "two_workers_" + std::to_string(::getpid()) + "_" + std::to_string(run++), c.json);
        options.initScript = arrivalScript();
        // The 2,000 values need at least 40 batches of this size, so the order has to hold across
        // batches and not just within one.
        options.numberOfValuesInWriteBatch = 50;
        options.maxWriteInterval = 50;
        // A folder for each case gives the second back end a new buffer that holds nothing from
        // the first.
        TempFolder bufferFolder;
        auto buffer = TEV::kzl::LocalbufferManager::Create();
        ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(bufferFolder)).isGood());
        // Ten counting variables, 200 values each, all waiting before the workers start.
        for (int64_t counter = 0; counter < 200; ++counter) {
            std::vector<TEV::OpcUa::MonitoredItemNotification> items(10);
            for (uint32_t variable = 0; variable < 10; ++variable) {
                items[variable].clientHandle = variable + 1;
                items[variable].dataValue.value = counter;
                items[variable].dataValue.sourceTimestamp = DateTime(true);
            }
            auto flags = quarvo::test::contexts(items.size());
            ASSERT_TRUE(buffer->Write(items, 1, flags).isGood());
        }
        SqlTestBackend backend(options);
        ASSERT_TRUE(drainInto(backend, buffer));

        std::map<uint32_t, std::vector<int64_t>> arrived;
        backend.getSession()->query("SELECT sourceid, int_value FROM \"values\" ORDER BY arrival", {},
                                    [&](const SqlSession::Row& row) {
                                        arrived[std::stoul(*row[0])].push_back(row[1] ? std::stoll(*row[1]) : -1);
                                    });
        ASSERT_EQ(arrived.size(), 10u);
        for (const auto& [variable, values] : arrived) {
            // Comparing with the full sequence 0 to 199 covers lost, repeated and reordered values
            // in one check.
            std::vector<int64_t> expected(200);
            std::iota(expected.begin(), expected.end(), 0);
            EXPECT_EQ(values, expected) << "variable " << variable;
        }
        // The back end's own connection and one of each worker.
        EXPECT_TRUE(waitUntil([&] {
            // The count is polled, so a worker that connects a moment after the buffer is empty
            // does not fail the test.
            return quarvo::test::rowsOf(backend,
                                        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database()") ==
                   c.connections;
        }));
    }
}

TEST_F(PostgreSqlOutageTest, ABatchGoesInGroupedByVariableInEachVariablesOrder)
{
    // Values of three variables, interleaved as they arrive, all in one batch of one worker.
    PostgreSqlServer& server = PostgreSqlServer::shared();
    auto options = settings(server, "grouped_" + std::to_string(::getpid()),
                            "{\"valueType\": \"default\", \"numberOfConnections\": 1}");
    options.initScript = arrivalScript();
    // Far above the 15 values written below, so the limit does not split them.
    options.numberOfValuesInWriteBatch = 1000;
    TempFolder bufferFolder;
    auto buffer = TEV::kzl::LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(bufferFolder)).isGood());
    std::vector<TEV::OpcUa::MonitoredItemNotification> items;
    for (int64_t counter = 0; counter < 5; ++counter) {
        // The handles are deliberately out of order. The buffer receives 3:0, 1:0, 2:0, 3:1 and so
        // on, so the expected rows can only come from grouping by variable while keeping each
        // variable's own order.
        for (const uint32_t variable : {3U, 1U, 2U}) {
            TEV::OpcUa::MonitoredItemNotification item;
            item.clientHandle = variable;
            item.dataValue.value = counter;
            item.dataValue.sourceTimestamp = DateTime(true);
            items.push_back(item);
        }
    }
    auto flags = quarvo::test::contexts(items.size());
    // One call stores all 15 values before the back end exists, so its single worker finds them
    // together.
    ASSERT_TRUE(buffer->Write(items, 1, flags).isGood());
    SqlTestBackend backend(options);
    ASSERT_TRUE(drainInto(backend, buffer));

    std::vector<std::string> arrived;
    backend.getSession()->query("SELECT sourceid, int_value FROM \"values\" ORDER BY arrival", {},
                                [&](const SqlSession::Row& row) { arrived.push_back(*row[0] + ":" + *row[1]); });
    const std::vector<std::string> expected{"1:0", "1:1", "1:2", "1:3", "1:4", "2:0", "2:1", "2:2",
                                            "2:3", "2:4", "3:0", "3:1", "3:2", "3:3", "3:4"};
    EXPECT_EQ(arrived, expected);
}

// A database too slow to take one backlog batch (50,000 values) within the time limit, though quick
// enough for smaller ones: the batch that timed out is split for the next try and the backlog
// drains, every value stored once. Once the database is quick again the batches grow back.
TEST_F(PostgreSqlOutageTest, ABacklogDrainsIntoADatabaseTooSlowForAWholeBatchWithinTheTimeLimit)
{
    PostgreSqlServer& server = PostgreSqlServer::shared();
    // The name is kept because it is needed again to drop the trigger in the same database.
    const std::string database = "slow_" + std::to_string(::getpid());
    // 10 ms for every 100 rows: 50,000 values take 5 s, past the limit of 4 s; 25,000 take 2.5 s.
    std::string script;
    TEV::OpcUa::Utils::readFileToString(std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql", script,
                                        false);
    // The sequence counts rows over all batches, and a rollback does not turn it back, so a batch
    // tried again is slowed at the same rate. The trigger has to return NEW, because a null from a
    // BEFORE INSERT row trigger makes PostgreSQL leave the row out.
    script += R"(
CREATE SEQUENCE IF NOT EXISTS slow_rows;
CREATE OR REPLACE FUNCTION slow_rows() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
    IF nextval('slow_rows') % 100 = 0 THEN
        PERFORM pg_sleep(0.01);
    END IF;
    RETURN NEW;
END $$;
CREATE OR REPLACE TRIGGER slow_rows BEFORE INSERT ON [TableName] FOR EACH ROW EXECUTE FUNCTION slow_rows();
)";
    TEV::OpcUa::Utils::saveStringToFile(script, folder.file("slow.sql"));
    auto options = settings(server, database, R"({"valueType": "default", "numberOfConnections": 1})");
    options.initScript = folder.file("slow.sql");
    options.timeout = 4000;

    auto buffer = TEV::kzl::LocalbufferManager::Create();
    ASSERT_TRUE(buffer->Init(quarvo::test::bufferSettings(folder)).isGood());
    constexpr uint32_t variables = 100;
    const auto store = [&](int64_t first, int64_t count) {
        quarvo::test::storeCountingValues(*buffer, variables, count, first);
    };
    // 100 variables with 600 values each are 60,000 values, more than one full batch. The macro is
    // needed because a fatal failure inside a helper ends only the helper, not the test.
    ASSERT_NO_FATAL_FAILURE(store(0, 600));

    quarvo::test::LogCapture log;
    SqlTestBackend backend(options);
    backend.setLocalBuffer(buffer);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(backend.Init(false, false));
    const bool slowDrained = backend.drains(*buffer, 90s);
    // Shows that the time limit was really hit. A database quick enough for the whole batch would
    // drain too and leave the splitting untested.
    EXPECT_GE(quarvo::test::linesContaining(log, "was not written within the time limit"), 1u);

    // Quick again: the next backlog goes in batches of the full size once more.
    server.psql("DROP TRIGGER slow_rows ON \"values\"", database);
    // Continues at 600, so that each variable ends up with one unbroken sequence over the slow and
    // the quick phase.
    ASSERT_NO_FATAL_FAILURE(store(600, 300));
    // If the slow phase did not drain, the second wait of up to 90 s is left out. Both results are
    // checked only after the capture of stdout has ended.
    const bool quickDrained = slowDrained && backend.drains(*buffer, 90s);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(slowDrained) << backend.getLastError();
    ASSERT_TRUE(quickDrained) << backend.getLastError();
    EXPECT_GE(quarvo::test::linesContaining(log, "writes batches of the full size again"), 1u);

    std::map<uint32_t, std::vector<int64_t>> stored;
    // This script adds no arrival column, so the rows are sorted by time. The check is about
    // missing and repeated values, not about the order in which they were written.
    backend.getSession()->query(
        "SELECT sourceid, int_value FROM \"values\" ORDER BY sourceid, time", {},
        [&](const SqlSession::Row& row) { stored[std::stoul(*row[0])].push_back(row[1] ? std::stoll(*row[1]) : -1); });
    // 600 values of the slow phase and 300 of the quick one, counted from 0 to 899.
    std::vector<int64_t> expected(900);
    std::iota(expected.begin(), expected.end(), 0);
    ASSERT_EQ(stored.size(), variables);
    for (const auto& [variable, values] : stored) {
        EXPECT_EQ(values, expected) << "variable " << variable;
    }
}

} // namespace
