#include "configuration/ConfigDatabase.h"

#include "configuration/DatabaseConnection.h"
#include "configuration/DatabaseErrors.h"
#include "configuration/Transaction.h"

namespace TEV::kzl::configdb {

ConnectionPool::ConnectionPool(SqlDialect dialect, std::string connectString)
    : dialect(dialect), connectString(std::move(connectString))
{
}

ConnectionPool::~ConnectionPool() = default;

std::unique_ptr<DatabaseConnection> ConnectionPool::acquire()
{
    {
        std::lock_guard<std::mutex> lock(idleMutex);
        if (!idle.empty())
        {
            auto connection = std::move(idle.back());
            idle.pop_back();
            return connection;
        }
    }
    return std::make_unique<DatabaseConnection>(dialect, connectString);
}

void ConnectionPool::release(std::unique_ptr<DatabaseConnection> connection)
{
    if (!connection || !connection->session().is_connected())
    {
        return;
    }
    std::lock_guard<std::mutex> lock(idleMutex);
    idle.push_back(std::move(connection));
}

ConfigDatabase::ConfigDatabase(SqlDialect dialect, std::string connectString)
    : databaseDialect(dialect), pool(std::make_shared<ConnectionPool>(dialect, std::move(connectString)))
{
}

unsigned long long ConfigDatabase::execute(const std::string& sql)
{
    return Transaction::currentOn(*this).connection().execute(sql);
}

void ConfigDatabase::executeScript(const std::string& sql)
{
    Transaction::currentOn(*this).connection().executeScript(sql);
}

std::string quoteConnectionValue(const std::string& value)
{
    std::string quoted = "'";
    for (char c : value)
    {
        if (c == '\'' || c == '\\')
        {
            quoted += '\\';
        }
        quoted += c;
    }
    return quoted + "'";
}

std::string ConfigDatabase::sqliteConnectString(const std::string& path)
{
    // SOCI reads a double-quoted value up to the next double quote and knows no escape.
    if (path.find('"') != std::string::npos)
    {
        throw DatabaseException(SqlDialect::SQLite, "", "the database path must not contain a double quote: " + path);
    }
    return "db=\"" + path + "\"";
}

std::string ConfigDatabase::postgresConnectString(const PostgresSettings& settings)
{
    std::string text = "host=" + quoteConnectionValue(settings.host) +
                       " port=" + quoteConnectionValue(std::to_string(settings.port)) +
                       " user=" + quoteConnectionValue(settings.user) +
                       " password=" + quoteConnectionValue(settings.password) +
                       " dbname=" + quoteConnectionValue(settings.database);
    for (const auto& [name, value] : settings.options)
    {
        text += " " + name + "=" + quoteConnectionValue(value);
    }
    return text;
}

} // namespace TEV::kzl::configdb
