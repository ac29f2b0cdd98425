/*
 * Runs SQL on a MariaDB client handle and turns the client's errors into SqlSession::Error.
 * Statements with parameters go through query() as prepared statements, while execute() without
 * parameters sends plain text. Both clear the thread's time-out mark before they call the client,
 * and on failure stateOf() takes the mark to tell a statement past its time limit from a plain
 * lost connection. Results are stored whole on the client before the first row is handed out.
 */
#include "backends/sql/MySqlSession.h"

#include "backends/sql/MySqlClientOptions.h"

#include <mysql.h>

#include <cstring>
#include <memory>

namespace {

// Closes the statement on return and on a throw; failMySql has copied the error text by then,
// because the Error is built before the stack unwinds.
struct MySqlStatementDeleter {
    void operator()(MYSQL_STMT* statement) const { mysql_stmt_close(statement); }
};

// A connection lost because the client's wait for the answer ran out of time is a statement past
// the time limit: a smaller batch may fit.
std::string stateOf(unsigned number, const char* state)
{
    const bool lost = number == 2013 || number == 2055;
    // The mark is taken first so that it is cleared even when the error is not a lost connection.
    // With the mark set, 2013 becomes state 57014, while a duplicate key (1062) keeps its own
    // state.
    if (MySqlClientOptions::takeTimeOutOfThisThread() && lost) {
        return SqlSession::pastTimeLimitState;
    }
    return state;
}

[[noreturn]] void failMySql(MYSQL_STMT* statement)
{
    const unsigned number = mysql_stmt_errno(statement);
    const std::string state = stateOf(number, mysql_stmt_sqlstate(statement));
    throw SqlSession::Error(MySqlSession::kindOfError(number, state), state, mysql_stmt_error(statement));
}

} // namespace

MySqlSession::MySqlSession(std::shared_ptr<st_mysql> handle) : handle(std::move(handle)) {}

unsigned long MySqlSession::connectionId() const { return mysql_thread_id(handle.get()); }

SqlSession::ErrorKind MySqlSession::kindOfError(unsigned number, const std::string& state)
{
    // Numbers come before the state because MySQL gives several of these the general state HY000,
    // which kindOfState would call Other: 1366 is such a case. A duplicate key (1062, state 23000)
    // needs no entry, as its class 23 already gives Data.
    switch (number) {
    case 2006: // server has gone away
    case 2013: // lost connection during query
    case 2055: // lost connection at reading
        return ErrorKind::Connection;
    case 1048: // column cannot be null
    case 1264: // out of range
    case 1265: // data truncated
    case 1292: // incorrect value
    case 1366: // incorrect value for the column
    case 1406: // data too long
    case 3819: // check constraint violated (MySQL)
    case 4025: // check constraint failed (MariaDB)
        return ErrorKind::Data;
    default:
        return kindOfState(state);
    }
}

void MySqlSession::execute(const std::string& sql, const Row& parameters)
{
    if (!parameters.empty()) {
        query(sql, parameters, {});
        return;
    }
    // Transaction statements are not all preparable: plain text without parameters.
    MySqlClientOptions::takeTimeOutOfThisThread();
    if (mysql_real_query(handle.get(), sql.data(), sql.size()) != 0) {
        const unsigned number = mysql_errno(handle.get());
        const std::string state = stateOf(number, mysql_sqlstate(handle.get()));
        throw Error(kindOfError(number, state), state, mysql_error(handle.get()));
    }
    // A result nobody asked for must still be read off, or the client refuses the next command on
    // this handle as out of sync.
    if (MYSQL_RES* result = mysql_store_result(handle.get())) {
        mysql_free_result(result);
    }
}

void MySqlSession::query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow)
{
    MySqlClientOptions::takeTimeOutOfThisThread();
    std::unique_ptr<MYSQL_STMT, MySqlStatementDeleter> statement(mysql_stmt_init(handle.get()));
    if (!statement) {
        throw Error(ErrorKind::Other, "HY001", "out of memory");
    }
    MYSQL_STMT* raw = statement.get();
    if (mysql_stmt_prepare(raw, sql.data(), sql.size()) != 0) {
        failMySql(raw);
    }
    // The binds hold addresses of elements in nulls and lengths and of the parameters' own bytes,
    // which the client reads at mysql_stmt_execute. All three vectors therefore get their final
    // size here and must not grow before that call.
    std::vector<MYSQL_BIND> binds(parameters.size());
    std::vector<my_bool> nulls(parameters.size());
    std::vector<unsigned long> lengths(parameters.size());
    for (size_t i = 0; i < parameters.size(); ++i) {
        std::memset(&binds[i], 0, sizeof(MYSQL_BIND));
        binds[i].buffer_type = MYSQL_TYPE_STRING;
        nulls[i] = parameters[i] ? 0 : 1;
        binds[i].is_null = &nulls[i];
        if (parameters[i]) {
            binds[i].buffer = const_cast<char*>(parameters[i]->data());
            lengths[i] = parameters[i]->size();
            binds[i].buffer_length = lengths[i];
            binds[i].length = &lengths[i];
        }
    }
    if ((!binds.empty() && mysql_stmt_bind_param(raw, binds.data()) != 0) || mysql_stmt_execute(raw) != 0) {
        failMySql(raw);
    }
    const unsigned columns = mysql_stmt_field_count(raw);
    if (columns == 0) {
        return;
    }
    // The whole result first, with the longest value of each column known.
    my_bool updateMaxLength = 1;
    // Must be set before mysql_stmt_store_result, which works out max_length while it stores the
    // rows.
    mysql_stmt_attr_set(raw, STMT_ATTR_UPDATE_MAX_LENGTH, &updateMaxLength);
    if (mysql_stmt_store_result(raw) != 0) {
        failMySql(raw);
    }
    MYSQL_RES* metadata = mysql_stmt_result_metadata(raw);
    std::vector<MYSQL_BIND> results(columns);
    std::vector<std::string> buffers(columns);
    std::vector<my_bool> resultNulls(columns);
    std::vector<unsigned long> resultLengths(columns);
    for (unsigned i = 0; i < columns; ++i) {
        std::memset(&results[i], 0, sizeof(MYSQL_BIND));
        const MYSQL_FIELD* field = mysql_fetch_field_direct(metadata, i);
        // A longest value of 200 bytes gives a buffer of 201, and one of 10 gives 65.
        buffers[i].resize(std::max<unsigned long>(field->max_length, 64) + 1);
        results[i].buffer_type = MYSQL_TYPE_STRING;
        results[i].buffer = buffers[i].data();
        results[i].buffer_length = buffers[i].size();
        results[i].is_null = &resultNulls[i];
        results[i].length = &resultLengths[i];
    }
    mysql_free_result(metadata);
    if (mysql_stmt_bind_result(raw, results.data()) != 0) {
        failMySql(raw);
    }
    Row row(columns);
    int fetched = 0;
    // A truncated row still counts as a row; the copy below is cut to the buffer's size so that it
    // never reads past it. Code 1 is an error, and the remaining code, MYSQL_NO_DATA, is the
    // normal end.
    while ((fetched = mysql_stmt_fetch(raw)) == 0 || fetched == MYSQL_DATA_TRUNCATED) {
        for (unsigned i = 0; i < columns; ++i) {
            if (resultNulls[i]) {
                row[i].reset();
            } else {
                row[i] = std::string(buffers[i].data(), std::min<size_t>(resultLengths[i], buffers[i].size()));
            }
        }
        if (onRow) {
            onRow(row);
        }
    }
    if (fetched == 1) {
        failMySql(raw);
    }
}
