/*
 * Gives parameterized tests one fixture for several SQL dialects. SetUp skips a dialect whose
 * server is not installed, settings() describes a new database for the current one, and type() and
 * table() turn the parameter into correctly quoted names for the test's own queries.
 */
#pragma once

#include "backends/sql/TimeSeriesDbManager.h"

#include "peers/MariaDbServer.h"
#include "peers/PostgreSqlServer.h"
#include "support/TempFolder.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <string>

namespace quarvo::test {

// Tests that run the same cases on every SQL dialect with a server here: the parameter is the
// back-end type ("SQLite", "PostgreSQL", "MySQL"); each settings() names a fresh database.
class SqlDialectTest : public ::testing::TestWithParam<std::string> {
protected:
    // A skip in SetUp keeps the test body from running, so no test asks for a server that is not
    // there. SQLite needs none and is not skipped.
    void SetUp() override
    {
        if (GetParam() == "PostgreSQL" && PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        if (GetParam() == "MySQL" && MariaDbServer::skipHere()) {
            GTEST_SKIP() << "MariaDB is not installed";
        }
    }

    // The process id separates test programs running side by side, and the counter separates calls
    // within one; process 4242 starts with tsdb_d4242_1.
    static std::string freshName()
    {
        static std::atomic<int> counter{0};
        return "tsdb_d" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
    }

    // Every call names another database, so a test that opens the same one twice must keep the
    // result and reuse it.
    DbSettings settings(const std::string& options = "{}")
    {
        const std::string runtime = std::string(QUARVO_SOURCE_DIR) + "/runtime/";
        DbSettings result;
        result.type = GetParam();
        result.json = options;
        result.connectionWaitTimeInSeconds = 5;
        if (GetParam() == "SQLite") {
            result.path = folder.file(freshName() + ".sqlite");
            result.initScript = runtime + "init-db-sqlite.sql";
            return result;
        }
        if (GetParam() == "PostgreSQL") {
            auto& server = PostgreSqlServer::shared();
            result.host = server.host();
            result.port = server.port();
            result.userName = server.user();
            result.password = server.password();
            result.initScript = runtime + "init-db-postgres.sql";
        } else {
            auto& server = MariaDbServer::shared();
            result.host = server.host();
            result.port = server.port();
            result.userName = server.user();
            result.password = server.password();
            result.initScript = runtime + "init-db-mysql.sql";
        }
        // For a server, path holds the database name and not a file.
        result.path = freshName();
        return result;
    }

    SqlDatabaseType type() const
    {
        SqlDatabaseType result{};
        TimeSeriesDbManager::databaseTypeOf(GetParam(), result);
        return result;
    }
    // Quotes the name as the dialect requires, which the default table needs because VALUES is an
    // SQL keyword.
    std::string table(const std::string& name = "values") const { return ValuesTable::quoteIdentifier(type(), name); }

    // Belongs to the fixture, so it outlives back ends local to a test body and their SQLite
    // files.
    TempFolder folder;
};

} // namespace quarvo::test
