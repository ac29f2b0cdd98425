#include "ConnectionRequests.h"

#include <algorithm>
#include <chrono>

namespace TEV::OpcUa {

// The publish loop keeps publishing requests outstanding at the server: each answer is replaced by
// one new request carrying the acknowledgements gathered so far. The bookkeeping of an answer is a
// short hold of the state mutex; sending and the delivery to the subscription's callback happen
// without it, so no answer ever waits for another one and none is dropped for want of a lock.

namespace {

struct PublishTag {
    uint64_t generation = 0;
    // A subscription created after the request was sent is not what its answer speaks of.
    std::chrono::steady_clock::time_point sent = std::chrono::steady_clock::now();
};

// Answers that say the session or channel is gone for the server.
bool endsTheSession(StatusCode status)
{
    switch (status) {
    case StatusCode::BadSessionIdInvalid:
    case StatusCode::BadSessionClosed:
    case StatusCode::BadSessionNotActivated:
    case StatusCode::BadSecureChannelIdInvalid:
    case StatusCode::BadSecureChannelClosed:
    case StatusCode::BadShutdown:
    case StatusCode::BadServerHalted:
        return true;
    default:
        return false;
    }
}

} // namespace

bool Connection::sendPublishRequest(uint32_t timeoutHint, std::vector<SubscriptionAcknowledgement> acknowledgements,
                                    uint64_t generation)
{
    auto request = std::make_shared<PublishRequest>();
    request->header.timeoutHint = timeoutHint;
    request->subscriptionAcknowledgements = std::move(acknowledgements);
    request->context = PublishTag{generation, std::chrono::steady_clock::now()};
    ServiceCallback<PublishRequest, PublishResponse> onAnswer = [this](std::shared_ptr<PublishRequest>& sent,
                                                                       std::shared_ptr<PublishResponse>& answer) {
        return handlePublishResponse(sent, answer);
    };
    // A request that does not go out is answered through the fault path like any other; its answer
    // takes it off the count.
    send(request, std::move(onAnswer));
    return !ConnectionDetail::isBad(request->header.sendResult);
}

void Connection::callPublishRequestsAfterCreateSubscription(uint32_t keepAliveTimeout)
{
    uint32_t toSend = 0;
    uint32_t timeoutHint = 0;
    uint32_t wanted = 0;
    uint64_t generation = 0;
    std::vector<SubscriptionAcknowledgement> acknowledgements;
    {
        std::lock_guard lock(stateMutex);
        if (connectionState != ConnectionState::Connecting && connectionState != ConnectionState::Connected) {
            spdlog::critical("{}: Publish requests were not called after Create Subscription, because the state is {}.",
                             GetName(), Utils::toString(connectionState, "en"));
            return;
        }
        generation = publishGeneration;
        wanted = configuration.connectionSettings.parallelPublishRequests;
        timeoutHint = keepAliveTimeout * wanted;
        if (timeoutHint == 0) {
            timeoutHint = keepAliveTimeout;
        }
        // Always at least one: every new subscription adds a request to the loop.
        toSend = publishRequestsOutstanding < wanted ? wanted - publishRequestsOutstanding : 1;
        publishRequestsOutstanding += toSend;
        acknowledgements = std::move(pendingAcknowledgements);
        pendingAcknowledgements.clear();
    }
    for (uint32_t sent = 0; sent < toSend; ++sent) {
        // The first request carries the acknowledgements, the others none.
        std::vector<SubscriptionAcknowledgement> carried;
        carried.swap(acknowledgements);
        if (!sendPublishRequest(timeoutHint, std::move(carried), generation)) {
            std::lock_guard lock(stateMutex);
            // The failed request is taken off the count by its own answer; the ones not tried are taken off here.
            const uint32_t notTried = toSend - sent - 1;
            publishRequestsOutstanding -= std::min(publishRequestsOutstanding, notTried);
            spdlog::error(
                "[{}]: Failed to send Publish request after CreateSubscription (sent {} of required {}) at {}/{}",
                GetName(), sent, wanted, "OpcUaSdk/Connection", __LINE__);
            break;
        }
    }
}

bool Connection::handlePublishResponse(std::shared_ptr<PublishRequest>& request,
                                       std::shared_ptr<PublishResponse>& response)
{
    const StatusCode status = response->header.serviceResult;
    const bool good = !ConnectionDetail::isBad(status);
    NotificationCallback deliverTo;
    bool replace = false;
    uint32_t timeoutHint = request->header.timeoutHint;
    std::vector<SubscriptionAcknowledgement> acknowledgements;
    std::string connectionName;
    uint64_t generation = 0;
    std::vector<uint32_t> lost;
    {
        std::lock_guard lock(stateMutex);
        const auto* tag = std::any_cast<PublishTag>(&request->context);
        if (!tag || tag->generation != publishGeneration) {
            // An answer of an earlier connect: its session and subscriptions are gone.
            return true;
        }
        generation = tag->generation;
        if (publishRequestsOutstanding > 0) {
            --publishRequestsOutstanding;
        }
        if (requestedState != ConnectionState::Connected || sessionState != ConnectionState::Connected) {
            return true;
        }
        connectionName = name;
        const size_t subscriptions = subscriptionHandles.size();
        if (good) {
            const auto handle = subscriptionHandles.find(response->subscriptionId);
            if (handle != subscriptionHandles.end()) {
                const auto callback = notificationCallbacks.find(handle->second);
                if (callback != notificationCallbacks.end()) {
                    deliverTo = callback->second;
                }
                if (const auto live = subscriptionLiveness.find(handle->second); live != subscriptionLiveness.end()) {
                    live->second.lastAnswer = std::chrono::steady_clock::now();
                }
            }
            const NotificationMessage& message = response->notificationMessage;
            if (!message.notificationData.empty()) {
                pendingAcknowledgements.emplace_back(response->subscriptionId, message.sequenceNumber);
            }
            replace = subscriptions != 0;
        } else {
            // What the server did not take is acknowledged again with the next request.
            for (const SubscriptionAcknowledgement& ack : request->subscriptionAcknowledgements) {
                if (subscriptionHandles.count(ack.subscriptionId) != 0) {
                    pendingAcknowledgements.push_back(ack);
                }
            }
            request->subscriptionAcknowledgements.clear();
            if (ConnectionDetail::isBad(request->header.sendResult)) {
                // Never sent: the channel is going; the reconnect starts the loop again.
                replace = false;
            } else if (status == StatusCode::BadNoSubscription || status == StatusCode::BadSubscriptionIdInvalid) {
                // The server ended the subscriptions (their lifetime passed, or it dropped them): a
                // replacement would be answered the same way at once. They are created again on
                // this session, and their answers start the loop again; those created after this
                // request went out are not what it speaks of.
                replace = false;
                for (const auto& [handle, live] : subscriptionLiveness) {
                    if (live.created <= tag->sent && subscriptionsBeingDeleted.count(handle) == 0 &&
                        subscriptionsBeingRecreated.insert(handle).second) {
                        lost.push_back(handle);
                    }
                }
            } else if (endsTheSession(status)) {
                // The server would answer a replacement the same way at once: the loop would spin
                // until the watchdog notices; the reconnect starts it again.
                replace = false;
            } else if (status == StatusCode::BadTooManyPublishRequests) {
                // The server holds more than it takes: one fewer, but never none.
                replace = publishRequestsOutstanding == 0;
            } else {
                const bool usable =
                    connectionState == ConnectionState::Connected ||
                    (connectionState == ConnectionState::Connecting && sessionState == ConnectionState::Connected);
                replace = usable;
            }
            replace = replace && subscriptions != 0;
        }
        if (replace) {
            if (secureChannelState != ConnectionState::Connected) {
                spdlog::info(
                    "[{}]: Not sending publish request after receiving of the publish response. Channel is {}, "
                    "session is {}, desired connection state is {}.",
                    connectionName, Utils::toString(secureChannelState, "en"), Utils::toString(sessionState, "en"),
                    Utils::toString(requestedState, "en"));
                replace = false;
            } else {
                ++publishRequestsOutstanding;
                acknowledgements = std::move(pendingAcknowledgements);
                pendingAcknowledgements.clear();
            }
        }
    }

    if (!good) {
        spdlog::warn("[{}]: Received failed Publish response with id = {}, result [{}] at {}/{}", connectionName,
                     response->header.requestId, Utils::toString(status, true), "OpcUaSdk/Connection", __LINE__);
    } else if (spdlog::should_log(spdlog::level::trace)) {
        const NotificationMessage& message = response->notificationMessage;
        if (message.notificationData.empty()) {
            spdlog::trace("[{}]: Received keep-alive message in Publish response with id = {}, sequence number = {}",
                          connectionName, response->header.requestId, message.sequenceNumber);
        } else {
            spdlog::trace("[{}]: Publish response with id = {}, sequence number = {} has {} notification data.",
                          connectionName, response->header.requestId, message.sequenceNumber,
                          message.notificationData.size());
        }
    }
    if (good) {
        for (const ExtensionObject::Ptr& data : response->notificationMessage.notificationData) {
            const auto* changes = dynamic_cast<const DataChangeNotification*>(data.get());
            if (changes) {
                if (spdlog::should_log(spdlog::level::trace)) {
                    spdlog::trace(
                        "[{}]: Publish response with id = {} in data change notification has {} data change values",
                        connectionName, response->header.requestId, changes->monitoredItems.size());
                }
                if (!changes->monitoredItems.empty()) {
                    dataChangesReceived = true;
                }
            }
        }
    }
    if (replace) {
        sendPublishRequest(timeoutHint, std::move(acknowledgements), generation);
    }
    if (!lost.empty()) {
        const OperationResult reason(status, fmt::format("The server has ended {} subscription(s) of the session "
                                                         "({}); creating them again.",
                                                         lost.size(), Utils::toString(status, true)));
        enqueueTask([this, lost, reason] { recreateLostSubscriptions(lost, reason); },
                    "the re-creation of subscriptions the server ended", true);
    }
    if (deliverTo && !shuttingDown) {
        deliverTo(response->notificationMessage);
    }
    return true;
}

void Connection::notifyItemsDisconnected(StatusCode status)
{
    std::vector<std::pair<NotificationCallback, std::shared_ptr<DataChangeNotification>>> deliveries;
    {
        std::lock_guard lock(stateMutex);
        const DateTime now(true);
        for (const auto& [handle, request] : monitoredItemRequests) {
            const auto callback = notificationCallbacks.find(handle);
            if (callback == notificationCallbacks.end() || !callback->second) {
                continue;
            }
            auto changes = std::make_shared<DataChangeNotification>();
            changes->monitoredItems.reserve(request->itemsToCreate.size());
            for (const MonitoredItemCreateRequest& item : request->itemsToCreate) {
                MonitoredItemNotification value;
                value.clientHandle = item.monitoringParameters.clientHandle;
                const ReadValueId& monitored = item.itemToMonitor;
                // The server state variable reads "communication fault" (7) while the server is out of reach.
                if (monitored.nodeId == NodeId(2259, 0) && monitored.attributeId == valueAttributeId) {
                    value.dataValue.value = Variant(int32_t{7});
                    value.dataValue.statusCode = StatusCode::Good;
                } else {
                    value.dataValue.statusCode = status;
                }
                value.dataValue.sourceTimestamp = now;
                value.dataValue.serverTimestamp = now;
                changes->monitoredItems.push_back(std::move(value));
            }
            deliveries.emplace_back(callback->second, std::move(changes));
        }
    }
    for (auto& [callback, changes] : deliveries) {
        if (shuttingDown) {
            return;
        }
        NotificationMessage message;
        message.publishTime = DateTime(true);
        message.notificationData.push_back(changes);
        callback(message);
    }
}

void Connection::checkSubscriptionsAlive(std::unique_lock<std::recursive_mutex>& lock)
{
    std::vector<uint32_t> lost;
    uint64_t silentFor = 0;
    uint64_t lifetime = 0;
    const auto now = std::chrono::steady_clock::now();
    for (const auto& [handle, live] : subscriptionLiveness) {
        const auto silence =
            static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now - live.lastAnswer).count());
        if (live.lifetime == 0 || silence <= live.lifetime || subscriptionsBeingRecreated.count(handle) != 0 ||
            subscriptionsBeingDeleted.count(handle) != 0) {
            continue;
        }
        subscriptionsBeingRecreated.insert(handle);
        lost.push_back(handle);
        silentFor = std::max(silentFor, silence);
        lifetime = std::max(lifetime, live.lifetime);
    }
    if (lost.empty()) {
        return;
    }
    const OperationResult reason(StatusCode::BadTimeout,
                                 fmt::format("{} subscription(s) delivered nothing for {} ms, longer than their "
                                             "lifetime of {} ms; creating them again.",
                                             lost.size(), silentFor, lifetime));
    lock.unlock();
    enqueueTask([this, lost, reason] { recreateLostSubscriptions(lost, reason); },
                "the re-creation of silent subscriptions", true);
    lock.lock();
}

