#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/ObjectOperations.h"
#include "configuration/ScriptTable.h"

using configdb_operation::inTransaction;
using configdb_operation::loggedWrite;
using TEV::kzl::configdb::Columns;
using TEV::kzl::configdb::DatabaseError;

bool ConfigDbManager::AddScript(Script& record)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::AddScript: exception = ", [&] { db->persist(record); });
}

bool ConfigDbManager::GetScriptById(unsigned int id, Script& record)
{
    bool found = false;
    return FindScriptById(id, record, found) && found;
}

bool ConfigDbManager::FindScriptById(unsigned int id, Script& record, bool& found)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    found = false;
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            const auto row = db->queryOne<Script>(Columns<Script>::id == id);
            if (row) {
                record = *row;
                found = true;
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetScriptById for id = [{}]: exception = {}", id,
                                               error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetScriptById for id = {}, exception = {} at {}", id,
                                               error.what(), __LINE__);
    }
    return false;
}

namespace {

// Every script, or those of one kind; the kind is compared here, not in the query.
template <class Add>
bool readScripts(ConfigDbManager& manager, TEV::kzl::configdb::ConfigDatabase& db, unsigned char type, Add&& add)
{
    try {
        return inTransaction(manager, [&] {
            for (const auto& row : db.query<Script>()) {
                if (type == 0 || row->type == type) {
                    add(*row);
                }
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetScripts: exception = {} at {}", error.what(),
                                               __LINE__);
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetScripts: runtime error occured [{}] at {}",
                                               error.what(), __LINE__);
    }
    return false;
}

} // namespace

bool ConfigDbManager::GetScripts(std::vector<Script>& records, unsigned char type)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    records.clear();
    if (!initializedFlag) {
        return false;
    }
    try {
        return readScripts(*this, *db, type, [&](const Script& script) { records.push_back(script); });
    } catch (const std::exception& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetScripts: runtime exception occured [{}] at {}",
                                               error.what(), __LINE__);
        return false;
    }
}

bool ConfigDbManager::GetScripts(std::map<unsigned int, Script>& records, unsigned char type)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    records.clear();
    if (!initializedFlag) {
        return false;
    }
    return readScripts(*this, *db, type, [&](const Script& script) { records[script.id] = script; });
}

bool ConfigDbManager::UpdateScript(const Script& record)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::UpdateScript: exception = ", [&] { db->update(record); });
}

bool ConfigDbManager::DeleteScript(unsigned int id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::DeleteScript for id = " + std::to_string(id) + ", exception = ", [&] {
        db->erase<Script>(id);
    });
}
