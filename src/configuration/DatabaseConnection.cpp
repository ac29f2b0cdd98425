#include "configuration/DatabaseConnection.h"

#include "configuration/DatabaseErrors.h"

#include <libpq-fe.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <cctype>

namespace TEV::kzl::configdb {

namespace {

std::vector<BoundValue> valuesOfForms(const std::vector<BoundValue::Form>& forms)
{
    std::vector<BoundValue> values(forms.size());
    for (size_t i = 0; i < forms.size(); ++i) {
        values[i].form = forms[i];
    }
    return values;
}

// SOCI reads PostgreSQL parameters as ":name" and sends them to the server as "$n" again; a
// statement written with "$n" itself makes SOCI fail on the way to reporting any error of the
// statement. Markers inside quotes are text and stay.
std::string sociStatementText(const std::string& text)
{
    std::string converted;
    converted.reserve(text.size() + 16);
    char quote = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            quote = c == quote ? 0 : quote;
        } else if (c == '\'' || c == '"') {
            quote = c;
        } else if (c == '$' && i + 1 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1]))) {
            converted += ":p";
            continue;
        }
        converted += c;
    }
    return converted;
}

// Notices such as "table ... does not exist, skipping" are no errors; libpq would print them.
void ignoreNotice(void*, const char*) {}

} // namespace

BoundStatement::BoundStatement(soci::session& session, SqlDialect dialect, const std::string& text,
                               const std::vector<BoundValue::Form>& parameterForms,
                               const std::vector<BoundValue::Form>& resultForms)
    : parameterValues(valuesOfForms(parameterForms))
{
    bind(session, dialect, text, resultForms);
}

BoundStatement::BoundStatement(soci::session& session, SqlDialect dialect, const std::string& text,
                               std::vector<BoundValue> values, const std::vector<BoundValue::Form>& resultForms)
    : parameterValues(std::move(values))
{
    bind(session, dialect, text, resultForms);
}

void BoundStatement::bind(soci::session& session, SqlDialect dialect, const std::string& text,
                          const std::vector<BoundValue::Form>& resultForms)
{
    resultValues = valuesOfForms(resultForms);
    statement = std::make_unique<soci::statement>(session);
    for (BoundValue& value : resultValues) {
        switch (value.form) {
        case BoundValue::Form::Integer:
            statement->exchange(soci::into(value.integer, value.indicator));
            break;
        case BoundValue::Form::Real:
            statement->exchange(soci::into(value.real, value.indicator));
            break;
        case BoundValue::Form::Text:
            statement->exchange(soci::into(value.text, value.indicator));
            break;
        }
    }
    for (BoundValue& value : parameterValues) {
        switch (value.form) {
        case BoundValue::Form::Integer:
            statement->exchange(soci::use(value.integer, value.indicator));
            break;
        case BoundValue::Form::Real:
            statement->exchange(soci::use(value.real, value.indicator));
            break;
        case BoundValue::Form::Text:
            statement->exchange(soci::use(value.text, value.indicator));
            break;
        }
    }
    statement->alloc();
    statement->prepare(dialect == SqlDialect::PostgreSQL ? sociStatementText(text) : text);
    statement->define_and_bind();
}

bool BoundStatement::execute(bool fetchFirst) { return statement->execute(fetchFirst); }

bool BoundStatement::fetch() { return statement->fetch(); }

unsigned long long BoundStatement::affectedRows()
{
    const long long rows = statement->get_affected_rows();
    return rows < 0 ? 0 : static_cast<unsigned long long>(rows);
}

DatabaseConnection::DatabaseConnection(SqlDialect dialect, const std::string& connectString)
    : connectionDialect(dialect)
{
    try {
        sociSession.open(dialect == SqlDialect::SQLite ? *soci::factory_sqlite3() : *soci::factory_postgresql(),
                         connectString);
        if (dialect == SqlDialect::PostgreSQL) {
            PQsetNoticeProcessor(postgresHandle(), ignoreNotice, nullptr);
            // Time stamps are read back from their text form, which must not depend on the
            // server's settings.
            sociSession << "SET datestyle TO 'ISO'";
        } else {
            // The connections of the pool, and other programs, share the file: a connection
            // that finds it locked waits a while instead of failing at once.
            sociSession << "PRAGMA busy_timeout = 5000";
        }
    } catch (...) {
        rethrowAsDatabaseError(dialect);
    }
}

