#include "configuration/GlobalConfig.h"

#include <iostream>
#include <map>
#include <vector>

#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"

using TEV::kzl::Helper;

// " at <source file>/<line>", for messages about states that should not happen.
#define QUARVO_SOURCE_LOCATION " at " << __FILE__ << "/" << __LINE__

// Once per process: takes this instance's row when it is newer than the instance file, fills an
// empty back-end table from the configuration file (secrets protected), adds a default collector
// configuration or assigns one, links servers that have no configuration, and reads the assigned
// configuration with its servers. Every failure is reported; only the last read decides the result.
bool GlobalConfig::InitDefaultConfigIfRequired(std::shared_ptr<ConfigDbManager> dbManager)
{
    log.str(std::string());
    log.clear();
    if (isConfigDbInitialized) {
        return true;
    }
    if (!dbManager) {
        log << "Configuration database manager is not available" << QUARVO_SOURCE_LOCATION << std::endl;
        std::cout << log.str() << std::endl;
        return false;
    }

    // The database's row wins over the instance file when it was changed later. On a first start
    // there is no row yet: the sync loop adds it, and nothing failed.
    std::vector<Instance> rows;
    if (!dbManager->GetInstances(rows, instanceSettings.id)) {
        log << "Failed to read instance configuration settings from configuration database by id = ["
            << instanceSettings.id << "]." << std::endl;
    } else if (!rows.empty()) {
        const Instance& stored = rows.front();
        TEV::OpcUa::DateTime rowModified;
        rowModified.fromBoostPtime(&stored.modifiedAt);
        if (rowModified > Helper::getFileModifiedTime(instanceConfigFileName)) {
            instanceSettings = stored;
            instanceSettings.configFileName = instanceConfigFileName;
        }
    }

    std::map<unsigned int, DbSettings> storedTsdbs;
    bool result = dbManager->GetTsdbs(storedTsdbs, false, 0);
    if (result && storedTsdbs.empty()) {
        if (tsdbs.empty()) {
            tsdbs.push_back(tsdbSettings);
        }
        int added = 0;
        for (auto& tsdb : tsdbs) {
            tsdb.id = 0;
            // No seeded row holds a secret in the clear.
            tsdb.protectSecrets();
            if (!dbManager->AddTsdb(tsdb)) {
                log << "Failed to add TSDB [" << tsdb.displayName << "] into configuration database " << std::endl;
            } else if (tsdb.id == 0) {
                log << "Unexpected state is detected" << QUARVO_SOURCE_LOCATION << std::endl;
            } else {
                if (&tsdb == &tsdbs.front()) {
                    tsdbSettings = tsdb;
                }
                ++added;
            }
        }
        log << "The \"tsdbs\" table in configuration database was empty, added " << added << " records into it."
            << std::endl;
    } else if (!result) {
        log << "Failed to read settings for time-series databases form configuration database" << QUARVO_SOURCE_LOCATION
            << std::endl;
    }

    std::vector<Config> configs;
    if (!dbManager->GetConfigs(configs)) {
        log << "Failed to read application configuration records form configuration database" << QUARVO_SOURCE_LOCATION
            << std::endl;
        result = false;
    }

    if (instanceSettings.tsdbId == 0) {
        instanceSettings.tsdbId = tsdbSettings.id;
    }

    if (result && configs.empty()) {
        result = dbManager->AddConfig(generalSettings);
        if (result && generalSettings.id != 0) {
            instanceSettings.configId = generalSettings.id;
            log << "Added default Collector Configuration record into the configuration database." << std::endl;
        } else if (result) {
            log << "Unexpected state (Config record id is 0) detected" << QUARVO_SOURCE_LOCATION << std::endl;
        } else {
            log << "Failed to save default Collector Configuration record into the database" << QUARVO_SOURCE_LOCATION
                << std::endl;
        }
    } else if (!configs.empty()) {
        log << "Configuration database has " << configs.size() << " Collector Configuration records." << std::endl;
        if (instanceSettings.configId != 0) {
            result = dbManager->GetConfigById(instanceSettings.configId, generalSettings);
            log << (result ? "Successfully read Collector Configuration settings."
                           : "Failed to read Collector Configuration settings.")
                << std::endl;
        } else {
            instanceSettings.configId = configs.front().id;
            generalSettings = configs.front();
            log << "Assigned Collector Configuration [" << generalSettings.id << "/" << generalSettings.name
                << "] for current instance." << std::endl;
        }
    }

    // Servers of older versions belong to no collector configuration: give them this instance's.
    std::vector<Server> servers;
    std::vector<uint32_t> linkedServerIds;
    if (dbManager->GetServers(servers, false, 0) && dbManager->GetServerIdsForAllConfigs(linkedServerIds)) {
        if (linkedServerIds.empty()) {
            for (const auto& server : servers) {
                if (!dbManager->AddServerToConfig(instanceSettings.configId, server.id)) {
                    log << "Failed to associate server record with id " << server.id
                        << " with Collector Configuration with id " << generalSettings.id << "." << std::endl;
                }
            }
        }
    } else {
        log << "Warning: failed to check list of existing servers. Database might be in inconsistent state after "
               "upgrading from older version.."
            << std::endl;
    }

    // A new instance has its default filter scripts from the start, so that a walk can name them
    // before anyone has listed the scripts.
    std::vector<Script> seededScripts;
    if (!dbManager->SeedDefaultScripts(seededScripts)) {
        log << "Failed to add the default filter scripts into the configuration database." << std::endl;
    } else if (!seededScripts.empty()) {
        log << "Added " << seededScripts.size() << " default filter scripts into the configuration database."
            << std::endl;
    }

    std::vector<Server> configServers;
    result = dbManager->GetServersByConfigId(generalSettings.id, configServers, false, 0);
    for (const auto& server : configServers) {
        generalSettings.servers[server.id] = server;
    }

    if (!log.str().empty()) {
        std::cout << log.str() << std::endl;
    }
    isConfigDbInitialized = result;
    return result;
}

#undef QUARVO_SOURCE_LOCATION
