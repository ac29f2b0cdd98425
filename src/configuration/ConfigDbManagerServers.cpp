/*
 * Manages Server records and the ConfigServer links that attach them to configurations. Reading a
 * configuration runs in layers: GetConfiguration calls GetServersByConfigId, which gets the linked
 * ids through readServerIds and loads each server with GetServers; the logging variables are then
 * fetched server by server. The mutex is recursive and inTransaction joins an open transaction, so
 * these nested calls run within the outermost call's lock and transaction. Failures come back as
 * false, and database errors are printed or logged depending on the method.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/ConfigServerTable.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/LoggingVariableTable.h"
#include "configuration/ObjectOperations.h"
#include "configuration/ServerTable.h"

using configdb_operation::inTransaction;
using configdb_operation::printedWrite;
using configdb_operation::printException;
using TEV::kzl::configdb::Columns;
using TEV::kzl::configdb::Condition;
using TEV::kzl::configdb::DatabaseError;

bool ConfigDbManager::GetConfiguration(std::map<uint32_t, Server>& servers,
                                       std::map<uint32_t, std::vector<LoggingVariable>>& variables, uint32_t configId)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    servers.clear();
    variables.clear();
    try {
        return inTransaction(*this, [&] {
            std::vector<Server> linked;
            if (!GetServersByConfigId(configId, linked, false, 0)) {
                return false;
            }
            // With links to servers 5, 7 and 5 the loop runs three times, the second pass for 5
            // overwriting the first, and both maps end up with the keys 5 and 7.
            for (const auto& server : linked) {
                std::vector<LoggingVariable> serverVariables;
                // Variables are read before either map is touched, so the two maps hold the same
                // keys. A failure here returns false with the servers handled so far still in
                // them.
                if (!GetLoggingVariables(serverVariables, true, server.id, false, 0, false)) {
                    return false;
                }
                // A server linked twice appears once in the maps.
                servers[server.id] = server;
                variables[server.id] = std::move(serverVariables);
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        printException("GetConfiguration", error);
        return false;
    }
}

bool ConfigDbManager::GetServers(std::vector<Server>& servers, bool useFilter, uint32_t id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    servers.clear();
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            // The filter needs both the flag and a non-zero id: true with 7 selects server 7,
            // while true with 0, or false with 7, selects every server.
            const Condition condition = useFilter && id != 0 ? Columns<Server>::id == id : Condition();
            for (const auto& row : db->query<Server>(condition)) {
                servers.push_back(*row);
            }
            return true;
        });
    } catch (const std::runtime_error& error) {
        printException("GetServers", error);
        return false;
    }
}

bool ConfigDbManager::UpdateServer(const Server& server)
{
    // No lock or initialisation check is needed here, as printedWrite does both before it runs the
    // update.
    return printedWrite(*this, "UpdateServer", [&] { db->update(server); });
}

bool ConfigDbManager::ModifyServer(uint32_t id, const std::function<bool(Server&)>& change)
{
    return modifyRecord("ModifyServer", [&] {
        const auto rows = db->query<Server>(Columns<Server>::id == id);
        // Anything but exactly one match is refused, so the callback does not run for a missing or
        // ambiguous id.
        if (rows.size() != 1) {
            return false;
        }
        Server server = *rows.front();
        // The callback edits a copy; if it returns false, the copy is dropped and the stored row
        // stays as it is.
        if (!change(server)) {
            return false;
        }
        db->update(server);
        return true;
    });
}

bool ConfigDbManager::AddServer(Server& server)
{
    return printedWrite(*this, "AddServer", [&] { db->persist(server); });
}

bool ConfigDbManager::AddServer(Server& server, uint32_t configId)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            // The server is persisted first because the link copies server.id afterwards. Both
            // writes share one transaction, so if storing the link throws, the commit is not
            // reached. When an outer transaction was joined, its owner decides what becomes of the
            // server row.
            db->persist(server);
            ConfigServer link;
            link.configId = configId;
            link.serverId = server.id;
            db->persist(link);
            return true;
        });
    } catch (const DatabaseError& error) {
        printException("AddServer (and associate it with Configuraiton)", error);
        return false;
    }
}

bool ConfigDbManager::DeleteServer(uint32_t id)
{
    return printedWrite(*this, "DeleteServer", [&] {
        // The three deletions belong together: a link left behind would make GetServersByConfigId
        // report an inconsistency for this id on each read. An error in one of them skips the
        // commit for all.
        db->erase<Server>(id);
        db->eraseQuery<ConfigServer>(Columns<ConfigServer>::serverId == id);
        db->eraseQuery<LoggingVariable>(Columns<LoggingVariable>::serverId == id);
    });
}

bool ConfigDbManager::AddServerToConfig(uint32_t configId, uint32_t serverId)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            ConfigServer link;
            link.configId = configId;
            link.serverId = serverId;
            // Neither id is looked up beforehand, and an existing link is not searched for.
            // Calling this twice with the same pair stores two links, and GetServersByConfigId
            // then returns the server twice.
            db->persist(link);
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical(
            "ConfigDbManager::AddServerToConfig for config id = {} and server id = {}: exception = {}", configId,
            serverId, error.what());
        return false;
    }
}

// Shared reader behind the two public id queries. A null configId means the links of all
// configurations, and operation is the method name that appears in the log.
bool ConfigDbManager::readServerIds(const char* operation, const uint32_t* configId, std::vector<uint32_t>& serverIds)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    serverIds.clear();
    if (!initializedFlag) {
        return false;
    }
    // A separate guard, because the work below dereferences db and initializedFlag alone does not
    // show that it is set.
    if (!db) {
        TEV::kzl::namedLogger("app")->critical("Critical error: database manager state is invalid at {}/{}", __FILE__,
                                               __LINE__);
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            const Condition condition =
                configId != nullptr ? Columns<ConfigServer>::configId == *configId : Condition();
            for (const auto& row : db->query<ConfigServer>(condition)) {
                // Ids are added once per link, without removing repeats. With links (1, 5) and (2,
                // 5), configuration 1 yields one 5, and a null configId yields 5 twice.
                serverIds.push_back(row->serverId);
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        // The pointer may be null here, so the id is dereferenced only in the branch that has one.
        if (configId != nullptr) {
            TEV::kzl::namedLogger("app")->critical("ConfigDbManager::{} for config id = [{}]: exception = {}",
                                                   operation, *configId, error.what());
        } else {
            TEV::kzl::namedLogger("app")->critical("ConfigDbManager::{}, exception = {}", operation, error.what());
        }
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::{} for config id = [{}]: runtime error [{}] at {}/{}",
                                               operation, configId != nullptr ? std::to_string(*configId) : "all",
                                               error.what(), __FILE__, __LINE__);
    }
    return false;
}

bool ConfigDbManager::GetServerIdsByConfigId(uint32_t configId, std::vector<uint32_t>& serverIds)
{
    // Passing the parameter's address is enough, since readServerIds uses the pointer only during
    // the call.
    return readServerIds("GetServerIdsByConfigId", &configId, serverIds);
}

bool ConfigDbManager::GetServerIdsForAllConfigs(std::vector<uint32_t>& serverIds)
{
    return readServerIds("GetServerIdsForAllConfigs", nullptr, serverIds);
}

bool ConfigDbManager::GetServersByConfigId(uint32_t configId, std::vector<Server>& servers, bool useFilter, uint32_t id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    servers.clear();
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            std::vector<uint32_t> serverIds;
            if (!GetServerIdsByConfigId(configId, serverIds)) {
                return false;
            }
            for (const uint32_t serverId : serverIds) {
                // The id is compared as given, so 0 is no wildcard here, unlike in GetServers.
                if (useFilter && serverId != id) {
                    continue;
                }
                std::vector<Server> found;
                // GetServers clears the vector it is given, so each lookup needs its own; passing
                // servers would wipe the results collected so far.
                if (!GetServers(found, true, serverId)) {
                    return false;
                }
                if (found.size() == 1) {
                    servers.push_back(std::move(found.front()));
                } else {
                    // A link without its server is logged and skipped, not treated as a failure.
                    // With links to 5 and 9 and no server 9, the caller gets server 5 and true.
                    TEV::kzl::namedLogger("app")->critical(
                        "Detected database inconsistency: could not find server with id = {} at {}/{}", serverId,
                        __FILE__, __LINE__);
                }
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical(
            "ConfigDbManager::GetServersByConfigId for config id = [{}]: exception = {}", configId, error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical(
            "ConfigDbManager::GetServersByConfigId for config id = {}, exception = {} at {}/{}", configId, error.what(),
            __FILE__, __LINE__);
    }
    return false;
}

bool ConfigDbManager::DeleteServerFromConfig(const ConfigServer& config)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        // Only the links go; the server row, its variables and its links to other configurations
        // stay. With links (1, 5), (1, 5) and (2, 5), deleting configuration 1 with server 5
        // leaves just (2, 5).
        return inTransaction(*this, [&] {
            // Every link of the pair goes: nothing keeps a pair from being stored twice.
            db->eraseQuery<ConfigServer>(Columns<ConfigServer>::configId == config.configId &&
                                         Columns<ConfigServer>::serverId == config.serverId);
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical(
            "ConfigDbManager::DeleteServerFromConfig for config id = {} and server id = {}, exception = {}",
            config.configId, config.serverId, error.what());
        return false;
    }
}