DatabaseConnection::DatabaseConnection(Native, pg_conn* handle, const PostgresCallLimit& limit)
    : connectionDialect(SqlDialect::PostgreSQL), nativePostgres(handle), limit(limit)
{}

std::shared_ptr<DatabaseConnection> DatabaseConnection::openPostgres(const std::string& connectString,
                                                                     std::chrono::milliseconds connectTimeout,
                                                                     const PostgresCallLimit& limit)
{
    pg_conn* handle = nullptr;
    try {
        handle = PostgresCall::connect(connectString, connectTimeout, limit.cancel);
    } catch (const std::bad_alloc&) {
        throw;
    } catch (const std::exception& error) {
        throw DatabaseException(SqlDialect::PostgreSQL, "08001", error.what());
    }
    PQsetNoticeProcessor(handle, ignoreNotice, nullptr);
    std::shared_ptr<DatabaseConnection> connection(new DatabaseConnection(Native{}, handle, limit));
    connection->executePostgres("SET datestyle TO 'ISO'");
    return connection;
}

DatabaseConnection::~DatabaseConnection()
{
    // The statements belong to the session and go before it.
    statements.clear();
    if (nativePostgres != nullptr) {
        PQfinish(nativePostgres);
    }
}

BoundStatement& DatabaseConnection::statement(const std::string& name, const std::string& text,
                                              const std::vector<BoundValue::Form>& parameterForms,
                                              const std::vector<BoundValue::Form>& resultForms)
{
    auto found = statements.find(name);
    if (found != statements.end()) {
        return *found->second;
    }
    try {
        auto prepared =
            std::make_unique<BoundStatement>(sociSession, connectionDialect, text, parameterForms, resultForms);
        return *statements.emplace(name, std::move(prepared)).first->second;
    } catch (...) {
        rethrowAsDatabaseError(connectionDialect);
    }
}

void DatabaseConnection::dropStatement(const std::string& name)
{
    try {
        statements.erase(name);
    } catch (const std::exception&) {
        // Releasing a PostgreSQL statement inside a failed transaction is refused; the server
        // releases it with the connection.
    }
}

unsigned long long DatabaseConnection::execute(const std::string& sql)
{
    return connectionDialect == SqlDialect::SQLite ? executeSqlite(sql) : executePostgres(sql);
}

unsigned long long DatabaseConnection::executePostgres(const std::string& sql)
{
    // Straight to libpq as a simple query: it runs every statement of the text, and SOCI's
    // reading of ":name" parameters never touches native SQL (a colon in a quoted name or a
    // comment stays as it is).
    PGresult* result = nullptr;
    if (nativePostgres != nullptr) {
        try {
            result = PostgresCall(nativePostgres, limit).exec(sql);
        } catch (const PostgresCallAbandoned& abandoned) {
            throw DatabaseException(SqlDialect::PostgreSQL, "08006", abandoned.what());
        }
    } else {
        result = PQexec(postgresHandle(), sql.c_str());
    }
    const ExecStatusType status = result != nullptr ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
        const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
        std::string message = primary != nullptr ? primary : PQerrorMessage(postgresHandle());
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) {
            message.pop_back();
        }
        const std::string code = state != nullptr ? state : "";
        PQclear(result);
        throw DatabaseException(SqlDialect::PostgreSQL, code, message);
    }
    const char* tuples = PQcmdTuples(result);
    const unsigned long long rows = tuples != nullptr && *tuples != '\0' ? std::stoull(tuples) : 0;
    PQclear(result);
    return rows;
}

