#pragma once

#include "buffer/StorageUnit.h"

#include <opcua/client/ConnectionState.h>
#include <opcua/messages/NamespaceManager.h>
#include <opcua/messages/SubscriptionMessages.h>
#include <opcua/types/ComplexTypeFilter.h>
#include <opcua/types/DataValue.h>
#include <opcua/types/DateTime.h>
#include <opcua/types/ExpandedComplexValue.h>
#include <opcua/types/MonitoringFilter.h>
#include <opcua/types/NodeId.h>
#include <opcua/types/OperationResult.h>

#include <rapidjson/document.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

class ConfigDbManager;
class TimeSeriesDb;
namespace TEV::OpcUa {
class Connection;
}

// Builds the member filters of one JSON object (member name -> filter object), recursively.
std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> parseFilterNodes(const rapidjson::Value& v);


// Status of one configured server as the status page shows it.
struct ServerStatus {
    uint32_t id = 0;
    TEV::OpcUa::OperationResult result{TEV::OpcUa::StatusCode::BadInvalidState};
    TEV::OpcUa::ConnectionState state = TEV::OpcUa::ConnectionState::Invalid;
    bool isActive = true;
};

// Counts over the last-value cache.
struct CollectionStats {
    CollectionStats() { Reset(); }
    void Reset() {
        allVariables = 0;
        badVariables = 0;
        goodVariables = 0;
    }

    uint32_t allVariables;
    uint32_t badVariables;
    uint32_t goodVariables;
};

// One entry of the last-value cache: the last value accepted for a variable and the settings that
// decide whether a newly received value is stored.
struct VariableValueAndDeadband {
    VariableValueAndDeadband();
    VariableValueAndDeadband(const TEV::OpcUa::DataValue& initialValue,
                             std::shared_ptr<TEV::OpcUa::DataChangeFilter> filter, double euRange_);

    TEV::OpcUa::DataValue dataValue;
    std::shared_ptr<TEV::OpcUa::DataChangeFilter> dataChangeFilter;
    std::shared_ptr<TEV::OpcUa::NamespaceManager> nsManager;
    std::shared_ptr<TEV::OpcUa::ExpandedComplexValue> expandedValue;
    uint16_t storeExpandedValues = 1;
    std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> memberFilters;
    TEV::OpcUa::NodeId nodeId;
    double revisedSamplingInterval = -1.0;
    uint32_t revisedQueueSize = 0;
};

// The collection manager. This part holds the last-value cache with its client-side deadband, the
// server statuses and the read statistics; all maps are guarded by one recursive mutex.
class OpcUaManager : public std::enable_shared_from_this<OpcUaManager> {
public:
    OpcUaManager();
    ~OpcUaManager();
    OpcUaManager(const OpcUaManager&) = delete;
    OpcUaManager& operator=(const OpcUaManager&) = delete;

    // Locks the manager until the last copy of the returned pointer is released.
    std::shared_ptr<std::lock_guard<std::recursive_mutex>> getLock();

    // Last-value cache.
    bool updateLastValues(std::vector<TEV::OpcUa::MonitoredItemNotification>& notifications,
                          std::vector<TEV::kzl::DataChangeContext>& updateContext,
                          std::shared_ptr<TEV::OpcUa::NamespaceManager> nsManager, uint32_t serverId);
    // Takes no lock: callers hold getLock() while they copy the entry.
    VariableValueAndDeadband& getLastValue(uint32_t id);

    // Member filters of a variable from their JSON text; null for text that is no JSON object.
    std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> parseFilters(std::string jsonString);

    // Compares one member of a structured value with its previous value and records changed leaf
    // positions; nested members and array elements are handled recursively.
    void markChangedFields(uint32_t clientHandle, std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> memberFilters,
                           const std::string& fieldName, TEV::OpcUa::Variant& oldValue,
                           TEV::OpcUa::Variant& newValue, uint16_t& currentIndex,
                           std::shared_ptr<std::set<uint16_t>>& changedFields);

    // Statuses and statistics.
    ServerStatus getServerStatus(uint32_t id);
    std::map<uint32_t, ServerStatus> getServerStatuses();
    void updateServerStatus(const ServerStatus& status);
    CollectionStats getCollectionStats();
    uint64_t getTotalReadValues();
    uint64_t getReadValuesPerSecond();
    uint64_t getTotalReadValues2();
    uint64_t getReadValuesPerSecond2();
    void resetStatistics();
    // Adds values read by a notification or a timed read to both windows.
    void addReadValues(uint64_t count);

    void setTimeSeriesDb(std::weak_ptr<TimeSeriesDb> manager) { tsdbManager = std::move(manager); }
    void setConfigDbManager(std::weak_ptr<ConfigDbManager> manager) { configManager = std::move(manager); }

    // Namespace managers of the servers. The cached manager of a server, else the one restored
    // from its record's "nsm" text (then cached); null when neither is there. Called by the back
    // ends' workers to expand structured values, also before the server's connection is up.
    std::shared_ptr<TEV::OpcUa::NamespaceManager> getNamespaceManager(uint32_t serverId);
    // A connection's manager after it read the server's types: cached, stored in the server record
    // with the server's operation limits (one configuration-database transaction that changes
    // only "nsm", "modifiedAt" and the limit options).
    void updateNamespaceManager(uint32_t serverId, std::shared_ptr<TEV::OpcUa::NamespaceManager> nsManager,
                                std::weak_ptr<TEV::OpcUa::Connection> connection);

    // Cache entries are set up by the collection start; exposed for it and for tests.
    std::map<uint32_t, VariableValueAndDeadband> lastValues;
    std::map<uint32_t, ServerStatus> mapServerStatuses;

private:
    // Client-side deadband check of one usable value; true when the value is to be stored.
    bool passesClientDeadband(uint32_t clientHandle, VariableValueAndDeadband& entry,
                              const TEV::OpcUa::DataValue& received);
    void applyStructuredValue(uint32_t clientHandle, VariableValueAndDeadband& entry,
                              const TEV::OpcUa::Variant& received, TEV::kzl::DataChangeContext& context);
    // Pairs the members of two structures by position for markChangedFields.
    void compareMembers(uint32_t clientHandle, const std::shared_ptr<TEV::OpcUa::ComplexTypeFilter>& memberFilters,
                        TEV::OpcUa::ExpandedComplexValue* oldValue, TEV::OpcUa::ExpandedComplexValue& newValue,
                        uint16_t& currentIndex, std::shared_ptr<std::set<uint16_t>>& changedFields);
    static uint64_t ratePerSecond(const std::atomic<int64_t>& startTicks, const std::atomic<uint64_t>& count);

    std::recursive_mutex mutexLastValues;
    bool replaceEmptyValueWithLastValue = false;
    std::weak_ptr<TimeSeriesDb> tsdbManager;
    std::weak_ptr<ConfigDbManager> configManager;
    // Kept across restarts of the collection within one process.
    std::map<uint32_t, std::shared_ptr<TEV::OpcUa::NamespaceManager>> namespaceManagers;

    // Start times as DateTime ticks, kept atomic so that they are read and written whole.
    std::atomic<int64_t> startTime{0};
    std::atomic<uint64_t> numberOfReadValuesSinceStart{0};
    std::atomic<int64_t> startTime2{0};
    std::atomic<uint64_t> numberOfReadValuesSinceStart2{0};
};

