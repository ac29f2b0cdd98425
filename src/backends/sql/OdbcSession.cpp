/*
 * Prepares, binds and runs each statement on one ODBC connection, and reads results back as text.
 * The constructor allocates the handles, connect() must succeed before a statement can run, and
 * the destructor releases everything in reverse order. A failed call goes to failOdbc, which
 * builds the Error from the diagnostics the handle holds. execute() is query() without a row
 * receiver, and the savepoint methods pass their text through it, while begin, commit and rollback
 * use connection attributes and SQLEndTran.
 */
#include "backends/sql/OdbcSession.h"

#include <sql.h>
#include <sqlext.h>

namespace {

// Joins all diagnostic records of the handle as "state: message", separated by spaces. Only the
// first record's state goes to firstState, since ODBC ranks the most important error first and the
// kind of the error is decided by it.
std::string diagnostics(SQLSMALLINT type, SQLHANDLE handle, std::string* firstState = nullptr)
{
    std::string text;
    SQLCHAR state[6];
    SQLCHAR message[1024];
    SQLINTEGER native = 0;
    SQLSMALLINT length = 0;
    // ODBC counts diagnostic records from 1; the call stops succeeding after the last one.
    for (SQLSMALLINT record = 1;
         SQL_SUCCEEDED(SQLGetDiagRec(type, handle, record, state, &native, message, sizeof(message), &length));
         ++record) {
        if (firstState != nullptr && firstState->empty()) {
            *firstState = reinterpret_cast<char*>(state);
        }
        if (!text.empty()) {
            text += ' ';
        }
        text.append(reinterpret_cast<char*>(state)).append(": ").append(reinterpret_cast<char*>(message));
    }
    return text.empty() ? "unknown ODBC error" : text;
}

[[noreturn]] void failOdbc(SQLSMALLINT type, SQLHANDLE handle)
{
    std::string state;
    const std::string message = diagnostics(type, handle, &state);
    throw SqlSession::Error(SqlSession::kindOfState(state), state, message);
}

// Owns one statement handle for one query() call. Freeing it also closes an open cursor, so a
// throw from onRow leaves no cursor behind on the connection.
struct StatementHandle {
    explicit StatementHandle(SQLHDBC connection) { SQLAllocHandle(SQL_HANDLE_STMT, connection, &handle); }
    ~StatementHandle() { SQLFreeHandle(SQL_HANDLE_STMT, handle); }
    StatementHandle(const StatementHandle&) = delete;
    StatementHandle& operator=(const StatementHandle&) = delete;
    SQLHSTMT handle = SQL_NULL_HSTMT;
};

} // namespace

OdbcSession::OdbcSession()
{
    SQLHENV env = SQL_NULL_HENV;
    SQLAllocHandle(SQL_HANDLE_ENV, SQL_NULL_HANDLE, &env);
    // The version has to be set before a connection handle can be allocated from the environment.
    // ODBC takes the integer in the pointer argument itself, not by address.
    SQLSetEnvAttr(env, SQL_ATTR_ODBC_VERSION, reinterpret_cast<SQLPOINTER>(SQL_OV_ODBC3), 0);
    SQLHDBC dbc = SQL_NULL_HDBC;
    SQLAllocHandle(SQL_HANDLE_DBC, env, &dbc);
    environment = env;
    connection = dbc;
}

OdbcSession::~OdbcSession()
{
    // ODBC wants the connection closed before its handle is freed, and that handle freed before
    // the environment.
    if (connected) {
        SQLDisconnect(static_cast<SQLHDBC>(connection));
    }
    SQLFreeHandle(SQL_HANDLE_DBC, static_cast<SQLHDBC>(connection));
    SQLFreeHandle(SQL_HANDLE_ENV, static_cast<SQLHENV>(environment));
}

bool OdbcSession::connect(const std::string& connectionString, std::string& error)
{
    SQLCHAR out[1024];
    SQLSMALLINT outLength = 0;
    // SQL_DRIVER_NOPROMPT makes the driver fail instead of asking for values the string lacks. The
    // completed string it writes to `out` is not used.
    const SQLRETURN result = SQLDriverConnect(static_cast<SQLHDBC>(connection), nullptr,
                                              reinterpret_cast<SQLCHAR*>(const_cast<char*>(connectionString.c_str())),
                                              SQL_NTS, out, sizeof(out), &outLength, SQL_DRIVER_NOPROMPT);
    connected = SQL_SUCCEEDED(result);
    if (!connected) {
        error = diagnostics(SQL_HANDLE_DBC, static_cast<SQLHDBC>(connection));
    }
    return connected;
}

void OdbcSession::execute(const std::string& sql, const Row& parameters) { query(sql, parameters, {}); }

