// Which parts of the running process a change of the settings touches, and the refresh of a
// snapshot from the configuration database.

#include "configuration/GlobalConfig.h"

#include "configuration/LocalBufferSettings.h"
#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"

#include <rapidjson/document.h>

#include <string_view>

using TEV::kzl::Helper;

namespace {

TEV::kzl::LocalBufferSettings localBufferSettingsOf(const GlobalConfig& config)
{
    TEV::kzl::LocalBufferSettings settings;
    // Keys that cannot be read keep their defaults on both sides, which is what is compared.
    settings.parse(config.instanceSettings.json);
    return settings;
}

bool validTime(const boost::posix_time::ptime& time) { return !time.is_special(); }

// Options the collection and the REST sessions write into a server's record once connected: what
// the server reported and the per-subscription limit corrected to it, which the collection takes
// at its next start. Writing them is no change the collection has to restart for: each connect
// writes them again, and a restart for them would be followed by another.
constexpr std::string_view optionsWrittenOnConnect[] = {
    "operationLimits.maxMonitoredItemsPerCall", "operationLimits.maxNodesPerRead", "maxMonitoredItemsPerSubscription"};

// Whether two servers' option texts ask for the same, leaving out the options written on connect.
// An empty text has no options (a server added through the REST API starts so); other texts that
// are no JSON objects are compared as they stand.
bool sameServerOptions(const std::string& current, const std::string& next)
{
    if (current == next) {
        return true;
    }
    const std::string_view noOptions = "{}";
    const std::string_view currentText = current.empty() ? noOptions : std::string_view(current);
    const std::string_view nextText = next.empty() ? noOptions : std::string_view(next);
    rapidjson::Document left;
    rapidjson::Document right;
    left.Parse(currentText.data(), currentText.size());
    right.Parse(nextText.data(), nextText.size());
    if (left.HasParseError() || right.HasParseError() || !left.IsObject() || !right.IsObject()) {
        return false;
    }
    for (const std::string_view name : optionsWrittenOnConnect) {
        const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
        left.RemoveMember(key);
        right.RemoveMember(key);
    }
    return left == right;
}

} // namespace

bool GlobalConfig::changesRequireRestartWebServer(const GlobalConfig& newConfig) const
{
    const Instance& current = instanceSettings;
    const Instance& next = newConfig.instanceSettings;
    return current.web_port != next.web_port || current.web_ip_address != next.web_ip_address ||
           current.web_number_of_threads != next.web_number_of_threads || current.web_doc_root != next.web_doc_root ||
           current.web_protocol != next.web_protocol;
}

std::string GlobalConfig::describeWebServerChanges(const GlobalConfig& newConfig) const
{
    const Instance& current = instanceSettings;
    const Instance& next = newConfig.instanceSettings;
    std::string text;
    const auto add = [&text](const char* name, const std::string& before, const std::string& after) {
        if (before != after) {
            text += (text.empty() ? "" : ", ") + std::string(name) + " [" + before + "] -> [" + after + "]";
        }
    };
    add("web_port", std::to_string(current.web_port), std::to_string(next.web_port));
    add("web_ip_address", current.web_ip_address, next.web_ip_address);
    add("web_number_of_threads", std::to_string(current.web_number_of_threads),
        std::to_string(next.web_number_of_threads));
    add("web_doc_root", current.web_doc_root, next.web_doc_root);
    add("web_protocol", current.web_protocol, next.web_protocol);
    return text;
}

bool GlobalConfig::changesRequireRestartConfigDb(const GlobalConfig& newConfig) const
{
    const DbSettings& current = configDbSettings;
    const DbSettings& next = newConfig.configDbSettings;
    if (current.type != next.type) {
        return true;
    }
    if (current.type == "SQLite") {
        return current.path != next.path || current.initScript != next.initScript;
    }
    return current.userName != next.userName || current.password != next.password || current.host != next.host ||
           current.port != next.port || current.path != next.path || current.initScript != next.initScript ||
           current.getOptionString("defaultdb") != next.getOptionString("defaultdb") ||
           current.getOptionString("sslmode") != next.getOptionString("sslmode");
}

bool GlobalConfig::changesRequireRestartTsdb(const GlobalConfig& newConfig)
{
    if (instanceSettings.collectorEnabled != newConfig.instanceSettings.collectorEnabled) {
        return true;
    }
    const auto& currentStamp = tsdbSettings.modifiedAt;
    const auto& newStamp = newConfig.tsdbSettings.modifiedAt;
    if (validTime(currentStamp) && validTime(newStamp) && newStamp <= currentStamp) {
        return false;
    }
    if (newConfig.tsdbSettings.differencesRequireRestart(tsdbSettings)) {
        return true;
    }
    tsdbSettings.modifiedAt = newStamp;
    return false;
}

