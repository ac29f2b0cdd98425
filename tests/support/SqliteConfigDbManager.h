#pragma once

#include "configuration/ConfigDbManager.h"
#include "support/ScopedEnvironment.h"
#include "support/TempFolder.h"

#include <boost/filesystem.hpp>

#include <memory>
#include <string>
#include <vector>

namespace quarvo::test {

// An initialised ConfigDbManager on a fresh SQLite configuration database in a temporary folder.
// The manager finds its schema script in the working folder, as in the program's own folder, so
// the working folder is that temporary folder for the object's lifetime.
class SqliteConfigDbManager {
public:
    explicit SqliteConfigDbManager(const std::string& prefix = "configdb")
        : folder(prefix), previous(boost::filesystem::current_path())
    {
        for (const char* name : {"init-config-db-sqlite.sql", "upgrade-config-db-sqlite.sql"}) {
            boost::filesystem::copy_file(boost::filesystem::path(QUARVO_SOURCE_DIR) / "runtime" / name,
                                         folder.path() / name);
        }
        boost::filesystem::current_path(folder.path());
        settings.type = "SQLite";
        settings.path = folder.file("config.db");
        initialized = manager->Init(settings);
    }

    ~SqliteConfigDbManager()
    {
        manager.reset();
        boost::filesystem::current_path(previous);
    }

    // Adds the server "Plant" (linked to collector configuration 1) and the variable group "Line",
    // then `variables` in both; their ids are written into them. False when a step fails.
    bool addPlantVariables(std::vector<LoggingVariable>& variables)
    {
        Server server;
        server.name = "Plant";
        server.endpointUrl = "opc.tcp://localhost:4840";
        VariableGroup group;
        group.name = "Line";
        if (!manager->AddServer(server, 1) || !manager->AddVariableGroup(group)) {
            return false;
        }
        for (auto& variable : variables) {
            variable.serverId = server.id;
            variable.groupId = group.id;
        }
        return manager->AddLoggingVariables(variables);
    }

    SqliteConfigDbManager(const SqliteConfigDbManager&) = delete;
    SqliteConfigDbManager& operator=(const SqliteConfigDbManager&) = delete;

    TempFolder folder;
    boost::filesystem::path previous;
    ScopedEnvironment password{"KZL_USER_PASSWORD", std::string("Sup3r-Secret-Pw")};
    DbSettings settings;
    std::shared_ptr<ConfigDbManager> manager = std::make_shared<ConfigDbManager>();
    bool initialized = false;
};

} // namespace quarvo::test
