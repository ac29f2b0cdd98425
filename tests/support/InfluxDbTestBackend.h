#pragma once

#include "backends/influxdb/InfluxDbManager.h"
#include "backends/influxdb/InfluxDbThreadState.h"

#include <string>

namespace quarvo::test {

// Ticks of an OPC UA date-time in one second.
inline constexpr int64_t oneSecond = 10000000;
// One second after 1970-01-01 00:00:00 UTC.
inline const TEV::OpcUa::DateTime secondAfterEpoch(TEV::OpcUa::DateTime::ticksFrom1601To1970 + oneSecond);

// A good value of variable `id`, taken `seconds` after 1970-01-01 00:00:00 UTC.
inline TEV::kzl::StorageUnit unitAtSecond(const TEV::OpcUa::Variant& value, uint32_t id, int64_t seconds)
{
    TEV::kzl::StorageUnit unit;
    unit.data.clientHandle = id;
    unit.data.dataValue.value = value;
    unit.data.dataValue.statusCode = TEV::OpcUa::StatusCode::Good;
    unit.data.dataValue.sourceTimestamp =
        TEV::OpcUa::DateTime(TEV::OpcUa::DateTime::ticksFrom1601To1970 + seconds * oneSecond);
    return unit;
}

// The InfluxDB back end with its protected parts opened for the tests and no pause on deletion.
class InfluxDbTestBackend : public InfluxDbManager {
public:
    explicit InfluxDbTestBackend(const DbSettings& settings) : InfluxDbManager(settings)
    {
        deletionPause = std::chrono::milliseconds(0);
    }

    using InfluxDbManager::AddToBatch;
    using InfluxDbManager::LogStatus;
    using InfluxDbManager::WriteBatch;
    using TimeSeriesDb::StopQueueProcessing;

    bool isInitialisedFlag() const { return initialized; }
    // Stand in for the collection manager: the namespace manager of every server and the member
    // filters of every variable.
    std::shared_ptr<TEV::OpcUa::NamespaceManager> namespaceManager;
    std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> memberFilters;
    std::shared_ptr<TEV::OpcUa::NamespaceManager> namespaceManagerOf(uint32_t) override { return namespaceManager; }
    std::shared_ptr<TEV::OpcUa::ComplexTypeFilter> memberFiltersFor(uint32_t) override { return memberFilters; }
    void markInitialised(bool value = true)
    {
        initialized = value;
        restClientConnected = value;
    }
    // Takes the configuration change that Init announces as already seen, so that names set
    // afterwards with setNames are not dropped by the first lookup.
    void takeConfigChange() { onConfigChangedFlag = false; }
    // Stands in for the name caches: the measurement and tags text of a variable.
    void setNames(uint32_t id, const std::string& measurement, const std::string& tags)
    {
        std::lock_guard lock(statChangeMutex);
        mapClientHandleToTopicName[id] = measurement;
        mapClientHandleToKeyName[id] = tags;
        mapRecordContext.erase(id);
    }
    std::pair<uint32_t, uint32_t> batchCounters();
    void setRetention(uint32_t duration, uint32_t delta)
    {
        retentionDuration = duration;
        retentionDelta = delta;
    }
    // The thread's batch text, emptied.
    std::string takeBatch()
    {
        auto batch = GetOutputhBatch();
        std::string text = batch->str();
        batch->str(std::string());
        batch->clear();
        return text;
    }
    bool templateHasValue() const { return templateToWriteInvalidUTF8stringsHasValue; }
    const std::string& fieldKey(int which) const
    {
        switch (which) {
        case 0:
            return fieldKeyNumericValue;
        case 1:
            return fieldKeyStringValue;
        case 2:
            return fieldKeyStatus;
        default:
            return fieldKeyDataType;
        }
    }
    const std::string& statusMeasurement() const { return statusLogMeasurementValue; }
    const std::string& statusTagName() const { return statusLogTagName; }
    const std::string& statusTagValue() const { return statusLogTagValue; }
    const std::string& statusFieldName() const { return statusLogValueFieldName; }
    bool convertsToDouble() const { return convertNumericValuesToDouble; }
    bool arraysAsString() const { return writeArraysAsSingleStringValue; }
    // Writes the lines AddToBatch made: the back end writes those, not the units of the batch.
    bool WriteBatch()
    {
        Batch none;
        return InfluxDbManager::WriteBatch(none);
    }
};

inline std::pair<uint32_t, uint32_t> InfluxDbTestBackend::batchCounters()
{
    const auto& state = TEV::kzl::influxdb::threadState(instanceNumber);
    return {state.outputBatchSize, state.outputBatchSizeExpanded};
}

// Settings of an InfluxDB back end: `options` is the JSON options text.
inline DbSettings influxSettings(const std::string& host, uint32_t port, const std::string& options)
{
    DbSettings settings;
    settings.type = "InfluxDb";
    settings.host = host;
    settings.port = port;
    settings.path = "quarvo";
    settings.userName.clear();
    settings.password.clear();
    settings.connectionWaitTimeInSeconds = 2;
    settings.timeout = 5000;
    settings.json = options;
    return settings;
}

} // namespace quarvo::test