unsigned long long DatabaseConnection::executeSqlite(const std::string& sql)
{
    // Directly through SQLite: a text of white space and comments is no statement and does
    // nothing, which SOCI would refuse.
    sqlite_api::sqlite3* handle = sqliteHandle();
    sqlite_api::sqlite3_stmt* statement = nullptr;
    auto fail = [handle](int result) {
        throw DatabaseException(SqlDialect::SQLite, std::to_string(result), sqlite_api::sqlite3_errmsg(handle));
    };
    int result =
        sqlite_api::sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size() + 1), &statement, nullptr);
    if (result != SQLITE_OK) {
        fail(result);
    }
    if (statement == nullptr) {
        return 0;
    }
    while ((result = sqlite_api::sqlite3_step(statement)) == SQLITE_ROW) {
    }
    sqlite_api::sqlite3_finalize(statement);
    if (result != SQLITE_DONE) {
        fail(result);
    }
    return static_cast<unsigned long long>(sqlite_api::sqlite3_changes(handle));
}

void DatabaseConnection::executeScript(const std::string& sql)
{
    if (connectionDialect == SqlDialect::PostgreSQL) {
        executePostgres(sql);
        return;
    }
    char* message = nullptr;
    const int result = sqlite_api::sqlite3_exec(sqliteHandle(), sql.c_str(), nullptr, nullptr, &message);
    if (result != SQLITE_OK) {
        std::string text = message != nullptr ? message : sqlite_api::sqlite3_errstr(result);
        sqlite_api::sqlite3_free(message);
        throw DatabaseException(SqlDialect::SQLite, std::to_string(result), text);
    }
}

void DatabaseConnection::begin()
{
    if (nativePostgres != nullptr) {
        executePostgres("BEGIN");
        return;
    }
    try {
        sociSession.begin();
    } catch (...) {
        rethrowAsDatabaseError(connectionDialect);
    }
}

void DatabaseConnection::resetKeptStatements()
{
    // A kept select that has not run to its end holds a read lock on the SQLite file, which
    // would keep other connections and programs from writing after the transaction.
    if (connectionDialect != SqlDialect::SQLite) {
        return;
    }
    sqlite_api::sqlite3* handle = sqliteHandle();
    for (sqlite_api::sqlite3_stmt* statement = sqlite_api::sqlite3_next_stmt(handle, nullptr); statement != nullptr;
         statement = sqlite_api::sqlite3_next_stmt(handle, statement)) {
        sqlite_api::sqlite3_reset(statement);
    }
}

void DatabaseConnection::commit()
{
    if (nativePostgres != nullptr) {
        executePostgres("COMMIT");
        return;
    }
    resetKeptStatements();
    try {
        sociSession.commit();
    } catch (...) {
        rethrowAsDatabaseError(connectionDialect);
    }
}

void DatabaseConnection::rollback()
{
    if (nativePostgres != nullptr) {
        executePostgres("ROLLBACK");
        return;
    }
    resetKeptStatements();
    try {
        sociSession.rollback();
    } catch (...) {
        rethrowAsDatabaseError(connectionDialect);
    }
}

long long DatabaseConnection::lastInsertId() { return sqlite_api::sqlite3_last_insert_rowid(sqliteHandle()); }

// SOCI's libraries do not export the type information of their back ends, which the
// sanitizer's check of a downcast would need; the session's back end is of the dialect's type.
__attribute__((no_sanitize("vptr"))) sqlite_api::sqlite3* DatabaseConnection::sqliteHandle()
{
    if (connectionDialect != SqlDialect::SQLite) {
        return nullptr;
    }
    return static_cast<soci::sqlite3_session_backend*>(sociSession.get_backend())->conn_;
}

__attribute__((no_sanitize("vptr"))) pg_conn* DatabaseConnection::postgresHandle()
{
    if (connectionDialect != SqlDialect::PostgreSQL) {
        return nullptr;
    }
    if (nativePostgres != nullptr) {
        return nativePostgres;
    }
    return static_cast<soci::postgresql_session_backend*>(sociSession.get_backend())->conn_;
}

std::string DatabaseConnection::postgresLiteral(const std::string& text)
{
    char* literal = PQescapeLiteral(postgresHandle(), text.c_str(), text.size());
    if (literal == nullptr) {
        throw std::runtime_error(PQerrorMessage(postgresHandle()));
    }
    std::string quoted(literal);
    PQfreemem(literal);
    return quoted;
}

} // namespace TEV::kzl::configdb