void OdbcSession::query(const std::string& sql, const Row& parameters, const std::function<void(const Row&)>& onRow)
{
    StatementHandle statement(static_cast<SQLHDBC>(connection));
    // SQLBindParameter keeps only the addresses of these lengths and of the parameter bytes; the
    // driver reads them at SQLExecute, so neither may move before then.
    std::vector<SQLLEN> lengths(parameters.size());
    SQLRETURN result =
        SQLPrepare(statement.handle, reinterpret_cast<SQLCHAR*>(const_cast<char*>(sql.c_str())), SQL_NTS);
    // A failed prepare or bind skips the remaining steps, so the one check after SQLExecute covers
    // all three.
    for (size_t i = 0; SQL_SUCCEEDED(result) && i < parameters.size(); ++i) {
        lengths[i] = parameters[i] ? static_cast<SQLLEN>(parameters[i]->size()) : SQL_NULL_DATA;
        // The declared size is at least 1, as a VARCHAR of size 0 is not valid: an empty string
        // has length 0 and size 1, "abc" has 3 and 3, and NULL has SQL_NULL_DATA and 1.
        const SQLULEN size = parameters[i] ? std::max<size_t>(parameters[i]->size(), 1) : 1;
        result = SQLBindParameter(statement.handle, static_cast<SQLUSMALLINT>(i + 1), SQL_PARAM_INPUT, SQL_C_CHAR,
                                  SQL_VARCHAR, size, 0,
                                  parameters[i] ? const_cast<char*>(parameters[i]->data()) : nullptr, 0, &lengths[i]);
    }
    if (SQL_SUCCEEDED(result)) {
        result = SQLExecute(statement.handle);
    }
    // SQL_NO_DATA is what an UPDATE or DELETE that touched no row returns, which is not a failure.
    if (!SQL_SUCCEEDED(result) && result != SQL_NO_DATA) {
        failOdbc(SQL_HANDLE_STMT, statement.handle);
    }
    if (!onRow) {
        return;
    }
    SQLSMALLINT columns = 0;
    SQLNumResultCols(statement.handle, &columns);
    Row row(static_cast<size_t>(columns));
    while (SQL_SUCCEEDED(result = SQLFetch(statement.handle))) {
        for (SQLSMALLINT column = 0; column < columns; ++column) {
            std::string value;
            char chunk[4096];
            SQLLEN indicator = 0;
            bool isNull = false;
            SQLRETURN part;
            // Repeated calls for one column continue where the last one stopped, so values of any
            // length are put together from chunks.
            while (SQL_SUCCEEDED(part = SQLGetData(statement.handle, static_cast<SQLUSMALLINT>(column + 1), SQL_C_CHAR,
                                                   chunk, sizeof(chunk), &indicator))) {
                if (indicator == SQL_NULL_DATA) {
                    isNull = true;
                    break;
                }
                // The indicator is the length still left before this call, and a full chunk loses
                // one byte to the terminator. A value of 10000 bytes reports 10000, 5905 and 1810,
                // and adds 4095, 4095 and 1810 bytes.
                const size_t got = (indicator == SQL_NO_TOTAL || indicator >= static_cast<SQLLEN>(sizeof(chunk)))
                                       ? sizeof(chunk) - 1
                                       : static_cast<size_t>(indicator);
                value.append(chunk, got);
                // Plain success marks the last part; success with info means that the value was
                // cut and more follows.
                if (part == SQL_SUCCESS) {
                    break;
                }
            }
            row[column] = isNull ? std::nullopt : std::optional<std::string>(value);
        }
        onRow(row);
    }
    if (result != SQL_NO_DATA) {
        failOdbc(SQL_HANDLE_STMT, statement.handle);
    }
}

void OdbcSession::begin()
{
    // ODBC has no call to start a transaction: with auto-commit off, the next statement opens one.
    const SQLRETURN result = SQLSetConnectAttr(static_cast<SQLHDBC>(connection), SQL_ATTR_AUTOCOMMIT,
                                               reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_OFF), 0);
    if (!SQL_SUCCEEDED(result)) {
        failOdbc(SQL_HANDLE_DBC, static_cast<SQLHDBC>(connection));
    }
}

void OdbcSession::endTransaction(bool commitIt)
{
    const SQLRETURN result =
        SQLEndTran(SQL_HANDLE_DBC, static_cast<SQLHDBC>(connection), commitIt ? SQL_COMMIT : SQL_ROLLBACK);
    SQLSetConnectAttr(static_cast<SQLHDBC>(connection), SQL_ATTR_AUTOCOMMIT,
                      reinterpret_cast<SQLPOINTER>(SQL_AUTOCOMMIT_ON), 0);
    if (!SQL_SUCCEEDED(result)) {
        failOdbc(SQL_HANDLE_DBC, static_cast<SQLHDBC>(connection));
    }
}

void OdbcSession::commit() { endTransaction(true); }

void OdbcSession::rollback() { endTransaction(false); }

void OdbcSession::savepoint(const std::string& name) { execute("SAVE TRANSACTION " + name, {}); }

// With a savepoint's name, SQL Server undoes the work back to that point and leaves the
// transaction open.
void OdbcSession::rollbackToSavepoint(const std::string& name) { execute("ROLLBACK TRANSACTION " + name, {}); }
