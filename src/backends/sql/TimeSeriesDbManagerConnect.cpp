#include "backends/sql/TimeSeriesDbManager.h"

#include "backends/sql/MySqlClientOptions.h"
#include "backends/sql/OdbcSession.h"
#include "core/Loggers.h"
#include "configuration/ConfigDatabase.h"
#include "configuration/DatabaseConnection.h"
#include "configuration/DatabaseErrors.h"
#include "core/Helper.h"

#include <opcua/runtime/FileUtils.h>

#include <fmt/format.h>

#include <mysql.h>

#include <chrono>
#include <iostream>
#include <sstream>
#include <thread>

using TEV::kzl::detail::appLogger;
using TEV::kzl::Helper;
using TEV::kzl::configdb::ConfigDatabase;
using TEV::kzl::configdb::DatabaseConnection;
using TEV::kzl::configdb::DatabaseError;
using TEV::kzl::configdb::DatabaseException;
using TEV::kzl::configdb::SqlDialect;

namespace {

constexpr const char* productName = "quarvo Tallyscope for OPC";

// The default script is copied only to a plain relative path: an option must not make the
// program write elsewhere.
bool safeScriptTarget(const std::string& path) {
    return !path.empty() && path.front() != '/' && path.find("..") == std::string::npos;
}

} // namespace

int32_t TimeSeriesDbManager::readInitScript(const std::string& script, std::string& text, std::ostringstream& messages) {
    const int32_t length = TEV::OpcUa::Utils::readFileToString(script, text, true);
    if (length < 0) {
        lastConnectionState = ConnectionState::FailedToConnect;
        report(messages, "Failed to read database initialization script file " + script);
        setLastError(messages.str());
    }
    return length;
}

void TimeSeriesDbManager::report(std::ostringstream& stream, const std::string& line) {
    stream << line << "\n";
    // A line printed within the last minute is only counted; the count goes with its next print.
    const auto now = std::chrono::steady_clock::now();
    std::lock_guard<std::mutex> lock(printedLinesMutex);
    if (printedLines.size() > 100) {
        printedLines.clear();
    }
    PrintedLine& printed = printedLines[line];
    if (printed.printed != std::chrono::steady_clock::time_point{} && now - printed.printed < std::chrono::minutes(1)) {
        ++printed.repeats;
        return;
    }
    if (printed.repeats > 0) {
        std::cout << line << " (" << printed.repeats << " times more since it was last printed)" << std::endl;
    } else {
        std::cout << line << std::endl;
    }
    printed = {now, 0};
}

std::string TimeSeriesDbManager::defaultScriptFor(const std::string& defaultScript) {
    const std::string option = settings.getOptionString("initScriptName");
    if (!option.empty()) {
        settings.initScript = option;
    }
    if (settings.initScript.empty()) {
        settings.initScript = defaultScript;
    }
    if (settings.initScript != defaultScript) {
        if (safeScriptTarget(settings.initScript)) {
            TEV::OpcUa::Utils::copyFileIfDoesNotExist(defaultScript, settings.initScript);
        } else if (!TEV::OpcUa::Utils::fileExists(settings.initScript)) {
            appLogger()->warn("{}: the default script is not copied to [{}]: only relative paths without \"..\" are "
                              "written",
                              getInfo(), settings.initScript);
        }
    }
    return settings.initScript;
}

std::string TimeSeriesDbManager::replacePlaceholders(std::string script, SqlDatabaseType type) {
    if (type == SqlDatabaseType::PostgreSQL) {
        // The SQL type, never the option text itself.
        Helper::replaceAll(script, "[ValueType]", floatBytes == 8 ? "DOUBLE PRECISION" : "REAL");
    }
    if (type == SqlDatabaseType::MySQL) {
        Helper::replaceAll(script, "[databaseName]", ValuesTable::quoteIdentifier(type, settings.path));
    }
    Helper::replaceAll(script, "[IndexName]", ValuesTable::quoteIdentifier(type, tableName + "_sourceid_time"));
    Helper::replaceAll(script, "[DisplayNameColumn]", ValuesTable::quoteIdentifier(type, displayNameColumnName));
    Helper::replaceAll(script, "[TableName]", ValuesTable::quoteIdentifier(type, tableName));
    return script;
}

