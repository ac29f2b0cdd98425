/*
 * Sets up and tears down the SQL back end's shared connection and runs SQL in transactions. The
 * constructor starts the workers; after that Init either connects on the calling thread or leaves
 * a request in startConnecting. Initialize does the connecting under writeDbMutex: it checks the
 * options, builds the insert text, opens the dialect's connection, wraps it in a session and reads
 * the largest stored variable id. That id is handed to the configuration database later, once the
 * mutex is released. A stop cancels MySQL calls in flight so that the workers can be joined.
 */
#include "backends/sql/TimeSeriesDbManager.h"

#include "backends/sql/MySqlSession.h"
#include "backends/sql/OdbcSession.h"
#include "backends/sql/PostgresSession.h"
#include "backends/sql/SqliteSession.h"
#include "core/Loggers.h"
#include "configuration/ConfigDbManager.h"
#include "configuration/DatabaseConnection.h"
#include "configuration/DatabaseErrors.h"

#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <limits>
#include <random>

using TEV::kzl::detail::appLogger;

namespace {

std::atomic<uint64_t> instanceCounter{0};

// Tells the commit markers of this back end from those of every other one, in this run or another
// and on this machine or another.
uint64_t randomMarkerPrefix()
{
    std::random_device device;
    return (static_cast<uint64_t>(device()) << 32U) ^ device();
}

} // namespace

// The counter is raised before it is read, so the first instance gets serial 1 and 0 belongs to
// none.
TimeSeriesDbManager::TimeSeriesDbManager(const DbSettings& settings)
    : TimeSeriesDb(settings), commitMarkerPrefix(randomMarkerPrefix()), instanceSerial(++instanceCounter)
{
    timeFormatSeparateMicroseconds = false;
    // The database clients answer only on the workers, which are joined before the destructor of
    // the base: no callback of theirs can outlive them.
    deletionPause = std::chrono::milliseconds(0);
    // The type is set before the workers start, since defaultWorkerCount depends on it. An unknown
    // type text leaves the member at PostgreSQL here, and Initialize refuses it later.
    databaseTypeOf(settings.type, databaseType);
    StartQueueProcessing();
}

// The workers use members of this class, so they must be stopped here, before those members are
// destroyed. The flag goes up first, then MySQL calls are ended, so that the stop does not have to
// wait for a client time-out.
TimeSeriesDbManager::~TimeSeriesDbManager()
{
    stopping = true;
    cancelMySqlCalls();
    StopQueueProcessing();
}

void TimeSeriesDbManager::SetStopFlag()
{
    TimeSeriesDb::SetStopFlag();
    cancelMySqlCalls();
}

// The comparison is exact, so "postgresql" is refused; on false, result keeps what it held.
bool TimeSeriesDbManager::databaseTypeOf(const std::string& type, SqlDatabaseType& result)
{
    if (type == "PostgreSQL") {
        result = SqlDatabaseType::PostgreSQL;
    } else if (type == "MySQL") {
        result = SqlDatabaseType::MySQL;
    } else if (type == "MSSQL") {
        result = SqlDatabaseType::MSSQL;
    } else if (type == "SQLite") {
        result = SqlDatabaseType::SQLite;
    } else {
        return false;
    }
    return true;
}

bool TimeSeriesDbManager::isValidIdentifier(const std::string& name)
{
    // The casts to unsigned char matter: the character functions are undefined for negative
    // values, which a byte above 127 gives where char is signed.
    if (name.empty() || name.size() > 63 || std::isdigit(static_cast<unsigned char>(name.front()))) {
        return false;
    }
    for (const char c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') {
            return false;
        }
    }
    return true;
}

// For example, a}b becomes {a}}b}: the doubled brace is read as one character and only the last
// one ends the value.
std::string TimeSeriesDbManager::odbcValue(const std::string& value)
{
    std::string quoted = "{";
    for (const char c : value) {
        quoted += c;
        if (c == '}') {
            quoted += c;
        }
    }
    return quoted + "}";
}

// The base parses first, so without the option the field ends up false whatever the base put
// there.
void TimeSeriesDbManager::parseJsonSettings(const DbSettings& s)
{
    TimeSeriesDb::parseJsonSettings(s);
    if (!s.hasOption("timeFormatSeparateMicroseconds")) {
        timeFormatSeparateMicroseconds = false;
    }
}

