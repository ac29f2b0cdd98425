/*
 * Keeps the groups that logged variables can belong to, and makes sure that a new database has
 * one. Both list reads share one template that runs the query and hands the rows to a callback, so
 * they differ only in the container they fill. Public operations take the manager's lock first and
 * check that it is initialized, directly or through the operation they call.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/ObjectOperations.h"
#include "configuration/VariableGroupTable.h"

using configdb_operation::inTransaction;
using configdb_operation::loggedWrite;
using TEV::kzl::configdb::Columns;
using TEV::kzl::configdb::DatabaseError;

bool ConfigDbManager::AddVariableGroup(VariableGroup& record)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::AddVariableGroup: exception = ", [&] { db->persist(record); });
}

bool ConfigDbManager::SeedDefaultVariableGroup()
{
    // Held across the read and the insert, so that two threads can't both find the table empty and
    // add a group each.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<VariableGroup> groups;
    // Also false while the manager is not initialized, so this method needs no check of its own.
    if (!GetVariableGroups(groups)) {
        return false;
    }
    // Any existing group is enough, whatever its name: a renamed default group is not added again.
    if (!groups.empty()) {
        return true;
    }
    VariableGroup seeded;
    seeded.name = "Default Group";
    if (!AddVariableGroup(seeded)) {
        return false;
    }
    TEV::kzl::namedLogger("app")->info("Created variable group \"Default Group\" with id = {}.", seeded.id);
    return true;
}

bool ConfigDbManager::GetVariableGroupById(unsigned int id, VariableGroup& record)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            const auto row = db->queryOne<VariableGroup>(Columns<VariableGroup>::id == id);
            if (!row) {
                return false;
            }
            // Assigned only when a row was found, so the caller's record survives a miss.
            record = *row;
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetVariableGroupById for id = [{}]: exception = {}",
                                               id, error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical(
            "ConfigDbManager::GetVariableGroupById for id = {}, exception = {} at {}/{}", id, error.what(), __FILE__,
            __LINE__);
    }
    return false;
}

namespace {

// Runs `add` on the rows inside one transaction and logs a failure as false. The caller must hold
// the manager's lock and have checked that it is initialized, because `db` is a plain reference to
// the manager's database object. Rows added before an exception stay in the caller's container.
template <class Add>
bool readVariableGroups(ConfigDbManager& manager, TEV::kzl::configdb::ConfigDatabase& db, Add&& add)
{
    try {
        return inTransaction(manager, [&] {
            for (const auto& row : db.query<VariableGroup>()) {
                add(*row);
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetVariableGroups: exception = {} at {}/{}",
                                               error.what(), __FILE__, __LINE__);
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical(
            "ConfigDbManager::GetVariableGroups: runtime error occured [{}] at {}/{}", error.what(), __FILE__,
            __LINE__);
    }
    return false;
}

} // namespace

bool ConfigDbManager::GetVariableGroups(std::vector<VariableGroup>& records)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Emptied even when the call is then refused, so old groups can't pass for a fresh result.
    records.clear();
    if (!initializedFlag) {
        return false;
    }
    return readVariableGroups(*this, *db, [&](const VariableGroup& group) { records.push_back(group); });
}

bool ConfigDbManager::GetVariableGroups(std::map<unsigned int, VariableGroup>& records)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    records.clear();
    if (!initializedFlag) {
        return false;
    }
    return readVariableGroups(*this, *db, [&](const VariableGroup& group) { records[group.id] = group; });
}

bool ConfigDbManager::UpdateVariableGroup(const VariableGroup& record)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::UpdateVariableGroup: exception = ", [&] { db->update(record); });
}

bool ConfigDbManager::DeleteVariableGroup(unsigned int id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    // The id goes into the message prefix, as the helper that logs the failure is given nothing
    // else to identify the record.
    return loggedWrite(*this, "ConfigDbManager::DeleteVariableGroup for id = " + std::to_string(id) + ", exception = ",
                       [&] { db->erase<VariableGroup>(id); });
}
