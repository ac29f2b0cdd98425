/*
 * Brings the configuration database into use: opens it, runs the schema script, and adds the first
 * administrator and variable group where none exist. Init resets the state, hands over to the
 * SQLite or PostgreSQL branch, then checks the accounts through the manager's ordinary operations.
 * The branches set the database object and report through two channels: a log of progress lines
 * and an error message for a failure. A trial takes shorter paths that look an existing database
 * up without changing it.
 */
#include "configuration/ConfigDbManager.h"

#include "core/NamedLogger.h"
#include "configuration/DatabaseConnection.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/GlobalConfig.h"
#include "core/Helper.h"

#include <opcua/runtime/FileUtils.h>

#include <sys/stat.h>

#include <algorithm>
#include <iostream>

using TEV::kzl::Helper;
using TEV::kzl::configdb::ConfigDatabase;
using TEV::kzl::configdb::DatabaseError;
using TEV::kzl::configdb::DatabaseException;
using TEV::kzl::configdb::SqlDialect;

namespace {

// Relative to the working folder of the process.
const char* const upgradeScriptName = "./upgrade-config-db-sqlite.sql";

// libpq's values of "sslmode"; anything else would reach the connection string as text of its own.
bool isSslMode(const std::string& mode)
{
    static const char* const modes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
    return std::any_of(std::begin(modes), std::end(modes), [&mode](const char* known) { return mode == known; });
}

// One failure is one line of the caller's message.
std::string withoutLineEnd(std::string text)
{
    while (!text.empty() && text.back() == '\n') {
        text.pop_back();
    }
    return text;
}

void printLog(const std::string& log) { std::cout << log << std::flush; }

// True for declared types that begin with "INT", such as "INT" or "INTEGER"; false for "REAL" and
// for a column the table does not have.
bool isIntegerColumn(const std::map<std::string, std::string>& types, const std::string& column)
{
    const auto found = types.find(column);
    return found != types.end() && found->second.compare(0, 3, "INT") == 0;
}

} // namespace

void ConfigDbManager::setNewAdministratorPassword(const std::string& password)
{
    auto lock = getLock();
    // Only stored here: it takes effect in a later Init that finds no account.
    newAdministratorPassword = password;
}

void ConfigDbManager::setTrial(bool trial)
{
    auto lock = getLock();
    trialOnly = trial;
}

bool ConfigDbManager::isLost()
{
    auto lock = getLock();
    // The file's identity is recorded only at the end of a full SQLite initialization, so a
    // PostgreSQL database and a trial of an existing file are never reported as lost.
    if (!initializedFlag || !sqliteFileKnown) {
        return false;
    }
    struct stat status {};
    // A failing stat means the path is gone; another device or inode means a different file now
    // has that path. The order matters, as `status` is filled only when stat succeeds.
    return ::stat(dbSettings.path.c_str(), &status) != 0 || static_cast<uint64_t>(status.st_dev) != sqliteDevice ||
           static_cast<uint64_t>(status.st_ino) != sqliteInode;
}

bool ConfigDbManager::Init(const DbSettings& dbSettings_)
{
    auto lock = getLock();
    // Dropped first, so that an early return below leaves the manager refusing operations instead
    // of working with the state of the previous Init.
    initializedFlag = false;
    createdAdministratorFlag = false;
    sqliteFileKnown = false;
    initErrorMessage.clear();
    std::string log;
    dbSettings = dbSettings_;
    // The copy leaves the stamp out; the settings of this call are kept whole.
    dbSettings.modifiedAt = dbSettings_.modifiedAt;
    dbSettings.modifiedBy = dbSettings_.modifiedBy;
    trialFoundTables = true;

    if (dbSettings.type == "SQLite") {
        if (!initSqlite(log)) {
            return false;
        }
    } else if (dbSettings.type == "PostgreSQL") {
        if (!initPostgres(log)) {
            return false;
        }
    } else {
        // The caller reports the failure of each attempt once.
        initErrorMessage = "Configuration database settings are not correct: invalid type [" + dbSettings.type +
                           "], expected SQLite or PostgreSQL.";
        return false;
    }

    bool result = true;
    // Set before the work is finished because the operations called below refuse to run without
    // it. It is set again from `result` at the end, and the lock keeps other threads' operations
    // out meanwhile.
    initializedFlag = true;
    std::vector<UserAccount> accounts;
    // A trial of a database without the tables has no account to read.
    if (trialFoundTables && !GetUserAccounts(accounts)) {
        log += "Failed to check user accounts table\n";
        result = false;
    } else if (accounts.empty() && !trialOnly) {
        UserAccount administrator = GlobalConfig::getDefaultUserAccount();
        if (!newAdministratorPassword.empty()) {
            // Hashed with the salt of the default account, which is stored in the same record; a
            // hash made with another salt would not match at login.
            administrator.hash = Helper::getHash(newAdministratorPassword, administrator.salt);
        }
        if (!AddUserAccount(administrator)) {
            log += "Failed to create default administrator user account.\n";
            result = false;
        } else {
            // Passes on the salt and hash just stored, and only after the insert succeeded.
            GlobalConfig::resetDefaultUserAccount(administrator.salt, administrator.hash);
            createdAdministratorFlag = true;
            TEV::kzl::namedLogger("app")->info("Created default administrator user account.");
        }
    }
    // Skipped after an earlier failure, so the last line of the log stays the one that explains
    // it.
    if (result && !trialOnly && !SeedDefaultVariableGroup()) {
        log += "Failed to create the default variable group.\n";
        result = false;
    }
    if (result) {
        printLog(log);
        // After a success the message holds the progress log, so callers must judge by the return
        // value and not by whether the text is empty.
        initErrorMessage = log;
    } else {
        // Keeps only the last line. For "Opened\nFailed\n" (14 characters) the search starts at
        // index 12, before the final line end, and finds the one at 6; the text from 7 on is
        // "Failed". With a single line nothing is found, and npos + 1 wraps to 0, which keeps the
        // whole text.
        initErrorMessage = withoutLineEnd(log.substr(log.rfind('\n', log.size() - 2) + 1));
    }
    initializedFlag = result;
    return result;
}

