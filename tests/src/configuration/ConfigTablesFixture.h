/*
 * Gives each table test its own database and lets a suite run once on SQLite and once on
 * PostgreSQL. SetUp takes the dialect from the test parameter and creates the schema; tests then
 * use db() for typed calls or cli() for raw SQL.
 */
#pragma once

#include "configuration/ObjectOperations.h"
#include "support/TestConfigDatabase.h"

#include <gtest/gtest.h>

#include <memory>

namespace TEV::kzl::configdb {

// A configuration database with the nine tables made by the schema script, once per dialect.
class ConfigTables : public ::testing::TestWithParam<SqlDialect> {
protected:
    void SetUp() override
    {
        // Skipping returns before the database is created. GoogleTest then leaves out the test
        // body, which would otherwise use a null pointer.
        if (GetParam() == SqlDialect::PostgreSQL && quarvo::test::PostgreSqlServer::skipHere()) {
            GTEST_SKIP() << "PostgreSQL is not installed";
        }
        database = std::make_unique<quarvo::test::TestConfigDatabase>(GetParam());
        database->createSchema();
    }

    ConfigDatabase& db() { return database->db(); }
    bool sqlite() const { return GetParam() == SqlDialect::SQLite; }
    // Runs SQL through the dialect's command-line client.
    std::string cli(const std::string& sql) const { return database->cli(sql); }

    std::unique_ptr<quarvo::test::TestConfigDatabase> database;
};

#define QUARVO_INSTANTIATE_FOR_BOTH_DIALECTS(suite)                                                                    \
    INSTANTIATE_TEST_SUITE_P(Dialects, suite, ::testing::Values(SqlDialect::SQLite, SqlDialect::PostgreSQL),           \
                             [](const auto& info) { return quarvo::test::dialectTestName(info.param); })

} // namespace TEV::kzl::configdb