// Only with testing does the result tell whether the connection was made. Otherwise true is
// returned in every case, even when no request could be left.
bool TimeSeriesDbManager::Init(bool reconnecting, bool testing)
{
    if (testing) {
        const bool connected = Initialize(reconnecting);
        // Initialize has released writeDbMutex by now, as the call to the configuration database
        // requires.
        if (connected) {
            keepNewVariableIdsAboveStoredOnes();
        }
        return connected;
    }
    std::unique_lock<std::recursive_mutex> lock(statChangeMutex);
    // Waits up to a second for a connection attempt under way to end. A request already pending
    // ends the wait too, but is not made twice; after a time-out none is made.
    const bool ready = connectionConditionVariable.wait_for(
        lock, std::chrono::milliseconds(1000), [this] { return startConnecting || !connectionInProgress; });
    if (ready && !startConnecting && !connectionInProgress) {
        initialized = false;
        startConnecting = true;
    }
    return true;
}

// The mutex is recursive, so Initialize can lock it again while it is held here, which keeps other
// set-ups from seeing the flag. When the back end is already connected, Initialize returns true at
// once and the open connection stays.
bool TimeSeriesDbManager::TestConnection()
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    connectionTestOnly = true;
    const bool connected = Initialize(false);
    connectionTestOnly = false;
    return connected;
}

std::shared_ptr<st_mysql> TimeSeriesDbManager::getMySqlDb()
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    return mydb;
}

std::shared_ptr<SqlSession> TimeSeriesDbManager::getSession()
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    return session;
}

// The open handles are not closed here; they stay until the next Initialize drops them.
void TimeSeriesDbManager::ResetSettings(const DbSettings& newSettings)
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    initialized = false;
    settings = newSettings;
    keyNameGenerationMode = newSettings.keyNameGenerationMode;
    topicNameGenerationMode = newSettings.topicNameGenerationMode;
    onConfigChangedFlag = true;
}

std::shared_ptr<TimeSeriesDbManager::Connection> TimeSeriesDbManager::getDb()
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    return db;
}

// Called by Initialize before any statement is built, because the table name, column names and
// insert command it settles go into the SQL text. Bad values fall back to defaults; only an
// unacceptable name makes it fail.
bool TimeSeriesDbManager::readSqlOptions(std::string& insertCommand)
{
    if (settings.hasOption("valueType")) {
        std::string type = settings.getOptionString("valueType");
        if (type.empty() || type == "float") {
            type = "real";
        }
        if (type != "real" && type != "double precision" && type != "double" && type != "default") {
            appLogger()->critical("{}: invalid value {} of the field changed to {}", getInfo(), type, "real");
            type = "real";
        }
        valueType = type;
    }
    if (valueType.empty()) {
        valueType = "real";
    }
    // "double precision" and "double" give 8, "default" gives 0, and "real", which "float" has
    // become above, gives 4.
    floatBytes = (valueType == "double precision" || valueType == "double") ? 8 : (valueType == "default" ? 0 : 4);
    // 0: every number as the shortest text that reads back to the same number of the column's
    // width; a precision given in the options rounds to that many significant digits.
    decimalPrecision = 0;

    // A configured 0 counts as not set and also gives 65535.
    maxStringSize = settings.hasOption("maxStringSize") ? settings.getOptionUInt("maxStringSize") : 65535;
    if (maxStringSize == 0) {
        maxStringSize = 65535;
    }
    if (settings.hasOption("decimalPrecision")) {
        decimalPrecision = static_cast<int32_t>(settings.getOptionUInt("decimalPrecision"));
    }
    if (settings.hasOption("tableName")) {
        tableName = settings.getOptionString("tableName");
    }
    if (tableName.empty()) {
        tableName = ValuesTable::defaultName;
    }
    writeDisplayName = settings.hasOption("writeDisplayName") && settings.getOptionBool("writeDisplayName");
    if (writeDisplayName) {
        if (settings.hasOption("columnNameForDisplayName")) {
            displayNameColumnName = settings.getOptionString("columnNameForDisplayName");
        }
        if (displayNameColumnName.empty()) {
            displayNameColumnName = "display_name";
        }
    }

    const std::string type = getType();
    // The command enters the statement as it stands, so it must equal one of three forms exactly:
    // "insert ignore" in lower case is replaced by INSERT with a warning.
    if (settings.hasOption("insertSqlCommand")) {
        insertCommand = settings.getOptionString("insertSqlCommand");
    } else {
        insertCommand = type == "SQLite" ? "INSERT OR REPLACE" : "INSERT";
    }
    if (type == "PostgreSQL") {
        // Only plain INSERT exists there.
        insertCommand = "INSERT";
    } else if (insertCommand != "INSERT" && insertCommand != "INSERT OR REPLACE" && insertCommand != "INSERT IGNORE") {
        appLogger()->warn("{}: option [insertSqlCommand] has invalid value [{}], will use default value [INSERT]",
                          getInfo(), insertCommand);
        insertCommand = "INSERT";
    }

    // Names from the settings become identifiers in SQL text: only plain names are accepted.
    struct NamedOption {
        const char* option;
        const std::string* name;
        bool used;
    };
    // A name counts only when it will reach the SQL text: SQLite's path is exempt, an empty path
    // is passed over, and the two column names matter only with their options on.
    const NamedOption names[] = {
        {"tableName", &tableName, true},
        {"path", &settings.path, type != "SQLite" && !settings.path.empty()},
        {"columnNameForDisplayName", &displayNameColumnName, writeDisplayName},
        {"storeJsonValuesInColumn", &storeJsonValuesInColumn, storeAllTypesAsJson},
    };
    for (const auto& named : names) {
        if (named.used && !isValidIdentifier(*named.name)) {
            const std::string message =
                fmt::format("{}: the name [{}] of [{}] is not accepted: it must begin with a letter or an underscore "
                            "and hold only letters, digits and underscores, at most 63 characters.",
                            getInfo(), *named.name, named.option);
            appLogger()->critical("{}", message);
            setLastError(message);
            return false;
        }
    }
    return true;
}

