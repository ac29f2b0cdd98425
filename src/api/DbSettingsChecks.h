#pragma once

#include "configuration/DbSettings.h"

#include <optional>
#include <string>

// What a request may change in database settings (a back end's or the configuration database's)
// before anything is opened, created or saved with them.
namespace DbSettingsChecks {

// The first path of `changed` that leads out of its folder, unless it equals the one in `stored`:
// an SQLite database file below the data folder, the init script (field "initScript" and option
// "initScriptName") below the working directory. Nothing when every path may be used.
std::optional<std::string> pathOutside(const DbSettings& stored, const DbSettings& changed);

// The SQLite file of a configuration database that a request tries or saves may be created or
// opened only below the data folder and outside the folders of the program's own files: the
// folder of the instance `instanceId` (buffer, scripts, logs), any script or buffer folder, and
// the configuration database in force under another name than the one it is configured with.
// The settings in force pass as they are. The path refused, or nothing.
std::optional<std::string> configDbFileRefused(const DbSettings& stored, const DbSettings& changed,
                                               const std::string& instanceId);

// True when `changed` sets text that runs as SQL or a script to run and that `stored` does not
// have: the init script, the options "insertPostFix", "initScriptName" and
// "commandTo...VariablesTable". Only administrators may do that; clearing them is not.
bool changesConfiguredSql(const DbSettings& stored, const DbSettings& changed);

} // namespace DbSettingsChecks
