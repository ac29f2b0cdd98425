/*
 * Keeps Instance records in the configuration database: adding, reading, changing and deleting
 * them by id. Apart from ModifyInstance, which hands its work to modifyRecord, the methods lock
 * the recursive mutex, return false while initializedFlag is unset, and run their database call
 * through inTransaction, directly or by way of loggedWrite. That helper commits a transaction it
 * opened only if the work returns true, and joins one already open on the thread, leaving the
 * commit to its owner. Database errors are logged and turned into false.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/InstanceTable.h"
#include "configuration/ObjectOperations.h"

#include <iostream>

using configdb_operation::inTransaction;
using configdb_operation::loggedWrite;
using TEV::kzl::configdb::Columns;
using TEV::kzl::configdb::Condition;
using TEV::kzl::configdb::DatabaseError;

bool ConfigDbManager::AddInstance(Instance& instance)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::AddInstance: exception = ", [&] {
        // The cast selects persist for a const object, so the caller's instance is handed over
        // read-only, whereas AddScript passes its record writable.
        db->persist(static_cast<const Instance&>(instance));
    });
}

bool ConfigDbManager::GetInstances(std::vector<Instance>& instances, std::string id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Cleared before the initialisation check, so that a refused call does not leave rows from an
    // earlier one in the caller's vector.
    instances.clear();
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            // An empty id means no filter, with the rows sorted by id. An id that matches nothing
            // still gives true, with an empty vector.
            const Condition condition = id.empty() ? Condition("order by id") : Columns<Instance>::id == id;
            for (const auto& row : db->query<Instance>(condition)) {
                instances.push_back(*row);
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetInstances with argument id = [{}]: exception = {}",
                                               id, error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetInstances: exception [{}] occurred at {}/{}",
                                               error.what(), __FILE__, __LINE__);
    }
    return false;
}

bool ConfigDbManager::GetInstanceById(const std::string& id, Instance& instance)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            const auto row = db->queryOne<Instance>(Columns<Instance>::id == id);
            if (!row) {
                // A missing row gives false like a database error, but without a log entry, and
                // leaves instance as it was.
                return false;
            }
            // The instance file's name is the caller's, never stored.
            const std::string configFileName = instance.configFileName;
            instance = *row;
            instance.configFileName = configFileName;
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetInstanceById for id = [{}]: exception = {}", id,
                                               error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetInstanceById: exception = {} at {}/{}",
                                               error.what(), __FILE__, __LINE__);
    }
    return false;
}

bool ConfigDbManager::ModifyInstance(const std::string& id, const std::function<bool(Instance&)>& change)
{
    return modifyRecord("ModifyInstance", [&] {
        const auto row = db->queryOne<Instance>(Columns<Instance>::id == id);
        if (!row) {
            return false;
        }
        Instance instance = *row;
        // The callback works on a copy, and its refusal returns before the update, so nothing is
        // written.
        if (!change(instance)) {
            return false;
        }
        db->update(instance);
        return true;
    });
}

bool ConfigDbManager::UpdateInstance(const Instance& instance)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            db->update(instance);
            return true;
        });
    } catch (const DatabaseError& error) {
        const std::string text =
            std::string("ConfigDbManager::UpdateInstance: run-time error occurred: [") + error.what() + "].";
        std::cerr << text << std::endl;
        // The text goes in as an argument rather than as the format string, so braces in a
        // database message are not taken for placeholders.
        TEV::kzl::namedLogger("app")->critical("{}", text);
        return false;
    }
}

bool ConfigDbManager::DeleteInstance(const std::string& id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::DeleteInstance: exception = ", [&] { db->erase<Instance>(id); });
}