void Connection::recreateLostSubscriptions(const std::vector<uint32_t>& handles, const OperationResult& reason)
{
    const std::string connectionName = GetName();
    spdlog::warn("[{}]: {}", connectionName, reason.toString());
    {
        std::unique_lock lock(stateMutex);
        if (shuttingDown || connectionState != ConnectionState::Connected ||
            sessionState != ConnectionState::Connected) {
            // The next connect creates them all again.
            for (const uint32_t handle : handles) {
                subscriptionsBeingRecreated.erase(handle);
            }
            return;
        }
        // Said in the connection's status: the session is up, but these deliver nothing meanwhile.
        callStateChangeCallback(lock, ConnectionState::Connected, reason);
    }
    for (const uint32_t handle : handles) {
        std::shared_ptr<CreateSubscriptionRequest> subscription;
        std::shared_ptr<CreateMonitoredItemsRequest> items;
        NotificationCallback notify;
        {
            std::lock_guard lock(stateMutex);
            const auto remembered = subscriptionRequests.find(handle);
            const auto callback = notificationCallbacks.find(handle);
            if (remembered == subscriptionRequests.end() || callback == notificationCallbacks.end() ||
                subscriptionsBeingDeleted.count(handle) != 0) {
                subscriptionsBeingRecreated.erase(handle);
                continue;
            }
            subscription = std::make_shared<CreateSubscriptionRequest>(*remembered->second);
            subscription->header = RequestHeader();
            subscription->clientHandle = handle;
            notify = callback->second;
            subscriptionLiveness.erase(handle);
            if (const auto found = monitoredItemRequests.find(handle); found != monitoredItemRequests.end()) {
                items = std::make_shared<CreateMonitoredItemsRequest>(*found->second);
                items->header = RequestHeader();
                items->subscriptionId = handle;
            }
        }
        ServiceCallback<CreateSubscriptionRequest, CreateSubscriptionResponse> onCreated =
            [this, handle, items](std::shared_ptr<CreateSubscriptionRequest>& sent,
                                  std::shared_ptr<CreateSubscriptionResponse>& answer) {
                if (ConnectionDetail::isBad(answer->header.serviceResult)) {
                    notifyItemsOfSubscription(handle, answer->header.serviceResult);
                } else if (items) {
                    std::shared_ptr<CreateMonitoredItemsRequest> toCreate = items;
                    send(toCreate, false);
                }
                return onCreateSubscriptionResponse(sent, answer);
            };
        send(subscription, notify, false, std::move(onCreated));
    }
}

} // namespace TEV::OpcUa
