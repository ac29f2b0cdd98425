/*
 * Hands out database connections, builds the connect strings they are opened with and runs native
 * SQL inside the current transaction. A ConfigDatabase holds a dialect and a shared
 * ConnectionPool; connections leave the pool through acquire and come back through release, with
 * ownership moving each time. The idle list is the pool's only changing state, and its mutex
 * guards every access. SQLite files are also opened directly through the SQLite API, where a
 * missing file must be noticed without being created.
 */
#include "configuration/ConfigDatabase.h"

#include "configuration/DatabaseConnection.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/Transaction.h"

#include <soci/sqlite3/soci-sqlite3.h>

#include <fmt/format.h>

#include <cctype>
#include <iterator>

namespace TEV::kzl::configdb {

ConnectionPool::ConnectionPool(SqlDialect dialect, std::string connectString, std::string existingSqliteFile)
    : dialect(dialect), connectString(std::move(connectString)), existingSqliteFile(std::move(existingSqliteFile))
{}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<DatabaseConnection> ConnectionPool::acquire()
{
    {
        // The inner block ends the lock before a new connection is opened, so a slow open does not
        // hold up other threads.
        std::lock_guard<std::mutex> lock(idleMutex);
        if (!idle.empty()) {
            auto connection = std::move(idle.back());
            idle.pop_back();
            return connection;
        }
    }
    if (!existingSqliteFile.empty()) {
        // SOCI always lets SQLite create a missing file; ask SQLite first without creating.
        sqlite_api::sqlite3* handle = nullptr;
        // Without SQLITE_OPEN_CREATE a missing file is an error. The handle serves only this check
        // and is closed again.
        const int result =
            sqlite_api::sqlite3_open_v2(existingSqliteFile.c_str(), &handle, SQLITE_OPEN_READWRITE, nullptr);
        // SQLite owns the message text and frees it with the handle, so it is copied before the
        // close. The handle is null when SQLite could not allocate it.
        const std::string message = handle != nullptr ? sqlite_api::sqlite3_errmsg(handle) : "out of memory";
        sqlite_api::sqlite3_close(handle);
        if (result != SQLITE_OK) {
            throw DatabaseException(SqlDialect::SQLite, std::to_string(result), message);
        }
    }
    return std::make_unique<DatabaseConnection>(dialect, connectString);
}

void ConnectionPool::release(std::unique_ptr<DatabaseConnection> connection)
{
    // A null or disconnected connection is not kept: it is destroyed with the parameter, and a
    // later acquire opens a new one if none is idle.
    if (!connection || !connection->session().is_connected()) {
        return;
    }
    std::lock_guard<std::mutex> lock(idleMutex);
    idle.push_back(std::move(connection));
}

ConfigDatabase::ConfigDatabase(SqlDialect dialect, std::string connectString)
    : databaseDialect(dialect), pool(std::make_shared<ConnectionPool>(dialect, std::move(connectString)))
{}

ConfigDatabase::ConfigDatabase(SqlDialect dialect, std::shared_ptr<ConnectionPool> pool)
    : databaseDialect(dialect), pool(std::move(pool))
{}

std::shared_ptr<ConfigDatabase> ConfigDatabase::openSqlite(const std::string& path, bool create)
{
    // Passing the path makes the pool check that the file exists before each new connection; an
    // empty string turns the check off, so SOCI may create the file.
    auto pool =
        std::make_shared<ConnectionPool>(SqlDialect::SQLite, sqliteConnectString(path), create ? std::string() : path);
    // make_shared cannot reach the private constructor.
    return std::shared_ptr<ConfigDatabase>(new ConfigDatabase(SqlDialect::SQLite, std::move(pool)));
}

std::optional<std::vector<std::string>> ConfigDatabase::sqliteTables(const std::string& path)
{
    std::vector<std::string> tables;
    sqlite_api::sqlite3* handle = nullptr;
    const int opened = sqlite_api::sqlite3_open_v2(path.c_str(), &handle, SQLITE_OPEN_READONLY, nullptr);
    if (opened != SQLITE_OK) {
        sqlite_api::sqlite3_close(handle);
        // A file that does not exist has no tables; one that cannot be opened is no database.
        return opened == SQLITE_CANTOPEN ? std::optional(tables) : std::nullopt;
    }
    sqlite_api::sqlite3_stmt* statement = nullptr;
    // Opening does not yet read the file; preparing this query does, and fails when the content is
    // no SQLite database.
    bool readable = sqlite_api::sqlite3_prepare_v2(handle, "SELECT name FROM sqlite_master WHERE type = 'table'", -1,
                                                   &statement, nullptr) == SQLITE_OK;
    int step = SQLITE_DONE;
    while (readable && (step = sqlite_api::sqlite3_step(statement)) == SQLITE_ROW) {
        const auto* name = sqlite_api::sqlite3_column_text(statement, 0);
        tables.emplace_back(name != nullptr ? reinterpret_cast<const char*>(name) : "");
    }
    // The loop also ends when a step fails; the names read so far are then dropped, so a partial
    // list is never returned.
    readable = readable && step == SQLITE_DONE;
    // The statement must go first, as sqlite3_close refuses a handle with open statements;
    // finalizing null does nothing.
    sqlite_api::sqlite3_finalize(statement);
    sqlite_api::sqlite3_close(handle);
    return readable ? std::optional(tables) : std::nullopt;
}

unsigned long long ConfigDatabase::execute(const std::string& sql)
{
    auto& transaction = Transaction::currentOn(*this);
    // Marked before the statement runs, so that one that fails still counts as a write.
    transaction.markWritten();
    return transaction.connection().execute(sql);
}

void ConfigDatabase::executeScript(const std::string& sql)
{
    auto& transaction = Transaction::currentOn(*this);
    transaction.markWritten();
    transaction.connection().executeScript(sql);
}

std::string percentEncode(const std::string& value)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string encoded;
    // unsigned char keeps bytes above 127 from turning negative, which isalnum does not accept and
    // which would index outside hex. A blank, 0x20, becomes "%20" through hex[2] and hex[0].
    for (unsigned char c : value) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            encoded += static_cast<char>(c);
        } else {
            encoded += '%';
            encoded += hex[c >> 4];
            encoded += hex[c & 15];
        }
    }
    return encoded;
}

std::string ConfigDatabase::sqliteConnectString(const std::string& path)
{
    // SOCI reads a double-quoted value up to the next double quote and knows no escape.
    if (path.find('"') != std::string::npos) {
        throw DatabaseException(SqlDialect::SQLite, "", "the database path must not contain a double quote: " + path);
    }
    return "db=\"" + path + "\"";
}

std::string ConfigDatabase::postgresConnectString(const PostgresSettings& settings)
{
    // libpq's URI form with every value percent-encoded in the query part: no value can end
    // early or add a setting of its own, and SOCI, which reads a key=value string apart at
    // blanks, leaves it whole.
    std::string text = fmt::format("postgresql://?host={}&port={}&user={}&password={}&dbname={}",
                                   percentEncode(settings.host), settings.port, percentEncode(settings.user),
                                   percentEncode(settings.password), percentEncode(settings.database));
    // Option names are encoded too, so an "&" or "=" in one becomes "%26" or "%3D" and cannot
    // start another setting.
    for (const auto& [name, value] : settings.options) {
        fmt::format_to(std::back_inserter(text), "&{}={}", percentEncode(name), percentEncode(value));
    }
    return text;
}

} // namespace TEV::kzl::configdb
