/*
 * Turns a variable id into its topic name, key and partition, reading the configuration database
 * once and answering from maps afterwards. topicNameLocked does the work and fills the maps
 * together; the other methods call it for a refresh or a missing entry and then read their own
 * map. All of them hold statChangeMutex, which is recursive. Failed names are cached too and
 * dropped after a waiting time.
 */
#include "backends/TimeSeriesDb.h"

#include "core/Loggers.h"
#include "configuration/ConfigDbManager.h"
#include "core/Helper.h"

using TEV::kzl::Helper;
using TEV::kzl::detail::appLogger;

std::string TimeSeriesDb::getTopicName(uint32_t sourceId)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    return topicNameLocked(sourceId);
}

// Called with statChangeMutex held; the configuration database is read under it, so that one
// variable is named once however many workers ask for it at the same time.
std::string TimeSeriesDb::topicNameLocked(uint32_t sourceId)
{
    // The flag is reset before the cache is cleared, so a change that arrives during the work
    // below sets it again and is handled by the next call.
    if (onConfigChangedFlag.exchange(false)) {
        clearCache();
    }
    // A name that could not be made is tried again after a while: what was missing (a group, a
    // server, the database itself) may be there by then without a configuration change.
    if (lastNamingFailure.isSet() && Helper::millisecondsSince(lastNamingFailure) >= namingRetryMilliseconds) {
        // Only ids that failed lose their entries; names already made stay cached.
        for (const uint32_t unnamed : unnamedVariables) {
            mapClientHandleToTopicName.erase(unnamed);
            mapClientHandleToKeyName.erase(unnamed);
            mapClientHandleToPartition.erase(unnamed);
        }
        unnamedVariables.clear();
        deletedVariables.clear();
        // Groups are loaded only into an empty map, so emptying it is what lets a group added
        // later be found.
        mapVariableGroups.clear();
        lastNamingFailure = DateTime();
    }
    if (const auto cached = mapClientHandleToTopicName.find(sourceId); cached != mapClientHandleToTopicName.end()) {
        return cached->second;
    }
    std::string topicName;
    std::string keyName;
    if (configManager) {
        std::vector<LoggingVariable> variables;
        std::vector<Server> servers;
        const bool read = configManager->GetLoggingVariables(variables, false, 0, true, sourceId, true);
        // Only a successful read without a record marks the variable as deleted; a failed read
        // says nothing about it.
        if (read && variables.empty()) {
            deletedVariables.insert(sourceId);
        }
        if (read && variables.size() == 1) {
            const LoggingVariable& variable = mapVariables.insert_or_assign(sourceId, variables.front()).first->second;
            if (configManager->GetServers(servers, true, variable.serverId) && servers.size() == 1) {
                mapServers.try_emplace(variable.serverId, servers.front());
                if (mapVariableGroups.empty()) {
                    std::vector<VariableGroup> groups;
                    if (configManager->GetVariableGroups(groups)) {
                        for (auto& group : groups) {
                            // Copied first, so that the key does not depend on a group that is
                            // being moved from.
                            const uint32_t groupId = group.id;
                            mapVariableGroups.try_emplace(groupId, std::move(group));
                        }
                    }
                }
                if (const auto group = mapVariableGroups.find(variable.groupId); group != mapVariableGroups.end()) {
                    topicName = getTopicName(servers.front(), group->second, variable, true);
                    keyName = getKey(servers.front(), group->second, variable, true);
                    // Reached only when variable, server and group were all found; otherwise
                    // getPartition falls back to 0.
                    mapClientHandleToPartition[sourceId] = variable.partition;
                }
            }
        }
    }
    if (topicName.empty()) {
        // A deleted variable is expected to have no name, so it is not logged.
        if (deletedVariables.count(sourceId) == 0) {
            appLogger()->critical("Failed to get topic name for item {}", sourceId);
        }
        topicName = unknownTopicName;
        unnamedVariables.insert(sourceId);
        // The first failure starts the clock and later ones do not extend it: with a wait of 1000
        // ms, failures at 0 and 900 ms are both dropped by the first lookup from 1000 ms on.
        if (!lastNamingFailure.isSet()) {
            lastNamingFailure.now();
        }
    }
    if (keyName.empty()) {
        const std::string defaultKey =
            settings.hasOption("default_key_value") ? settings.getOptionString("default_key_value") : std::string();
        // Without a key mode an empty key is a normal result, so the default is used silently.
        if (keyNameGenerationMode != DbSettings::NameGenerationMode::Undefined) {
            appLogger()->critical("Failed to get key name for item with id = {}, using default value [{}]", sourceId,
                                  defaultKey);
        }
        keyName = defaultKey;
    }
    // Stored even when naming failed: a variable that cannot be named is not looked up in the
    // database again for every value, only after the next configuration change.
    mapClientHandleToKeyName.insert_or_assign(sourceId, std::move(keyName));
    return mapClientHandleToTopicName.insert_or_assign(sourceId, std::move(topicName)).first->second;
}

