#pragma once

#include "configuration/ConfigDatabase.h"
#include "configuration/ConfigServers.h"
#include "configuration/DbSettings.h"
#include "configuration/LoggingVariable.h"
#include "configuration/Server.h"
#include "configuration/Transaction.h"
#include "configuration/UserAccount.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// The configuration database: opens or creates it (a SQLite file or a PostgreSQL database),
// runs its schema script and offers the operations on its records. Every operation holds the
// manager's recursive mutex and runs in a transaction of its own, or joins the calling thread's
// current transaction; database errors are logged and turn into a false result.
class ConfigDbManager {
public:
    using Transaction = TEV::kzl::configdb::Transaction;

    ConfigDbManager();
    ~ConfigDbManager();
    ConfigDbManager(const ConfigDbManager&) = delete;
    ConfigDbManager& operator=(const ConfigDbManager&) = delete;

    // Opens the database of the settings, runs its schema script, upgrades an old SQLite
    // "loggingNodes" table and creates the default administrator when there is no account.
    bool Init(const DbSettings& dbSettings_);
    std::string getInitErrorMessage();
    bool isInitialized() const { return initializedFlag; }

    // Keeps other threads out while the pointer lives.
    std::shared_ptr<std::lock_guard<std::recursive_mutex>> getLock();
    // A new transaction made current for this thread, or an empty pointer when the thread has
    // one already (the work joins it) or none can be begun (logged).
    std::shared_ptr<Transaction> getTransaction();

    // Column name to declared type of a table of a SQLite file; an error text, empty on success.
    static std::string GetColumnDataTypes(const std::string& pathToDb, const std::string& tableName,
                                          std::map<std::string, std::string>& dataTypes);

    // User accounts.
    bool AddUserAccount(const UserAccount& account);
    bool GetUserAccounts(std::vector<UserAccount>& accounts);
    bool GetUserAccountById(const std::string& id, UserAccount& account);
    bool UpdateUserAccount(const UserAccount& account);
    bool DeleteUserAccount(const std::string& id);

    // Servers, logged variables and the links of collector configurations to servers. Lists
    // come in the order the database returns the rows; ids are given by the database.
    bool GetConfiguration(std::map<uint32_t, Server>& servers,
                          std::map<uint32_t, std::vector<LoggingVariable>>& variables, uint32_t configId);
    bool GetServers(std::vector<Server>& servers, bool useFilter, uint32_t id);
    bool UpdateServer(const Server& server);
    bool AddServer(Server& server);
    bool AddServer(Server& server, uint32_t configId);
    bool DeleteServer(uint32_t id);
    bool GetLoggingVariables(std::vector<LoggingVariable>& variables, bool useServerFilter, uint32_t serverId,
                             bool useItemFilter, uint32_t id, bool clearList);
    // `filter` and `orderby` in the REST API's OData form; a text of another form is refused
    // without reaching the database.
    bool GetLoggingVariables(std::vector<LoggingVariable>& variables, const std::string& filter,
                             const std::string& orderby, uint32_t top);
    bool GetLoggingVariableByGroupId(uint32_t configId, uint32_t serverId, uint32_t groupId,
                                     LoggingVariable& variable);
    bool GetLoggingVariablesByGroupId(uint32_t configId, uint32_t groupId, std::vector<LoggingVariable>& variables);
    bool AddLoggingVariables(std::vector<LoggingVariable>& variables);
    bool DeleteLoggingVariables(std::vector<uint32_t> ids);
    bool UpdateLoggingVariables(std::vector<LoggingVariable> variables);
    bool AddServerToConfig(uint32_t configId, uint32_t serverId);
    bool GetServerIdsByConfigId(uint32_t configId, std::vector<uint32_t>& serverIds);
    bool GetServerIdsForAllConfigs(std::vector<uint32_t>& serverIds);
    bool GetServersByConfigId(uint32_t configId, std::vector<Server>& servers, bool useFilter, uint32_t id);
    bool DeleteServerFromConfig(const ConfigServer& config);

private:
    bool readServerIds(const char* operation, const uint32_t* configId, std::vector<uint32_t>& serverIds);
    bool initSqlite(std::string& log);
    bool initPostgres(std::string& log);
    void upgradeSqliteLoggingNodes();
    bool runSchemaScript(std::string& log);

    std::shared_ptr<TEV::kzl::configdb::ConfigDatabase> db;
    DbSettings dbSettings;
    std::string initErrorMessage;
    std::recursive_mutex mutex;
    std::atomic<bool> initializedFlag{false};
};
