#include "configuration/Transaction.h"

#include "configuration/ConfigDatabase.h"
#include "configuration/DatabaseConnection.h"
#include "configuration/DatabaseErrors.h"

namespace TEV::kzl::configdb {

namespace {

thread_local Transaction* currentTransaction = nullptr;

} // namespace

Transaction::Transaction(ConfigDatabase& database) : owner(&database), pool(database.connections())
{
    if (currentTransaction != nullptr) {
        throw AlreadyInTransaction();
    }
    databaseConnection = pool->acquire();
    databaseConnection->begin();
    open = true;
    currentTransaction = this;
}

Transaction::~Transaction()
{
    if (open) {
        try {
            finish(false);
        } catch (const std::exception&) {
            // Nothing more can be done for a transaction dropped on the way out; its
            // connection is not reused.
        }
    }
    if (currentTransaction == this) {
        currentTransaction = nullptr;
    }
}

void Transaction::markWritten()
{
    wrote = true;
    ConfigDatabase::noteWrite();
}

void Transaction::commit() { finish(true); }

void Transaction::rollback() { finish(false); }

void Transaction::finish(bool commitIt)
{
    if (!open) {
        throw TransactionAlreadyFinalized();
    }
    open = false;
    if (currentTransaction == this) {
        currentTransaction = nullptr;
    }
    auto connection = std::move(databaseConnection);
    // Moved on after the end, however it went: a reader that took the number before may have
    // read the rows as they were before this transaction.
    try {
        if (commitIt) {
            connection->commit();
        } else {
            connection->rollback();
        }
    } catch (...) {
        if (wrote) {
            ConfigDatabase::noteWrite();
        }
        throw;
    }
    if (wrote) {
        ConfigDatabase::noteWrite();
    }
    // A connection whose commit or rollback failed is dropped above by the exception.
    pool->release(std::move(connection));
}

Transaction& Transaction::current()
{
    if (currentTransaction == nullptr) {
        throw NotInTransaction();
    }
    return *currentTransaction;
}

bool Transaction::hasCurrent() { return currentTransaction != nullptr; }

Transaction& Transaction::currentOn(const ConfigDatabase& database)
{
    if (currentTransaction == nullptr || currentTransaction->owner != &database) {
        throw NotInTransaction();
    }
    return *currentTransaction;
}

} // namespace TEV::kzl::configdb
