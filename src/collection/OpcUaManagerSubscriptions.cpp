// Subscriptions and monitored items of one publishing interval, created before the connection
// starts; the library creates them on the server once the session is active.
#include "collection/OpcUaManager.h"

#include "core/Loggers.h"

#include <opcua/client/Connection.h>
#include <opcua/runtime/TextUtils.h>

using TEV::kzl::detail::appLogger;
using TEV::OpcUa::Connection;
using TEV::OpcUa::CreateMonitoredItemsRequest;
using TEV::OpcUa::CreateMonitoredItemsResponse;
using TEV::OpcUa::CreateSubscriptionRequest;
using TEV::OpcUa::CreateSubscriptionResponse;
using TEV::OpcUa::DataChangeFilter;
using TEV::OpcUa::StatusCode;

namespace {

// Items per subscription when the client configuration sets no limit.
constexpr uint32_t defaultItemsPerSubscription = 5000;

} // namespace

// Spreads the variables over as many subscriptions as the item limit demands: 12000 variables with
// a limit of 5000 give three, with 5000, 5000 and 2000 items. The caller must hold the manager's
// lock, as lastValues is written here. Failures are only logged, and the caller connects
// regardless.
void OpcUaManager::createSubscriptions(const std::shared_ptr<Connection>& connection, const Server& server,
                                       uint32_t publishingInterval,
                                       const std::vector<LoggingVariable>& intervalVariables)
{
    const std::string name = connection->GetName();
    const uint32_t serverId = server.id;
    // The callbacks below are handed to the connection, so they hold it and the manager weakly:
    // they neither prolong the life of either nor run into one that is gone.
    std::weak_ptr<Connection> weakConnection = connection;
    std::weak_ptr<OpcUaManager> weakSelf = weak_from_this();
    const Connection::NotificationCallback onNotification = [weakSelf, name, weakConnection,
                                                             serverId](TEV::OpcUa::NotificationMessage& message) {
        if (auto self = weakSelf.lock()) {
            self->onPublishNotification(message, name, weakConnection, serverId);
        }
    };
    const TEV::OpcUa::ServiceCallback<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse> onItemsCreated =
        [weakSelf](std::shared_ptr<CreateMonitoredItemsRequest>& request,
                   std::shared_ptr<CreateMonitoredItemsResponse>& response) {
            auto self = weakSelf.lock();
            // GoodCompletesAsynchronously means that the work is still to be completed, so there
            // are no revised values to take over yet.
            if (self && response && response->header.serviceResult != StatusCode::GoodCompletesAsynchronously) {
                self->updateRevisedValues(request, response);
            }
            return true;
        };

    // A new subscription of this interval with a request for its items; null when it failed.
    auto createSubscription = [&]() -> std::shared_ptr<CreateMonitoredItemsRequest> {
        auto request = std::make_shared<CreateSubscriptionRequest>();
        request->requestedPublishingInterval = static_cast<double>(publishingInterval);
        const auto response = connection->send(request, onNotification, true).get();
        // A missing response counts as a failure and is logged as BadInternalError.
        if (!response || !response->isGood()) {
            appLogger()->error("OpcUaManager, [{}]: Create Subscription failed, error code = {}", name,
                               TEV::OpcUa::Utils::statusToString(
                                   response ? response->header.serviceResult : StatusCode::BadInternalError, false));
            return nullptr;
        }
        appLogger()->trace("OpcUaManager, [{}]: Create Subscription in off-line mode succeeded. id = {}", name,
                           response->subscriptionId);
        auto items = std::make_shared<CreateMonitoredItemsRequest>();
        // Ties the items to the subscription just created; a request must not be reused for
        // another one.
        items->subscriptionId = response->subscriptionId;
        return items;
    };
    // A failure is logged but not passed on, so the loop carries on with the next batch.
    auto sendItems = [&](std::shared_ptr<CreateMonitoredItemsRequest>& items) {
        const auto response = connection->send(items, true, onItemsCreated).get();
        if (response && response->isGood()) {
            appLogger()->trace("OpcUaManager, [{}]: CreateMonitoredItems in off-line mode succeeded.", name);
        } else {
            appLogger()->error("OpcUaManager, [{}]: CreateMonitoredItems failed: error = {}", name,
                               TEV::OpcUa::Utils::statusToString(
                                   response ? response->header.serviceResult : StatusCode::BadInternalError, false));
        }
    };

    // Created ahead of the loop, so that items is never null inside it.
    auto items = createSubscription();
    if (!items) {
        return;
    }
    uint32_t itemsPerSubscription = connection->getConfiguration().maxMonitoredItemsPerSubscription;
    if (itemsPerSubscription == 0) {
        itemsPerSubscription = defaultItemsPerSubscription;
    }
    const auto nsManager = connection->getNamespaceManager();
    for (size_t i = 0; i < intervalVariables.size(); ++i) {
        const LoggingVariable& variable = intervalVariables[i];
        TEV::OpcUa::MonitoredItemCreateRequest item;
        // A node id that does not parse is still sent: the server's answer reports it.
        item.itemToMonitor.nodeId.parse(variable.opcNodeId);
        // The variable id serves as client handle and is also the key of lastValues, which links a
        // notification to its variable. noteValuesLostAtServer counts variables by the same
        // handle.
        item.monitoringParameters.clientHandle = variable.id;
        item.monitoringParameters.samplingInterval = variable.samplingInterval;
        item.monitoringParameters.queueSize = variable.queueSize;
        item.monitoringParameters.discurdOldest = variable.discardOldest;

        // The cache entry is made together with the item, before the connection is started, so it
        // exists before the first value can arrive.
        VariableValueAndDeadband entry;
        entry.nsManager = nsManager;
        entry.nodeId = item.itemToMonitor.nodeId;
        entry.storeExpandedValues = static_cast<uint16_t>(variable.storeExpandedValues);
        // Filters are parsed only for the setting 1 and a size above 3; otherwise the entry keeps
        // none.
        if (variable.storeExpandedValues == 1 && variable.memberFilters.size() > 3) {
            entry.memberFilters = parseFilters(variable.memberFilters);
        }
        // The filter goes either to the server or into the cache entry, never both, so a deadband
        // is applied in one place. STATUS_VALUE reports a change of status or value, but not of
        // the timestamp alone.
        if (variable.deadbandType != DeadBandType::None) {
            auto filter = std::make_shared<DataChangeFilter>();
            filter->trigger = DataChangeFilter::STATUS_VALUE_1;
            // The cast requires both enums to number the deadband types alike.
            filter->deadbandType = static_cast<DataChangeFilter::DeadbandType>(variable.deadbandType);
            filter->deadbandValue = static_cast<double>(variable.deadbandValue);
            filter->euRange = variable.euRange;
            // A server that cannot apply this deadband gets no filter; the cache applies it.
            if (server.supportsDeadband(variable.deadbandType)) {
                item.monitoringParameters.filter = filter;
            } else {
                entry.dataChangeFilter = filter;
            }
        }
        lastValues[variable.id] = std::move(entry);
        // The item is moved away here, so the entry has to take its node id before this line.
        items->itemsToCreate.push_back(std::move(item));

        // A full batch is sent at once, but a new subscription is opened only if variables remain.
        // With a limit of 5000 and exactly 5000 variables the condition fails at the last one, and
        // the call after the loop sends the batch instead of leaving an empty subscription behind.
        if (items->itemsToCreate.size() >= itemsPerSubscription && i + 1 < intervalVariables.size()) {
            sendItems(items);
            items = createSubscription();
            // The batches already sent stay in place; the remaining variables of this interval get
            // neither an item nor a cache entry.
            if (!items) {
                return;
            }
        }
    }
    // True only for an empty variable list, since a later batch is opened only when another
    // variable follows.
    if (items->itemsToCreate.empty()) {
        appLogger()->trace("OpcUaManager, [{}]: CreateMonitoredItems step is skipped - no active variables to monitor",
                           name);
        return;
    }
    sendItems(items);
}
