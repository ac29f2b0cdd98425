// Subscriptions and monitored items of one publishing interval, created before the connection
// starts; the library creates them on the server once the session is active.
#include "collection/OpcUaManager.h"

#include "buffer/BufferLoggers.h"

#include <opcua/client/Connection.h>
#include <opcua/runtime/TextUtils.h>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::Connection;
using TEV::OpcUa::DataChangeFilter;

void OpcUaManager::createSubscriptions(const std::shared_ptr<Connection>& connection, const Server& server,
                                       uint32_t publishingInterval, const std::vector<LoggingVariable>& intervalVariables)
{
    (void)publishingInterval;
    const auto nsManager = connection->getNamespaceManager();
    for (const auto& variable : intervalVariables) {
        TEV::OpcUa::MonitoredItemCreateRequest item;
        item.itemToMonitor.nodeId.parse(variable.opcNodeId);
        item.monitoringParameters.clientHandle = variable.id;
        item.monitoringParameters.samplingInterval = variable.samplingInterval;
        item.monitoringParameters.queueSize = variable.queueSize;
        item.monitoringParameters.discurdOldest = variable.discardOldest;

        VariableValueAndDeadband entry;
        entry.nsManager = nsManager;
        entry.nodeId = item.itemToMonitor.nodeId;
        entry.storeExpandedValues = static_cast<uint16_t>(variable.storeExpandedValues);
        if (variable.storeExpandedValues == 1 && variable.memberFilters.size() > 3) {
            entry.memberFilters = parseFilters(variable.memberFilters);
        }
        if (variable.deadbandType != DeadBandType::None) {
            auto filter = std::make_shared<DataChangeFilter>();
            filter->trigger = DataChangeFilter::STATUS_VALUE_1;
            filter->deadbandType = static_cast<DataChangeFilter::DeadbandType>(variable.deadbandType);
            filter->deadbandValue = static_cast<double>(variable.deadbandValue);
            filter->euRange = variable.euRange;
            if (server.supportsDeadband(variable.deadbandType)) {
                item.monitoringParameters.filter = filter;
            } else {
                entry.dataChangeFilter = filter;
            }
        }
        lastValues[variable.id] = std::move(entry);
    }
}
