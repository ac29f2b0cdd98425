#pragma once

#include <memory>

namespace TEV::kzl::configdb {

class ConfigDatabase;
class ConnectionPool;
class DatabaseConnection;

// A database transaction on a connection taken from its database. While it is open it is the
// current transaction of the thread that began it, and every operation of that thread on the
// same database runs in it; a thread has at most one. Ends with commit or rollback; a
// transaction destroyed while open is rolled back.
class Transaction {
public:
    // Begins the transaction; throws AlreadyInTransaction when the thread has one and a
    // DatabaseException when no connection can be opened or the database refuses to begin.
    explicit Transaction(ConfigDatabase& database);
    ~Transaction();

    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;

    void commit();
    void rollback();
    bool finalized() const { return !open; }
    // Marks the transaction as one that writes; called before each write. The generation moves on
    // at the write, for what this transaction reads after it, and again at the end, for what
    // others read before it.
    void markWritten();

    DatabaseConnection& connection() { return *databaseConnection; }
    const ConfigDatabase& database() const { return *owner; }

    // The thread's current transaction; throws NotInTransaction when there is none.
    static Transaction& current();
    static bool hasCurrent();
    // The thread's current transaction when it runs on the database, else NotInTransaction.
    static Transaction& currentOn(const ConfigDatabase& database);

private:
    void finish(bool commitIt);

    const ConfigDatabase* owner;
    std::shared_ptr<ConnectionPool> pool;
    std::unique_ptr<DatabaseConnection> databaseConnection;
    bool open = false;
    bool wrote = false;
};

} // namespace TEV::kzl::configdb
