#include "backends/sql/TimeSeriesDbManager.h"

#include "buffer/BufferLoggers.h"
#include "configuration/DatabaseConnection.h"
#include "configuration/DatabaseErrors.h"

#include <fmt/format.h>

#include <cctype>

using TEV::kzl::detail::appLogger;

TimeSeriesDbManager::TimeSeriesDbManager(const DbSettings& settings) : TimeSeriesDb(settings) {
    timeFormatSeparateMicroseconds = false;
    StartQueueProcessing();
}

TimeSeriesDbManager::~TimeSeriesDbManager() { StopQueueProcessing(); }

bool TimeSeriesDbManager::databaseTypeOf(const std::string& type, SqlDatabaseType& result) {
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

bool TimeSeriesDbManager::isValidIdentifier(const std::string& name) {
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

std::string TimeSeriesDbManager::odbcValue(const std::string& value) {
    std::string quoted = "{";
    for (const char c : value) {
        quoted += c;
        if (c == '}') {
            quoted += c;
        }
    }
    return quoted + "}";
}

void TimeSeriesDbManager::parseJsonSettings(const DbSettings& s) {
    TimeSeriesDb::parseJsonSettings(s);
    if (!s.hasOption("timeFormatSeparateMicroseconds")) {
        timeFormatSeparateMicroseconds = false;
    }
}

bool TimeSeriesDbManager::Init(bool reconnecting, bool testing) {
    if (testing) {
        return Initialize(reconnecting);
    }
    std::unique_lock<std::recursive_mutex> lock(statChangeMutex);
    const bool ready = connectionConditionVariable.wait_for(lock, std::chrono::milliseconds(1000), [this] {
        return startConnecting || !connectionInProgress;
    });
    if (ready && !startConnecting && !connectionInProgress) {
        initialized = false;
        startConnecting = true;
    }
    return true;
}

bool TimeSeriesDbManager::CheckConnection(bool connectIfNotConnected) {
    if (isConnected()) {
        return true;
    }
    if (!connectIfNotConnected) {
        return false;
    }
    std::unique_lock<std::recursive_mutex> lock(statChangeMutex);
    auto requestWaiting = [this] { return !connectionInProgress && startConnecting; };
    if (!requestWaiting() &&
        !connectionConditionVariable.wait_for(lock, std::chrono::milliseconds(1000), requestWaiting)) {
        return false;
    }
    connectionInProgress = true;
    const bool reconnecting = isReconnecting;
    lock.unlock();
    const bool connected = Initialize(reconnecting);
    lock.lock();
    connectionInProgress = false;
    startConnecting = false;
    if (connected) {
        isReconnecting = true;
    }
    return connected;
}

std::shared_ptr<st_mysql> TimeSeriesDbManager::getMySqlDb() {
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    return mydb;
}

std::shared_ptr<TimeSeriesDbManager::Connection> TimeSeriesDbManager::getDb() {
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    return db;
}

bool TimeSeriesDbManager::readSqlOptions(std::string& insertCommand) {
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
    floatBytes = (valueType == "double precision" || valueType == "double") ? 8 : (valueType == "default" ? 0 : 4);
    decimalPrecision = floatBytes == 8 ? 15 : 6;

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
    if (settings.hasOption("insertSqlCommand")) {
        insertCommand = settings.getOptionString("insertSqlCommand");
    } else {
        insertCommand = type == "SQLite" ? "INSERT OR REPLACE" : "";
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

bool TimeSeriesDbManager::Initialize(bool reconnecting) {
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    if (isConnected()) {
        return true;
    }
    bool result = TimeSeriesDb::Init(reconnecting, false);
    lastConnectionState = ConnectionState::Unknown;
    db.reset();
    mydb.reset();

    SqlDatabaseType type{};
    std::string insertCommand;
    if (result) {
        result = readSqlOptions(insertCommand) && databaseTypeOf(getType(), type);
    }
    if (result) {
        if (type == SqlDatabaseType::PostgreSQL) {
            insertPostFix = settings.getOptionString("insertPostFix");
            applyInsertPostFix = settings.hasOption("applyInsertPostFix") && settings.getOptionBool("applyInsertPostFix");
        }
        const std::string textColumn =
            storeAllTypesAsJson ? ValuesTable::quoteIdentifier(type, storeJsonValuesInColumn) : "string_value";
        const std::string displayPart =
            writeDisplayName ? "," + ValuesTable::quoteIdentifier(type, displayNameColumnName) : "";
        const std::string clientTimePart = ptHasClientTimestamp ? ",client_time" : "";
        const std::string table = ValuesTable::quoteIdentifier(type, tableName);
        switch (type) {
        case SqlDatabaseType::PostgreSQL:
            allFieldsInsertStatement =
                fmt::format("{} INTO public.{} (time,sourceid,status,data_type,value,double_value,int_value,{}{}{}) VALUES ",
                            insertCommand, table, textColumn, displayPart, clientTimePart);
            result = InitAsPostgreSQL(db, db, false);
            break;
        case SqlDatabaseType::SQLite:
            allFieldsInsertStatement =
                fmt::format("{} INTO {} (time,sourceid,status,data_type,value,int_value,{}{}{}) VALUES ", insertCommand,
                            table, textColumn, displayPart, clientTimePart);
            result = InitAsSqlite(db, db, false);
            break;
        case SqlDatabaseType::MSSQL:
            allFieldsInsertStatement =
                fmt::format("{} INTO dbo.{} (time,sourceid,status,data_type,value,double_value,int_value,{}{}{}) VALUES ",
                            insertCommand, table, textColumn, displayPart, clientTimePart);
            result = InitAsMsSql(db, db, false);
            break;
        case SqlDatabaseType::MySQL:
            allFieldsInsertStatement = fmt::format(
                "{} INTO {}.{} (time,sourceid,status,data_type,value,double_value,int_value,{}{}{}) VALUES ",
                insertCommand, ValuesTable::quoteIdentifier(type, settings.path), table, textColumn, displayPart,
                clientTimePart);
            result = InitAsMySql(db, db, false);
            break;
        }
    }
    initialized = result;
    lastConnectionState = result ? ConnectionState::Connected : ConnectionState::FailedToConnect;
    if (result) {
        setLastError("");
    }
    return result;
}

bool TimeSeriesDbManager::ExecuteSqlCommand(std::shared_ptr<Connection> genericDb, const std::string& sqlScript) {
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    if (!genericDb) {
        return false;
    }
    try {
        inTransaction(*genericDb, [&] { genericDb->executeScript(sqlScript); });
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

void TimeSeriesDbManager::inTransaction(Connection& connection, const std::function<void()>& work) {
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

bool TimeSeriesDbManager::Read(std::vector<TsdbRecord>& records, uint32_t, const DateTime&, const DateTime&) {
    // History reads are not built yet.
    records.clear();
    return false;
}

bool TimeSeriesDbManager::AddToBatch(const TEV::kzl::StorageUnit&) { return isConnected(); }

bool TimeSeriesDbManager::WriteBatch() {
    // Batch writes are not built yet: the records stay in the buffer.
    return false;
}

void TimeSeriesDbManager::onExitProcessingThread() {}
