#pragma once

#include "configuration/ConfigDatabase.h"
#include "configuration/Config.h"
#include "configuration/ConfigServers.h"
#include "configuration/DbSettings.h"
#include "configuration/Instance.h"
#include "configuration/LoggingVariable.h"
#include "configuration/Script.h"
#include "configuration/Server.h"
#include "configuration/Transaction.h"
#include "configuration/UserAccount.h"
#include "configuration/VariableGroup.h"

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <functional>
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
    // The password of the administrator that Init creates in a database without accounts, in
    // place of the default one; empty keeps the default.
    void setNewAdministratorPassword(const std::string& password);
    // True when the last Init found no account: the database is new.
    bool createdAdministrator() const { return createdAdministratorFlag; }
    // A trial only checks that the database can be used: its Init creates no account and no
    // record, so that a database tried and then switched to gets its administrator from the
    // program that runs on it; on a database server it creates neither the database nor a
    // table in it.
    void setTrial(bool trial);
    // True when the SQLite file opened by Init was removed or replaced since: SQLite goes on
    // reading the open file but refuses every write to it.
    bool isLost();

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
    // Reads server `id` and writes back what `change` made of it, in one transaction, so that
    // changes others made to the record in between are not overwritten. False when the record is
    // not there, `change` returns false (nothing written) or the database fails.
    bool ModifyServer(uint32_t id, const std::function<bool(Server&)>& change);
    bool AddServer(Server& server);
    bool AddServer(Server& server, uint32_t configId);
    bool DeleteServer(uint32_t id);
    bool GetLoggingVariables(std::vector<LoggingVariable>& variables, bool useServerFilter, uint32_t serverId,
                             bool useItemFilter, uint32_t id, bool clearList);
    // `filter` and `orderby` in the REST API's OData form; a text of another form is refused
    // without reaching the database.
    bool GetLoggingVariables(std::vector<LoggingVariable>& variables, const std::string& filter,
                             const std::string& orderby, uint32_t top);
    // The logged variables of the servers `serverIds` that match `filter`, in the order of
    // `orderby` and then of their ids, from the `skip`-th on and at most `top` of them (0: no
    // limit), each handed to `visit` as it is read; with `count`, the number of all that match is
    // stored there first. Both texts in the REST API's OData form, empty for none; a text of
    // another form is refused without reaching the database. Without an order, `afterId` (not 0)
    // starts the rows after that id instead of counting `skip` rows from the first.
    bool ListLoggingVariables(const std::vector<uint32_t>& serverIds, const std::string& filter,
                              const std::string& orderby, uint64_t top, uint64_t skip, uint64_t* count,
                              const std::function<void(const LoggingVariable&)>& visit, uint32_t afterId = 0);
    bool GetLoggingVariableByGroupId(uint32_t configId, uint32_t serverId, uint32_t groupId, LoggingVariable& variable);
    bool GetLoggingVariablesByGroupId(uint32_t configId, uint32_t groupId, std::vector<LoggingVariable>& variables);
    bool AddLoggingVariables(std::vector<LoggingVariable>& variables);
    // The ids of every logged variable, in no particular order.
    bool GetLoggingVariableIds(std::vector<uint32_t>& ids);
    // Variables added from now on get ids above `floor`: values kept elsewhere under the ids of
    // variables that a lost database had (in the local buffer, in a back end) never meet a new
    // variable of the same id. An id counter already beyond the floor stays where it is; a floor
    // beyond what the id column holds is refused.
    bool KeepLoggingVariableIdsAbove(uint32_t floor);
    bool DeleteLoggingVariables(std::vector<uint32_t> ids);
    bool UpdateLoggingVariables(std::vector<LoggingVariable> variables);
    bool AddServerToConfig(uint32_t configId, uint32_t serverId);
    bool GetServerIdsByConfigId(uint32_t configId, std::vector<uint32_t>& serverIds);
    bool GetServerIdsForAllConfigs(std::vector<uint32_t>& serverIds);
    bool GetServersByConfigId(uint32_t configId, std::vector<Server>& servers, bool useFilter, uint32_t id);
    bool DeleteServerFromConfig(const ConfigServer& config);

    // Time-series back ends. Reads leave `modifiedAt` and `modifiedBy` unset.
    bool GetTsdbs(std::map<unsigned int, DbSettings>& tsdbs, bool useFilter, unsigned int id);
    // True only when exactly one back end was read: id 0 reads all of them.
    bool GetTsdbById(unsigned int id, DbSettings& tsdbSettings);
    bool AddTsdb(DbSettings& tsdb);
    bool UpdateTsdb(DbSettings& tsdb);
    bool DeleteTsdb(unsigned int id);

    // Instances, under their own text ids.
    bool AddInstance(Instance& instance);
    // All instances ordered by id when `id` is empty, else the one with that id.
    bool GetInstances(std::vector<Instance>& instances, std::string id);
    bool GetInstanceById(const std::string& id, Instance& instance);
    bool UpdateInstance(const Instance& instance);
    // Reads instance `id` and writes back what `change` made of it, like ModifyServer.
    bool ModifyInstance(const std::string& id, const std::function<bool(Instance&)>& change);
    bool DeleteInstance(const std::string& id);

    // Collector configurations.
    bool AddConfig(Config& config);
    // False when the id has no row; the record is then untouched.
    bool GetConfigById(unsigned int id, Config& config);
    bool GetConfigs(std::vector<Config>& configs);
    bool UpdateConfig(const Config& config);
    // Deletes the configuration, its links and the servers (with their variables) that no
    // other configuration uses, as one transaction: its own, or the caller's, which it joins.
    bool DeleteConfig(unsigned int id);

    // Variable groups; a read by an id without a row returns false and leaves the record.
    bool AddVariableGroup(VariableGroup& record);
    bool GetVariableGroupById(unsigned int id, VariableGroup& record);
    bool GetVariableGroups(std::vector<VariableGroup>& records);
    bool GetVariableGroups(std::map<unsigned int, VariableGroup>& records);
    bool UpdateVariableGroup(const VariableGroup& record);
    bool DeleteVariableGroup(unsigned int id);
    // Adds "Default Group" with the defaults of a new group when there is no group at all, so
    // that a variable added without a group names one that exists; false when the read or the
    // insert failed.
    bool SeedDefaultVariableGroup();

    // Scripts; `type` 0 reads every kind.
    bool AddScript(Script& record);
    bool GetScriptById(unsigned int id, Script& record);
    // As GetScriptById, but true also when no row has the id (`found` then false, the record unchanged):
    // false only when the read itself failed.
    bool FindScriptById(unsigned int id, Script& record, bool& found);
    bool GetScripts(std::vector<Script>& records, unsigned char type);
    bool GetScripts(std::map<unsigned int, Script>& records, unsigned char type);
    bool UpdateScript(const Script& record);
    bool DeleteScript(unsigned int id);
    // Inserts the default scripts beside the program (those whose files can be read, relative to the
    // working folder) when the table has no script at all, and returns the inserted ones in
    // `added`; false when the read or the last insert attempted failed.
    bool SeedDefaultScripts(std::vector<Script>& added);

