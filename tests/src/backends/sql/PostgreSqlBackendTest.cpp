/*
 * Runs the PostgreSQL back end against a real server and checks what it reports and what ends up
 * in the database. The fixture hands out the shared server, connection settings and a database
 * name of its own for each test. A test starts a back end with Init, then reads its last error,
 * its printed output or its connection state, and looks at the tables through psql, past the back
 * end.
 */
#include "backends/sql/TimeSeriesDbManager.h"
#include "support/SqlTestBackend.h"

#include "peers/PostgreSqlServer.h"
#include "support/TempFolder.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>

using quarvo::test::PostgreSqlServer;

namespace {

using Backend = quarvo::test::SqlTestBackend;

class PostgreSqlBackendTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // GTEST_SKIP here keeps the test body from running, so no test reaches the server pointer
        // while it is still null.
        if (PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        server = &PostgreSqlServer::shared();
    }

    DbSettings settings(const std::string& database, const std::string& options = "{}")
    {
        DbSettings result;
        result.type = "PostgreSQL";
        result.host = server->host();
        result.port = server->port();
        result.userName = server->user();
        result.password = server->password();
        result.path = database;
        result.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql";
        result.connectionWaitTimeInSeconds = 5;
        result.json = options;
        return result;
    }

    // Process id plus a counter, such as "tsdb_4711_1" and then "tsdb_4711_2": test processes
    // running side by side on one server, and tests within one process, don't meet in the same
    // database.
    static std::string freshName()
    {
        static std::atomic<int> counter{0};
        return "tsdb_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }

    PostgreSqlServer* server = nullptr;
};

TEST_F(PostgreSqlBackendTest, CreatesTheDatabaseAndFindsItAgain)
{
    const std::string name = freshName();
    {
        Backend backend(settings(name));
        testing::internal::CaptureStdout();
        const bool connected = backend.Init(false, true);
        // The capture ends before the ASSERT, which returns from the test on failure and would
        // otherwise leave stdout captured.
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(connected) << backend.getLastError();
        EXPECT_NE(output.find("Database [" + name + "] has been successfully created"), std::string::npos) << output;
        EXPECT_EQ(backend.getLastError(), "");
        EXPECT_EQ(backend.getAllFieldsInsertStatement(),
                  "INSERT INTO public.\"values\" (time,sourceid,status,data_type,value,double_value,int_value,"
                  "string_value) VALUES ");
    }
    {
        // The first back end is gone by now, so the database must be found on the server by its
        // name, even with another value type in the options.
        Backend backend(settings(name, R"({"valueType": "double precision"})"));
        testing::internal::CaptureStdout();
        const bool connected = backend.Init(false, true);
        const std::string output = testing::internal::GetCapturedStdout();
        ASSERT_TRUE(connected) << backend.getLastError();
        EXPECT_NE(output.find("Existing TSDB database [" + name + "] detected."), std::string::npos) << output;
    }
    // Value columns take NULL, times keep microseconds, the index is there.
    server->psql(
        "INSERT INTO \"values\" (time, sourceid, status, data_type) VALUES ('2024-05-01 10:00:00.123456', 5, 0, 0)",
        name);
    EXPECT_EQ(server->psql("SELECT time, value IS NULL FROM \"values\"", name), "2024-05-01 10:00:00.123456|t\n");
    // The exact match also fails if the second start had added another index to the table.
    EXPECT_EQ(server->psql("SELECT indexname FROM pg_indexes WHERE tablename = 'values'", name),
              "values_sourceid_time\n");
}

TEST_F(PostgreSqlBackendTest, WrongPasswordIsReportedWithoutThePassword)
{
    auto wrong = settings(freshName());
    wrong.password = "not-the-secret-9f3";
    wrong.connectionWaitTimeInSeconds = 0;
    Backend backend(wrong);
    testing::internal::CaptureStdout();
    EXPECT_FALSE(backend.Init(false, true));
    const std::string output = testing::internal::GetCapturedStdout();
    const std::string error = backend.getLastError();
    const std::string prefix =
        "Failed to connect to the TSDB data base [PostgreSQL] at 127.0.0.1:" + std::to_string(server->port()) +
        ", error: [";
    // rfind from position 0 tests for a prefix; the error text after the bracket is left open.
    EXPECT_EQ(error.rfind(prefix, 0), 0u) << error;
    EXPECT_EQ(error.find("not-the-secret-9f3"), std::string::npos);
    EXPECT_EQ(output.find("not-the-secret-9f3"), std::string::npos);
    EXPECT_EQ(backend.getConnecitonState(), TimeSeriesDb::ConnectionState::FailedToConnect);
}

TEST_F(PostgreSqlBackendTest, AWorkerConnectsOnRequest)
{
    Backend backend(settings(freshName()));
    // With false as the second argument a true result doesn't yet mean a connection, hence the
    // wait for isConnected.
    EXPECT_TRUE(backend.Init(false, false));
    EXPECT_TRUE(quarvo::test::waitUntil([&] { return backend.isConnected(); })) << backend.getLastError();
}

} // namespace