bool ConfigDbManager::initSqlite(std::string& log)
{
    // Replaces whatever script name the caller's settings carried.
    dbSettings.initScript = GlobalConfig::GetDefaultSQLiteInitFileName();
    struct stat existing {};
    // A trial of a path without a file does not stop here: it continues below and runs the schema
    // script like a normal start.
    if (trialOnly && ::stat(dbSettings.path.c_str(), &existing) == 0) {
        // A trial of a file that is there only reads it, as one on a database server: the schema
        // script would write its tables into whatever file it finds, an empty one included.
        const auto tables = ConfigDatabase::sqliteTables(dbSettings.path);
        if (!tables) {
            initErrorMessage = "File [" + dbSettings.path + "] is not a SQLite database that can be read.";
            return false;
        }
        // This one table stands for the whole schema: without it, Init reads no accounts.
        trialFoundTables = std::find(tables->begin(), tables->end(), "iam_users") != tables->end();
        if (!trialFoundTables) {
            log += "Configuration database [" + dbSettings.path +
                   "] has no configuration tables: they are created when the program switches to it.\n";
            return true;
        }
        db = ConfigDatabase::openSqlite(dbSettings.path, false);
        log += "Existing configuration database [" + dbSettings.path + "] detected.\n";
        return true;
    }
    try {
        db = ConfigDatabase::openSqlite(dbSettings.path, true);
    } catch (const DatabaseError& error) {
        initErrorMessage = std::string("Failed to open the configuration database [") + dbSettings.path +
                           "], error: [" + error.what() + "]";
        return false;
    }
    log += "Running database tables schema initialization/verification script [" + dbSettings.initScript +
           "] in configuration database [" + dbSettings.path + "]\n";
    std::string script;
    // A result below 2 covers a missing file as well as one with practically nothing in it.
    if (TEV::OpcUa::Utils::readFileToString(dbSettings.initScript, script, true) < 2) {
        initErrorMessage = "Failed to find configuration database tables initialization/verification script [" +
                           dbSettings.initScript + "] for database [" + dbSettings.path + "]";
        return false;
    }
    for (const std::string& piece : Helper::splitString(script, ';', 65535)) {
        try {
            // One transaction for each piece, so that a failing one does not take back the pieces
            // before it.
            auto transaction = getTransaction();
            // Through SQLite's own exec, so that a piece of several statements runs them all.
            db->executeScript(piece);
            if (transaction) {
                transaction->commit();
            }
        } catch (const DatabaseError& error) {
            // The script runs on every normal start, and SQLite has no "add column if not exists":
            // adding a column a second time fails, which is expected. The test looks for this
            // exact spelling in the piece and passes over any database error from it, so other
            // statements should not share a piece with an ALTER TABLE.
            if (piece.find("ALTER TABLE") != std::string::npos) {
                continue;
            }
            // The statement's text stays out: a message line is no place for the schema.
            initErrorMessage =
                fmt::format("The schema script [{}] failed on configuration database [{}] with error [{}]",
                            dbSettings.initScript, dbSettings.path, error.what());
            return false;
        }
    }

    // Closed first, because the upgrade inspects the file through a connection of its own. It
    // returns with `db` empty, hence the reopening after it.
    db.reset();
    upgradeSqliteLoggingNodes();
    db = ConfigDatabase::openSqlite(dbSettings.path, false);
    struct stat status {};
    // If stat fails here, the identity stays unknown and isLost keeps answering false.
    if (::stat(dbSettings.path.c_str(), &status) == 0) {
        sqliteFileKnown = true;
        sqliteDevice = static_cast<uint64_t>(status.st_dev);
        sqliteInode = static_cast<uint64_t>(status.st_ino);
    }
    log += "Configuration database successfully initialized/verified.\n";
    return true;
}