bool TimeSeriesDbManager::InitAsPostgreSQL(std::shared_ptr<Connection>& dbToInit,
                                           std::shared_ptr<Connection>& baseDbToInit, bool isWorkerThread) {
    std::ostringstream messages;
    const std::string script = defaultScriptFor("./init-db-postgres.sql");
    if (settings.port == 0) {
        settings.port = 5432;
    }
    if (settings.host.empty()) {
        settings.host = "localhost";
    }
    const std::string database = settings.path;
    if (database.empty()) {
        return false;
    }

    ConfigDatabase::PostgresSettings connection;
    connection.host = settings.host;
    connection.port = settings.port;
    connection.user = settings.userName;
    connection.password = TEV::kzl::Helper::decrypt(settings.password);
    connection.options.emplace_back("application_name", productName);
    connection.options.emplace_back("connect_timeout", std::to_string(settings.connectionWaitTimeInSeconds));
    std::string sslMode = settings.getOptionString("sslmode");
    const std::string rootCertificate = settings.getOptionString("sslrootcert");
    if (sslMode.empty()) {
        if (!settings.useSecureMode) {
            sslMode = "disable";
        } else if (!rootCertificate.empty()) {
            sslMode = "verify-full";
        } else {
            sslMode = "require";
            appLogger()->warn("{}: the connection is encrypted, but the server is not verified: set the option "
                              "\"sslrootcert\" to the CA file",
                              getInfo());
        }
    }
    connection.options.emplace_back("sslmode", sslMode);
    if (!rootCertificate.empty()) {
        connection.options.emplace_back("sslrootcert", rootCertificate);
    }
    std::string defaultDatabase = settings.getOptionString("defaultdb");
    if (defaultDatabase.empty()) {
        defaultDatabase = "postgres";
    }
    const std::string where = settings.host + ":" + std::to_string(settings.port);

    if (!isWorkerThread) {
        connection.database = defaultDatabase;
        std::shared_ptr<Connection> defaultDb;
        const DateTime start(true);
        std::string previousError;
        do {
            try {
                defaultDb = std::make_shared<DatabaseConnection>(SqlDialect::PostgreSQL,
                                                                 ConfigDatabase::postgresConnectString(connection));
                break;
            } catch (const DatabaseError& error) {
                lastConnectionState = ConnectionState::FailedToConnect;
                if (previousError != error.what()) {
                    previousError = error.what();
                    report(messages, fmt::format("Failed to connect to the TSDB data base [PostgreSQL] at {}, error: [{}]",
                                                 where, previousError));
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1000));
            }
        } while (DateTime::diffInSeconds(start, DateTime(true)) < settings.connectionWaitTimeInSeconds);
        if (!defaultDb) {
            setLastError(messages.str());
            return false;
        }
        try {
            defaultDb->execute("CREATE DATABASE " + ValuesTable::quoteIdentifier(SqlDatabaseType::PostgreSQL, database));
            report(messages, "Database [" + database + "] has been successfully created");
        } catch (const DatabaseException& error) {
            if (error.code() == "42P04") {
                report(messages, "Existing TSDB database [" + database + "] detected.");
            } else {
                report(messages, fmt::format("Attempt to create TSDB database [{}] failed, error: [{}]. If this error "
                                             "persists, please create database manually",
                                             database, error.what()));
            }
        }
    }

    connection.database = database;
    try {
        dbToInit = std::make_shared<DatabaseConnection>(SqlDialect::PostgreSQL,
                                                        ConfigDatabase::postgresConnectString(connection));
        if (isWorkerThread) {
            return true;
        }
        dbToInit->begin();
        dbToInit->commit();
    } catch (const DatabaseError& error) {
        report(messages,
               fmt::format("Failed to connect to the TSDB data base [{}] at {}, error: [{}]", database, where, error.what()));
        lastConnectionState = ConnectionState::FailedToConnect;
        setLastError(messages.str());
        dbToInit.reset();
        return false;
    }

    std::string text;
    const int32_t length = readInitScript(script, text, messages);
    if (length < 0) {
        dbToInit.reset();
        return false;
    }
    if (length > 0) {
        try {
            inTransaction(*dbToInit,
                          [&] { dbToInit->executeScript(replacePlaceholders(text, SqlDatabaseType::PostgreSQL)); });
            appLogger()->trace("TSDB {}: Successfully connected.", getInfo());
            report(messages, fmt::format("TSDB {}: Successfully connected.", getInfo()));
        } catch (const DatabaseError& error) {
            lastConnectionState = ConnectionState::FailedToConnect;
            report(messages, fmt::format("Failed to run initialization script from file [{}], Data base exception "
                                         "thrown: [{}]",
                                         script, error.what()));
            setLastError(messages.str());
            dbToInit.reset();
            return false;
        }
    }
    baseDbToInit = dbToInit;
    setLastError(messages.str());
    return true;
}

