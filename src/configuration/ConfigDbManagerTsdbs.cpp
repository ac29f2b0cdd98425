/*
 * Reads and writes the DbSettings rows of the configuration database. Each method takes the
 * recursive mutex first and returns false while initializedFlag is unset. Reads run inside
 * inTransaction and log what they catch, while the three writes hand a single database call to
 * loggedWrite together with the text that starts their error message. GetTsdbById gets its row
 * through GetTsdbs.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/DbSettingsTable.h"
#include "configuration/ObjectOperations.h"

using configdb_operation::inTransaction;
using configdb_operation::loggedWrite;
using TEV::kzl::configdb::Columns;
using TEV::kzl::configdb::Condition;
using TEV::kzl::configdb::DatabaseError;

bool ConfigDbManager::GetTsdbs(std::map<unsigned int, DbSettings>& tsdbs, bool useFilter, unsigned int id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    tsdbs.clear();
    if (!initializedFlag) {
        return false;
    }
    try {
        return inTransaction(*this, [&] {
            // The filter applies only when useFilter is set and id is not 0: (true, 7) selects the
            // row with id 7, while (true, 0) and (false, 7) both read the whole table.
            const Condition condition = useFilter && id != 0 ? Columns<DbSettings>::id == id : Condition();
            for (const auto& row : db->query<DbSettings>(condition)) {
                // The modification stamp stays with the table.
                row->modifiedAt = boost::posix_time::ptime();
                row->modifiedBy.clear();
                tsdbs.emplace(row->id, *row);
            }
            return true;
        });
    } catch (const DatabaseError& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetTsdbs: exception = {}", error.what());
    } catch (const std::runtime_error& error) {
        TEV::kzl::namedLogger("app")->critical("ConfigDbManager::GetTsdbs: exception = {} at {}/{}", error.what(),
                                               __FILE__, __LINE__);
    }
    return false;
}

bool ConfigDbManager::GetTsdbById(unsigned int id, DbSettings& tsdbSettings)
{
    // GetTsdbs locks the same mutex again on this thread, which works only because the mutex is
    // recursive.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    std::map<unsigned int, DbSettings> tsdbs;
    // An id without a row leaves the map empty and gives false here, so tsdbSettings keeps its old
    // content on failure.
    if (!GetTsdbs(tsdbs, true, id) || tsdbs.size() != 1) {
        return false;
    }
    tsdbSettings = tsdbs.begin()->second;
    return true;
}

bool ConfigDbManager::AddTsdb(DbSettings& tsdb)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::AddTsdb: exception = ", [&] { db->persist(tsdb); });
}

bool ConfigDbManager::UpdateTsdb(DbSettings& tsdb)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::UpdateTsdb: exception = ", [&] { db->update(tsdb); });
}

bool ConfigDbManager::DeleteTsdb(unsigned int id)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    return loggedWrite(*this, "ConfigDbManager::DeleteTsdb: exception = ", [&] { db->erase<DbSettings>(id); });
}