// Converts the table when either interval column is still declared as an integer, then reads the
// column types again to see whether it worked. Problems are at most logged and never fail Init.
// Must be called with `db` closed.
void ConfigDbManager::upgradeSqliteLoggingNodes()
{
    std::map<std::string, std::string> types;
    if (!GetColumnDataTypes(dbSettings.path, "loggingNodes", types).empty()) {
        return;
    }
    // One integer column is enough: INTEGER and REAL are upgraded, REAL and REAL are not. A
    // missing table yields no columns and also ends here.
    if (!isIntegerColumn(types, "sampling_interval") && !isIntegerColumn(types, "publishing_interval")) {
        return;
    }
    auto both = [](auto level, const std::string& text) {
        TEV::kzl::namedLogger("console")->log(level, text);
        TEV::kzl::namedLogger("app")->log(level, text);
    };
    both(spdlog::level::info, "Upgrading loggingNodes table in the configuration database ...");
    std::string upgrade;
    if (TEV::OpcUa::Utils::readFileToString(upgradeScriptName, upgrade, true) <= 0) {
        return;
    }
    try {
        db = ConfigDatabase::openSqlite(dbSettings.path, false);
        auto transaction = getTransaction();
        db->executeScript(upgrade);
        if (transaction) {
            transaction->commit();
        }
        // The transaction was begun on `*db`, so it is released before the database object, and
        // both are gone before the file is inspected again.
        transaction.reset();
        db.reset();
        // A script that ran without an error is no proof, so the declared types decide. The call
        // empties `types` first, so no old entry can be mistaken for a new one.
        const std::string error = GetColumnDataTypes(dbSettings.path, "loggingNodes", types);
        if (!error.empty()) {
            both(
                spdlog::level::critical,
                fmt::format("Upgrading loggingNodes table in the configuration database failed with error {}.", error));
        } else if (types["sampling_interval"] == "REAL" && types["publishing_interval"] == "REAL") {
            both(spdlog::level::info, "Upgrading loggingNodes table in the configuration database succeeded.");
        } else {
            both(spdlog::level::info, "Upgrading loggingNodes table in the configuration database failed.");
        }
    } catch (const DatabaseError& error) {
        both(spdlog::level::critical,
             fmt::format("Upgrading loggingNodes table in the configuration database failed with error {}.",
                         error.what()));
    }
    // For the path through the handler, where the database may still be open.
    db.reset();
}

