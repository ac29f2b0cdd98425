#pragma once

#include "backends/CollectionLookup.h"
#include "core/RepeatedLineLog.h"
#include "buffer/StorageUnit.h"
#include "collection/CollectionManager.h"
#include "configuration/LoggingVariable.h"
#include "configuration/Server.h"

#include <opcua/client/ClientConfiguration.h>
#include <opcua/runtime/ConnectionState.h>
#include <opcua/transport/LifeTimeWatch.h>
#include <opcua/messages/AttributeMessages.h>
#include <opcua/messages/MonitoredItemMessages.h>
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
#include <chrono>
#include <functional>
#include <future>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

class ConfigDbManager;
class TimeSeriesDb;
namespace TEV::OpcUa {
class Connection;
}
namespace TEV::kzl {
class LocalbufferManager;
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
    void Reset()
    {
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

// The collection manager: one client connection per active server with its subscriptions and
// timed reads, the last-value cache through which every collected value passes into the local
// buffer, the server statuses and the read statistics. All maps are guarded by one recursive mutex.
class OpcUaManager : public CollectionManager,
                     public CollectionLookup,
                     public std::enable_shared_from_this<OpcUaManager> {
public:
    using ConnectionMap = std::map<uint32_t, std::shared_ptr<TEV::OpcUa::Connection>>;

    OpcUaManager();
    ~OpcUaManager() override;
    OpcUaManager(const OpcUaManager&) = delete;
    OpcUaManager& operator=(const OpcUaManager&) = delete;

    std::shared_ptr<OpcUaManager> opcUaManager() override { return shared_from_this(); }

    // Wiring; each keeps a weak reference.
    void setLocalBuffer(std::weak_ptr<TEV::kzl::LocalbufferManager> buffer) override;
    void setConfigDbManager(std::weak_ptr<ConfigDbManager> manager) override;
    void setTsdbManager(std::weak_ptr<TimeSeriesDb> manager) override;

    // Starts (or restarts) collection from the configuration database; true when the
    // configuration was read.
    bool run() override;
    // Notes a configuration change; collection restarts 3 to 5 seconds after the last of a burst.
    void onConfigChanged() override;
    // Disconnects every connection of the running collection, waiting up to 10 seconds for each.
    void stop();
    // Disconnects every connection of the map and waits until each has completed.
    void disconnectServers(ConnectionMap& connections);
    // Waits until the connection's disconnection has completed, reporting every 10 s that it has not.
    static void awaitDisconnection(const std::shared_ptr<TEV::OpcUa::Connection>& connection,
                                   const std::shared_future<TEV::OpcUa::OperationResult>& disconnection);

    // Timed reads of one server's variables.
    void scheduleReadValues(uint32_t serverId, std::weak_ptr<TEV::OpcUa::Connection> wp, double readInterval,
                            uint32_t maxNodesPerRequest, double maxAge);
    bool onReadValuesCompleted(std::weak_ptr<TEV::OpcUa::Connection> wp,
                               std::shared_ptr<TEV::OpcUa::ReadRequest>& request,
                               std::shared_ptr<TEV::OpcUa::ReadResponse>& response, uint32_t serverId,
                               double readInterval, uint32_t maxNodesPerRequest);

    // The publish notification callback of every subscription: statistics, server status, client
    // timestamps, last-value cache and local buffer for each data-change notification.
    void onPublishNotification(TEV::OpcUa::NotificationMessage& message, const std::string& connectionName,
                               const std::weak_ptr<TEV::OpcUa::Connection>& connection, uint32_t serverId);

    // Revised sampling intervals and queue sizes of a server's answer to CreateMonitoredItems.
    void updateRevisedValues(std::shared_ptr<TEV::OpcUa::CreateMonitoredItemsRequest> request,
                             std::shared_ptr<TEV::OpcUa::CreateMonitoredItemsResponse> response);

    // The connections of the running collection (a copy of the map).
    ConnectionMap getConnections();
    // True while collection is paused because the local buffer refused values for lack of space.
    bool isPausedForFullBuffer() const { return pausedForFullBuffer.load(); }

    // Locks the manager until the last copy of the returned pointer is released.
    std::shared_ptr<std::lock_guard<std::recursive_mutex>> getLock();

    // Last-value cache.
    bool updateLastValues(std::vector<TEV::OpcUa::MonitoredItemNotification>& notifications,
                          std::vector<TEV::kzl::DataChangeContext>& updateContext,
                          std::shared_ptr<TEV::OpcUa::NamespaceManager> nsManager, uint32_t serverId);
    // Takes no lock: callers hold getLock() while they copy the entry.
    VariableValueAndDeadband& getLastValue(uint32_t id);
    // The member filters of a variable's last-value entry, copied under the lock.
    std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> memberFiltersOf(uint32_t variableId) override;

    // Member filters of a variable from their JSON text; null for text that is no JSON object.
    std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> parseFilters(std::string jsonString);

    // Compares one member of a structured value with its previous value and records changed leaf
    // positions; nested members and array elements are handled recursively.
    void markChangedFields(uint32_t clientHandle, std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> memberFilters,
                           const std::string& fieldName, TEV::OpcUa::Variant& oldValue, TEV::OpcUa::Variant& newValue,
                           uint16_t& currentIndex, std::shared_ptr<std::set<uint16_t>>& changedFields);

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
    // Values that arrived with the Overflow bit: for each, the server discarded at least one older
    // value of that monitored item (its queue was full when the value was sampled).
    uint64_t getLostAtServer() const { return lostAtServer.load(); }
    uint64_t getLostAtServer2() const { return lostAtServer2.load(); }
    // Values collected and not stored by design: a Bad status repeated without a value, a value
    // inside the client-side deadband, a structure none of whose logged members changed.
    uint64_t getSkippedValues() const { return skippedValues.load(); }
    uint64_t getSkippedValues2() const { return skippedValues2.load(); }
    // Times a server ended subscriptions (or let them fall silent) so that they had to be created
    // again: the values of the time in between never arrive.
    uint64_t getEndedSubscriptions() const { return endedSubscriptions.load(); }
    uint64_t getEndedSubscriptions2() const { return endedSubscriptions2.load(); }
    // The window of the log's summaries of repeated lines (a minute); tests shorten it.
    void setLogSummaryWindow(std::chrono::milliseconds window);

    void setTimeSeriesDb(std::weak_ptr<TimeSeriesDb> manager) { setTsdbManager(std::move(manager)); }

    // Namespace managers of the servers. The cached manager of a server, else the one restored
    // from its record's "nsm" text (then cached); null when neither is there. Called by the back
    // ends' workers to expand structured values, also before the server's connection is up.
    std::shared_ptr<TEV::OpcUa::NamespaceManager> getNamespaceManager(uint32_t serverId) override;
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

    // The wired managers, locked per use; the setters may run on other threads meanwhile.
    std::shared_ptr<TimeSeriesDb> backEnd() const;
    std::shared_ptr<TEV::kzl::LocalbufferManager> buffer() const;
    std::shared_ptr<ConfigDbManager> database() const;

    // Collection start (OpcUaManagerRun.cpp); run() catches what this throws.
    bool runCollection();
    TEV::OpcUa::ClientConfiguration clientConfigurationFor(const Server& server,
                                                           const TEV::OpcUa::ClientConfiguration& clientTemplate);
    std::shared_ptr<TEV::OpcUa::Connection> createConnection(const Server& server,
                                                             const TEV::OpcUa::ClientConfiguration& configuration);
    void createSubscriptions(const std::shared_ptr<TEV::OpcUa::Connection>& connection, const Server& server,
                             uint32_t publishingInterval, const std::vector<LoggingVariable>& intervalVariables);

    // Connection callbacks (OpcUaManagerCallbacks.cpp).
    void onConnectionStateChanged(uint32_t serverId, const std::string& serverName,
                                  std::weak_ptr<TEV::OpcUa::Connection> connection, TEV::OpcUa::ConnectionState state,
                                  const TEV::OpcUa::OperationResult& result, double readInterval,
                                  uint32_t maxNodesPerRead, double readMaxAge);
    // Writes one batch into the local buffer; a refusal for lack of space pauses collection.
    TEV::OpcUa::OperationResult writeToBuffer(const std::shared_ptr<TEV::kzl::LocalbufferManager>& localBuffer,
                                              std::vector<TEV::OpcUa::MonitoredItemNotification>& batch,
                                              uint32_t serverId, std::vector<TEV::kzl::DataChangeContext>& contexts);

    // Timed reads (OpcUaManagerReads.cpp).
    void readValuesTick(uint32_t serverId, const std::weak_ptr<TEV::OpcUa::Connection>& wp,
                        const std::weak_ptr<TEV::OpcUa::LifeTimeWatch>& lifeTime, double readInterval,
                        uint32_t maxNodesPerRequest, double maxAge);
    void sendReadRequest(const std::shared_ptr<TEV::OpcUa::Connection>& connection,
                         std::shared_ptr<TEV::OpcUa::ReadRequest>& request, uint32_t serverId, double readInterval,
                         uint32_t maxNodesPerRequest);

    // Restart and stop (OpcUaManagerRestart.cpp).
    void armRestartTimer(bool collectorEnabled);
    void restartCheck(bool collectorEnabled);
    void performRestart(bool collectorEnabled);
    // run() with its outcome logged; a failed start is tried again a few seconds later.
    void startCollection();
    void armStartRetry();
    // Runs work on a thread of its own while this manager stays alive; work that waits for
    // connections must not occupy a thread of the library's pools.
    void runDetached(std::function<void(const std::shared_ptr<OpcUaManager>&)> work);

    // The log of a connection's state: a server that is lost is logged once at warning level with
    // the reason, its attempts to connect again are summarised, and its return is logged with the
    // length of the outage.
    void logConnectionState(uint32_t serverId, const std::string& serverName, TEV::OpcUa::ConnectionState state,
                            const TEV::OpcUa::OperationResult& result);
    // Counts the values of a notification that carry the Overflow bit and logs them: the first at
    // once, then one summary per window with the number of values and variables.
    void noteValuesLostAtServer(const std::vector<TEV::OpcUa::MonitoredItemNotification>& notifications,
                                uint32_t serverId, const std::string& connectionName);
    // Logs the summaries of values lost at the server whose window is over.
    // Logs the windows that are over; at a stop every window with values, however short, so that
    // the log accounts for every counted value.
    void flushLostAtServerLog(bool atStop = false);
    // Names the variables whose monitored items the server refused (a node id it does not know).
    void logRefusedItems(const TEV::OpcUa::CreateMonitoredItemsRequest& request,
                         const TEV::OpcUa::CreateMonitoredItemsResponse& response);

    // Pause while the local buffer is full (OpcUaManagerPause.cpp).
    void onBufferRefused(const TEV::OpcUa::OperationResult& result, size_t refusedValues);
    void pauseCollection(const std::string& cause);
    void resumeCheck();
    // Seconds since collection paused for a full buffer.
    double pausedSeconds() const;

    std::recursive_mutex mutexLastValues;
    bool replaceEmptyValueWithLastValue = false;
    mutable std::mutex wiringMutex;
    std::weak_ptr<TimeSeriesDb> tsdbManager;
    std::weak_ptr<TEV::kzl::LocalbufferManager> localBuffer;
    std::weak_ptr<ConfigDbManager> configManager;

    std::map<uint32_t, Server> servers;
    std::map<uint32_t, std::vector<LoggingVariable>> variables;
    std::map<uint32_t, std::map<uint32_t, std::vector<LoggingVariable>>> groupedVariables;
    ConnectionMap opcUaServerConnections;
    // Connections that did not finish disconnecting within stop()'s wait; kept until they have.
    std::vector<std::pair<std::shared_ptr<TEV::OpcUa::Connection>, std::shared_future<TEV::OpcUa::OperationResult>>>
        lingeringConnections;

    // Restart debounce, under the manager lock.
    TEV::OpcUa::DateTime lastConfigChangeTime;
    uint32_t restartTimerId = 0;
    std::atomic<bool> restarting{false};
    uint32_t startRetryTimerId = 0;
    // Serialises restarts, pauses and resumes: each stops and starts the whole collection.
    std::mutex lifecycleMutex;

    // Full-buffer pause.
    std::atomic<bool> pausedForFullBuffer{false};
    // When the pause began, in steady-clock milliseconds.
    std::atomic<int64_t> pausedSince{0};
    // The values of the store whose refusal paused collection.
    std::atomic<size_t> refusedAtPause{0};
    uint32_t resumeTimerId = 0;
    // Kept across restarts of the collection within one process.
    std::map<uint32_t, std::shared_ptr<TEV::OpcUa::NamespaceManager>> namespaceManagers;

    // Servers that are away, with the moment each was lost; guarded by outagesMutex, which is
    // taken after the manager lock, never before it.
    std::mutex outagesMutex;
    std::map<uint32_t, std::chrono::steady_clock::time_point> lostServers;
    // The lines of every server's attempts while it is away, in the log and on the console.
    RepeatedLineLog connectionLines;
    RepeatedLineLog consoleLines;
    // Store calls the local buffer refused: every session and every read refuses alike while the
    // buffer does, so one line a window stands for them all.
    RepeatedLineLog bufferRefusalLines;

    // Start times as DateTime ticks, kept atomic so that they are read and written whole.
    std::atomic<int64_t> startTime{0};
    std::atomic<uint64_t> numberOfReadValuesSinceStart{0};
    std::atomic<int64_t> startTime2{0};
    std::atomic<uint64_t> numberOfReadValuesSinceStart2{0};
    // The "2" counters start again with resetStatistics().
    std::atomic<uint64_t> lostAtServer{0};
    std::atomic<uint64_t> lostAtServer2{0};
    std::atomic<uint64_t> skippedValues{0};
    std::atomic<uint64_t> skippedValues2{0};
    std::atomic<uint64_t> endedSubscriptions{0};
    std::atomic<uint64_t> endedSubscriptions2{0};

    // Values lost at each server within the running summary window; guarded by lostAtServerMutex.
    struct LostAtServerWindow {
        std::string connectionName;
        std::chrono::steady_clock::time_point windowStart{};
        uint64_t values = 0;
        std::set<uint32_t> variables;
    };
    std::mutex lostAtServerMutex;
    std::map<uint32_t, LostAtServerWindow> lostAtServerWindows;
    std::chrono::milliseconds summaryWindow{std::chrono::minutes(1)};
    // The variable statistics last logged, so that unchanged figures are not logged again.
    std::mutex statisticsLogMutex;
    std::tuple<uint32_t, uint32_t, uint32_t> loggedStatistics{0, 0, 0};
};
