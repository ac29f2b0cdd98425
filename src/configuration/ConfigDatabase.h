#pragma once

#include "configuration/QueryCondition.h"
#include "configuration/SqlDialect.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TEV::kzl::configdb {

class DatabaseConnection;
template <class T>
struct TableMapping;
template <class T>
class PreparedQuery;

// The open connections of a database that no transaction uses at the moment.
class ConnectionPool {
public:
    // existingSqliteFile: a SQLite file that every new connection requires to exist (it is not
    // created); empty for none.
    ConnectionPool(SqlDialect dialect, std::string connectString, std::string existingSqliteFile = {});
    ~ConnectionPool();

    // An idle connection, or a new one; throws DatabaseException when it cannot be opened.
    std::unique_ptr<DatabaseConnection> acquire();
    void release(std::unique_ptr<DatabaseConnection> connection);

private:
    SqlDialect dialect;
    std::string connectString;
    std::string existingSqliteFile;
    std::mutex idleMutex;
    std::vector<std::unique_ptr<DatabaseConnection>> idle;
};

// The configuration database, SQLite or PostgreSQL, seen through one interface. Connections
// are opened when a transaction needs one and kept for the next; statements are prepared once
// per connection. The record operations (persist, find, update, erase, query) are declared in
// ObjectOperations.h and run in the calling thread's current transaction.
class ConfigDatabase {
public:
    // connectString: SOCI's form for the dialect (see the two helpers below).
    ConfigDatabase(SqlDialect dialect, std::string connectString);
    // The SQLite file at the path; with create false a missing file makes every transaction fail
    // to begin instead of creating it.
    static std::shared_ptr<ConfigDatabase> openSqlite(const std::string& path, bool create);
    // The names of the tables of the existing SQLite file, read without writing to it: empty for
    // a missing or empty file, nothing for a file that is not a SQLite database.
    static std::optional<std::vector<std::string>> sqliteTables(const std::string& path);

    ConfigDatabase(const ConfigDatabase&) = delete;
    ConfigDatabase& operator=(const ConfigDatabase&) = delete;

    SqlDialect dialect() const { return databaseDialect; }
    std::shared_ptr<ConnectionPool> connections() const { return pool; }

    // A number that moves on with every write to any configuration database and again once the
    // transaction that wrote has ended, committed or not: what was read under an earlier number
    // may no longer hold. Read it before reading the rows a derived value is made of, and keep the
    // value only while it stays.
    static uint64_t writeGeneration() { return writes.load(std::memory_order_acquire); }
    // Called by a transaction at each write and after the end of one that wrote.
    static void noteWrite() { writes.fetch_add(1, std::memory_order_acq_rel); }

    // Runs native SQL in the current transaction and returns the number of changed rows.
    unsigned long long execute(const std::string& sql);
    // Runs every statement of a text of several in the current transaction.
    void executeScript(const std::string& sql);

    // Record operations (ObjectOperations.h). Each runs in the calling thread's current
    // transaction on this database, else throws NotInTransaction.

    // Inserts the record; a generated id is written into the record, whatever it held.
    // A supplied id that has a row already: ObjectAlreadyPersistent.
    template <class T>
    void persist(T& record);
    // The record of the id, or an empty pointer when no row has it.
    template <class T>
    std::shared_ptr<T> find(const typename TableMapping<T>::Id& id);
    // Loads the row of the id into the record; false (record unchanged) when there is none.
    template <class T>
    bool find(const typename TableMapping<T>::Id& id, T& record);
    // Loads the row of the record's id into it again; false when there is none.
    template <class T>
    bool reload(T& record);
    // Rewrites the row of the record's id; ObjectNotPersistent when there is none.
    template <class T>
    void update(const T& record);
    // Deletes the row of the id; ObjectNotPersistent when there is none.
    template <class T>
    void erase(const typename TableMapping<T>::Id& id);
    template <class T>
    void erase(const T& record);
    // The records of the rows that match, in the order the database returns them, each
    // loaded into a new record.
    template <class T>
    std::vector<std::shared_ptr<T>> query(const Condition& condition = Condition());
    // The first record that matches, or an empty pointer.
    template <class T>
    std::shared_ptr<T> queryOne(const Condition& condition);
    // The number of rows that match.
    template <class T>
    unsigned long long count(const Condition& condition = Condition());
    // Hands the id of each row that matches to `visit` as it is read; with an index holding
    // the condition's columns and the id, the rows themselves are not read.
    template <class T, class Visit>
    void forEachId(const Condition& condition, Visit&& visit);
    // Hands each record of the rows that match to `visit` as it is read, without keeping it.
    template <class T, class Visit>
    void forEach(const Condition& condition, Visit&& visit);
    // Deletes the rows that match and returns their number.
    template <class T>
    unsigned long long eraseQuery(const Condition& condition = Condition());
    // A query prepared on the current transaction's connection, to be executed repeatedly
    // while that connection is open.
    template <class T>
    PreparedQuery<T> prepareQuery(const Condition& condition = Condition());

    // "db=<path>" with the path quoted for SOCI's SQLite connect string; a path holding a
    // double quote, which that string cannot carry, throws DatabaseException.
    static std::string sqliteConnectString(const std::string& path);
    // A libpq connection URI with every value percent-encoded by libpq's rules, so no value
    // can add a setting of its own.
    struct PostgresSettings {
        std::string host;
        unsigned port = 5432;
        std::string user;
        std::string password;
        std::string database;
        // Further settings, name and value, each quoted like the others.
        std::vector<std::pair<std::string, std::string>> options;
    };
    static std::string postgresConnectString(const PostgresSettings& settings);

private:
    ConfigDatabase(SqlDialect dialect, std::shared_ptr<ConnectionPool> pool);

    SqlDialect databaseDialect;
    std::shared_ptr<ConnectionPool> pool;
    static inline std::atomic<uint64_t> writes{0};
};

// A value percent-encoded for a libpq connection URI (all but letters, digits and "-_.~").
std::string percentEncode(const std::string& value);

} // namespace TEV::kzl::configdb