// Each step runs only if the one before succeeded, and the outcome is recorded at the end. A
// caller that finds the back end connected gets true without any option being read again.
bool TimeSeriesDbManager::Initialize(bool reconnecting)
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    if (isConnected()) {
        return true;
    }
    bool result = TimeSeriesDb::Init(reconnecting, false);
    lastConnectionState = ConnectionState::Unknown;
    // Dropping these releases only this object's share: a thread that got the session from
    // getSession keeps it alive until it is done.
    db.reset();
    mydb.reset();
    msdb.reset();
    session.reset();

    SqlDatabaseType type{};
    std::string insertCommand;
    if (result) {
        result = readSqlOptions(insertCommand) && databaseTypeOf(getType(), type);
    }
    if (result) {
        databaseType = type;
        if (type == SqlDatabaseType::PostgreSQL) {
            insertPostFix = settings.getOptionString("insertPostFix");
            applyInsertPostFix =
                settings.hasOption("applyInsertPostFix") && settings.getOptionBool("applyInsertPostFix");
        }
        const std::string textColumn =
            storeAllTypesAsJson ? ValuesTable::quoteIdentifier(type, storeJsonValuesInColumn) : "string_value";
        const std::string displayPart =
            writeDisplayName ? "," + ValuesTable::quoteIdentifier(type, displayNameColumnName) : "";
        const std::string clientTimePart = ptHasClientTimestamp ? ",client_time" : "";
        const std::string table = ValuesTable::quoteIdentifier(type, tableName);
        std::size_t count = 0;
        const auto* names = ValuesTable::columns(type, count);
        valueColumns.assign(names, names + count);
        // The last of the fixed columns is the text column, whose name gives way to the chosen
        // one. Display name and client_time follow in the same order as in the insert text, so
        // that row values and columns line up.
        valueColumns.back() = textColumn;
        if (writeDisplayName) {
            valueColumns.push_back(ValuesTable::quoteIdentifier(type, displayNameColumnName));
        }
        if (ptHasClientTimestamp) {
            valueColumns.push_back("client_time");
        }
        // Each case fills in the insert text and qualifiedTable before it connects. With both
        // extras on, the column list ends in int_value, the text column, the display name column,
        // client_time. SQLite's list has no double_value.
        switch (type) {
        case SqlDatabaseType::PostgreSQL:
            allFieldsInsertStatement = fmt::format(
                "{} INTO public.{} (time,sourceid,status,data_type,value,double_value,int_value,{}{}{}) VALUES ",
                insertCommand, table, textColumn, displayPart, clientTimePart);
            qualifiedTable = "public." + table;
            result = InitAsPostgreSQL(db, db, false);
            break;
        case SqlDatabaseType::SQLite:
            allFieldsInsertStatement =
                fmt::format("{} INTO {} (time,sourceid,status,data_type,value,int_value,{}{}{}) VALUES ", insertCommand,
                            table, textColumn, displayPart, clientTimePart);
            qualifiedTable = table;
            result = InitAsSqlite(db, db, false);
            break;
        case SqlDatabaseType::MSSQL:
            allFieldsInsertStatement = fmt::format(
                "{} INTO dbo.{} (time,sourceid,status,data_type,value,double_value,int_value,{}{}{}) VALUES ",
                insertCommand, table, textColumn, displayPart, clientTimePart);
            qualifiedTable = "dbo." + table;
            result = InitAsMsSql(msdb, false);
            break;
        case SqlDatabaseType::MySQL:
            allFieldsInsertStatement = fmt::format(
                "{} INTO {}.{} (time,sourceid,status,data_type,value,double_value,int_value,{}{}{}) VALUES ",
                insertCommand, ValuesTable::quoteIdentifier(type, settings.path), table, textColumn, displayPart,
                clientTimePart);
            qualifiedTable = ValuesTable::quoteIdentifier(type, settings.path) + "." + table;
            result = InitAsMySql(mydb, false);
            break;
        }
    }
    if (connectionTestOnly) {
        // A test keeps no connection and reads nothing from the database; the set-up's lines
        // are its answer.
        db.reset();
        mydb.reset();
        msdb.reset();
        // This stays false even for a passed test; the result is told by the return value and
        // lastConnectionState alone. No session is made and connectionGeneration does not move.
        initialized = false;
        lastConnectionState = result ? ConnectionState::Connected : ConnectionState::FailedToConnect;
        return result;
    }
    if (result) {
        if (type == SqlDatabaseType::PostgreSQL && db) {
            session = std::make_shared<PostgresSession>(db);
        } else if (type == SqlDatabaseType::SQLite && db) {
            session = std::make_shared<SqliteSession>(db);
        } else if (type == SqlDatabaseType::MySQL && mydb) {
            session = std::make_shared<MySqlSession>(mydb);
        } else if (type == SqlDatabaseType::MSSQL && msdb) {
            // The ODBC object is itself a session and needs no wrapper; the others share ownership
            // of their handle with the session made here.
            session = msdb;
        }
        // A set-up that reported success but left no handle counts as failed.
        result = session != nullptr;
        ++connectionGeneration;
    }
    if (result) {
        // Needs the session and qualifiedTable from above. A failed read gives -1 and does not
        // undo the connection.
        largestStoredSourceId = readLargestSourceId();
    }
    initialized = result;
    lastConnectionState = result ? ConnectionState::Connected : ConnectionState::FailedToConnect;
    // The last error is cleared only on success, so the reason for a failure stays readable.
    if (result) {
        setLastError("");
    }
    return result;
}

