#pragma once

// Settings for `database` of a test PostgreSQL server: as a back end's, and as a configuration
// database's.

#include "configuration/DbSettings.h"
#include "core/Helper.h"
#include "peers/PostgreSqlServer.h"

#include <string>

namespace quarvo::test {

// `database` of the server, reached as its user with the password as the server has it.
inline DbSettings postgresServerSettings(const PostgreSqlServer& server, const std::string& database)
{
    DbSettings settings;
    settings.type = "PostgreSQL";
    settings.host = server.host();
    settings.port = server.port();
    settings.userName = server.user();
    settings.password = server.password();
    settings.path = database;
    return settings;
}

// A new PostgreSQL back end that writes into `database`, with the project's own schema script.
inline DbSettings postgresBackendSettings(const PostgreSqlServer& server, const std::string& database)
{
    DbSettings settings = postgresServerSettings(server, database);
    settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql";
    return settings;
}

// A configuration database on `database`, its password encrypted as the configuration file keeps
// it. The shared server of a busy test machine may take more than the default 5 s to take a
// connection; the tests of these settings are about what the database holds, not about the wait.
inline DbSettings postgresConfigDbSettings(const PostgreSqlServer& server, const std::string& database)
{
    DbSettings settings = postgresServerSettings(server, database);
    settings.password = TEV::kzl::Helper::encrypt(server.password());
    settings.json = R"({"sslmode": "disable"})";
    settings.connectionWaitTimeInSeconds = 30;
    return settings;
}

} // namespace quarvo::test