bool TimeSeriesDbManager::InitAsSqlite(std::shared_ptr<Connection>& dbToInit, std::shared_ptr<Connection>& baseDbToInit,
                                       bool) {
    const std::string defaultScript = "./init-db-sqlite.sql";
    const std::string option = settings.getOptionString("initScriptName");
    if (!option.empty()) {
        settings.initScript = option;
    }
    if (settings.initScript.empty()) {
        settings.initScript = defaultScript;
    }
    if (safeScriptTarget(settings.initScript)) {
        TEV::OpcUa::Utils::copyFileIfDoesNotExist(defaultScript, settings.initScript);
    }
    const std::string script = settings.initScript;
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    try {
        dbToInit = std::make_shared<DatabaseConnection>(SqlDialect::SQLite,
                                                        ConfigDatabase::sqliteConnectString(settings.path));
        dbToInit->execute("PRAGMA foreign_keys = ON");
    } catch (const DatabaseError& error) {
        const std::string message =
            fmt::format("Failed to open SQLite database [{}], error: [{}]", settings.path, error.what());
        std::cout << message << std::endl;
        setLastError(message);
        dbToInit.reset();
        return false;
    }
    std::string text;
    if (TEV::OpcUa::Utils::readFileToString(script, text, true) < 2) {
        const std::string message = "Failed to find configuration database tables initialization/verification script [" +
                                    script + "] for database [" + settings.path + "]\n";
        std::cout << message;
        setLastError(message);
        dbToInit.reset();
        return false;
    }
    for (const auto& statement :
         TEV::kzl::Helper::splitString(replacePlaceholders(text, SqlDatabaseType::SQLite), ';', 65535, '\0')) {
        try {
            inTransaction(*dbToInit, [&] { dbToInit->execute(statement); });
        } catch (const DatabaseError& error) {
            // A script may add columns that are there already.
            if (statement.find("ALTER TABLE") != std::string::npos) {
                continue;
            }
            setLastError(fmt::format("SQLite command [{}] failed with error [{}] at {}", statement, error.what(),
                                     TEV::kzl::detail::location()));
            dbToInit.reset();
            return false;
        }
    }
    baseDbToInit = dbToInit;
    return true;
}

std::string TimeSeriesDbManager::buildMsSqlConnectionString(bool withPassword) {
    std::string text = settings.getOptionString("connectionString");
    const auto databaseKey = text.find("Database=");
    if (databaseKey != std::string::npos) {
        const auto valueStart = databaseKey + std::string("Database=").size();
        const auto end = text.find(';', valueStart);
        settings.path = text.substr(valueStart, end == std::string::npos ? std::string::npos : end - valueStart);
        text = text.substr(0, databaseKey) + (end == std::string::npos ? "" : text.substr(end + 1));
    }
    std::string result = text;
    if (!result.empty() && result.back() != ';') {
        result += ';';
    }
    auto lacks = [&text](const char* key) { return text.find(key) == std::string::npos; };
    if (lacks("Connection Timeout=")) {
        result += "Connection Timeout=" + std::to_string(settings.connectionWaitTimeInSeconds) + ";";
    }
    // FreeTDS names the host and the port apart.
    if (lacks("Server=")) {
        result += "Server=" + odbcValue(settings.host) + ";Port=" + std::to_string(settings.port) + ";";
    }
    if (lacks("TDS_Version=")) {
        result += "TDS_Version=7.4;";
    }
    if (lacks("Uid") && lacks("UID") && !settings.userName.empty()) {
        result += "Uid=" + odbcValue(settings.userName) + ";";
    }
    if (lacks("Pwd=") && lacks("PWD=") && !settings.password.empty()) {
        result += "Pwd=" + (withPassword ? odbcValue(TEV::kzl::Helper::decrypt(settings.password)) : std::string("***")) +
                  ";";
    }
    if (lacks("Encryption=") && lacks("Encrypt=")) {
        if (settings.useSecureMode) {
            const std::string ca = settings.getOptionString("sslrootcert");
            result += "Encryption=require;";
            result += ca.empty() ? "TrustServerCertificate=yes;" : "TrustServerCertificate=no;CAFile=" + odbcValue(ca) + ";";
        } else {
            result += "Encryption=off;";
        }
    }
    if (lacks("Driver=")) {
        result += "Driver=FreeTDS;";
    }
    return result;
}

