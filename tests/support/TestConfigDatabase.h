#pragma once

#include "configuration/ConfigDatabase.h"
#include "configuration/ObjectOperations.h"
#include "peers/PostgreSqlServer.h"
#include "support/CommandOutput.h"
#include "support/TempFolder.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>

namespace quarvo::test {

// An empty configuration database of either dialect for one test: a SQLite file in a fresh
// temporary folder, or a fresh database on the test program's PostgreSQL server.
class TestConfigDatabase {
public:
    using SqlDialect = TEV::kzl::configdb::SqlDialect;

    explicit TestConfigDatabase(SqlDialect dialect) : dialect(dialect)
    {
        if (dialect == SqlDialect::SQLite) {
            folder = std::make_unique<TempFolder>("configdb");
            file = folder->file("config.db");
            database = std::make_unique<TEV::kzl::configdb::ConfigDatabase>(
                dialect, TEV::kzl::configdb::ConfigDatabase::sqliteConnectString(file));
        } else {
            server = &PostgreSqlServer::shared();
            name = server->createDatabase();
            database = std::make_unique<TEV::kzl::configdb::ConfigDatabase>(dialect, server->connectString(name));
        }
    }

    ~TestConfigDatabase()
    {
        // Connections close before the folder goes.
        database.reset();
    }

    TEV::kzl::configdb::ConfigDatabase& db() { return *database; }

    // Creates the nine tables of the configuration database with the dialect's schema script
    // from runtime/.
    void createSchema()
    {
        const std::string name =
            dialect == SqlDialect::SQLite ? "init-config-db-sqlite.sql" : "init-config-db-postgre.sql";
        std::ifstream file(std::string(QUARVO_SOURCE_DIR) + "/runtime/" + name);
        const std::string script((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        TEV::kzl::configdb::Transaction transaction(*database);
        database->executeScript(script);
        transaction.commit();
    }

    // Runs SQL through the dialect's command-line client, outside the layer under test, and
    // returns what it printed (rows as fields separated by "|").
    std::string cli(const std::string& sql) const
    {
        if (dialect == SqlDialect::PostgreSQL) {
            return server->psql(sql, name);
        }
        return sqliteShell(file, sql);
    }

    const std::string& sqliteFile() const { return file; }
    const std::string& postgresDatabase() const { return name; }
    PostgreSqlServer* postgres() const { return server; }

private:
    SqlDialect dialect;
    std::unique_ptr<TempFolder> folder;
    std::string file;
    std::string name;
    PostgreSqlServer* server = nullptr;
    std::unique_ptr<TEV::kzl::configdb::ConfigDatabase> database;
};

inline std::string dialectTestName(TEV::kzl::configdb::SqlDialect dialect)
{
    return TEV::kzl::configdb::dialectName(dialect);
}

} // namespace quarvo::test
