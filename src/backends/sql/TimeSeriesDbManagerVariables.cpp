/*
 * Keeps the display names of the variables in memory and, when the settings ask for it, copies the
 * variables into a side table of the database. SetVariables drives both: it publishes a new name
 * map, which displayNameOf then serves to the batch writer, and afterwards rewrites the table on
 * the shared session. GetGenericDb must run before the table is written, because it works out the
 * SQL texts and column flags that the other methods use. The name map has a mutex of its own,
 * while the texts, the flags and the session are used under writeDbMutex.
 */
#include "backends/sql/TimeSeriesDbManager.h"

#include "core/Loggers.h"
#include "core/Helper.h"

using TEV::kzl::detail::appLogger;

// Gives nullopt for an id that is not in the map, which batchRow passes on as a null column.
std::optional<std::string> TimeSeriesDbManager::displayNameOf(uint32_t variableId)
{
    std::shared_ptr<const std::unordered_map<uint32_t, std::string>> names;
    {
        // Held only to copy the pointer. The lookup runs without the lock, as a published map is
        // not changed afterwards and the copy keeps it alive if SetVariables replaces it
        // meanwhile.
        std::lock_guard<std::mutex> lock(displayNameMutex);
        names = mapVariableIdToDisplayName;
    }
    // Null until SetVariables has run once.
    if (names) {
        const auto found = names->find(variableId);
        if (found != names->end()) {
            return found->second;
        }
    }
    return std::nullopt;
}

// Recomputes the texts and flags from the settings at each call, filling in a default wherever an
// option is empty, and returns the shared session, which may be null.
std::shared_ptr<SqlSession> TimeSeriesDbManager::GetGenericDb()
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    commandToCreateVariablesTable = settings.getOptionString("commandToCreateVariablesTable");
    commandToCreateIndexOnVariablesTable = settings.getOptionString("commandToCreateIndexOnVariablesTable");
    commandToClearVariablesTable = settings.getOptionString("commandToClearVariablesTable");
    commandToInsertToVariablesTable = settings.getOptionString("commandToInsertToVariablesTable");
    // A missing option counts as true, so both columns are written unless switched off.
    auto flag = [this](const char* name) { return !settings.hasOption(name) || settings.getOptionBool(name); };
    variablesTableWriteDisplayName = flag("variablesTableWriteDisplayName");
    variablesTableWriteNodeId = flag("variablesTableWriteNodeId");
    // Browse names are never written to the side table.
    variablesTableWriteBrowseName = false;
    // With both columns off the display name is forced back on, so a row always has something
    // besides its id.
    if (!variablesTableWriteDisplayName && !variablesTableWriteNodeId) {
        variablesTableWriteDisplayName = true;
    }
    if (commandToClearVariablesTable.empty()) {
        commandToClearVariablesTable = "delete FROM variables;";
    }
    // Ends in VALUES because SetVariables appends the row groups; a configured text must allow the
    // same. Its columns must match variablesTableRow in number and order: with only the node id
    // on, this gives "INSERT INTO variables(id,node_id) VALUES ".
    if (commandToInsertToVariablesTable.empty()) {
        commandToInsertToVariablesTable = std::string("INSERT INTO variables(id") +
                                          (variablesTableWriteDisplayName ? ",display_name" : "") +
                                          (variablesTableWriteNodeId ? ",node_id" : "") + ") VALUES ";
    }
    const std::string postgresCreate =
        "CREATE TABLE IF NOT EXISTS variables (id integer NOT NULL PRIMARY KEY, display_name text, node_id text);";
    // The defaults create both name columns whatever the flags say; a column that is switched off
    // is left out of the insert and stays NULL.
    switch (databaseType) {
    case SqlDatabaseType::PostgreSQL:
        if (commandToCreateVariablesTable.empty()) {
            commandToCreateVariablesTable = postgresCreate;
        }
        if (commandToCreateIndexOnVariablesTable.empty()) {
            commandToCreateIndexOnVariablesTable = "CREATE INDEX IF NOT EXISTS variables_index_id ON variables (id);";
        }
        break;
    case SqlDatabaseType::MSSQL:
        if (commandToCreateVariablesTable.empty()) {
            commandToCreateVariablesTable = "CREATE TABLE variables (id integer NOT NULL, display_name VARCHAR(MAX), "
                                            "node_id VARCHAR(MAX) CONSTRAINT variables_pkey PRIMARY KEY(id));";
        }
        if (commandToCreateIndexOnVariablesTable.empty()) {
            commandToCreateIndexOnVariablesTable = "CREATE INDEX variables_index_id ON variables (id);";
        }
        break;
    // No default index here: the primary key already covers id, and SetVariables skips an empty
    // index text.
    case SqlDatabaseType::MySQL:
        if (commandToCreateVariablesTable.empty()) {
            commandToCreateVariablesTable = postgresCreate;
        }
        break;
    case SqlDatabaseType::SQLite:
        if (commandToCreateVariablesTable.empty()) {
            commandToCreateVariablesTable = "CREATE TABLE IF NOT EXISTS \"variables\" (\"id\" integer NOT NULL PRIMARY "
                                            "KEY, \"display_name\" TEXT, \"node_id\" TEXT);";
        }
        if (commandToCreateIndexOnVariablesTable.empty()) {
            commandToCreateIndexOnVariablesTable = "CREATE INDEX IF NOT EXISTS variables_index_id ON variables(id);";
        }
        break;
    }
    return session;
}

// Returns copies of what the last GetGenericDb call worked out; it computes nothing itself.
TimeSeriesDbManager::VariablesTableTexts TimeSeriesDbManager::getVariablesTableTexts()
{
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    return {commandToCreateVariablesTable,   commandToCreateIndexOnVariablesTable, commandToClearVariablesTable,
            commandToInsertToVariablesTable, variablesTableWriteDisplayName,       variablesTableWriteBrowseName,
            variablesTableWriteNodeId};
}