std::string TimeSeriesDb::getKeyName(uint32_t sourceId)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    // Only read here; topicNameLocked resets it. A cached key is returned without the retry check,
    // which runs only in there.
    if (onConfigChangedFlag) {
        topicNameLocked(sourceId);
    }
    auto key = mapClientHandleToKeyName.find(sourceId);
    if (key == mapClientHandleToKeyName.end()) {
        topicNameLocked(sourceId);
        key = mapClientHandleToKeyName.find(sourceId);
    }
    if (key == mapClientHandleToKeyName.end()) {
        appLogger()->error("{}: Could not figure out key name for variable with id = [{}]", getInfo(), sourceId);
        return {};
    }
    return key->second;
}

bool TimeSeriesDb::isDeletedVariable(uint32_t sourceId)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    // Called for its effect on deletedVariables, which it may clear and fill again.
    topicNameLocked(sourceId);
    return deletedVariables.count(sourceId) != 0;
}

std::string TimeSeriesDb::getMeasurement(uint32_t id) { return getTopicName(id); }

int TimeSeriesDb::getPartition(uint32_t sourceId)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    // An id that was never named is not looked up here and gets 0, so its topic name has to be
    // requested first.
    if (onConfigChangedFlag) {
        topicNameLocked(sourceId);
    }
    if (mapClientHandleToPartition.empty()) {
        appLogger()->error("TSDB: no partition is known for any variable; partition 0 is used.");
    }
    const auto partition = mapClientHandleToPartition.find(sourceId);
    return partition == mapClientHandleToPartition.end() ? 0 : partition->second;
}

// The pointers lead into the cache maps: they hold only under statChangeMutex and until the maps
// change. A record that was not found leaves its pointer unset.
TimeSeriesDb::NamingRecords TimeSeriesDb::namingRecordsLocked(uint32_t sourceId)
{
    topicNameLocked(sourceId);
    NamingRecords records;
    const auto variable = mapVariables.find(sourceId);
    if (variable == mapVariables.end()) {
        return records;
    }
    records.variable = &variable->second;
    if (const auto group = mapVariableGroups.find(variable->second.groupId); group != mapVariableGroups.end()) {
        records.group = &group->second;
    }
    if (const auto server = mapServers.find(variable->second.serverId); server != mapServers.end()) {
        records.server = &server->second;
    }
    return records;
}

bool TimeSeriesDb::withNamingRecords(
    uint32_t sourceId, const std::function<void(const LoggingVariable&, const VariableGroup&, const Server&)>& use)
{
    std::lock_guard<std::recursive_mutex> lock(statChangeMutex);
    const NamingRecords records = namingRecordsLocked(sourceId);
    if (records.variable == nullptr || records.group == nullptr || records.server == nullptr) {
        return false;
    }
    // Runs under the lock, so the callback should be short and must not keep the references.
    // Naming calls inside it do not deadlock, but a retry there can empty mapVariableGroups and
    // leave the group reference dangling.
    use(*records.variable, *records.group, *records.server);
    return true;
}
