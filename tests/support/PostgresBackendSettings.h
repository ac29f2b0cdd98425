#pragma once

// The settings of a new PostgreSQL back end that writes into `database` of a test server, with the
// project's own schema script.

#include "configuration/DbSettings.h"
#include "peers/PostgreSqlServer.h"

#include <string>

namespace quarvo::test {

inline DbSettings postgresBackendSettings(const PostgreSqlServer& server, const std::string& database)
{
    DbSettings settings;
    settings.type = "PostgreSQL";
    settings.host = server.host();
    settings.port = server.port();
    settings.userName = server.user();
    settings.password = server.password();
    settings.path = database;
    settings.initScript = std::string(QUARVO_SOURCE_DIR) + "/runtime/init-db-postgres.sql";
    return settings;
}

} // namespace quarvo::test