std::string TimeSeriesDbManager::msSqlIsolationStatement(const std::string& option) {
    return option == "isolation_snapshot" ? "SET TRANSACTION ISOLATION LEVEL SNAPSHOT"
                                          : "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
}

bool TimeSeriesDbManager::InitAsMsSql(std::shared_ptr<OdbcSession>& dbToInit, bool isWorkerThread) {
    std::ostringstream messages;
    const std::string script = defaultScriptFor("./init-db-mssql.sql");
    if (settings.port == 0) {
        settings.port = 1433;
    }
    if (settings.host.empty()) {
        settings.host = "localhost";
    }
    const std::string base = buildMsSqlConnectionString(true);
    if (settings.path.empty() || !isValidIdentifier(settings.path)) {
        return false;
    }
    const std::string database = settings.path;
    std::string defaultDatabase = settings.getOptionString("defaultdb");
    if (defaultDatabase.empty() || !isValidIdentifier(defaultDatabase)) {
        defaultDatabase = "master";
    }
    const std::string where = settings.host + ":" + std::to_string(settings.port);
    if (!isWorkerThread) {
        OdbcSession defaultDb;
        std::string error;
        bool exists = false;
        try {
            if (defaultDb.connect(base + "Database=" + defaultDatabase + ";", error)) {
                defaultDb.query("SELECT name FROM sys.databases WHERE name = ?", {database},
                                [&exists](const SqlSession::Row&) { exists = true; });
                if (!exists) {
                    defaultDb.execute("CREATE DATABASE " + ValuesTable::quoteIdentifier(SqlDatabaseType::MSSQL, database),
                                      {});
                }
            }
        } catch (const SqlSession::Error& failure) {
            error = failure.what();
        }
        if (!error.empty()) {
            lastConnectionState = ConnectionState::FailedToConnect;
            report(messages, fmt::format("Failed to connect to the TSDB data base [MS SQL] at {}, error: [{}]", where, error));
        }
    }
    auto target = std::make_shared<OdbcSession>();
    std::string error;
    bool connected = target->connect(base + "Database=" + database + ";", error);
    if (connected) {
        try {
            target->execute(msSqlIsolationStatement(settings.getOptionString("transactionIsolation")), {});
        } catch (const SqlSession::Error& failure) {
            error = failure.what();
            connected = false;
        }
    }
    if (!connected) {
        lastConnectionState = ConnectionState::FailedToConnect;
        report(messages, fmt::format("Failed to connect to the TSDB data base [{}] at {}, error: [{}]", database, where, error));
        setLastError(messages.str());
        return false;
    }
    if (!isWorkerThread) {
        std::string text;
        const int32_t length = readInitScript(script, text, messages);
        if (length < 0) {
            return false;
        }
        if (length > 0) {
            try {
                target->execute(replacePlaceholders(text, SqlDatabaseType::MSSQL), {});
            } catch (const SqlSession::Error& failure) {
                lastConnectionState = ConnectionState::FailedToConnect;
                report(messages, fmt::format("TSDB [{}]: Failed to run initialization script from file [{}], Data base "
                                             "exception thrown: [{}]",
                                             getInfo(), script, failure.what()));
                setLastError(messages.str());
                return false;
            }
        }
        report(messages, fmt::format("TSDB {}: Successfully connected", getInfo()));
        setLastError(messages.str());
    }
    dbToInit = target;
    return true;
}

