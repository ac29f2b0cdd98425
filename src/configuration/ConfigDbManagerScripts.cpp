/*
 * Stores and reads Script records, and fills an empty script table with defaults whose code is
 * read from files. Database work runs under the recursive mutex, so SeedDefaultScripts can hold it
 * while calling GetScripts and AddScript, which lock it again. Both GetScripts forms use the loop
 * in readScripts and pass in how a row is collected. Writes go through loggedWrite, where a
 * database error becomes a log entry and false, while the reads have their own handlers.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/ObjectOperations.h"
#include "configuration/ScriptTable.h"

#include <opcua/runtime/FileUtils.h>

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
    // Folds two answers into one: false covers both a failed read and a script that is not there.
    // Callers that must tell these apart use FindScriptById.
    return FindScriptById(id, record, found) && found;
}

bool ConfigDbManager::FindScriptById(unsigned int id, Script& record, bool& found)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Reset ahead of the initialisation check, so an early return cannot leave the caller's old
    // value in place.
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
            // True means that the query ran, not that a row came back: for an absent id, record is
            // unchanged and found stays false.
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
    // Callers must hold the mutex and have checked initializedFlag, since they dereference db to
    // make this call.
    try {
        return inTransaction(manager, [&] {
            for (const auto& row : db.query<Script>()) {
                // Type 0 is the wildcard. With stored types 1, 2 and 2, asking for 2 adds two
                // scripts, 0 adds all three, and 3 adds none while the result is still true.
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
        // Reached by exceptions that readScripts lets through, such as std::bad_alloc from growing
        // the vector, which is not a std::runtime_error. Rows added before it remain in records.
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
    // The map orders scripts by id, whatever order the query returns them in; if an id came twice,
    // the later row would replace the earlier.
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
    // The id is built into the prefix because loggedWrite logs nothing but the prefix and the
    // error text.
    return loggedWrite(*this, "ConfigDbManager::DeleteScript for id = " + std::to_string(id) + ", exception = ", [&] {
        db->erase<Script>(id);
    });
}

namespace {

// One entry of the seed table: the values to store, the file that supplies the code, and the
// messages logged when reading or inserting fails. The pointers refer to string literals, so
// nothing here needs freeing.
struct DefaultScript {
    uint8_t type;
    const char* name;
    const char* description;
    const char* file;
    const char* readFailure;
    const char* insertFailure;
};

// The file paths are relative, so they depend on the working directory of the process. Scripts are
// inserted in table order.
constexpr DefaultScript defaultScripts[] = {
    {1, "Default browse filter script", "", "./DefaultBrowseFilterScript.py",
     "Failed to read default browse script from file ./DefaultBrowseFilterScript.py",
     "Failed to create default browse script record"},
    {2, "Default variable filter script", "", "./DefaultVariableFilterScript.py",
     "Failed to read default variable selection script from file ./DefaultVariableFilterScript.py",
     "Failed to create default variable selection script record"},
    {2, "Default variable un-select script", "This script can be used to un-select variables to delete them.",
     "./DefaultUnselectScript.py",
     "Failed to read default variable selection script from file ./DefaultUnselectScript.pyy",
     "Failed to create default variable selection script record"},
};

} // namespace

bool ConfigDbManager::SeedDefaultScripts(std::vector<Script>& added)
{
    // One lock for the check and the inserts, so that two first requests seed once.
    std::lock_guard<std::recursive_mutex> lock(mutex);
    std::vector<Script> existing;
    if (!GetScripts(existing, 0)) {
        return false;
    }
    // The read above asked for type 0, so a single stored script of whatever type is enough to
    // prevent seeding; added is then left as the caller passed it.
    if (!existing.empty()) {
        return true;
    }
    auto app = TEV::kzl::namedLogger("app");
    bool inserted = true;
    for (const auto& seed : defaultScripts) {
        Script script;
        script.type = seed.type;
        script.name = seed.name;
        script.description = seed.description;
        // A result below 1 counts as a failed read: this script is skipped and the loop goes on to
        // the next.
        if (TEV::OpcUa::Utils::readFileToString(seed.file, script.code, true) < 1) {
            app->error(seed.readFailure);
            continue;
        }
        // Unless the thread already has a transaction open, each AddScript commits by itself, so a
        // later failure leaves earlier inserts stored.
        inserted = AddScript(script);
        if (!inserted) {
            app->error(seed.insertFailure);
        } else {
            // Moved only after the insert, which still needs the full record; a fresh script is
            // built on the next pass.
            added.push_back(std::move(script));
        }
    }
    return inserted;
}