bool GlobalConfig::changesRequireRestartOpcManager(const GlobalConfig& newConfig) const
{
    if (instanceSettings.configId != newConfig.instanceSettings.configId ||
        instanceSettings.collectorEnabled != newConfig.instanceSettings.collectorEnabled) {
        return true;
    }
    const auto& current = generalSettings.servers;
    const auto& next = newConfig.generalSettings.servers;
    if (current.size() != next.size()) {
        return true;
    }
    for (auto left = current.begin(), right = next.begin(); left != current.end(); ++left, ++right) {
        const Server& a = left->second;
        const Server& b = right->second;
        // The options hold the user name, the password and the client settings of the connection,
        // which matter for unsecured connections as much as for secured ones.
        if (left->first != right->first || a.active != b.active || a.endpointUrl != b.endpointUrl ||
            a.security_mode != b.security_mode || !sameServerOptions(a.json, b.json)) {
            return true;
        }
    }
    return false;
}

bool GlobalConfig::localStorageConfigChanged(const GlobalConfig& newConfig) const
{
    const auto current = localBufferSettingsOf(*this);
    const auto next = localBufferSettingsOf(newConfig);
    if (current.cacheReads != next.cacheReads || current.compactAfterDelete != next.compactAfterDelete ||
        current.syncAfterDelete != next.syncAfterDelete || current.syncAfterWrite != next.syncAfterWrite ||
        current.verifyCheksums != next.verifyCheksums || current.dbSize != next.dbSize ||
        current.dbAutoExpand != next.dbAutoExpand || current.dbExpandMode != next.dbExpandMode) {
        return true;
    }
    if (next.dbExpandMode == 1 && current.dbExpandPercent != next.dbExpandPercent) {
        return true;
    }
    if (next.dbExpandMode == 0 && current.dbExpandSize != next.dbExpandSize) {
        return true;
    }
    return current.dbMaxSize != next.dbMaxSize || current.dbReserve != next.dbReserve;
}

bool GlobalConfig::localStorageConfigChangedAndRequiresRestart(const GlobalConfig& newConfig) const
{
    const auto current = localBufferSettingsOf(*this);
    const auto next = localBufferSettingsOf(newConfig);
    // A larger buffer is applied in place; a smaller one only when the buffer is opened again.
    return current.folderName != next.folderName || current.folderSizeUpdateInterval != next.folderSizeUpdateInterval ||
           current.dbSize > next.dbSize || current.scanAtStart != next.scanAtStart ||
           current.rescueMode != next.rescueMode;
}

bool GlobalConfig::appLoggingSettingsChanged(const GlobalConfig& newConfig) const
{
    return instanceSettings.app_log_level != newConfig.instanceSettings.app_log_level;
}

bool GlobalConfig::sdkLoggingSettingsChanged(const GlobalConfig& newConfig) const
{
    return instanceSettings.sdk_log_level != newConfig.instanceSettings.sdk_log_level;
}

bool GlobalConfig::syncWithDatabase(std::shared_ptr<ConfigDbManager> dbManager)
{
    log.str("");
    log.clear();
    if (!dbManager) {
        log << "Failed to sync instance configuration with config DB" << std::endl;
        return false;
    }
    auto lock = dbManager->getLock();
    const std::string id = instanceSettings.id;
    if (!dbManager->GetInstanceById(id, instanceSettings)) {
        log << "Failed to sync instance configuration with config DB" << std::endl;
        return false;
    }
    const uint32_t configId = instanceSettings.configId;
    if (configId == 0) {
        log << "Detected invalid state (the instance [" << id << "] has no configuration) at "
            << Helper::sourceFileName(__FILE__) << "/" << __LINE__ << std::endl;
        return false;
    }
    if (!dbManager->GetConfigById(configId, generalSettings)) {
        log << "Failed to get application configuration by id [" << configId << "] for instance [" << id << "]."
            << std::endl;
        return false;
    }
    const uint32_t tsdbId = instanceSettings.tsdbId;
    if (!dbManager->GetTsdbById(tsdbId, tsdbSettings)) {
        log << "Failed to get TSDB configuration by id [" << tsdbId << "] for instance [" << id << "]." << std::endl;
        return false;
    }
    return true;
}
