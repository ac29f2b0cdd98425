#pragma once

#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"
#include "peers/PostgreSqlServer.h"
#include "support/TempFolder.h"

#include <boost/filesystem.hpp>

#include <memory>
#include <stdexcept>

namespace quarvo::bench {

// The configuration database of an API benchmark, made by the project's schema scripts: an SQLite
// file in `folder`, or a new database of the shared PostgreSQL server. The folder also gets the
// web root `www`. The scripts are found in the working folder, so callers switch to `folder` first.
inline std::shared_ptr<ConfigDbManager> openBenchConfigDatabase(const quarvo::test::TempFolder& folder, bool postgres)
{
    for (const char* name :
         {"init-config-db-sqlite.sql", "init-config-db-postgre.sql", "upgrade-config-db-sqlite.sql"}) {
        boost::filesystem::copy_file(boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / name,
                                     folder.path() / name);
    }
    boost::filesystem::create_directories(folder.file("www"));
    DbSettings settings;
    if (postgres) {
        auto& database = quarvo::test::PostgreSqlServer::shared();
        settings.type = "PostgreSQL";
        settings.host = database.host();
        settings.port = database.port();
        settings.userName = database.user();
        settings.password = TEV::kzl::Helper::encrypt(database.password());
        settings.path = database.createDatabase();
        settings.json = R"({"sslmode": "disable"})";
    } else {
        settings.type = "SQLite";
        settings.path = folder.file("config.db");
    }
    auto manager = std::make_shared<ConfigDbManager>();
    if (!manager->Init(settings)) {
        throw std::runtime_error("configuration database: " + manager->getInitErrorMessage());
    }
    return manager;
}

} // namespace quarvo::bench