private:
    // Runs a read, change and write of one record under the lock, in one transaction that fails
    // instead of overwriting when another connection changed the row after the read: SQLite's
    // locks refuse the write, PostgreSQL runs it at REPEATABLE READ, which refuses the update of a
    // row changed since the transaction's snapshot. False also when `readChangeWrite` is.
    bool modifyRecord(const char* operation, const std::function<bool()>& readChangeWrite);
    bool readServerIds(const char* operation, const uint32_t* configId, std::vector<uint32_t>& serverIds);
    bool initSqlite(std::string& log);
    bool initPostgres(std::string& log);
    // The part of a trial on a PostgreSQL server after its default database answered: looks the
    // database and its tables up, changes nothing.
    bool
    tryPostgres(std::string& log,
                const std::function<std::shared_ptr<TEV::kzl::configdb::ConfigDatabase>(const std::string&)>& openOn);
    void upgradeSqliteLoggingNodes();
    bool runSchemaScript(std::string& log);

    // Where the matching rows of a listing lie in id order: their number and the id at every
    // `listingStride`-th of them, so that a page far into a large table is found from the
    // nearest of those ids instead of by stepping over every row before it. Kept per servers and
    // filter while no transaction has written since they were read, from the database they were
    // read from; guarded by `mutex`.
    struct ListingPositions {
        std::weak_ptr<TEV::kzl::configdb::ConfigDatabase> database;
        uint64_t generation = 0;
        uint64_t count = 0;
        std::vector<uint32_t> anchors;
    };
    static constexpr uint64_t listingStride = 256;
    const ListingPositions& listingPositions(const std::string& key, const TEV::kzl::configdb::Condition& condition);
    std::map<std::string, ListingPositions> listings;

    std::shared_ptr<TEV::kzl::configdb::ConfigDatabase> db;
    DbSettings dbSettings;
    std::string initErrorMessage;
    std::recursive_mutex mutex;
    std::atomic<bool> initializedFlag{false};
    // Guarded by `mutex`.
    std::string newAdministratorPassword;
    bool trialOnly = false;
    // Whether the database a trial opened has the configuration tables: one without them is
    // read no further (its tables are made when the program switches to it).
    bool trialFoundTables = true;
    std::atomic<bool> createdAdministratorFlag{false};
    // The SQLite file as Init opened it (device and inode); guarded by `mutex`.
    bool sqliteFileKnown = false;
    uint64_t sqliteDevice = 0;
    uint64_t sqliteInode = 0;
};
