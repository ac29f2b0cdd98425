#pragma once

#include "configuration/ColumnValues.h"
#include "configuration/PostgresCall.h"
#include "configuration/SqlDialect.h"

#include <soci/soci.h>

#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <vector>

// SOCI declares the SQLite interface inside this namespace.
namespace sqlite_api {
struct sqlite3;
}
struct pg_conn;

namespace TEV::kzl::configdb {

// A statement with its parameter and result values bound once; executing it again only
// changes the values. The values never move, since SOCI holds their addresses.
class BoundStatement {
public:
    BoundStatement(soci::session& session, SqlDialect dialect, const std::string& text,
                   const std::vector<BoundValue::Form>& parameterForms,
                   const std::vector<BoundValue::Form>& resultForms);
    // Binds the values of a rendered condition as they are.
    BoundStatement(soci::session& session, SqlDialect dialect, const std::string& text,
                   std::vector<BoundValue> parameterValues, const std::vector<BoundValue::Form>& resultForms);

    BoundStatement(const BoundStatement&) = delete;
    BoundStatement& operator=(const BoundStatement&) = delete;

    std::vector<BoundValue>& parameters() { return parameterValues; }
    const std::vector<BoundValue>& results() const { return resultValues; }

    // Runs the statement; with fetchFirst the first row is read into results() and the
    // result tells whether there was one. Statements without results need fetchFirst too:
    // SOCI's SQLite back end runs them only then.
    bool execute(bool fetchFirst);
    // Reads the next row into results(); false at the end.
    bool fetch();
    unsigned long long affectedRows();

private:
    void bind(soci::session& session, SqlDialect dialect, const std::string& text,
              const std::vector<BoundValue::Form>& resultForms);

    std::vector<BoundValue> parameterValues;
    std::vector<BoundValue> resultValues;
    std::unique_ptr<soci::statement> statement;
};

// One open connection to the configuration database with the statements prepared on it.
// Used by one transaction at a time.
class DatabaseConnection {
public:
    // Opens the connection; throws DatabaseException when it cannot be opened.
    DatabaseConnection(SqlDialect dialect, const std::string& connectString);
    ~DatabaseConnection();

    // A PostgreSQL connection of its own, without SOCI, for a peer that must never hold its caller
    // longer than it allows: the connect ends within `connectTimeout` and every call on the
    // connection within `limit` (see PostgresCall); all of them end at once when the limit's flag
    // is set. Only the native calls below serve it: execute, executeScript, the transaction
    // calls and the handle. Throws DatabaseException when it cannot be opened.
    static std::shared_ptr<DatabaseConnection> openPostgres(const std::string& connectString,
                                                            std::chrono::milliseconds connectTimeout,
                                                            const PostgresCallLimit& limit);

    DatabaseConnection(const DatabaseConnection&) = delete;
    DatabaseConnection& operator=(const DatabaseConnection&) = delete;

    SqlDialect dialect() const { return connectionDialect; }
    soci::session& session() { return sociSession; }

    // The statement prepared on this connection under the name, prepared on first use.
    BoundStatement& statement(const std::string& name, const std::string& text,
                              const std::vector<BoundValue::Form>& parameterForms,
                              const std::vector<BoundValue::Form>& resultForms);
    // Forgets a statement (after a failure left it in an unknown state).
    void dropStatement(const std::string& name);

    // Runs native SQL without parameters and returns the number of rows it changed. SQLite
    // runs the first statement of the text only, PostgreSQL all of them; a text without one
    // does nothing.
    unsigned long long execute(const std::string& sql);
    // Runs every statement of a text of several (a schema script).
    void executeScript(const std::string& sql);

    void begin();
    void commit();
    void rollback();

    // The id SQLite gave the last inserted row on this connection.
    long long lastInsertId();

    // The native handles, for what SOCI does not offer; null for the other dialect.
    sqlite_api::sqlite3* sqliteHandle();
    pg_conn* postgresHandle();

    // `text` as a PostgreSQL string literal, quoted and escaped by libpq for this connection.
    std::string postgresLiteral(const std::string& text);

    // The limit of the calls of a connection made by openPostgres; no limit otherwise. A caller
    // may change it for a call that may take long (a schema script) and set it back after.
    const PostgresCallLimit& callLimit() const { return limit; }
    void setCallLimit(const PostgresCallLimit& newLimit) { limit = newLimit; }

private:
    struct Native {};
    DatabaseConnection(Native, pg_conn* handle, const PostgresCallLimit& limit);

    unsigned long long executeSqlite(const std::string& sql);
    unsigned long long executePostgres(const std::string& sql);
    void resetKeptStatements();

    SqlDialect connectionDialect;
    soci::session sociSession;
    // The connection of openPostgres, which SOCI does not know; null for the others.
    pg_conn* nativePostgres = nullptr;
    PostgresCallLimit limit;
    std::map<std::string, std::unique_ptr<BoundStatement>> statements;
};

} // namespace TEV::kzl::configdb