namespace {

// A failure reported by the MariaDB client: its error number and message.
struct MySqlError : std::runtime_error {
    MySqlError(unsigned number, const std::string& message) : std::runtime_error(message), number(number) {}
    unsigned number;
};

std::shared_ptr<st_mysql> mySqlConnect(const DbSettings& settings, const std::string& database) {
    MYSQL* handle = mysql_init(nullptr);
    if (handle == nullptr) {
        throw std::bad_alloc();
    }
    MySqlClientOptions::apply(handle, settings);
    const std::string password = TEV::kzl::Helper::decrypt(settings.password);
    if (mysql_real_connect(handle, settings.host.c_str(), settings.userName.c_str(), password.c_str(),
                           database.c_str(), settings.port, nullptr, CLIENT_FOUND_ROWS) == nullptr) {
        const unsigned number = mysql_errno(handle);
        const std::string message = mysql_error(handle);
        mysql_close(handle);
        if (number == 2008) {
            throw std::bad_alloc();
        }
        throw MySqlError(number, message);
    }
    return std::shared_ptr<st_mysql>(handle, mysql_close);
}

void mySqlExecute(st_mysql* handle, const std::string& sql) {
    if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
        throw MySqlError(mysql_errno(handle), mysql_error(handle));
    }
    // Statements that return rows (SHOW, SELECT in a script) must be read before the next one.
    if (MYSQL_RES* result = mysql_store_result(handle)) {
        mysql_free_result(result);
    }
}

} // namespace

bool TimeSeriesDbManager::InitAsMySql(std::shared_ptr<st_mysql>& dbToInit, bool isWorkerThread) {
    std::ostringstream messages;
    const bool memSql = settings.getOptionBool("MemSQL");
    if (memSql && settings.initScript == "./init-db-mysql.sql") {
        settings.initScript = "./init-db-memsql.sql";
    }
    const std::string script = defaultScriptFor(memSql ? "./init-db-memsql.sql" : "./init-db-mysql.sql");
    if (settings.port == 0) {
        settings.port = 3306;
    }
    if (settings.host.empty()) {
        settings.host = "localhost";
    }
    const std::string database = settings.path;
    if (database.empty()) {
        return false;
    }
    std::string defaultDatabase = settings.getOptionString("defaultdb");
    if (defaultDatabase.empty()) {
        defaultDatabase = "sys";
    }
    if (!isWorkerThread) {
        try {
            auto defaultDb = mySqlConnect(settings, defaultDatabase);
            mySqlExecute(defaultDb.get(),
                         "CREATE DATABASE IF NOT EXISTS " + ValuesTable::quoteIdentifier(SqlDatabaseType::MySQL, database) + ";");
        } catch (const MySqlError& error) {
            lastConnectionState = ConnectionState::FailedToConnect;
            report(messages,
                   fmt::format("Failed to create database {} at the TSDB {}, error: [{}].", database, getInfo(), error.what()));
        }
    }
    std::shared_ptr<st_mysql> target;
    try {
        target = mySqlConnect(settings, database);
    } catch (const MySqlError& error) {
        lastConnectionState = ConnectionState::FailedToConnect;
        report(messages, fmt::format("Failed to connect to the TSDB data base [{}] at {}:{}, error: [{}]", database,
                                     settings.host, settings.port, error.what()));
        setLastError(messages.str());
        return false;
    }
    if (!isWorkerThread) {
        std::string text;
        const int32_t length = readInitScript(script, text, messages);
        if (length < 0) {
            return false;
        }
        if (length > 0) {
            try {
                mySqlExecute(target.get(), "START TRANSACTION");
                try {
                    for (auto statement : TEV::kzl::Helper::splitString(replacePlaceholders(text, SqlDatabaseType::MySQL),
                                                                        ';', 65535, '\0')) {
                        while (!statement.empty() && std::string(" \t\r\n").find(statement.back()) != std::string::npos) {
                            statement.pop_back();
                        }
                        if (statement.size() > 2) {
                            mySqlExecute(target.get(), statement);
                        }
                    }
                    mySqlExecute(target.get(), "COMMIT");
                } catch (const MySqlError&) {
                    mysql_real_query(target.get(), "ROLLBACK", 8);
                    throw;
                }
                appLogger()->trace("TSDB {}: Successfully connected", getInfo());
                report(messages, fmt::format("TSDB {}: Successfully connected", getInfo()));
            } catch (const MySqlError& error) {
                lastConnectionState = ConnectionState::FailedToConnect;
                report(messages, fmt::format("Failed to run initialization script from file [{}], Data base exception "
                                             "thrown: [{}]",
                                             script, error.what()));
                setLastError(messages.str());
                return false;
            }
        }
    }
    dbToInit = target;
    if (!isWorkerThread) {
        setLastError(messages.str());
    }
    return true;
}
