/*
 * Runs the same tests of the configuration manager against SQLite and PostgreSQL, with the test
 * parameter choosing the dialect. SetUp prepares the folder, makes it the working directory and
 * only then initialises the manager; TearDown undoes this in reverse. Tests act through the
 * manager and can check the result through cli, which reads the database without it.
 */
#pragma once

#include "configuration/ConfigDbManager.h"

#include "support/SecretFreeOutput.h"
#include "core/Helper.h"
#include "peers/PostgreSqlServer.h"
#include "support/CommandOutput.h"
#include "support/LogCapture.h"
#include "support/PostgresBackendSettings.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"
#include "support/TestConfigDatabase.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/filesystem.hpp>

#include <atomic>
#include <memory>
#include <string>

namespace quarvo::test {

// An initialised ConfigDbManager on a fresh configuration database of either dialect: a SQLite
// file in a temporary folder or a new database on the test program's PostgreSQL server. The
// test runs in a folder holding the schema scripts, as the program runs in its own folder.
class ManagerInBothDialects : public SecretFreeOutput,
                              public ::testing::WithParamInterface<TEV::kzl::configdb::SqlDialect> {
protected:
    using SqlDialect = TEV::kzl::configdb::SqlDialect;

    void SetUp() override
    {
        // Comes first, so that a skipped test has copied no files and not changed the working
        // directory.
        if (GetParam() == SqlDialect::PostgreSQL && PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        SecretFreeOutput::SetUp();
        for (const char* name :
             {"init-config-db-sqlite.sql", "init-config-db-postgre.sql", "upgrade-config-db-sqlite.sql"}) {
            boost::filesystem::copy_file(boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / name,
                                         folder.path() / name);
        }
        // Must be saved before the change below, as TearDown returns to it.
        previous = boost::filesystem::current_path();
        boost::filesystem::current_path(folder.path());
        DbSettings settings;
        if (sqlite()) {
            settings.type = "SQLite";
            settings.path = folder.file("config.db");
        } else {
            // The process id keeps apart test programs running at once, the counter the tests
            // within one: process 4242 uses manager_4242_1, then manager_4242_2.
            static std::atomic<int> counter{0};
            server = &PostgreSqlServer::shared();
            databaseName = "manager_" + std::to_string(::getpid()) + "_" + std::to_string(++counter);
            settings = postgresConfigDbSettings(*server, databaseName);
        }
        manager = std::make_unique<ConfigDbManager>();
        // A failure here ends SetUp, and googletest then leaves out the test body but still calls
        // TearDown.
        ASSERT_TRUE(manager->Init(settings)) << manager->getInitErrorMessage();
    }

    void TearDown() override
    {
        // The manager goes first, while the working directory is still the one it was initialised
        // in.
        manager.reset();
        // Empty when SetUp skipped the test before saving the folder; there is nothing to go back
        // to then.
        if (!previous.empty()) {
            boost::filesystem::current_path(previous);
        }
        SecretFreeOutput::TearDown();
    }

    bool sqlite() const { return GetParam() == SqlDialect::SQLite; }

    // Runs SQL through the dialect's command-line client; rows come back as fields separated
    // by "|", one row a line.
    std::string cli(const std::string& sql) const
    {
        // The server pointer and the database name are set only for PostgreSQL, so this check also
        // guards the pointer.
        if (!sqlite()) {
            return server->psql(sql, databaseName);
        }
        return sqliteShell(folder.file("config.db"), sql);
    }

    // Row counts of the tables, to show that an operation changed nothing.
    std::string tableCounts() const
    {
        // Gives one row of nine counts, to be compared before and after an operation. The quotes
        // matter for loggingNodes: PostgreSQL folds unquoted names to lower case.
        return cli("SELECT (SELECT count(*) FROM \"servers\"), (SELECT count(*) FROM \"loggingNodes\"), "
                   "(SELECT count(*) FROM \"config_servers\"), (SELECT count(*) FROM \"configs\"), "
                   "(SELECT count(*) FROM \"variable_groups\"), (SELECT count(*) FROM \"tsdbs\"), "
                   "(SELECT count(*) FROM \"instances\"), (SELECT count(*) FROM \"scripts\"), "
                   "(SELECT count(*) FROM \"iam_users\")");
    }

    // Matches a whole line at any level, not a part of one.
    bool logged(const std::string& text) const { return log.count(text) > 0; }

    TempFolder folder{"configdb-manager"};
    boost::filesystem::path previous;
    // Built with the fixture, before SetUp runs, so it also catches what the manager logs during
    // Init.
    LogCapture log;
    ScopedEnvironment password{"KZL_USER_PASSWORD", std::string("Sup3r-Secret-Pw")};
    ScopedEnvironment userId{"KZL_USER_ID", std::nullopt};
    ScopedEnvironment userName{"KZL_USER_DISPLAY_NAME", std::nullopt};
    // Stays null in the SQLite runs.
    PostgreSqlServer* server = nullptr;
    std::string databaseName;
    std::unique_ptr<ConfigDbManager> manager;
};

} // namespace quarvo::test

// Each TEST_P of the suite runs once per dialect, with the dialect in its name. The types are
// written with their full namespaces because the macro expands in the test's own file, outside
// this header's namespace.
#define QUARVO_MANAGER_IN_BOTH_DIALECTS(suite)                                                                         \
    INSTANTIATE_TEST_SUITE_P(                                                                                          \
        Dialects, suite,                                                                                               \
        ::testing::Values(TEV::kzl::configdb::SqlDialect::SQLite, TEV::kzl::configdb::SqlDialect::PostgreSQL),         \
        [](const auto& info) { return quarvo::test::dialectTestName(info.param); })
