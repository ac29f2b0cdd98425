/*
 * Compares the database settings a request brings with the ones they would replace, and reports a
 * path or a text that needs refusing. The checks only judge: they answer with the offending path,
 * or with true for changed SQL, and leave the refusal to the caller. Values equal to the earlier
 * ones mostly pass, so a record can be saved again unchanged. Paths are resolved before they are
 * compared with folders and with the databases in use. Only the check against the running program
 * reads shared state, which it copies under the configuration lock.
 */
#include "api/DbSettingsChecks.h"

#include "configuration/ConfigDatabase.h"
#include "configuration/GlobalConfig.h"
#include "configuration/LocalBufferSettings.h"
#include "core/Helper.h"
#include "core/PathConfinement.h"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/algorithm/string/replace.hpp>
#include <rapidjson/document.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

using TEV::kzl::Helper;

namespace {

// The options whose text runs as SQL or names a script to run.
bool configuresSql(std::string_view option)
{
    // Names are matched with case. In the last form anything may stand between prefix and suffix:
    // "commandToFillVariablesTable" counts, "commandToFillTable" does not.
    return option == "insertPostFix" || option == "initScriptName" ||
           (boost::algorithm::starts_with(option, "commandTo") &&
            boost::algorithm::ends_with(option, "VariablesTable"));
}

} // namespace

bool DbSettingsChecks::changesConfiguredSql(const DbSettings& base, const DbSettings& changed)
{
    // Going back to nothing (the default script, no extra SQL) is no one's privilege.
    if (!changed.initScript.empty() && changed.initScript != base.initScript) {
        return true;
    }
    rapidjson::Document options;
    // Options that are no JSON object hold nothing to compare; the init script has been judged by
    // then.
    if (!Helper::jsonFromString(changed.json, options) || !options.IsObject()) {
        return false;
    }
    for (const auto& member : options.GetObject()) {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        // Both sides are read through getOptionString, so they are compared in the same form. An
        // option that only the base has is not visited, which makes its removal no change.
        const std::string value = changed.getOptionString(name);
        if (configuresSql(name) && !value.empty() && value != base.getOptionString(name)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> DbSettingsChecks::sqliteFileRefused(const DbSettings& base, const DbSettings& changed,
                                                               const std::string& instanceId,
                                                               const std::string& bufferFolder,
                                                               const std::vector<DbSettings>& inForce)
{
    // The settings of the record are tried as they are configured.
    if (changed.type != "SQLite" || (base.type == "SQLite" && changed.path == base.path)) {
        // A record that turns to SQLite from another type is checked even if its path text stays
        // the same.
        return std::nullopt;
    }
    const auto data = PathConfinement::dataFolder();
    const auto file = PathConfinement::resolve(changed.path);
    if (!file || !PathConfinement::isInside(changed.path, data)) {
        return changed.path;
    }
    // With an empty id, data / instanceId would name the data folder itself and every file in it
    // would be refused.
    if (!instanceId.empty() &&
        PathConfinement::isInside(changed.path, PathConfinement::resolveFolder(data / instanceId))) {
        return changed.path;
    }
    if (!bufferFolder.empty() &&
        PathConfinement::isInside(changed.path, PathConfinement::resolveFolder(bufferFolder))) {
        return changed.path;
    }
    // The script and buffer folders of every instance below the data folder.
    for (auto folder = file->parent_path(); folder != data && folder.has_relative_path();
         folder = folder.parent_path()) {
        // Only folders are looked at, from the file's parent up to the data folder. With data
        // folder /data, the file /data/7/localStorage/a/x.db visits "a", then "localStorage", and
        // is refused. has_relative_path ends the climb at the root should the data folder not be
        // met.
        const std::string name = folder.filename().string();
        if (name == "python-scripts" || name == "localStorage") {
            return changed.path;
        }
    }
    // The databases in force under any name.
    for (const DbSettings& database : inForce) {
        const auto used = PathConfinement::resolve(database.path);
        if (database.type != "SQLite" || !used) {
            continue;
        }
        // SQLite keeps its rollback journal, write-ahead log and shared memory beside the database
        // under these suffixes. With /data/config.db in force, /data/config.db-wal is refused as
        // well.
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            if (*file == std::filesystem::path(used->string() + suffix)) {
                return changed.path;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> DbSettingsChecks::sqliteFileRefusedNow(const DbSettings& stored, const DbSettings& changed)
{
    std::string instanceId;
    std::string options;
    std::vector<DbSettings> inForce;
    {
        // The lock covers the copying only; parsing and the path checks work on the copies after
        // its release.
        auto lock = globalConfig.getLock();
        instanceId = globalConfig.instanceSettings.id;
        options = globalConfig.instanceSettings.json;
        inForce = {globalConfig.configDbSettings, globalConfig.tsdbSettings};
    }
    TEV::kzl::LocalBufferSettings buffer;
    (void)buffer.parse(options);
    // The folder name may hold the instance's id as a placeholder: "buffer/[InstanceId]" with id
    // "7" becomes "buffer/7".
    const std::string bufferFolder = boost::algorithm::replace_all_copy(buffer.folderName, "[InstanceId]", instanceId);
    return sqliteFileRefused(stored, changed, instanceId, bufferFolder, inForce);
}

std::optional<std::string> DbSettingsChecks::foreignSqliteFile(const DbSettings& changed, const std::string& ownTable)
{
    if (changed.type != "SQLite") {
        return std::nullopt;
    }
    const auto file = PathConfinement::resolve(changed.path);
    std::error_code ignored;
    // The overload with an error code does not throw; a file that cannot be examined counts as
    // absent, like one still to be created.
    if (!file || !std::filesystem::exists(*file, ignored)) {
        return std::nullopt;
    }
    const auto tables = TEV::kzl::configdb::ConfigDatabase::sqliteTables(file->string());
    if (!tables) {
        return changed.path;
    }
    // A database without tables holds nothing foreign, so it passes like one that has the expected
    // table.
    if (tables->empty() || std::find(tables->begin(), tables->end(), ownTable) != tables->end()) {
        return std::nullopt;
    }
    return changed.path;
}

std::optional<std::string> DbSettingsChecks::pathOutside(const DbSettings& base, const DbSettings& changed)
{
    // The paths are tried in a fixed order, and only the first one that leads outside is reported.
    if (changed.type == "SQLite" && changed.path != base.path &&
        !PathConfinement::isInside(changed.path, PathConfinement::dataFolder())) {
        return changed.path;
    }
    if (!changed.initScript.empty() && changed.initScript != base.initScript &&
        !PathConfinement::isInside(changed.initScript, PathConfinement::workingFolder())) {
        return changed.initScript;
    }
    const std::string scriptName = changed.getOptionString("initScriptName");
    if (changed.hasOption("initScriptName") && !scriptName.empty() &&
        scriptName != base.getOptionString("initScriptName") &&
        !PathConfinement::isInside(scriptName, PathConfinement::workingFolder())) {
        return scriptName;
    }
    return std::nullopt;
}
