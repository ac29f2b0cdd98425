#pragma once

#include "backends/TimeSeriesDb.h"
#include "backends/ValuesTable.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <unordered_map>

namespace TEV::kzl::configdb {
class DatabaseConnection;
}
struct st_mysql;

// The SQL back end: PostgreSQL, MySQL (MemSQL through the option "MemSQL"), Microsoft SQL Server
// and SQLite. Every value becomes one row of one table ("values" by default). Connections go
// through the application's SOCI layer; one shared connection, which `Initialize` opens on a
// worker thread when `Init` asked for it.
class TimeSeriesDbManager : public TimeSeriesDb {
public:
    using Connection = TEV::kzl::configdb::DatabaseConnection;

    explicit TimeSeriesDbManager(const DbSettings& settings);
    ~TimeSeriesDbManager() override;

    // With `testing`, connects on the calling thread; otherwise asks a worker to connect and
    // returns at once.
    bool Init(bool reconnecting, bool testing) override;
    bool Read(std::vector<TsdbRecord>& records, uint32_t variableId, const DateTime& from,
              const DateTime& to) override;
    bool CheckConnection(bool connectIfNotConnected) override;

    // The connection procedure proper: base checks, options, statements, the dialect's connect.
    bool Initialize(bool reconnecting);
    // Runs one SQL text in its own transaction; false on any error.
    bool ExecuteSqlCommand(std::shared_ptr<Connection> genericDb, const std::string& sqlScript);

    bool InitAsPostgreSQL(std::shared_ptr<Connection>& dbToInit, std::shared_ptr<Connection>& baseDbToInit,
                          bool isWorkerThread);
    bool InitAsSqlite(std::shared_ptr<Connection>& dbToInit, std::shared_ptr<Connection>& baseDbToInit,
                      bool isWorkerThread);
    bool InitAsMySql(std::shared_ptr<Connection>& dbToInit, std::shared_ptr<Connection>& baseDbToInit,
                     bool isWorkerThread);
    bool InitAsMsSql(std::shared_ptr<Connection>& dbToInit, std::shared_ptr<Connection>& baseDbToInit,
                     bool isWorkerThread);

    // The database type of a type text; false for a type this back end does not serve.
    static bool databaseTypeOf(const std::string& type, SqlDatabaseType& result);
    // True for names usable as SQL identifiers: [A-Za-z_][A-Za-z0-9_]*, at most 63 long.
    static bool isValidIdentifier(const std::string& name);
    // ODBC value in braces, closing braces doubled, so that it cannot add keys.
    static std::string odbcValue(const std::string& value);

    // The ODBC connection string of SQL Server (FreeTDS keys) and the database it names; fills
    // settings.path when the option names the database. Never holds the password unless asked.
    std::string buildMsSqlConnectionString(bool withPassword);

    // Read-only views for the connection's callers and tests.
    const std::string& getAllFieldsInsertStatement() const { return allFieldsInsertStatement; }
    const std::string& getTableName() const { return tableName; }
    int32_t getFloatBytes() const { return floatBytes; }
    int32_t getDecimalPrecision() const { return decimalPrecision; }
    uint32_t getMaxStringSize() const { return maxStringSize; }
    const std::string& getSettingsPath() const { return settings.path; }
    std::shared_ptr<Connection> getDb();
    // The open MySQL connection (the MariaDB client's handle); null for the other types.
    std::shared_ptr<st_mysql> getMySqlDb();

protected:
    bool AddToBatch(const TEV::kzl::StorageUnit& unit) override;
    bool WriteBatch() override;
    void onExitProcessingThread() override;
    bool canDeleteBatchAfterWrite() override { return true; }
    void parseJsonSettings(const DbSettings& s) override;

private:
    // Options of the SQL back end; false with the last error when a name is not an identifier.
    bool readSqlOptions(std::string& insertCommand);
    std::string replacePlaceholders(std::string script, SqlDatabaseType type);
    void report(std::ostringstream& stream, const std::string& line);
    // The script's text and length; -1 (reported, last error set) when it cannot be read.
    int32_t readInitScript(const std::string& script, std::string& text, std::ostringstream& messages);
    std::string defaultScriptFor(const std::string& defaultScript);
    // Runs the work in one transaction, rolled back when it throws (the exception goes on).
    static void inTransaction(Connection& connection, const std::function<void()>& work);

    std::shared_ptr<Connection> db;
    std::shared_ptr<st_mysql> mydb;
    std::string allFieldsInsertStatement;
    std::string insertPostFix;
    bool applyInsertPostFix = false;
    std::recursive_mutex writeDbMutex;
    bool isReconnecting = false;
    bool startConnecting = false;
    bool connectionInProgress = false;
    std::string tableName = "values";
    uint32_t maxStringSize = 65535;
    int32_t floatBytes = 4;
    int32_t decimalPrecision = 6;
    std::condition_variable_any connectionConditionVariable;
    bool writeDisplayName = false;
    std::string displayNameColumnName = "display_name";
    std::unordered_map<uint32_t, std::string> mapVariableIdToDisplayName;
};