bool ConfigDbManager::initPostgres(std::string& log)
{
    dbSettings.initScript = GlobalConfig::GetDefaultPostgreSQLInitFileName();
    std::string sslMode = dbSettings.getOptionString("sslmode");
    if (sslMode.empty()) {
        // An explicit "sslmode" option wins over the secure-mode flag, which only picks the
        // default: "require" when set, "prefer" when not.
        sslMode = dbSettings.useSecureMode ? "require" : "prefer";
    } else if (!isSslMode(sslMode)) {
        initErrorMessage = "Configuration database settings are not correct: invalid sslmode [" + sslMode +
                           "], expected one of disable, allow, prefer, require, verify-ca, verify-full.";
        return false;
    }
    // A PostgreSQL session needs an existing database to connect to, and the configured one may
    // not exist yet, so the first connection goes to this one.
    std::string maintenanceDatabase = dbSettings.getOptionString("defaultdb");
    if (maintenanceDatabase.empty()) {
        maintenanceDatabase = "postgres";
    }
    // Captures `sslMode` by reference, so it must not outlive this method; tryPostgres uses it
    // only during its call.
    auto openOn = [this, &sslMode](const std::string& database) {
        ConfigDatabase::PostgresSettings settings;
        settings.host = dbSettings.host;
        settings.port = dbSettings.port;
        settings.user = dbSettings.userName;
        settings.password = Helper::decrypt(dbSettings.password);
        settings.database = database;
        settings.options = {{"connect_timeout", std::to_string(dbSettings.connectionWaitTimeInSeconds)},
                            {"sslmode", sslMode}};
        return std::make_shared<ConfigDatabase>(SqlDialect::PostgreSQL,
                                                ConfigDatabase::postgresConnectString(settings));
    };

    db = openOn(maintenanceDatabase);
    try {
        // An empty transaction makes the server answer now, so that wrong connection settings are
        // reported as such and not as a failure to create the database.
        Transaction test(*db);
        test.commit();
        log += "Successfully opened connection to the database server [" + dbSettings.host + ":" +
               std::to_string(dbSettings.port) + "].\n";
    } catch (const DatabaseError& error) {
        initErrorMessage = "Failed to connect to the configuration data base [" + dbSettings.getInfo() + "], error: [" +
                           error.what() + "]";
        return false;
    }

    // Must stay ahead of CREATE DATABASE, which a trial may not run.
    if (trialOnly) {
        return tryPostgres(log, openOn);
    }
    try {
        // Outside any transaction, which CREATE DATABASE refuses. The name is a quoted
        // identifier, never SQL text of its own.
        auto connection = db->connections()->acquire();
        const auto count =
            connection->execute("CREATE DATABASE " + TEV::kzl::configdb::quoteIdentifier(dbSettings.path));
        db->connections()->release(std::move(connection));
        log += "Configuration database initialization/verification script run succeeded, return code is " +
               std::to_string(count) + ".\n";
    } catch (const DatabaseError& error) {
        const auto* database = dynamic_cast<const DatabaseException*>(&error);
        // 42P04 is PostgreSQL's code for a database that already exists, the normal case on later
        // starts. The text is searched too, for errors that don't carry the code as a field.
        if ((database != nullptr && database->code() == "42P04") ||
            std::string(error.what()).find("42P04") != std::string::npos) {
            log += "Existing configuration database [" + dbSettings.path + "] detected.\n";
        } else {
            initErrorMessage = std::string("Attempt to create configuration DB failed, error: [") + error.what() + "].";
            return false;
        }
    }
    // From here on the work is in the configured database and no longer in the one used to reach
    // the server.
    db = openOn(dbSettings.path);

    log += "Running database tables schema initialization/verification script [" + dbSettings.initScript +
           "] in configuration database [" + dbSettings.path + "]\n";
    std::string script;
    if (TEV::OpcUa::Utils::readFileToString(dbSettings.initScript, script, true) < 2) {
        initErrorMessage = "Failed to find configuration database tables initialization/verification script [" +
                           dbSettings.initScript + "] for database [" + dbSettings.path + "]";
        return false;
    }
    try {
        // The whole script is one transaction, so a failure leaves no partial schema. Unlike in
        // the SQLite branch, no statement may fail: the script has to cope with tables that are
        // already there.
        auto transaction = getTransaction();
        db->executeScript(script);
        if (transaction) {
            transaction->commit();
        }
    } catch (const DatabaseError& error) {
        initErrorMessage =
            std::string("Failed to connect to and/or initialize/verify Configuration Database, error: ") + error.what();
        return false;
    }
    log += "Configuration database successfully initialized/verified.\n";
    return true;
}

// Looks first for the database by name, then for the accounts table inside it. Finding neither
// still counts as success, because the trial asks only whether the program could switch to it;
// `trialFoundTables` then tells Init not to read accounts.
bool ConfigDbManager::tryPostgres(
    std::string& log,
    const std::function<std::shared_ptr<TEV::kzl::configdb::ConfigDatabase>(const std::string&)>& openOn)
{
    // Only looked up: a trial leaves the server as it found it.
    const auto lookUp = [](TEV::kzl::configdb::ConfigDatabase& database, const std::string& query,
                           const std::string& name) {
        auto connection = database.connections()->acquire();
        // The name is appended as a literal quoted by the connection, so `query` must end where a
        // value is expected. A positive count from execute means a match.
        const bool found = connection->execute(query + connection->postgresLiteral(name)) > 0;
        database.connections()->release(std::move(connection));
        return found;
    };
    try {
        if (!lookUp(*db, "SELECT 1 FROM pg_database WHERE datname = ", dbSettings.path)) {
            // `db` still points at the database used to reach the server, which has no accounts to
            // read; this flag keeps Init from trying.
            trialFoundTables = false;
            log += "Configuration database [" + dbSettings.path +
                   "] does not exist: it is created when the program switches to it.\n";
            return true;
        }
        db = openOn(dbSettings.path);
        // Only the "public" schema is searched, so tables of the same name in another schema don't
        // count.
        trialFoundTables = lookUp(*db,
                                  "SELECT 1 FROM information_schema.tables WHERE table_schema = 'public' AND "
                                  "table_name = ",
                                  "iam_users");
    } catch (const std::exception& error) {
        initErrorMessage = "Failed to connect to the configuration data base [" + dbSettings.getInfo() + "], error: [" +
                           error.what() + "]";
        return false;
    }
    log += trialFoundTables ? "Existing configuration database [" + dbSettings.path + "] detected.\n"
                            : "Configuration database [" + dbSettings.path +
                                  "] has no configuration tables: they are created when the program switches to it.\n";
    return true;
}
