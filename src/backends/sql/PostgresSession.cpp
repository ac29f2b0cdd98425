/*
 * Runs statements and COPY over the libpq handle of a shared DatabaseConnection. Each server call
 * goes through a PostgresCall made with the connection's call limit; when that gives up, its
 * exception becomes a Connection error here. execute() and query() share runPostgres, which
 * returns a good result or throws, while copy() drives the COPY steps itself. The transaction id
 * methods are built on query().
 */
#include "backends/sql/PostgresSession.h"

#include "configuration/DatabaseConnection.h"
#include "configuration/PostgresCall.h"

#include <libpq-fe.h>

#include <algorithm>
#include <memory>

using TEV::kzl::configdb::DatabaseConnection;
using TEV::kzl::configdb::PostgresCall;
using TEV::kzl::configdb::PostgresCallAbandoned;

namespace {

struct ResultDeleter {
    void operator()(PGresult* result) const { PQclear(result); }
};
using Result = std::unique_ptr<PGresult, ResultDeleter>;

// libpq ends its connection messages with a line break, which would otherwise end up in the
// exception text.
std::string trimmed(std::string text)
{
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

// A lost connection, a server shutting down (57P..) and a statement the server cancelled at its
// time limit (57014) all end the connection's use: it is opened again.
SqlSession::ErrorKind kindOf(pg_conn* handle, const std::string& code)
{
    // The handle's status comes first because a broken connection often leaves no SQLSTATE at all.
    // The rfind call is a prefix test, so 57P01 matches. Without this line kindOfState would call
    // 57014 and 57P01 Other, as it only knows classes 08, 22 and 23.
    if (PQstatus(handle) != CONNECTION_OK || code.rfind("57P", 0) == 0 || code == SqlSession::pastTimeLimitState) {
        return SqlSession::ErrorKind::Connection;
    }
    return SqlSession::kindOfState(code);
}

// Without a result or a primary message, the text comes from the connection and a missing state
// stays empty. Everything is copied into the Error before the caller's result is cleared.
[[noreturn]] void failPostgres(pg_conn* handle, const PGresult* result)
{
    const char* state = result != nullptr ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    const char* primary = result != nullptr ? PQresultErrorField(result, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
    const std::string code = state != nullptr ? state : "";
    const std::string message = trimmed(primary != nullptr ? primary : PQerrorMessage(handle));
    throw SqlSession::Error(kindOf(handle, code), code, message);
}

[[noreturn]] void failAbandoned(const PostgresCallAbandoned& abandoned)
{
    // Given up at the time limit: the state of a statement the server cancelled at it.
    throw SqlSession::Error(SqlSession::ErrorKind::Connection,
                            abandoned.pastTimeLimit() ? SqlSession::pastTimeLimitState : "08006", abandoned.what());
}

Result runPostgres(DatabaseConnection& connection, const std::string& sql, const SqlSession::Row& parameters)
{
    std::vector<const char*> values;
    values.reserve(parameters.size());
    for (const auto& parameter : parameters) {
        // The pointers refer to the caller's strings, so `parameters` must outlive the call; a
        // null pointer is how libpq takes SQL NULL.
        values.push_back(parameter ? parameter->c_str() : nullptr);
    }
    pg_conn* handle = connection.postgresHandle();
    Result result;
    try {
        result.reset(PostgresCall(handle, connection.callLimit()).execParams(sql, values));
    } catch (const PostgresCallAbandoned& abandoned) {
        failAbandoned(abandoned);
    }
    // No result at all is treated like a fatal error. An empty statement text is accepted and
    // yields no rows.
    const ExecStatusType status = result ? PQresultStatus(result.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK && status != PGRES_EMPTY_QUERY) {
        failPostgres(handle, result.get());
    }
    return result;
}

} // namespace

PostgresSession::PostgresSession(std::shared_ptr<TEV::kzl::configdb::DatabaseConnection> connection)
    : connection(std::move(connection))
{}

// Reads the status libpq holds on the client; nothing is sent, so a connection the server has
// dropped can still look good until the next call.
bool PostgresSession::alive() const { return PQstatus(connection->postgresHandle()) == CONNECTION_OK; }

void PostgresSession::execute(const std::string& sql, const Row& parameters)
{
    runPostgres(*connection, sql, parameters);
}

// The whole result is in memory before the first row is handed out. `onRow` must be set if the
// result can have rows, and since one Row is reused for all of them, the receiver has to copy what
// it keeps.
void PostgresSession::query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow)
{
    const Result result = runPostgres(*connection, sql, parameters);
    const int columns = PQnfields(result.get());
    Row row(static_cast<size_t>(columns));
    for (int tuple = 0; tuple < PQntuples(result.get()); ++tuple) {
        for (int column = 0; column < columns; ++column) {
            if (PQgetisnull(result.get(), tuple, column)) {
                row[column].reset();
            } else {
                row[column] = std::string(PQgetvalue(result.get(), tuple, column),
                                          static_cast<size_t>(PQgetlength(result.get(), tuple, column)));
            }
        }
        onRow(row);
    }
}

void PostgresSession::appendCopyValue(std::string& out, const Value& value)
{
    if (!value) {
        out += "\\N";
        return;
    }
    // Tab and line feed separate values and rows in COPY text, so they may not appear raw.
    // Escaping the backslash also keeps a value that reads \N apart from NULL: it goes out as \\N.
    for (const char c : *value) {
        switch (c) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        default:
            out += c;
        }
    }
}

