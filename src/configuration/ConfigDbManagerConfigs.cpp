/*
 * Stores, reads and deletes collector configurations together with their links to servers. Reads
 * and writes go through shared helpers that supply the transaction and the logging, while deletion
 * handles its own transaction because it spans several tables. Calls nest freely: the lock is
 * recursive, and inner operations join the thread's current transaction. Each operation refuses to
 * work until the manager is initialized.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/ConfigServerTable.h"
#include "configuration/ConfigTable.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/ObjectOperations.h"

#include <set>

using configdb_operation::inTransaction;
using configdb_operation::loggedWrite;
using TEV::kzl::configdb::Columns;
using TEV::kzl::configdb::DatabaseError;

bool ConfigDbManager::AddConfig(Config& config)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::AddConfig: exception = ", [&] { db->persist(config); });
}

bool ConfigDbManager::GetConfigById(unsigned int id, Config& config)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        // The row and its servers are read in one transaction, which GetServersByConfigId joins
        // instead of beginning another.
        return inTransaction(*this, [&] {
            const auto row = db->queryOne<Config>(Columns<Config>::id == id);
            if (!row) {
                return false;
            }
            std::vector<Server> servers;
            if (!GetServersByConfigId(row->id, servers, false, 0)) {
                return false;
            }
            // The caller's record is first touched here, after both reads succeeded, so a missing
            // row or a failed server read leaves it as it was.
            config.id = row->id;
            config.name = row->name;
            config.json = row->json;
            config.modifiedAt = row->modifiedAt;
            config.modifiedBy = row->modifiedBy;
            // Servers of an earlier use of the record are dropped. The map is keyed by id, so a
            // server linked twice appears once.
            config.servers.clear();
            for (const auto& server : servers) {
                config.servers[server.id] = server;
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetConfigById for id = [{}]: exception = {}", id,
                                               error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetConfigById for id = {}, exception = {} at {}/{}",
                                               id, error.what(), __FILE__, __LINE__);
    }
    return false;
}

bool ConfigDbManager::GetConfigs(std::vector<Config>& configs)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Cleared before the check, so that a refused call leaves an empty list and not the previous
    // one.
    configs.clear();
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            for (const auto& row : db->query<Config>()) {
                configs.push_back(*row);
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetConfigs: exception = {} at {}/{}", error.what(),
                                               __FILE__, __LINE__);
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetConfigs: runtime error occured [{}] at {}/{}",
                                               error.what(), __FILE__, __LINE__);
    }
    return false;
}

bool ConfigDbManager::UpdateConfig(const Config& config)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::UpdateConfig: exception = ", [&] { db->update(config); });
}

// Collects the linked servers, deletes those that no other configuration uses along with their
// variables, then removes the links and finally the configuration's row. The first failure sets
// `result` to false and stops the remaining steps, and the end of the method turns `result` into a
// commit or a rollback.
bool ConfigDbManager::DeleteConfig(unsigned int id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    // Empty when the caller already has a transaction. This method then neither commits nor rolls
    // back, and a caller that gets false must undo the partial deletion itself.
    auto transaction = getTransaction();
    bool result = true;
    // Counts only what was deleted: with servers 1, 2 and 3 linked and 2 also used elsewhere, the
    // final message reports 2 servers.
    size_t serverCount = 0;
    size_t variableCount = 0;
    try {
        std::vector<Server> servers;
        if (!GetServersByConfigId(id, servers, false, 0)) {
            TEV::kzl::namedLogger("app")->error(
                "ConfigDbManager: failed to get list of servers for collector configuration {} at {}.", id, __LINE__);
            result = false;
        }
        // Ids already dealt with. Links to servers 5, 5 and 7 give two passes, since a repeated
        // pass over 5 would try to delete it again and count it twice.
        std::set<uint32_t> handled;
        for (const auto& server : servers) {
            if (!result) {
                break;
            }
            if (!handled.insert(server.id).second) {
                continue; // linked twice
            }
            // A server that another configuration uses stays, with its variables and links;
            // only this configuration's links go, below.
            if (!db->query<ConfigServer>(Columns<ConfigServer>::serverId == server.id &&
                                         Columns<ConfigServer>::configId != id)
                     .empty()) {
                continue;
            }
            std::vector<LoggingVariable> variables;
            // Filters by server only; the item filter is off, so its id 0 is ignored.
            if (!GetLoggingVariables(variables, true, server.id, false, 0, true)) {
                TEV::kzl::namedLogger("app")->error(
                    "ConfigDbManager: failed to get list of variables for collector configuration {}, server {} at {}.",
                    id, server.id, __LINE__);
                result = false;
                break;
            }
            std::vector<uint32_t> ids;
            ids.reserve(variables.size());
            for (const auto& variable : variables) {
                ids.push_back(variable.id);
            }
            // Variables go before their server, so that no step leaves variables whose server is
            // already gone.
            if (!DeleteLoggingVariables(ids)) {
                result = false;
                break;
            }
            variableCount += ids.size();
            if (!DeleteServer(server.id)) {
                TEV::kzl::namedLogger("app")->error(
                    "ConfigDbManager: failed to delete server {} for collector configuration {} at {}.", server.id, id,
                    __LINE__);
                result = false;
                break;
            }
            ++serverCount;
        }
        if (result) {
            // Every link of the configuration, also one naming a server without a row.
            db->eraseQuery<ConfigServer>(Columns<ConfigServer>::configId == id);
            db->erase<Config>(id);
        }
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::DeleteConfig for id = {}, exception = {}", id,
                                               error.what());
        result = false;
    }
    // Only the owner of the transaction ends it.
    if (transaction) {
        if (result) {
            try {
                transaction->commit();
            } catch (const DatabaseError& error) {
                TEV::kzl::namedLogger("app")->critical("ConfigDbManager::DeleteConfig for id = {}, exception = {}", id,
                                                       error.what());
                // A failed commit means nothing was deleted, so the message below must not be
                // reached.
                return false;
            }
            TEV::kzl::namedLogger("app")->error(
                "ConfigDbManager: Collector configuration {} has been deleted. Had {} servers, {} variables.", id,
                serverCount, variableCount);
        } else {
            // Takes back servers deleted before the failing one: if the third of three fails, the
            // first two are restored with their variables.
            transaction->rollback();
        }
    }
    return result;
}
