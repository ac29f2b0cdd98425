/*
 * Runs SQL text on the handle of a DatabaseConnection and turns SQLite's result codes into
 * SqlSession::Error. Both execute and query go through runSqlite, which prepares, binds and steps
 * one statement and finalizes it on every way out. A query has its rows handed to the callback
 * while the statement is still open; execute passes no callback, so rows are stepped over.
 */
#include "backends/sql/SqliteSession.h"

#include "configuration/DatabaseConnection.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include <fmt/format.h>

using namespace sqlite_api;

namespace {

SqlSession::ErrorKind kindOfResult(int result)
{
    // The low byte of an extended code is its primary code: 2067, a broken unique constraint, is 8
    // * 256 + 19, and 19 is SQLITE_CONSTRAINT, so it counts as Data.
    switch (result & 0xff) {
    case SQLITE_CONSTRAINT:
    case SQLITE_MISMATCH:
    case SQLITE_TOOBIG:
    case SQLITE_RANGE:
        return SqlSession::ErrorKind::Data;
    default:
        return SqlSession::ErrorKind::Other;
    }
}

struct SqliteStatementDeleter {
    void operator()(sqlite3_stmt* statement) const { sqlite3_finalize(statement); }
};

// Runs the statement with its parameters; each row goes to onRow when it is given.
void runSqlite(sqlite3* handle, const std::string& sql, const SqlSession::Row& parameters,
               const std::function<void(const SqlSession::Row&)>* onRow)
{
    auto fail = [handle](int result) {
        throw SqlSession::Error(kindOfResult(sqlite3_extended_errcode(handle)), std::to_string(result),
                                sqlite3_errmsg(handle));
    };
    sqlite3_stmt* raw = nullptr;
    // The length includes the terminating zero. No tail pointer is asked for, so text after the
    // first statement is not run.
    int result = sqlite3_prepare_v2(handle, sql.c_str(), static_cast<int>(sql.size() + 1), &raw, nullptr);
    std::unique_ptr<sqlite3_stmt, SqliteStatementDeleter> statement(raw);
    if (result != SQLITE_OK) {
        fail(result);
    }
    // Blank text or a lone comment prepares without error to no statement.
    if (!statement) {
        return;
    }
    for (size_t i = 0; i < parameters.size(); ++i) {
        const int index = static_cast<int>(i + 1);
        // SQLITE_STATIC makes SQLite keep the pointer without a copy, so the parameters must stay
        // unchanged until the statement is finalized.
        result = parameters[i] ? sqlite3_bind_text(raw, index, parameters[i]->data(),
                                                   static_cast<int>(parameters[i]->size()), SQLITE_STATIC)
                               : sqlite3_bind_null(raw, index);
        if (result != SQLITE_OK) {
            fail(result);
        }
    }
    SqlSession::Row row;
    while ((result = sqlite3_step(raw)) == SQLITE_ROW) {
        if (onRow == nullptr) {
            continue;
        }
        const int columns = sqlite3_column_count(raw);
        row.assign(static_cast<size_t>(columns), std::nullopt);
        for (int column = 0; column < columns; ++column) {
            switch (sqlite3_column_type(raw, column)) {
            case SQLITE_NULL:
                break;
            case SQLITE_FLOAT:
                row[column] = fmt::format("{}", sqlite3_column_double(raw, column));
                break;
            default: {
                // The text is fetched before its length: sqlite3_column_text may convert the
                // value, and the length must be that of the converted text.
                const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(raw, column));
                row[column] = std::string(text, static_cast<size_t>(sqlite3_column_bytes(raw, column)));
            }
            }
        }
        (*onRow)(row);
    }
    if (result != SQLITE_DONE) {
        fail(result);
    }
}

} // namespace

SqliteSession::SqliteSession(std::shared_ptr<TEV::kzl::configdb::DatabaseConnection> connection)
    : connection(std::move(connection))
{}

void SqliteSession::execute(const std::string& sql, const Row& parameters)
{
    runSqlite(connection->sqliteHandle(), sql, parameters, nullptr);
}

void SqliteSession::query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow)
{
    runSqlite(connection->sqliteHandle(), sql, parameters, &onRow);
}
