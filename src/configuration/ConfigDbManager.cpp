/*
 * Holds the manager's teardown, its locking and the transaction handling that its record
 * operations build on. An operation takes the recursive mutex, then asks for a transaction; inside
 * another operation of the same thread it gets an empty pointer, and the outer one commits.
 * modifyRecord puts a read, a change and a write under both and turns a runtime error into false.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "core/RepeatedLineLog.h"
#include "configuration/ConfigDbManagerOperation.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/ObjectOperations.h"

ConfigDbManager::ConfigDbManager() = default;

ConfigDbManager::~ConfigDbManager()
{
    // Connections that no transaction uses close with the database object; statements are
    // released with their connection.
    db.reset();
    TEV::kzl::namedLogger("app")->debug("ConfigDbManager [{}] has been deleted.", dbSettings.getInfo());
}

std::shared_ptr<std::lock_guard<std::recursive_mutex>> ConfigDbManager::getLock()
{
    // The mutex is recursive, so the holder can still call operations that lock it again.
    return std::make_shared<std::lock_guard<std::recursive_mutex>>(mutex);
}

std::shared_ptr<ConfigDbManager::Transaction> ConfigDbManager::getTransaction()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    // Empty here means "joined": callers commit only through a pointer they received, so an inner
    // step can't end the outer work early.
    if (Transaction::hasCurrent()) {
        return nullptr;
    }
    if (!db) {
        TEV::kzl::namedLogger("app")->critical("Unexpected state (data base is not initialized) at {}/{}.", __FILE__,
                                               __LINE__);
        return nullptr;
    }
    try {
        return std::make_shared<Transaction>(*db);
    } catch (const TEV::kzl::configdb::DatabaseError& error) {
        TEV::kzl::namedLogger("app")->error("Failed to begin transaction on configuration database, error: {}",
                                            error.what());
        return nullptr;
    }
}

std::string ConfigDbManager::getInitErrorMessage()
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    return initErrorMessage;
}

bool ConfigDbManager::modifyRecord(const char* operation, const std::function<bool()>& readChangeWrite)
{
    std::lock_guard<std::recursive_mutex> lock(mutex);
    if (!initializedFlag) {
        return false;
    }
    try {
        auto transaction = getTransaction();
        if (transaction && db->dialect() == TEV::kzl::configdb::SqlDialect::PostgreSQL) {
            // PostgreSQL accepts this only ahead of the transaction's first query, so it precedes
            // the callback. A joined transaction may have read already and keeps its level.
            db->execute("SET TRANSACTION ISOLATION LEVEL REPEATABLE READ");
        }
        const bool result = readChangeWrite();
        // A false result from the callback skips the commit, and so does an exception.
        if (transaction && result) {
            transaction->commit();
        }
        return result;
    } catch (const std::runtime_error& error) {
        // The instance's row is written every second: a database that refuses every write (a
        // read-only file) would print the same line each time. Printed once, then summarised.
        static RepeatedLineLog lines;
        lines.log(RepeatedLineLog::plainStandardOutput(), spdlog::level::err,
                  std::string("ConfigDbManager::") + operation + ": exception = " + error.what());
        return false;
    }
}