// Each row must have one value per column, in the order of `columns`. The table and column names
// go into the statement as given, so the caller supplies them ready for SQL.
void PostgresSession::copy(const std::string& table, const std::vector<std::string>& columns,
                           const std::vector<Row>& rows)
{
    pg_conn* handle = connection->postgresHandle();
    std::string sql = "COPY " + table + " (";
    for (size_t i = 0; i < columns.size(); ++i) {
        sql += (i > 0 ? "," : "") + columns[i];
    }
    sql += ") FROM STDIN";
    try {
        PostgresCall call(handle, connection->callLimit());
        Result started(call.exec(sql));
        // Only PGRES_COPY_IN means that the server now waits for data; sending rows in another
        // state would fail.
        if (!started || PQresultStatus(started.get()) != PGRES_COPY_IN) {
            failPostgres(handle, started.get());
        }
        // The rows go out in chunks as they are made, so that the server stores the first ones
        // while the last are still being made.
        constexpr size_t chunkSize = 256 * 1024;
        std::string data;
        // Reserves 96 bytes a row, up to one chunk and some room: 100 rows reserve 9600 bytes,
        // 10000 rows the cap of 266240.
        data.reserve(std::min(rows.size() * 96, chunkSize + 4096));
        for (const auto& row : rows) {
            for (size_t i = 0; i < row.size(); ++i) {
                if (i > 0) {
                    data += '\t';
                }
                appendCopyValue(data, row[i]);
            }
            data += '\n';
            // Checked after a complete row, so a chunk goes past the size by less than its last
            // row, and clear() normally lets the next chunk reuse the memory.
            if (data.size() >= chunkSize) {
                call.putCopyData(data.data(), static_cast<int>(data.size()));
                data.clear();
            }
        }
        if (!data.empty()) {
            call.putCopyData(data.data(), static_cast<int>(data.size()));
        }
        call.putCopyEnd();
        // The COPY's own result, then the end of the command; every result must be read.
        Result finished(call.nextResult());
        // The verdict is taken from the first result, which is kept for its error fields while the
        // rest are read. libpq accepts no new command until a null result has come, so the loop
        // runs before a failure is thrown.
        const bool good = finished && PQresultStatus(finished.get()) == PGRES_COMMAND_OK;
        while (Result rest{call.nextResult()}) {
        }
        if (!good) {
            failPostgres(handle, finished.get());
        }
    } catch (const PostgresCallAbandoned& abandoned) {
        failAbandoned(abandoned);
    }
}

// Call this inside an open transaction: outside one, the id belongs to the transaction of this
// SELECT alone.
std::string PostgresSession::transactionId()
{
    std::string id;
    query("SELECT txid_current()::text", {}, [&id](const Row& row) { id = row[0].value_or(""); });
    return id;
}

// Lets a caller find out on a new connection whether a COMMIT whose answer was lost took effect,
// provided it asked for the id before committing.
std::string PostgresSession::transactionStatus(const std::string& id)
{
    std::string status;
    query("SELECT txid_status($1::bigint)", {id}, [&status](const Row& row) { status = row[0].value_or(""); });
    return status;
}