int64_t TimeSeriesDbManager::readLargestSourceId()
{
    int64_t largest = -1;
    try {
        session->query("SELECT MAX(" + ValuesTable::quoteIdentifier(databaseType, "sourceid") + ") FROM " +
                           qualifiedTable,
                       {}, [&largest](const SqlSession::Row& row) {
                           // MAX over an empty table yields one row holding NULL, which leaves
                           // largest at -1.
                           if (!row.empty() && row[0]) {
                               largest = std::strtoll(row[0]->c_str(), nullptr, 10);
                           }
                       });
    } catch (const std::exception& error) {
        appLogger()->warn("TSDB {}: failed to read the largest variable id of the stored values, error: [{}].",
                          getInfo(), error.what());
    }
    return largest;
}

void TimeSeriesDbManager::keepNewVariableIdsAboveStoredOnes()
{
    // The exchange takes the value and leaves -1, so each connection's finding is handed on at
    // most once, even with two callers.
    const int64_t largest = largestStoredSourceId.exchange(-1);
    // The upper bound guards the cast below: 4294967296 would wrap to 0 as a 32-bit id.
    if (largest <= 0 || largest > std::numeric_limits<uint32_t>::max() || !configManager) {
        return;
    }
    if (!configManager->KeepLoggingVariableIdsAbove(static_cast<uint32_t>(largest))) {
        appLogger()->error("TSDB {}: failed to keep the ids of new variables above {}, the largest variable id of "
                           "the stored values.",
                           getInfo(), largest);
    }
}

// Holds writeDbMutex for the whole transaction, so the shared session's writes under that mutex
// cannot mix with it. The error's text is dropped; callers learn only that it failed.
bool TimeSeriesDbManager::ExecuteSqlCommand(std::shared_ptr<SqlSession> genericDb, const std::string& sqlScript,
                                            const SqlSession::Row& parameters)
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    if (!genericDb) {
        return false;
    }
    try {
        genericDb->begin();
        try {
            genericDb->execute(sqlScript, parameters);
            genericDb->commit();
        } catch (...) {
            try {
                genericDb->rollback();
            } catch (const std::exception&) {
                // The connection is gone with its transaction.
            }
            // The rollback's own handler has finished, so this passes on the first error, which
            // the outer handler turns into false.
            throw;
        }
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

// Takes no lock, so the caller must keep other threads off the connection. The commit is inside
// the try block: when it throws, a rollback is attempted as well.
void TimeSeriesDbManager::inTransaction(Connection& connection, const std::function<void()>& work)
{
    connection.begin();
    try {
        work();
        connection.commit();
    } catch (...) {
        try {
            connection.rollback();
        } catch (const std::exception&) {
            // The connection is gone with its transaction; the first error is the one to tell.
        }
        throw;
    }
}
