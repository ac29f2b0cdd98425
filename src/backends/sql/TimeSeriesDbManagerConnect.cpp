/*
 * Connects a time-series manager to PostgreSQL, SQLite, MS SQL or MySQL and prepares its database
 * and table. The server back ends each fill a ServerSetUp with lambdas, and setUpServerConnection
 * runs them in a fixed order: settings, database, connection, then script or table lookup. SQLite
 * works on a local file and goes its own way. Workers only connect, and a connection test looks
 * things up without creating them. Messages gather in one stream per set-up, which report also
 * prints and which ends up in setLastError. The stopping flag cuts short waits and calls in
 * progress.
 */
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
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <sstream>
#include <thread>

using TEV::kzl::Helper;
using TEV::kzl::configdb::BoundStatement;
using TEV::kzl::configdb::BoundValue;
using TEV::kzl::configdb::ConfigDatabase;
using TEV::kzl::configdb::DatabaseConnection;
using TEV::kzl::configdb::DatabaseError;
using TEV::kzl::configdb::DatabaseException;
using TEV::kzl::configdb::SqlDialect;
using TEV::kzl::detail::appLogger;

namespace {

// Sent to PostgreSQL as application_name, which the server shows beside each session.
constexpr const char* productName = "quarvo Tallyscope for OPC";

// The default script is copied only to a plain relative path: an option must not make the
// program write elsewhere.
bool safeScriptTarget(const std::string& path)
{
    // The test for ".." is a plain substring search: "./my-init.sql" passes, "/tmp/init.sql" and
    // "a/../init.sql" do not, and neither does a harmless name such as "init..sql".
    return !path.empty() && path.front() != '/' && path.find("..") == std::string::npos;
}

} // namespace

// Hands on the length that readFileToString gave; a negative one means failure, and the error is
// then already reported and stored. Zero is no failure here: setUpServerConnection goes on without
// running a script.
int32_t TimeSeriesDbManager::readInitScript(const std::string& script, std::string& text, std::ostringstream& messages)
{
    const int32_t length = TEV::OpcUa::Utils::readFileToString(script, text, true);
    if (length < 0) {
        lastConnectionState = ConnectionState::FailedToConnect;
        report(messages, "Failed to read database initialization script file " + script);
        setLastError(messages.str());
    }
    return length;
}

// Adds the line to the caller's stream on each call, so the text for setLastError is complete, and
// limits only what goes to the console.
void TimeSeriesDbManager::report(std::ostringstream& stream, const std::string& line)
{
    stream << line << "\n";
    // A line printed within the last minute is only counted; the count goes with its next print.
    const auto now = std::chrono::steady_clock::now();
    // The table of printed lines is shared by the threads that report, and the lock also keeps
    // their console lines from mixing.
    std::lock_guard<std::mutex> lock(printedLinesMutex);
    // Lines can hold changing error texts, so the table is emptied once it has grown past 100
    // entries. Counts of repeats not yet printed go with it.
    if (printedLines.size() > 100) {
        printedLines.clear();
    }
    PrintedLine& printed = printedLines[line];
    // operator[] has just made an entry with a zero time for a new line. That case needs its own
    // test: where the steady clock starts at boot, a line first reported 30 seconds after boot
    // would otherwise look like a repeat.
    if (printed.printed != std::chrono::steady_clock::time_point{} && now - printed.printed < std::chrono::minutes(1)) {
        ++printed.repeats;
        return;
    }
    // A line printed at 0 s and repeated at 10 s and 20 s has two repeats counted; when it comes
    // again at 65 s it is printed with "2 times more".
    if (printed.repeats > 0) {
        std::cout << line << " (" << printed.repeats << " times more since it was last printed)" << std::endl;
    } else {
        std::cout << line << std::endl;
    }
    printed = {now, 0};
}

// Serves connection tests, for servers and SQLite alike. A missing table is a normal result there
// and not an error, as the back end makes it at its start.
void TimeSeriesDbManager::reportTableLookup(std::ostringstream& stream, bool found, const std::string& database)
{
    report(stream, found ? fmt::format("Table [{}] found in database [{}].", tableName, database)
                         : fmt::format("Table [{}] does not exist in database [{}]: the back end creates it when it "
                                       "starts.",
                                       tableName, database));
}

// Chooses the script: the option "initScriptName" comes first, then the configured initScript,
// then the back end's default. The choice is written back to settings.initScript, so later calls
// and messages see the same name.
std::string TimeSeriesDbManager::defaultScriptFor(const std::string& defaultScript)
{
    const std::string option = settings.getOptionString("initScriptName");
    if (!option.empty()) {
        settings.initScript = option;
    }
    if (settings.initScript.empty()) {
        settings.initScript = defaultScript;
    }
    // A name of the user's own gets the default script as its starting content, so that the later
    // read finds a file to edit and run.
    if (settings.initScript != defaultScript) {
        if (safeScriptTarget(settings.initScript)) {
            // A path refused by safeScriptTarget can still be used when its file is there already;
            // the warning is only for a file that would be missing at the read.
            TEV::OpcUa::Utils::copyFileIfDoesNotExist(defaultScript, settings.initScript);
        } else if (!TEV::OpcUa::Utils::fileExists(settings.initScript)) {
            appLogger()->warn("{}: the default script is not copied to [{}]: only relative paths without \"..\" are "
                              "written",
                              getInfo(), settings.initScript);
        }
    }
    return settings.initScript;
}

