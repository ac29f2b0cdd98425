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
           (boost::algorithm::starts_with(option, "commandTo") && boost::algorithm::ends_with(option, "VariablesTable"));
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
    if (changed.hasOption("initScriptName") && !scriptName.empty() && scriptName != base.getOptionString("initScriptName") &&
        !PathConfinement::isInside(scriptName, PathConfinement::workingFolder())) {
        return scriptName;
    }
    return std::nullopt;
}

