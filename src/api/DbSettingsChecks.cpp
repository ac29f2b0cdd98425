#include "api/DbSettingsChecks.h"

#include "core/Helper.h"
#include "core/PathConfinement.h"

#include <boost/algorithm/string/predicate.hpp>
#include <rapidjson/document.h>

using TEV::kzl::Helper;

namespace {

// The options whose text runs as SQL or names a script to run.
bool configuresSql(std::string_view option)
{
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
    if (!Helper::jsonFromString(changed.json, options) || !options.IsObject()) {
        return false;
    }
    for (const auto& member : options.GetObject()) {
        const std::string name(member.name.GetString(), member.name.GetStringLength());
        const std::string value = changed.getOptionString(name);
        if (configuresSql(name) && !value.empty() && value != base.getOptionString(name)) {
            return true;
        }
    }
    return false;
}

std::optional<std::string> DbSettingsChecks::configDbFileRefused(const DbSettings& base, const DbSettings& changed,
                                                                 const std::string& instanceId)
{
    // The settings in force are tried as they are configured.
    if (changed.type != "SQLite" || (base.type == "SQLite" && changed.path == base.path)) {
        return std::nullopt;
    }
    const auto data = PathConfinement::dataFolder();
    const auto file = PathConfinement::resolve(changed.path);
    if (!file || !PathConfinement::isInside(changed.path, data)) {
        return changed.path;
    }
    if (!instanceId.empty() &&
        PathConfinement::isInside(changed.path, PathConfinement::resolveFolder(data / instanceId))) {
        return changed.path;
    }
    // The script and buffer folders of every instance below the data folder.
    for (auto folder = file->parent_path(); folder != data && folder.has_relative_path();
         folder = folder.parent_path()) {
        const std::string name = folder.filename().string();
        if (name == "python-scripts" || name == "localStorage") {
            return changed.path;
        }
    }
    // The database in force under another name.
    const auto inForce = PathConfinement::resolve(base.path);
    if (base.type == "SQLite" && inForce) {
        for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
            if (*file == std::filesystem::path(inForce->string() + suffix)) {
                return changed.path;
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> DbSettingsChecks::pathOutside(const DbSettings& base, const DbSettings& changed)
{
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
