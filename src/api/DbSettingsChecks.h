#pragma once

#include "configuration/DbSettings.h"

#include <optional>
#include <string>
#include <vector>

// What a request may change in database settings (a back end's or the configuration database's)
// before anything is opened, created or saved with them.
namespace DbSettingsChecks {

// The first path of `changed` that leads out of its folder, unless it equals the one in `stored`:
// an SQLite database file below the data folder, the init script (field "initScript" and option
// "initScriptName") below the working directory. Nothing when every path may be used.
std::optional<std::string> pathOutside(const DbSettings& stored, const DbSettings& changed);

// The SQLite file of a database (the configuration database or a back end) that a request tries
// or saves may be created or opened only below the data folder and outside the program's own
// files: the folder of the instance `instanceId` (buffer, scripts, logs), any script or buffer
// folder, the configured buffer folder `bufferFolder`, and the file of each database in
// `inForce` (those the program runs on) under any name. The settings `stored` (those of the
// record changed or tried) pass as they are. The path refused, or nothing.
std::optional<std::string> sqliteFileRefused(const DbSettings& stored, const DbSettings& changed,
                                             const std::string& instanceId, const std::string& bufferFolder,
                                             const std::vector<DbSettings>& inForce);

// sqliteFileRefused against what the program runs on now: its instance, its buffer folder, its
// configuration database and its back end.
std::optional<std::string> sqliteFileRefusedNow(const DbSettings& stored, const DbSettings& changed);

// An existing SQLite file that a connection test or a save would change although it is not a
// database of its kind: it holds tables but not `ownTable` (the accounts of a configuration
// database, the values of a back end), or it is no SQLite database at all. The path, or nothing.
std::optional<std::string> foreignSqliteFile(const DbSettings& changed, const std::string& ownTable);

// True when `changed` sets text that runs as SQL or a script to run and that `stored` does not
// have: the init script, the options "insertPostFix", "initScriptName" and
// "commandTo...VariablesTable". Only administrators may do that; clearing them is not.
bool changesConfiguredSql(const DbSettings& stored, const DbSettings& changed);

} // namespace DbSettingsChecks