// Fills in the names for one SQL dialect in its own copy of the script. Names arrive already
// quoted by quoteIdentifier, so a script must write the placeholders without quotes around them. A
// table named "values" gives the index name "values_sourceid_time" before quoting.
std::string TimeSeriesDbManager::replacePlaceholders(std::string script, SqlDatabaseType type)
{
    // For the other database types [ValueType] stays as it is, so their scripts have to name the
    // column type themselves.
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

// The limit is in milliseconds and at least one second: a timeout of 200 becomes 1000, one of 5000
// stays. It carries a pointer to this object's stopping flag, so a connection that holds the limit
// must not outlive the manager.
TEV::kzl::configdb::PostgresCallLimit TimeSeriesDbManager::postgresCallLimit() const
{
    return {std::chrono::milliseconds(std::max<uint32_t>(settings.timeout, 1000)), &stopping};
}

// A configured wait of 0 becomes one second, so that a connect gets some time to succeed.
std::chrono::milliseconds TimeSeriesDbManager::connectTimeout() const
{
    return std::chrono::seconds(std::max<uint32_t>(settings.connectionWaitTimeInSeconds, 1));
}

// Opens a connection with the same limit on both sides; the server reads the bare number in
// statement_timeout as milliseconds. Failures leave as exceptions, which the callers in
// InitAsPostgreSQL turn into messages or retries.
std::shared_ptr<DatabaseConnection> TimeSeriesDbManager::openPostgres(const std::string& connectString)
{
    const auto limit = postgresCallLimit();
    auto opened = DatabaseConnection::openPostgres(connectString, connectTimeout(), limit);
    // The server gives up a statement at the client's limit too, so that one the client gave up
    // on does not run on (a SET rather than a startup option, which connection poolers refuse).
    opened->execute("SET statement_timeout = " + std::to_string(limit.timeout.count()));
    return opened;
}

// Runs the steps in their order for three kinds of caller. A worker skips the database step and
// the script, a connection test looks up but changes nothing in the database, and a normal start
// creates the database and runs the script. The handle in connected is replaced only on success,
// so after a failure the caller still has what it passed in.
template <typename Handle>
bool TimeSeriesDbManager::setUpServerConnection(const ServerSetUp<Handle>& steps, bool isWorkerThread,
                                                Handle& connected)
{
    std::ostringstream messages;
    const std::string script = defaultScriptFor(steps.defaultScript);
    // The port and host defaults must be set before checkSettings, because the PostgreSQL and MS
    // SQL steps copy both into their connection settings there.
    if (settings.port == 0) {
        settings.port = steps.defaultPort;
    }
    if (settings.host.empty()) {
        settings.host = "localhost";
    }
    // A refusal here leaves without a message or a new last error.
    if (!steps.checkSettings()) {
        return false;
    }
    // Read only after checkSettings: for MS SQL that step can replace settings.path with the
    // database named in the option "connectionString".
    const std::string database = settings.path;
    // Starts as true because a worker skips the lookup and the MySQL step leaves it alone when it
    // creates the database. Only a connection test acts on it.
    bool found = true;
    if (!isWorkerThread && !steps.createDatabase(messages, !connectionTestOnly, found)) {
        setLastError(messages.str());
        return false;
    }
    // The server answered, so the test counts as passed although there is no database yet. The
    // caller gets true with connected untouched, and must not take true as proof of a new
    // connection.
    if (connectionTestOnly && !found) {
        report(messages, fmt::format("Database [{}] does not exist: the back end creates it with its table [{}] when "
                                     "it starts.",
                                     database, tableName));
        setLastError(messages.str());
        return true;
    }

    std::string error;
    // The step returns an empty handle on failure and puts the reason in error.
    Handle target = steps.connect(isWorkerThread, error);
    if (!target) {
        lastConnectionState = ConnectionState::FailedToConnect;
        report(messages, fmt::format("Failed to connect to the TSDB data base [{}] at {}:{}, error: [{}]", database,
                                     settings.host, settings.port, error));
        setLastError(messages.str());
        return false;
    }
    // A worker's connection finds the tables made already.
    if (isWorkerThread) {
        connected = target;
        return true;
    }
    // A test leaves a database that is there as it is: the script is not run, the table only
    // looked up.
    if (connectionTestOnly) {
        // Three outcomes: no value means that the lookup itself failed, false that the table is
        // missing, true that it is there. Only the first fails the test.
        const std::optional<bool> table = steps.findTable(target, error);
        if (!table) {
            lastConnectionState = ConnectionState::FailedToConnect;
            report(messages, fmt::format("Failed to look up table [{}] in the TSDB data base [{}], error: [{}]",
                                         tableName, database, error));
            setLastError(messages.str());
            return false;
        }
        reportTableLookup(messages, *table, database);
        setLastError(messages.str());
        connected = target;
        return true;
    }

    std::string text;
    const int32_t length = readInitScript(script, text, messages);
    if (length < 0) {
        return false;
    }
    // An empty script file is accepted and simply not run, for instance where the tables are
    // managed by hand.
    if (length > 0) {
        // runScript returns the error text, so a value here is a failure and an empty optional is
        // success.
        if (const std::optional<std::string> failure = steps.runScript(target, text)) {
            lastConnectionState = ConnectionState::FailedToConnect;
            report(messages, fmt::format("{}Failed to run initialization script from file [{}], Data base exception "
                                         "thrown: [{}]",
                                         steps.scriptFailureNamesBackEnd ? fmt::format("TSDB [{}]: ", getInfo()) : "",
                                         script, *failure));
            setLastError(messages.str());
            return false;
        }
    }
    steps.reportConnected(messages, length > 0);
    // The gathered messages are stored after a success as well, so text in the last error does not
    // by itself mean failure; the return value tells.
    setLastError(messages.str());
    connected = target;
    return true;
}

// Sets up PostgreSQL. The steps share the local connection settings by reference: checkSettings
// fills them, then createDatabase and connect each set the database name before they open. The
// lambdas are valid only while this call runs.
bool TimeSeriesDbManager::InitAsPostgreSQL(std::shared_ptr<Connection>& dbToInit,
                                           std::shared_ptr<Connection>& baseDbToInit, bool isWorkerThread)
{
    ConfigDatabase::PostgresSettings connection;
    // A failure from the connect on leaves no connection behind.
    bool connectTried = false;
    ServerSetUp<std::shared_ptr<Connection>> steps;
    steps.defaultScript = "./init-db-postgres.sql";
    steps.defaultPort = 5432;
    steps.checkSettings = [this, &connection] {
        if (settings.path.empty()) {
            return false;
        }
        connection.host = settings.host;
        connection.port = settings.port;
        connection.user = settings.userName;
        connection.password = TEV::kzl::Helper::decrypt(settings.password);
        connection.options.emplace_back("application_name", productName);
        connection.options.emplace_back("connect_timeout", std::to_string(settings.connectionWaitTimeInSeconds));
        // Every call waits for the server at most the back end's timeout (see postgresCallLimit),
        // and keep-alives find a path that went silent while the connection idles.
        const auto timeout = postgresCallLimit().timeout.count();
        // A quarter of the timeout, in whole seconds and at least one. With a timeout of 8000 ms
        // it is 2: the first probe goes out after 2 idle seconds and three unanswered probes 2
        // seconds apart end the connection, about 8 seconds in all.
        const auto keepAliveSeconds = std::max<int64_t>(timeout / 4000, 1);
        connection.options.emplace_back("keepalives", "1");
        connection.options.emplace_back("keepalives_idle", std::to_string(keepAliveSeconds));
        connection.options.emplace_back("keepalives_interval", std::to_string(keepAliveSeconds));
        connection.options.emplace_back("keepalives_count", "3");
        // Unlike the keep-alive values this one is in milliseconds. It covers data that was sent
        // but not acknowledged, a state in which keep-alive probes do not help.
        connection.options.emplace_back("tcp_user_timeout", std::to_string(timeout));
        std::string sslMode = settings.getOptionString("sslmode");
        const std::string rootCertificate = settings.getOptionString("sslrootcert");
        // An explicit "sslmode" wins over useSecureMode. Otherwise a CA file selects verify-full,
        // which checks the certificate and the host name.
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
        return true;
    };
    // Connects to a database that exists already, since PostgreSQL accepts no connection to a
    // missing one and CREATE DATABASE has to be sent from another. False ends the set-up. A failed
    // creation still returns true, and the connect to the target then decides.
    steps.createDatabase = [this, &connection](std::ostringstream& messages, bool create, bool& found) {
        const std::string database = settings.path;
        std::string defaultDatabase = settings.getOptionString("defaultdb");
        if (defaultDatabase.empty()) {
            defaultDatabase = "postgres";
        }
        connection.database = defaultDatabase;
        std::shared_ptr<Connection> defaultDb;
        const DateTime start(true);
        std::string previousError;
        // Retries while the server may still be starting. The time is checked after an attempt, so
        // there is at least one even with a wait of 0, and a slow last attempt can run past the
        // limit.
        do {
            if (stopping) {
                return false;
            }
            try {
                defaultDb = openPostgres(ConfigDatabase::postgresConnectString(connection));
                break;
            } catch (const DatabaseError& error) {
                lastConnectionState = ConnectionState::FailedToConnect;
                // The same error on each retry is reported once; only a different text is added to
                // the messages.
                if (previousError != error.what()) {
                    previousError = error.what();
                    report(messages,
                           fmt::format("Failed to connect to the TSDB data base [PostgreSQL] at {}:{}, error: [{}]",
                                       settings.host, settings.port, previousError));
                }
                // Pauses about one second, cut into 50 steps of 20 ms so that a stop is noticed
                // quickly.
                for (int step = 0; step < 50 && !stopping; ++step) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
            }
        } while (DateTime::diffInSeconds(start, DateTime(true)) < settings.connectionWaitTimeInSeconds);
        if (!defaultDb) {
            return false;
        }
        // A user without the right to create databases is refused CREATE DATABASE even for one
        // that exists: the catalogue is asked first.
        // The connection is libpq's own (no SOCI session): the name goes in as an escaped literal
        // and the lookup's row count answers.
        unsigned long long existing = 0;
        try {
            existing =
                defaultDb->execute("SELECT 1 FROM pg_database WHERE datname = " + defaultDb->postgresLiteral(database));
        } catch (const std::exception& error) {
            // A test may not create anything, so it has no second way to find out whether the
            // database exists and must fail here.
            if (!create) {
                lastConnectionState = ConnectionState::FailedToConnect;
                report(messages, fmt::format("Failed to look up database [{}] at the TSDB {}, error: [{}]", database,
                                             getInfo(), error.what()));
                return false;
            }
            // Left to CREATE DATABASE, whose error says what is wrong.
            existing = 0;
        }
        found = existing > 0;
        if (found) {
            report(messages, "Existing TSDB database [" + database + "] detected.");
            return true;
        }
        // Returns true with found still false; setUpServerConnection turns that into the message
        // that the database does not exist yet.
        if (!create) {
            return true;
        }
        try {
            defaultDb->execute("CREATE DATABASE " +
                               ValuesTable::quoteIdentifier(SqlDatabaseType::PostgreSQL, database));
            report(messages, "Database [" + database + "] has been successfully created");
        } catch (const DatabaseException& error) {
            // 42P04 is PostgreSQL's code for a database that exists already. It comes up when
            // another client created it after the lookup, or when the lookup failed, and counts as
            // success.
            if (error.code() == "42P04") {
                report(messages, "Existing TSDB database [" + database + "] detected.");
            } else {
                report(messages, fmt::format("Attempt to create TSDB database [{}] failed, error: [{}]. If this error "
                                             "persists, please create database manually",
                                             database, error.what()));
            }
        }
        return true;
    };
    steps.connect = [this, &connection, &connectTried](bool isWorker, std::string& error) {
        // Set before the attempt, so that a connect that fails also makes the function drop the
        // caller's old connection at its end.
        connectTried = true;
        connection.database = settings.path;
        try {
            auto opened = openPostgres(ConfigDatabase::postgresConnectString(connection));
            if (!isWorker) {
                // An empty transaction tries the connection out: an error in it is handled as a
                // failed connect instead of turning up at the first write.
                opened->begin();
                opened->commit();
            }
            return std::shared_ptr<Connection>(opened);
        } catch (const DatabaseError& failure) {
            error = failure.what();
            return std::shared_ptr<Connection>();
        }
    };
    // Looks in the schema "public" alone, so a table of the same name in another schema counts as
    // missing. The name is compared as a literal and must match in case.
    steps.findTable = [this](const std::shared_ptr<Connection>& target, std::string& error) -> std::optional<bool> {
        try {
            return target->execute("SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND "
                                   "table_name = " +
                                   target->postgresLiteral(tableName)) > 0;
        } catch (const std::exception& failure) {
            error = failure.what();
            return std::nullopt;
        }
    };
    steps.runScript = [this](const std::shared_ptr<Connection>& target,
                             const std::string& text) -> std::optional<std::string> {
        // A script may build an index on a large table: it runs without the time limit of the
        // writes, ended only by a stop (or keep-alives on a lost path).
        const auto limit = target->callLimit();
        // Only the time limit is lifted; the cancel pointer is kept, so that a stop still ends a
        // long script.
        target->setCallLimit({std::chrono::milliseconds(0), limit.cancel});
        std::optional<std::string> failure;
        try {
            // SET LOCAL lasts until the transaction ends, after which the statement_timeout set by
            // openPostgres applies again. It must therefore stay in the same transaction as the
            // script. Statements that PostgreSQL refuses inside a transaction, such as CREATE
            // INDEX CONCURRENTLY, cannot be used in the script.
            inTransaction(*target, [&] {
                target->execute("SET LOCAL statement_timeout = 0");
                target->executeScript(replacePlaceholders(text, SqlDatabaseType::PostgreSQL));
            });
        } catch (const DatabaseError& error) {
            failure = error.what();
        }
        // Reached after a failed script too, because the DatabaseError was caught above; later
        // writes need their limit back.
        target->setCallLimit(limit);
        return failure;
    };
    // Workers and tests return before this step, and an empty script reports nothing.
    steps.reportConnected = [this](std::ostringstream& messages, bool ran) {
        if (ran) {
            appLogger()->trace("TSDB {}: Successfully connected.", getInfo());
            report(messages, fmt::format("TSDB {}: Successfully connected.", getInfo()));
        }
    };
    if (!setUpServerConnection(steps, isWorkerThread, dbToInit)) {
        // setUpServerConnection leaves the handle alone on failure. It is cleared here only if a
        // connect to the target was tried; a failure before that keeps the connection the caller
        // had.
        if (connectTried) {
            dbToInit.reset();
        }
        return false;
    }
    // Both pointers share one connection. A worker gets its own and leaves the base connection as
    // it is.
    if (!isWorkerThread) {
        baseDbToInit = dbToInit;
    }
    return true;
}

// Opens the file and runs the script while holding writeDbMutex, so code that takes the same mutex
// cannot write in between. The worker flag is ignored: the script runs on each call that is not a
// test, and so has to bear being repeated.
bool TimeSeriesDbManager::InitAsSqlite(std::shared_ptr<Connection>& dbToInit, std::shared_ptr<Connection>& baseDbToInit,
                                       bool)
{
    const std::string script = defaultScriptFor("./init-db-sqlite.sql");
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    if (connectionTestOnly) {
        return testSqliteFile();
    }
    try {
        dbToInit = std::make_shared<DatabaseConnection>(SqlDialect::SQLite,
                                                        ConfigDatabase::sqliteConnectString(settings.path));
        // SQLite leaves foreign keys unchecked by default and keeps the setting per connection, so
        // it has to be set after each open.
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
    // A failed read, an empty file and a file of one character are all treated as a missing
    // script. This is stricter than for the servers, where an empty script is accepted.
    if (TEV::OpcUa::Utils::readFileToString(script, text, true) < 2) {
        const std::string message =
            "Failed to find configuration database tables initialization/verification script [" + script +
            "] for database [" + settings.path + "]\n";
        std::cout << message;
        setLastError(message);
        dbToInit.reset();
        return false;
    }
    // Each piece goes through inTransaction by itself, so when one fails, those before it keep
    // their effect. The dbToInit connection is then dropped, and the next start runs the script
    // from its beginning.
    for (const auto& statement :
         TEV::kzl::Helper::splitString(replacePlaceholders(text, SqlDatabaseType::SQLite), ';', 65535, '\0')) {
        try {
            inTransaction(*dbToInit, [&] { dbToInit->execute(statement); });
        } catch (const DatabaseError& error) {
            // A script may add columns that are there already.
            if (statement.find("ALTER TABLE") != std::string::npos) {
                continue;
            }
            setLastError(fmt::format("SQLite command [{}] failed with error [{}]", statement, error.what()));
            dbToInit.reset();
            return false;
        }
    }
    // Set only once the whole script is through, so a failure leaves the caller's base connection
    // unchanged.
    baseDbToInit = dbToInit;
    return true;
}

// Returns true for a missing file or a missing table, as the back end makes both when it starts;
// only a file that cannot be read fails the test.
bool TimeSeriesDbManager::testSqliteFile()
{
    std::ostringstream messages;
    std::error_code failed;
    // Opening a file that is not there would make it: a test only looks.
    if (!std::filesystem::exists(settings.path, failed)) {
        report(messages, fmt::format("Database file [{}] does not exist: the back end creates it with its table [{}] "
                                     "when it starts.",
                                     settings.path, tableName));
        setLastError(messages.str());
        return true;
    }
    // Read-only: the initialization script is not run, the table only looked up.
    const auto tables = ConfigDatabase::sqliteTables(settings.path);
    // No value means that the file could not be read, while an empty list is a readable database
    // without tables.
    if (!tables) {
        lastConnectionState = ConnectionState::FailedToConnect;
        report(messages, fmt::format("Failed to open SQLite database [{}] to read it.", settings.path));
        setLastError(messages.str());
        return false;
    }
    const bool found = std::find(tables->begin(), tables->end(), tableName) != tables->end();
    reportTableLookup(messages, found, settings.path);
    setLastError(messages.str());
    return true;
}

// Completes the option "connectionString" with the settings it does not give. The result names no
// database, because the callers append "Database=...;" themselves, once for the default database
// and once for the target.
std::string TimeSeriesDbManager::buildMsSqlConnectionString(bool withPassword)
{
    std::string text = settings.getOptionString("connectionString");
    // The database is taken out of the text and kept in settings.path.
    // "Server=a;Database=Plant;Uid=u" sets the path to "Plant" and leaves "Server=a;Uid=u".
    // Without a ';' after it, the value runs to the end of the text.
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
    // Searches the text of the option and not the result being built, so a key given there wins
    // over the settings. The search is case-sensitive, which is why both spellings are tried for
    // the user and the password.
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
    // With withPassword the text holds the decrypted password and must not be logged or shown;
    // without it, three asterisks stand in its place.
    if (lacks("Pwd=") && lacks("PWD=") && !settings.password.empty()) {
        result +=
            "Pwd=" + (withPassword ? odbcValue(TEV::kzl::Helper::decrypt(settings.password)) : std::string("***")) +
            ";";
    }
    // Either key in the option switches off this whole block, so such an option must also give its
    // own certificate settings. Otherwise a CA file in "sslrootcert" is what turns on the
    // certificate check.
    if (lacks("Encryption=") && lacks("Encrypt=")) {
        if (settings.useSecureMode) {
            const std::string ca = settings.getOptionString("sslrootcert");
            result += "Encryption=require;";
            result +=
                ca.empty() ? "TrustServerCertificate=yes;" : "TrustServerCertificate=no;CAFile=" + odbcValue(ca) + ";";
        } else {
            result += "Encryption=off;";
        }
    }
    if (lacks("Driver=")) {
        result += "Driver=FreeTDS;";
    }
    // Ends in ';' in every case, so that callers can append the database directly.
    return result;
}

// Returns one of two fixed texts, so the option never becomes part of the SQL. Anything but
// exactly "isolation_snapshot", an empty option included, gives READ COMMITTED.
std::string TimeSeriesDbManager::msSqlIsolationStatement(const std::string& option)
{
    return option == "isolation_snapshot" ? "SET TRANSACTION ISOLATION LEVEL SNAPSHOT"
                                          : "SET TRANSACTION ISOLATION LEVEL READ COMMITTED";
}

// Sets up MS SQL. The connection string in base is built once by checkSettings and shared by
// reference with the createDatabase and connect steps, so checkSettings has to run first.
bool TimeSeriesDbManager::InitAsMsSql(std::shared_ptr<OdbcSession>& dbToInit, bool isWorkerThread)
{
    std::string base;
    ServerSetUp<std::shared_ptr<OdbcSession>> steps;
    steps.defaultScript = "./init-db-mssql.sql";
    steps.defaultPort = 1433;
    steps.checkSettings = [this, &base] {
        // Must come before the check below, as it can take settings.path from the connection
        // string.
        base = buildMsSqlConnectionString(true);
        return !settings.path.empty() && isValidIdentifier(settings.path);
    };
    steps.createDatabase = [this, &base](std::ostringstream& messages, bool create, bool& found) {
        const std::string database = settings.path;
        std::string defaultDatabase = settings.getOptionString("defaultdb");
        // The name goes into the connection string as it is, without odbcValue, so one that
        // isValidIdentifier refuses is replaced by "master".
        if (defaultDatabase.empty() || !isValidIdentifier(defaultDatabase)) {
            defaultDatabase = "master";
        }
        OdbcSession defaultDb;
        std::string error;
        bool exists = false;
        try {
            if (defaultDb.connect(base + "Database=" + defaultDatabase + ";", error)) {
                defaultDb.query("SELECT name FROM sys.databases WHERE name = ?", {database},
                                [&exists](const SqlSession::Row&) { exists = true; });
                // After a creation exists stays false and so does found; that does no harm, since
                // only a test, which never creates, reads it.
                if (!exists && create) {
                    defaultDb.execute(
                        "CREATE DATABASE " + ValuesTable::quoteIdentifier(SqlDatabaseType::MSSQL, database), {});
                }
            }
        } catch (const SqlSession::Error& failure) {
            error = failure.what();
        }
        found = exists;
        // The error can come from the connect, the lookup or the creation. A normal start goes on
        // to the target all the same: a login without access to the default database may still be
        // allowed into its own.
        if (!error.empty()) {
            lastConnectionState = ConnectionState::FailedToConnect;
            report(messages, fmt::format("Failed to connect to the TSDB data base [MS SQL] at {}:{}, error: [{}]",
                                         settings.host, settings.port, error));
            // A test that cannot look the database up has nothing more to try.
            return create;
        }
        return true;
    };
    steps.findTable = [this](const std::shared_ptr<OdbcSession>& target, std::string& error) -> std::optional<bool> {
        bool exists = false;
        try {
            target->query("SELECT name FROM sys.tables WHERE name = ?", {tableName},
                          [&exists](const SqlSession::Row&) { exists = true; });
        } catch (const SqlSession::Error& failure) {
            error = failure.what();
            return std::nullopt;
        }
        return exists;
    };
    // Workers are treated like the others, because the isolation level belongs to the session and
    // each new connection starts with the server's default. If it cannot be set, the connection is
    // given up.
    steps.connect = [this, &base](bool, std::string& error) {
        auto target = std::make_shared<OdbcSession>();
        if (!target->connect(base + "Database=" + settings.path + ";", error)) {
            return std::shared_ptr<OdbcSession>();
        }
        try {
            target->execute(msSqlIsolationStatement(settings.getOptionString("transactionIsolation")), {});
        } catch (const SqlSession::Error& failure) {
            error = failure.what();
            return std::shared_ptr<OdbcSession>();
        }
        return target;
    };
    steps.runScript = [this](const std::shared_ptr<OdbcSession>& target,
                             const std::string& text) -> std::optional<std::string> {
        try {
            // The script goes to execute as one text and is not cut at ';' as for MySQL and
            // SQLite.
            target->execute(replacePlaceholders(text, SqlDatabaseType::MSSQL), {});
        } catch (const SqlSession::Error& failure) {
            return failure.what();
        }
        return std::nullopt;
    };
    // Ignores whether a script ran, so unlike PostgreSQL and MySQL this back end reports the
    // connection for an empty script as well.
    steps.reportConnected = [this](std::ostringstream& messages, bool) {
        report(messages, fmt::format("TSDB {}: Successfully connected", getInfo()));
    };
    steps.scriptFailureNamesBackEnd = true;
    return setUpServerConnection(steps, isWorkerThread, dbToInit);
}

namespace {

// A failure reported by the MariaDB client: its error number and message.
struct MySqlError : std::runtime_error {
    MySqlError(unsigned number, const std::string& message) : std::runtime_error(message), number(number) {}
    unsigned number;
};

// Returns a connected handle whose last owner closes it through mysql_close. Failures leave as
// MySqlError, or as std::bad_alloc when memory runs out.
std::shared_ptr<st_mysql> mySqlConnect(const DbSettings& settings, const std::string& database)
{
    MYSQL* handle = mysql_init(nullptr);
    if (handle == nullptr) {
        throw std::bad_alloc();
    }
    // Client options act on the connect itself, so they have to be set between mysql_init and
    // mysql_real_connect.
    MySqlClientOptions::apply(handle, settings);
    const std::string password = TEV::kzl::Helper::decrypt(settings.password);
    // With CLIENT_FOUND_ROWS an UPDATE counts the rows it matched, even those that already had the
    // new values.
    if (mysql_real_connect(handle, settings.host.c_str(), settings.userName.c_str(), password.c_str(), database.c_str(),
                           settings.port, nullptr, CLIENT_FOUND_ROWS) == nullptr) {
        // Number and text belong to the handle and must be copied before mysql_close frees it.
        const unsigned number = mysql_errno(handle);
        const std::string message = mysql_error(handle);
        mysql_close(handle);
        // Raised as std::bad_alloc, which the set-up steps do not catch: they handle only
        // MySqlError.
        if (number == 2008) {
            throw std::bad_alloc();
        }
        throw MySqlError(number, message);
    }
    return std::shared_ptr<st_mysql>(handle, mysql_close);
}

void mySqlExecute(st_mysql* handle, const std::string& sql)
{
    if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
        throw MySqlError(mysql_errno(handle), mysql_error(handle));
    }
    // Statements that return rows (SHOW, SELECT in a script) must be read before the next one.
    if (MYSQL_RES* result = mysql_store_result(handle)) {
        mysql_free_result(result);
    }
}

// The rows a query returns.
uint64_t mySqlRows(st_mysql* handle, const std::string& sql)
{
    if (mysql_real_query(handle, sql.data(), sql.size()) != 0) {
        throw MySqlError(mysql_errno(handle), mysql_error(handle));
    }
    // Reads the whole result to the client, so the row count is complete at once. A null result
    // has two meanings: with columns expected the read failed, without any the statement returns
    // no rows and counts as 0.
    MYSQL_RES* result = mysql_store_result(handle);
    if (result == nullptr) {
        if (mysql_field_count(handle) != 0) {
            throw MySqlError(mysql_errno(handle), mysql_error(handle));
        }
        return 0;
    }
    const uint64_t rows = mysql_num_rows(result);
    mysql_free_result(result);
    return rows;
}

// A text as a quoted string literal of the connection's character set.
std::string mySqlLiteral(st_mysql* handle, const std::string& text)
{
    // Escaping can double each byte and adds a closing zero: the 3 bytes of a'b get a buffer of 7.
    // The returned length, here 4, then cuts the string to what was written.
    std::string escaped(text.size() * 2 + 1, '\0');
    escaped.resize(mysql_real_escape_string(handle, escaped.data(), text.data(), text.size()));
    return "'" + escaped + "'";
}

} // namespace

// Makes a connection known to cancelMySqlCalls. The list holds weak pointers, so it keeps no
// connection open, and entries of closed ones are removed at each call.
void TimeSeriesDbManager::registerMySql(const std::shared_ptr<st_mysql>& handle)
{
    {
        std::lock_guard<std::mutex> lock(openMySqlMutex);
        std::erase_if(openMySql, [](const std::weak_ptr<st_mysql>& open) { return open.expired(); });
        openMySql.push_back(handle);
    }
    // A stop may have gone through the list just before this handle was added, so the flag is
    // checked again afterwards. The lock must be released by then: cancelMySqlCalls takes the same
    // mutex, which is not recursive.
    if (stopping) {
        cancelMySqlCalls();
    }
}

// Wakes threads that wait for the server: with its socket shut, a blocked call returns with an
// error. The connections cannot be used afterwards.
void TimeSeriesDbManager::cancelMySqlCalls()
{
    std::lock_guard<std::mutex> lock(openMySqlMutex);
    for (const auto& open : openMySql) {
        // The locked pointer keeps the handle alive while its socket is shut, so another thread
        // that drops its own pointer cannot close it in between.
        if (const auto handle = open.lock()) {
            // Shut, not closed: the descriptor stays the client's until mysql_close.
            const auto socket = mysql_get_socket(handle.get());
            if (socket >= 0) {
                ::shutdown(socket, SHUT_RDWR);
            }
        }
    }
}

// Sets up MySQL, or MemSQL if that option is on, which changes only the script. Both the
// connection to the default database and the one to the target are registered, so that a stop can
// end their calls.
bool TimeSeriesDbManager::InitAsMySql(std::shared_ptr<st_mysql>& dbToInit, bool isWorkerThread)
{
    // The connects and statements of the set-up end at once when the back end stops, on whichever
    // thread it runs: a connect in progress has no socket yet that a stop could shut.
    const MySqlCallsGiveUpWhen giveUp(&stopping);
    const bool memSql = settings.getOptionBool("MemSQL");
    // With MemSQL on, the MySQL default name would look to defaultScriptFor like a script of the
    // user's own and be kept. It is swapped first; the option "initScriptName" still wins later.
    if (memSql && settings.initScript == "./init-db-mysql.sql") {
        settings.initScript = "./init-db-memsql.sql";
    }
    ServerSetUp<std::shared_ptr<st_mysql>> steps;
    steps.defaultScript = memSql ? "./init-db-memsql.sql" : "./init-db-mysql.sql";
    steps.defaultPort = 3306;
    steps.checkSettings = [this] { return !settings.path.empty(); };
    steps.createDatabase = [this](std::ostringstream& messages, bool create, bool& found) {
        const std::string database = settings.path;
        std::string defaultDatabase = settings.getOptionString("defaultdb");
        if (defaultDatabase.empty()) {
            defaultDatabase = "sys";
        }
        try {
            auto defaultDb = mySqlConnect(settings, defaultDatabase);
            registerMySql(defaultDb);
            // Only a test asks the catalogue. A normal start relies on IF NOT EXISTS below and
            // leaves found at the true it came with.
            if (!create) {
                found = mySqlRows(defaultDb.get(), "SELECT 1 FROM information_schema.SCHEMATA WHERE SCHEMA_NAME = " +
                                                       mySqlLiteral(defaultDb.get(), database)) > 0;
                if (found) {
                    report(messages, "Existing TSDB database [" + database + "] detected.");
                }
                return true;
            }
            mySqlExecute(defaultDb.get(), "CREATE DATABASE IF NOT EXISTS " +
                                              ValuesTable::quoteIdentifier(SqlDatabaseType::MySQL, database) + ";");
        } catch (const MySqlError& error) {
            lastConnectionState = ConnectionState::FailedToConnect;
            report(messages, fmt::format("Failed to {} database {} at the TSDB {}, error: [{}].",
                                         create ? "create" : "look up", database, getInfo(), error.what()));
            // A test that cannot look the database up has nothing more to try.
            return create;
        }
        return true;
    };
    steps.findTable = [this](const std::shared_ptr<st_mysql>& target, std::string& error) -> std::optional<bool> {
        try {
            return mySqlRows(target.get(), "SELECT 1 FROM information_schema.TABLES WHERE TABLE_SCHEMA = " +
                                               mySqlLiteral(target.get(), settings.path) +
                                               " AND TABLE_NAME = " + mySqlLiteral(target.get(), tableName)) > 0;
        } catch (const MySqlError& failure) {
            error = failure.what();
            return std::nullopt;
        }
    };
    steps.connect = [this](bool, std::string& error) {
        try {
            auto opened = mySqlConnect(settings, settings.path);
            registerMySql(opened);
            return opened;
        } catch (const MySqlError& failure) {
            error = failure.what();
            return std::shared_ptr<st_mysql>();
        }
    };
    steps.runScript = [this](const std::shared_ptr<st_mysql>& target,
                             const std::string& text) -> std::optional<std::string> {
        try {
            // MySQL commits by itself at statements such as CREATE TABLE, so the ROLLBACK below
            // undoes only changes made after the last of these.
            mySqlExecute(target.get(), "START TRANSACTION");
            try {
                // mySqlConnect does not ask for several statements in one query, so the script is
                // cut at ';' and sent piece by piece.
                for (auto statement : TEV::kzl::Helper::splitString(replacePlaceholders(text, SqlDatabaseType::MySQL),
                                                                    ';', 65535, '\0')) {
                    while (!statement.empty() && std::string(" \t\r\n").find(statement.back()) != std::string::npos) {
                        statement.pop_back();
                    }
                    // Skips what is left after the last ';': a closing line break is trimmed to an
                    // empty text, which the server would refuse as an empty query.
                    if (statement.size() > 2) {
                        mySqlExecute(target.get(), statement);
                    }
                }
                mySqlExecute(target.get(), "COMMIT");
            } catch (const MySqlError&) {
                // Called directly and its result ignored: mySqlExecute could throw here and hide
                // the error that stopped the script. The 8 is the length of "ROLLBACK".
                mysql_real_query(target.get(), "ROLLBACK", 8);
                throw;
            }
        } catch (const MySqlError& error) {
            return error.what();
        }
        return std::nullopt;
    };
    steps.reportConnected = [this](std::ostringstream& messages, bool ran) {
        if (ran) {
            appLogger()->trace("TSDB {}: Successfully connected", getInfo());
            report(messages, fmt::format("TSDB {}: Successfully connected", getInfo()));
        }
    };
    return setUpServerConnection(steps, isWorkerThread, dbToInit);
}
