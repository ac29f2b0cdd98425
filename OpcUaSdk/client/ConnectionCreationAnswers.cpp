#include "ConnectionRequests.h"

#include <opcua/types/Formatters.h>

#include <algorithm>
#include <unordered_set>

namespace TEV::OpcUa {

namespace {

using MonitoredItemsCallback = ServiceCallback<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>;

constexpr uint32_t unknownServerId = 0xFFFFFFFFu;

} // namespace

void Connection::processResponse(std::shared_ptr<CreateSubscriptionResponse>& response) {
    const std::string connectionName = GetName();
    spdlog::trace("[{}]: CreateSubscription response: request id = {}, subscription id = {}, revised parameters: "
                  "publishing interval = {}, keep alive count = {}, life time count = {}",
                  connectionName, response->header.requestId, response->subscriptionId,
                  response->revisedPublishingInterval, response->revisedMaxKeepAliveCount,
                  response->revisedLifetimeCount);
    std::shared_ptr<ClientContext> record;
    if (getRequestContext(response->header.requestId, record, false)) {
        if (record->typeId != RequestResponseTypeId::CreateSubscriptionRequest) {
            const std::string text = "CreateSubscription response has mismatching request type " +
                                     Utils::getName(record->typeId) + " at " + sourceLocation(__LINE__);
            spdlog::critical("[{}]: {}", connectionName, text);
            throw CriticalErrorException(text);
        }
        auto* typed = record->typed<CreateSubscriptionRequest, CreateSubscriptionResponse>();
        if (!typed || !typed->request) {
            const std::string text =
                "CreateSubscription response has no request of expected type at " + sourceLocation(__LINE__);
            spdlog::critical("[{}]: {}", connectionName, text);
            throw CriticalErrorException(text);
        }
        const std::shared_ptr<CreateSubscriptionRequest> request = typed->request;
        const bool good = !ConnectionDetail::isBad(response->header.serviceResult);
        size_t subscriptionsCreated = 0;
        bool connecting = false;
        {
            std::lock_guard lock(stateMutex);
            const uint32_t handle = request->clientHandle;
            const uint32_t serverId = response->subscriptionId;
            if (good) {
                subscriptionHandles[serverId] = handle;
                serverSubscriptionIds[handle] = serverId;
            } else {
                // A failed creation has no server id: whatever the answer carries there is not one.
                serverSubscriptionIds[handle] = unknownServerId;
            }
            response->serverSubscriptionId = good ? serverId : unknownServerId;
            response->subscriptionId = handle;
            request->header.sendResult = response->header.serviceResult;
            if (good && notificationCallbacks.count(handle) != 0) {
                subscriptionRequests[handle] = std::make_shared<CreateSubscriptionRequest>(*request);
            } else if (const auto remembered = subscriptionRequests.find(handle); remembered != subscriptionRequests.end()) {
                remembered->second->header.sendResult = response->header.serviceResult;
            }
            if (good) {
                for (const auto& [rememberedHandle, remembered] : subscriptionRequests) {
                    subscriptionsCreated += ConnectionDetail::isBad(remembered->header.sendResult) ? 0 : 1;
                }
            }
            connecting = connectionState == ConnectionState::Connecting;
        }

        // The loop starts with every good answer outside the re-creation step, and once in it: with
        // the step's last answer (answers handled at the same time must not both take it for the last).
        bool startLoop = good && subscriptionsCreated != 0;
        if (good && connecting) {
            if (getNextConnectionAction(false) == Action::RecreateSubscriptions) {
                if (subscriptionsToRecreate == 0) {
                    spdlog::critical("{}: Detected unexpected state (number of CreateSubscriptions requests is 0) at {}/{}",
                                     connectionName, "OpcUaSdk/Connection", __LINE__);
                    getNextConnectionAction(true);
                } else if (subscriptionsToRecreate.fetch_sub(1) == 1) {
                    getNextConnectionAction(true);
                } else {
                    startLoop = false;
                }
            } else {
                startLoop = startLoop && subscriptionsToRecreate == 0;
            }
            const Action next = getNextConnectionAction(false);
            if (next == Action::RecreateMonitoredItems) {
                enqueueTask([this] { recreateMonitoredItems(); }, "the re-creation of monitored items", true);
            } else if (next == Action::SecureChannelOnly) {
                finishConnectionAttempt(ConnectionState::Connected, OperationResult(StatusCode::Good, "Subscriptions created"));
            }
        }
        if (!good) {
            spdlog::error("[{}]: CreateSubscription failed with error [{}]", connectionName,
                          Utils::toString(response->header.serviceResult, true));
            if (connecting) {
                std::unique_lock lock(stateMutex);
                closeSessionAndFail(lock, OperationResult(StatusCode::BadUnexpectedError,
                                                          "Failed to create subscription after Activate Session"));
            }
        }
        if (!connecting) {
            startLoop = startLoop && subscriptionsToRecreate == 0;
        }
        if (startLoop) {
            const double keepAlive = static_cast<double>(response->revisedMaxKeepAliveCount) * response->revisedPublishingInterval;
            const uint32_t timeout =
                static_cast<uint32_t>(std::clamp(keepAlive, 0.0, static_cast<double>(0xFFFFFFFFu - 10000u))) + 10000u;
            enqueueTask([this, timeout] { callPublishRequestsAfterCreateSubscription(timeout); },
                        "the start of the publish loop", true);
        }
    }
    dispatchToRecord<CreateSubscriptionRequest, CreateSubscriptionResponse>(response);
}

void Connection::recreateSubscriptions(
    std::vector<std::pair<std::shared_ptr<CreateSubscriptionRequest>, NotificationCallback>>& requests) {
    for (auto& [request, callback] : requests) {
        request->header.requestHandle = 0;
        request->header.utcTime = DateTime(true);
        ServiceCallback<CreateSubscriptionRequest, CreateSubscriptionResponse> noop =
            [this](std::shared_ptr<CreateSubscriptionRequest>& sent, std::shared_ptr<CreateSubscriptionResponse>& answer) {
                return onCreateSubscriptionResponse(sent, answer);
            };
        send(request, callback, false, std::move(noop));
    }
}

void Connection::recreateMonitoredItems() {
    // Copies are sent: the remembered requests may grow while these are on their way.
    std::vector<std::shared_ptr<CreateMonitoredItemsRequest>> copies;
    size_t requests = 0;
    {
        std::lock_guard lock(stateMutex);
        for (const auto& [handle, remembered] : monitoredItemRequests) {
            const auto server = serverSubscriptionIds.find(handle);
            if (subscriptionRequests.count(handle) == 0 || server == serverSubscriptionIds.end() ||
                server->second == unknownServerId) {
                spdlog::warn("{}: {} monitored items of subscription {} are not created: the subscription does not exist.",
                             GetName(), remembered->itemsToCreate.size(), handle);
                continue;
            }
            auto copy = std::make_shared<CreateMonitoredItemsRequest>(*remembered);
            copy->header.requestHandle = 0;
            copy->header.timeoutHint = RequestHeader::timeoutNotSet;
            copy->subscriptionId = handle;
            requests += numberOfParts(copy->itemsToCreate.size());
            copies.push_back(std::move(copy));
        }
        monitoredItemsToRecreate = requests;
        monitoredItemsStepResult = StatusCode::Good;
        if (requests == 0) {
            getNextConnectionAction(true);
        }
    }
    if (requests == 0) {
        finishConnectionAttempt(ConnectionState::Connected, OperationResult(StatusCode::Good, "Monitored items created"));
        return;
    }
    for (std::shared_ptr<CreateMonitoredItemsRequest>& copy : copies) {
        copy->header.utcTime = DateTime(true);
        MonitoredItemsCallback noop = [this](std::shared_ptr<CreateMonitoredItemsRequest>& sent,
                                             std::shared_ptr<CreateMonitoredItemsResponse>& answer) {
            return onCreateMonitoredItemsResponse(sent, answer);
        };
        send(copy, false, std::move(noop));
        if (ConnectionDetail::isBad(copy->header.sendResult)) {
            std::unique_lock lock(stateMutex);
            closeSessionAndFail(lock, OperationResult(copy->header.sendResult,
                                                      "Failed to send CreateMonitoredItems request during connection."));
        }
    }
}

void Connection::processResponse(std::shared_ptr<CreateMonitoredItemsResponse>& response) {
    const std::string connectionName = GetName();
    std::shared_ptr<ClientContext> record;
    std::shared_ptr<CreateMonitoredItemsRequest> request;
    if (getRequestContext(response->header.requestId, record, false)) {
        if (auto* typed = record->typed<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>()) {
            request = typed->request;
        }
    }
    if (!request) {
        dispatchToRecord<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>(response);
        return;
    }
    const StatusCode serviceResult = response->header.serviceResult;
    const bool good = !ConnectionDetail::isBad(serviceResult);
    spdlog::trace("[{}]: CreateMonitoredItems response: request id = [{}], result = [{}]", connectionName,
                  response->header.requestId, Utils::toString(serviceResult, true));

    NotificationCallback notify;
    NotificationMessage refused;
    auto refusedItems = std::make_shared<DataChangeNotification>();
    bool connecting = false;
    bool lastOfStep = false;
    StatusCode stepResult = StatusCode::Good;
    {
        std::unique_lock lock(stateMutex);
        const uint32_t handle = request->subscriptionId;
        if (const auto found = notificationCallbacks.find(handle); found != notificationCallbacks.end()) {
            notify = found->second;
        }
        const std::vector<MonitoredItemCreateRequest>& items = request->itemsToCreate;
        if (!good) {
            refusedItems->monitoredItems.reserve(items.size());
            for (const MonitoredItemCreateRequest& item : items) {
                MonitoredItemNotification value;
                value.clientHandle = item.monitoringParameters.clientHandle;
                value.dataValue.statusCode = serviceResult;
                refusedItems->monitoredItems.push_back(std::move(value));
            }
            spdlog::error("[{}]: CreateMonitoredItems request call failed, error: [{}] at {}/{}", connectionName,
                          Utils::toString(serviceResult, true), "OpcUaSdk/Connection", __LINE__);
        } else {
            const bool traceItems = spdlog::should_log(spdlog::level::trace);
            for (size_t index = 0; index < items.size(); ++index) {
                const uint32_t clientHandle = items[index].monitoringParameters.clientHandle;
                if (index >= response->results.size()) {
                    spdlog::error("[{}]: CreateMonitoredItems response results size {} is less than in the request {}], "
                                  "at {}/{}",
                                  connectionName, response->results.size(), items.size(), "OpcUaSdk/Connection", __LINE__);
                    break;
                }
                MonitoredItemCreateResult& result = response->results[index];
                if (traceItems) {
                    spdlog::trace("[{}]: request id = [{}], MonitoredItemCreateResult parameters: nodeId=[{}], "
                                  "clientHandle = [{}], monitoredItemId = [{}], revised sampling interval = {}, "
                                  "revised queue size = [{}], status code = [{}]",
                                  connectionName, response->header.requestId, items[index].itemToMonitor.nodeId,
                                  clientHandle, result.monitoredItemId, result.revisedSamplingInterval,
                                  result.revisedQueueSize, Utils::toString(result.statusCode, true));
                }
                if (ConnectionDetail::isBad(result.statusCode)) {
                    MonitoredItemNotification value;
                    value.clientHandle = clientHandle;
                    value.dataValue.statusCode = result.statusCode;
                    refusedItems->monitoredItems.push_back(std::move(value));
                } else {
                    serverMonitoredItemIds[clientHandle] = result.monitoredItemId;
                }
                // Callers see their own handles only, whatever the outcome.
                result.monitoredItemId = clientHandle;
            }
        }

        connecting = connectionState == ConnectionState::Connecting;
        if (connecting) {
            if (getNextConnectionAction(false) == Action::RecreateMonitoredItems) {
                if (!good && !ConnectionDetail::isBad(monitoredItemsStepResult)) {
                    monitoredItemsStepResult = serviceResult;
                }
                uint64_t before = monitoredItemsToRecreate.load();
                if (before == 0) {
                    spdlog::critical("{}: Detected unexpected state (number of CreateMonitoredItems requests is 0) at {}/{}.",
                                     connectionName, "OpcUaSdk/Connection", __LINE__);
                    getNextConnectionAction(true);
                } else {
                    before = monitoredItemsToRecreate.fetch_sub(1);
                    if (before == 1) {
                        getNextConnectionAction(true);
                    }
                }
                if (before < 2) {
                    if (getNextConnectionAction(false) != Action::SecureChannelOnly) {
                        spdlog::critical("{}: Detected unexpected state (After CreateMonitoredItems step there are more "
                                         "steps on connection) at {}/{}.",
                                         connectionName, "OpcUaSdk/Connection", __LINE__);
                    } else {
                        lastOfStep = true;
                        stepResult = monitoredItemsStepResult;
                    }
                }
            }
        } else if (notificationCallbacks.count(handle) != 0 && subscriptionRequests.count(handle) != 0) {
            // Remembered for the next connect; items of a subscription that already has remembered
            // items join them, each client handle once.
            const auto remembered = monitoredItemRequests.find(handle);
            if (remembered == monitoredItemRequests.end()) {
                auto copy = std::make_shared<CreateMonitoredItemsRequest>(*request);
                copy->subscriptionId = handle;
                monitoredItemRequests.emplace(handle, std::move(copy));
            } else {
                std::vector<MonitoredItemCreateRequest>& known = remembered->second->itemsToCreate;
                std::unordered_set<uint32_t> handles;
                handles.reserve(known.size());
                for (const MonitoredItemCreateRequest& item : known) {
                    handles.insert(item.monitoringParameters.clientHandle);
                }
                for (const MonitoredItemCreateRequest& item : request->itemsToCreate) {
                    if (handles.insert(item.monitoringParameters.clientHandle).second) {
                        known.push_back(item);
                    }
                }
            }
        }
    }

    // The caller of an off-line creation hears of every later creation of its items.
    if (const auto* remembered = std::any_cast<MonitoredItemsCallback>(&request->context); remembered && *remembered) {
        try {
            std::shared_ptr<CreateMonitoredItemsRequest> answered = request;
            (*remembered)(answered, response);
        } catch (const std::exception& error) {
            spdlog::error("{}: callback of CreateMonitoredItems failed: {}", connectionName, error.what());
        }
    }
    if (notify && !shuttingDown) {
        refused.notificationData.push_back(refusedItems);
        notify(refused);
    }
    if (lastOfStep) {
        if (ConnectionDetail::isBad(stepResult)) {
            std::unique_lock lock(stateMutex);
            closeSessionAndFail(lock, OperationResult(stepResult, "Failed to create monitored items"));
        } else {
            finishConnectionAttempt(ConnectionState::Connected, OperationResult(StatusCode::Good, "Monitored items created"));
        }
    }
    dispatchToRecord<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>(response);
}

} // namespace TEV::OpcUa