// Builds the values in the order id, display name, node id. The insert text and the column count
// in SetVariables rely on this order and on the same two flags.
SqlSession::Row TimeSeriesDbManager::variablesTableRow(const LoggingVariable& variable)
{
    SqlSession::Row row{std::to_string(variable.id)};
    if (variablesTableWriteDisplayName) {
        row.emplace_back(variable.displayName);
    }
    if (variablesTableWriteNodeId) {
        row.emplace_back(variable.opcNodeId);
    }
    return row;
}

// Ids must be unique across servers. In the name map a repeated id keeps the name seen last, but
// with the default tables, where id is the primary key, it makes the insert fail and undoes the
// whole copy.
void TimeSeriesDbManager::SetVariables(const std::map<uint32_t, std::vector<LoggingVariable>>& allVariables)
{
    const DateTime start(true);
    auto names = std::make_shared<std::unordered_map<uint32_t, std::string>>();
    for (const auto& [serverId, variables] : allVariables) {
        for (const auto& variable : variables) {
            // Inactive variables get no cached name, though the table copy below includes them.
            if (variable.active) {
                (*names)[variable.id] = variable.displayName;
            }
        }
    }
    {
        // Replaced whole: a batch being built keeps the map it took.
        std::lock_guard<std::mutex> lock(displayNameMutex);
        mapVariableIdToDisplayName = std::move(names);
    }
    appLogger()->info("TimeSeriesDbManager: updated cache of variables in {} ms.",
                      TEV::kzl::Helper::millisecondsSince(start));

    // Unlike the column flags, a missing option means no copy.
    copyVariablesTable = settings.hasOption("copyVariablesTable") && settings.getOptionBool("copyVariablesTable");
    if (!copyVariablesTable) {
        return;
    }
    const DateTime copyStart(true);
    // Held for the whole copy, since it uses the shared session and the member texts. Writers on
    // that session wait until it ends.
    std::lock_guard<std::recursive_mutex> lock(writeDbMutex);
    const auto genericDb = GetGenericDb();
    // Without a session the table stays as it is until the next call; the name map is already
    // updated.
    if (!genericDb) {
        return;
    }
    // The create texts fail harmlessly where the table exists already (SQL Server's defaults).
    ExecuteSqlCommand(genericDb, commandToCreateVariablesTable);
    if (!commandToCreateIndexOnVariablesTable.empty()) {
        ExecuteSqlCommand(genericDb, commandToCreateIndexOnVariablesTable);
    }

    // Cleared and filled in one transaction, so that readers never see the table empty. The
    // names are bound, never written into the text.
    std::vector<SqlSession::Row> rows;
    for (const auto& [serverId, variables] : allVariables) {
        for (const auto& variable : variables) {
            rows.push_back(variablesTableRow(variable));
        }
    }
    // Must equal the size of the rows from variablesTableRow, or a statement could exceed the
    // parameter limit.
    const size_t columns = 1 + (variablesTableWriteDisplayName ? 1 : 0) + (variablesTableWriteNodeId ? 1 : 0);
    // Rows per statement, from the number of parameters one statement may carry. With three
    // columns and the limit of 32766 that is 10922 rows, so 25,000 variables go in as 10922, 10922
    // and 3156.
    const size_t chunk = std::max<size_t>((databaseType == SqlDatabaseType::MSSQL ? 2099 : 32766) / columns, 1);
    bool copied = false;
    try {
        // The create statements ran before this point, so one that fails because the table exists
        // does not abort the transaction.
        genericDb->begin();
        try {
            try {
                // Handled apart from the inserts: if the clear fails, the method rolls back and
                // returns without the closing log line.
                genericDb->execute(commandToClearVariablesTable, {});
            } catch (const SqlSession::Error&) {
                appLogger()->critical("TimeSeriesDbManager: failed to initialize variables table.");
                genericDb->rollback();
                return;
            }
            // With no variables the loop does not run, and the commit leaves the table empty.
            for (size_t first = 0; first < rows.size(); first += chunk) {
                const size_t count = std::min(chunk, rows.size() - first);
                std::string text = commandToInsertToVariablesTable;
                SqlSession::Row parameters;
                // Restarts for each statement but runs on across its rows: with three columns the
                // first row takes markers 1 to 3 and the second 4 to 6, in the order the
                // parameters are appended.
                size_t marker = 0;
                for (size_t i = first; i < first + count; ++i) {
                    text += i > first ? ",(" : "(";
                    for (size_t column = 0; column < rows[i].size(); ++column) {
                        if (column > 0) {
                            text += ',';
                        }
                        text += ValuesTable::parameterMarker(databaseType, ++marker);
                    }
                    text += ")";
                    parameters.insert(parameters.end(), rows[i].begin(), rows[i].end());
                }
                genericDb->execute(text, parameters);
            }
            genericDb->commit();
            // Set only after the commit returned, so a failed commit is logged as a failed copy.
            copied = true;
        } catch (const SqlSession::Error& error) {
            appLogger()->error("TimeSeriesDbManager: writing the variables table failed: {}", error.what());
            // Undoes the clear too, so the table keeps its previous rows.
            genericDb->rollback();
        }
    } catch (const std::exception& error) {
        // Reached when begin or a rollback throws, or for an error that does not come from the
        // session.
        appLogger()->error("TimeSeriesDbManager: writing the variables table failed: {}", error.what());
    }
    appLogger()->info("TimeSeriesDbManager: {} variables table in {} ms.",
                      copied ? "successfully copied" : "failed to copy",
                      TEV::kzl::Helper::millisecondsSince(copyStart));
}
