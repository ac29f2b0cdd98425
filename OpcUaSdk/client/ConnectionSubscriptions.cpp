/*
 * Creates and deletes subscriptions and monitored items for a connection, speaking to the caller
 * in client handles and translating them to server ids before a request goes out. The send()
 * overloads update the shared maps under stateMutex and then pass the request to sendRequest.
 * Creations allowed off-line are stored in subscriptionRequests and monitoredItemRequests and
 * answered at once, and a subscription must be stored there before items can be stored for it.
 * Item requests above the configured limit are split into parts whose answers are merged into one.
 * Answers to deletions first clean the maps and then reach the caller's callback.
 */
#include "ConnectionRequests.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <unordered_set>

namespace TEV::OpcUa {

namespace {

using MonitoredItemsCallback = ServiceCallback<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>;

// Marks a handle in serverSubscriptionIds that is registered but has no server id yet. Code that
// needs a real id has to test for it: deletion treats such a handle as unknown.
constexpr uint32_t serverIdUnknown = 0xFFFFFFFFu;

template <typename Response>
std::future<std::shared_ptr<Response>> readyFuture(std::shared_ptr<Response> response)
{
    // The shared state of the future outlives this local promise, so get() on the returned future
    // yields the response without waiting. It serves answers made up locally.
    std::promise<std::shared_ptr<Response>> promise;
    promise.set_value(std::move(response));
    return promise.get_future();
}

// The pieces of a request sent in parts: the caller hears once, when every part has been answered.
struct MonitoredItemsParts {
    // Guards remaining, nextPart and partResponses while answers arrive. combine() takes no lock:
    // it runs after remaining has reached zero, when no further answer is expected to write a
    // slot.
    std::mutex mutex;
    // Parts without an answer so far. Whoever brings it to zero fulfils the promise, which may be
    // set once only.
    size_t remaining = 0;
    // The first part not yet sent.
    size_t nextPart = 0;
    // The caller's whole request, kept for the final callback and for the size of the combined
    // result list.
    std::shared_ptr<CreateMonitoredItemsRequest> request;
    std::vector<std::shared_ptr<CreateMonitoredItemsRequest>> partRequests;
    // Has the same indexes as partRequests and is sized before the first send, so the slot of a
    // part that was never sent stays null.
    std::vector<std::shared_ptr<CreateMonitoredItemsResponse>> partResponses;
    MonitoredItemsCallback callback;
    std::promise<std::shared_ptr<CreateMonitoredItemsResponse>> promise;

    // One response with a result per item of the whole request, in request order.
    std::shared_ptr<CreateMonitoredItemsResponse> combine() const
    {
        auto combined = std::make_shared<CreateMonitoredItemsResponse>();
        combined->results.reserve(request->itemsToCreate.size());
        bool headerTaken = false;
        for (size_t part = 0; part < partRequests.size(); ++part) {
            const std::shared_ptr<CreateMonitoredItemsResponse>& response = partResponses[part];
            // A null slot means the part got no answer; its items are then reported with
            // BadInternalError.
            const StatusCode status = response ? response->header.serviceResult : StatusCode::BadInternalError;
            // The header comes from the first answered part and gives way once, to the first bad
            // one after it. With parts answering Good, BadTimeout and BadInternalError the
            // combined header says BadTimeout. A part without a response leaves the header alone
            // and shows up in the item results.
            if (response && (!headerTaken || (ConnectionDetail::isBad(status) &&
                                              !ConnectionDetail::isBad(combined->header.serviceResult)))) {
                combined->header = response->header;
                headerTaken = true;
            }
            const std::vector<MonitoredItemCreateRequest>& items = partRequests[part]->itemsToCreate;
            for (size_t index = 0; index < items.size(); ++index) {
                // The index test covers a server that returns fewer results than items, so the
                // combined list keeps one entry per requested item.
                if (response && !ConnectionDetail::isBad(status) && index < response->results.size()) {
                    combined->results.push_back(response->results[index]);
                } else {
                    MonitoredItemCreateResult missing;
                    // If a part of three items is answered as good with two results, the third
                    // item gets BadUnexpectedError. If the whole part failed with BadTimeout, all
                    // three get BadTimeout.
                    missing.statusCode = ConnectionDetail::isBad(status) ? status : StatusCode::BadUnexpectedError;
                    // There is no server id for a failed item, so its client handle is put here to
                    // let the caller tell which item it was.
                    missing.monitoredItemId = items[index].monitoringParameters.clientHandle;
                    combined->results.push_back(std::move(missing));
                }
            }
        }
        return combined;
    }
};

} // namespace

void Connection::setClientHandles(std::shared_ptr<CreateMonitoredItemsRequest>& request)
{
    // send() calls this with stateMutex already held, which works because the mutex is recursive.
    std::lock_guard lock(stateMutex);
    for (MonitoredItemCreateRequest& item : request->itemsToCreate) {
        // Handles are written into the caller's own request. One chosen by the caller is kept, so
        // sending the same request again reuses its handles.
        if (item.monitoringParameters.clientHandle == MonitoringParameters::clientHandleNotSet) {
            item.monitoringParameters.clientHandle = nextMonitoredItemHandle++;
        }
    }
    // The request names its subscription by client handle. If the handle is not registered, the
    // server id field stays as the caller left it.
    const auto server = serverSubscriptionIds.find(request->subscriptionId);
    if (server != serverSubscriptionIds.end()) {
        request->actualServerSideSubscriptionId = server->second;
    }
}

std::future<std::shared_ptr<CreateSubscriptionResponse>>
Connection::send(std::shared_ptr<CreateSubscriptionRequest>& request, const NotificationCallback& notificationCallback,
                 bool allowOffline, ServiceCallback<CreateSubscriptionRequest, CreateSubscriptionResponse> callback)
{
    std::unique_lock lock(stateMutex);
    // The new handle is stored in the caller's request, so sending that request a second time
    // counts as creating the same subscription again.
    if (request->clientHandle == CreateSubscriptionRequest::clientHandleNotSet) {
        request->clientHandle = nextSubscriptionHandle++;
    }
    const uint32_t handle = request->clientHandle;
    // Registered before anything is sent, so the callback is in place by the time the server can
    // answer. A repeated call replaces the earlier callback.
    notificationCallbacks[handle] = notificationCallback;
    // A subscription created again leaves its earlier server id: that id no longer counts as a
    // subscription of the publish loop and its unsent acknowledgements go with it.
    const auto known = serverSubscriptionIds.find(handle);
    if (known != serverSubscriptionIds.end() && known->second != serverIdUnknown) {
        const uint32_t oldServerId = known->second;
        const auto old = subscriptionHandles.find(oldServerId);
        // The reverse entry is removed only while it still points to this handle; an entry that
        // now belongs to another subscription must survive.
        if (old != subscriptionHandles.end() && old->second == handle) {
            subscriptionHandles.erase(old);
        }
        std::erase_if(pendingAcknowledgements, [oldServerId](const SubscriptionAcknowledgement& ack) {
            return ack.subscriptionId == oldServerId;
        });
    }
    // Until a real id is stored, a DeleteSubscriptions request for this handle is refused.
    serverSubscriptionIds[handle] = serverIdUnknown;

    if (!allowOffline || sessionState == ConnectionState::Connected) {
        // Releases this method's hold on the mutex, so that it does not span the sending. Without
        // allowOffline this path is taken even when the connection is not up.
        lock.unlock();
        return sendRequest<CreateSubscriptionRequest, CreateSubscriptionResponse>(request, std::move(callback));
    }

    // What is remembered is a separate object, so later changes the caller makes to its request do
    // not reach it. A second off-line call for the same handle replaces the first copy.
    auto copy = std::make_shared<CreateSubscriptionRequest>();
    copy->header = request->header;
    copy->context = request->context;
    copy->requestedPublishingInterval = request->requestedPublishingInterval;
    copy->requestedLifetimeCount = request->requestedLifetimeCount;
    copy->requestedMaxKeepAliveCount = request->requestedMaxKeepAliveCount;
    copy->maxNotificationsPerPublish = request->maxNotificationsPerPublish;
    copy->publishingEnabled = request->publishingEnabled;
    copy->priority = request->priority;
    copy->clientHandle = handle;
    subscriptionRequests[handle] = copy;

    auto response = std::make_shared<CreateSubscriptionResponse>();
    // Tells the caller that the subscription is accepted but does not exist on the server yet.
    response->header.serviceResult = StatusCode::GoodCompletesAsynchronously;
    response->header.timestamp = DateTime(true);
    // The client handle serves as the subscription id towards the caller; later item and delete
    // requests look it up in the maps.
    response->subscriptionId = handle;
    response->serverSubscriptionId = serverIdUnknown;
    // The mutex is recursive: the callback may call into the connection again.
    if (callback) {
        callback(request, response);
    }
    return readyFuture(response);
}

std::future<std::shared_ptr<CreateMonitoredItemsResponse>>
Connection::send(std::shared_ptr<CreateMonitoredItemsRequest>& request, bool allowOffline,
                 MonitoredItemsCallback callback)
{
    std::unique_lock lock(stateMutex);
    // Must come before the items are copied below: the remembered items and the results are both
    // identified by these handles.
    setClientHandles(request);
    if (!allowOffline || sessionState == ConnectionState::Connected) {
        lock.unlock();
        return sendMonitoredItemsInParts(request, std::move(callback));
    }

    // Off-line: the items are remembered for the subscription, which must be one this connection
    // will create; items of an unknown subscription could never be created and are refused.
    StatusCode result = StatusCode::BadInternalError;
    // A request without a subscription handle keeps BadInternalError, while a handle that was not
    // remembered gets BadSubscriptionIdInvalid. Both count as refused and are logged.
    const uint32_t handle = request->subscriptionId;
    if (handle != CreateSubscriptionRequest::clientHandleNotSet) {
        if (subscriptionRequests.count(handle) == 0 || notificationCallbacks.count(handle) == 0) {
            result = StatusCode::BadSubscriptionIdInvalid;
        } else {
            const auto remembered = monitoredItemRequests.find(handle);
            if (remembered != monitoredItemRequests.end()) {
                std::vector<MonitoredItemCreateRequest>& items = remembered->second->itemsToCreate;
                // Only the items are added; header, context and timestampsToReturn stay those of
                // the first remembered call. Two calls with 3 and 4 items leave one request with
                // 7.
                items.insert(items.end(), request->itemsToCreate.begin(), request->itemsToCreate.end());
            } else {
                auto copy = std::make_shared<CreateMonitoredItemsRequest>(*request);
                copy->subscriptionId = handle;
                // The callback is copied, not moved, because it is still called at the end of this
                // method.
                copy->context = MonitoredItemsCallback(callback);
                monitoredItemRequests.emplace(handle, std::move(copy));
            }
            result = StatusCode::GoodCompletesAsynchronously;
        }
    }
    if (ConnectionDetail::isBad(result)) {
        spdlog::error("{}: CreateMonitoredItems for unknown subscription {} refused ({}).", GetName(), handle,
                      Utils::toString(result, true));
    }

    auto response = std::make_shared<CreateMonitoredItemsResponse>();
    response->header.serviceResult = result;
    response->header.timestamp = DateTime(true);
    response->results.reserve(request->itemsToCreate.size());
    for (const MonitoredItemCreateRequest& item : request->itemsToCreate) {
        MonitoredItemCreateResult itemResult;
        itemResult.statusCode = result;
        // Refused or accepted, each item gets a result of its own, with the client handle in place
        // of a server id.
        itemResult.monitoredItemId = item.monitoringParameters.clientHandle;
        response->results.push_back(std::move(itemResult));
    }
    if (callback) {
        callback(request, response);
    }
    return readyFuture(response);
}

size_t Connection::numberOfParts(size_t items)
{
    // The limit is copied under the lock and the arithmetic done after it. A limit of 0 means no
    // limit, and an empty request still counts as one part.
    uint32_t limit = 0;
    {
        std::lock_guard lock(stateMutex);
        limit = configuration.limits.maxMonitoredItemsPerCall;
    }
    if (limit == 0 || items <= limit) {
        return 1;
    }
    // Division rounded up: 2500 items with a limit of 1000 give (2500 + 999) / 1000 = 3 parts.
    return (items + limit - 1) / limit;
}

std::future<std::shared_ptr<CreateMonitoredItemsResponse>>
Connection::sendMonitoredItemsInParts(std::shared_ptr<CreateMonitoredItemsRequest>& request,
                                      MonitoredItemsCallback callback)
{
    // Client handles must be set by now, because the parts receive copies of the items and a
    // handle given later would not reach them.
    const size_t parts = numberOfParts(request->itemsToCreate.size());
    uint32_t configuredTimeout = 0;
    {
        std::lock_guard lock(stateMutex);
        configuredTimeout = configuration.connectionSettings.timeoutCreateMonitoredItems;
    }
    if (parts == 1) {
        // A timeout set by the caller is kept; otherwise it is derived from the configured value
        // and the number of items.
        if (request->header.timeoutHint == RequestHeader::timeoutNotSet) {
            request->header.timeoutHint =
                ConnectionDetail::itemsTimeoutHint(configuredTimeout, request->itemsToCreate.size());
        }
        return sendRequest<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>(request, std::move(callback));
    }
    // Spreads the items evenly instead of filling parts to the limit. 2500 items in 3 parts give
    // (2500 + 2) / 3 = 834 per part, so the parts hold 834, 834 and 832. The rounded-up size
    // cannot exceed the limit, and the last part is not empty.
    const size_t perPart = (request->itemsToCreate.size() + parts - 1) / parts;
    auto state = std::make_shared<MonitoredItemsParts>();
    state->remaining = parts;
    state->request = request;
    state->callback = std::move(callback);
    state->partResponses.resize(parts);
    for (size_t part = 0; part < parts; ++part) {
        auto partRequest = std::make_shared<CreateMonitoredItemsRequest>();
        partRequest->header = request->header;
        partRequest->subscriptionId = request->subscriptionId;
        partRequest->actualServerSideSubscriptionId = request->actualServerSideSubscriptionId;
        partRequest->timestamsToReturn = request->timestamsToReturn;
        partRequest->context = request->context;
        const size_t first = part * perPart;
        // The range is half open, and the last part is cut at the end of the list: in the example
        // it runs from 1668 to 2500, not to 2502.
        const size_t last = std::min(first + perPart, request->itemsToCreate.size());
        partRequest->itemsToCreate.assign(request->itemsToCreate.begin() + static_cast<std::ptrdiff_t>(first),
                                          request->itemsToCreate.begin() + static_cast<std::ptrdiff_t>(last));
        // The hint is worked out from the items of this part, not from those of the whole request.
        if (partRequest->header.timeoutHint == RequestHeader::timeoutNotSet) {
            partRequest->header.timeoutHint =
                ConnectionDetail::itemsTimeoutHint(configuredTimeout, partRequest->itemsToCreate.size());
        }
        state->partRequests.push_back(std::move(partRequest));
    }
    // Taken before the first send, since the last answer may fulfil the promise while this method
    // is still running.
    std::future<std::shared_ptr<CreateMonitoredItemsResponse>> future = state->promise.get_future();
    const std::string connectionName = GetName();
    // Weak, so that parts still waiting do not keep the connection alive.
    const std::weak_ptr<Connection> weakSelf = getWeakPtrFromThis();
    // Only a few parts are on their way at a time: each answer sends the next waiting part.
    auto sendPart = std::make_shared<std::function<void(size_t)>>();
    *sendPart = [state, connectionName, weakSelf,
                 weakSend = std::weak_ptr<std::function<void(size_t)>>(sendPart)](size_t part) {
        const std::shared_ptr<Connection> self = weakSelf.lock();
        // The function knows itself only weakly, as a strong capture would be a cycle that is
        // never freed. After this method returns, the strong copy in each part's callback keeps it
        // alive.
        const std::shared_ptr<std::function<void(size_t)>> next = weakSend.lock();
        if (!self || !next) {
            // The connection is gone: this part and those not sent yet get no answer; the caller
            // hears of them as failed once the parts on their way are answered.
            bool lastAnswer = false;
            {
                std::lock_guard lock(state->mutex);
                // Counts this part, already claimed, and those from nextPart on. With 5 parts,
                // part 2 in hand and nextPart at 3, that is 1 + 5 - 3 = 3: parts 2, 3 and 4.
                const size_t unanswered = 1 + state->partRequests.size() - state->nextPart;
                // Moved to the end so that answers still to come find no waiting part to send.
                state->nextPart = state->partRequests.size();
                // The minimum keeps the unsigned counter from wrapping below zero.
                state->remaining -= std::min(state->remaining, unanswered);
                lastAnswer = state->remaining == 0;
            }
            if (lastAnswer) {
                state->promise.set_value(state->combine());
            }
            return;
        }
        std::shared_ptr<CreateMonitoredItemsRequest> partRequest = state->partRequests[part];
        MonitoredItemsCallback onPart = [state, part, connectionName,
                                         next](std::shared_ptr<CreateMonitoredItemsRequest>&,
                                               std::shared_ptr<CreateMonitoredItemsResponse>& response) {
            std::optional<size_t> waiting;
            bool lastAnswer = false;
            {
                std::lock_guard lock(state->mutex);
                state->partResponses[part] = response;
                if (state->nextPart < state->partRequests.size()) {
                    // The part is claimed under the lock, so two answers arriving together cannot
                    // send the same one.
                    waiting = state->nextPart++;
                }
                lastAnswer = --state->remaining == 0;
            }
            // Sent after the lock is released: the send function may lock state->mutex itself, and
            // that mutex is not recursive.
            if (waiting) {
                (*next)(*waiting);
            }
            if (!lastAnswer) {
                return true;
            }
            std::shared_ptr<CreateMonitoredItemsResponse> combined = state->combine();
            std::shared_ptr<CreateMonitoredItemsRequest> whole = state->request;
            if (state->callback) {
                // An exception from the caller's callback is caught here, because otherwise the
                // promise below would stay unset and a thread waiting on the future would not wake
                // with the result.
                try {
                    state->callback(whole, combined);
                } catch (const std::exception& error) {
                    spdlog::error("{}: callback of CreateMonitoredItems failed: {}", connectionName, error.what());
                }
            }
            // Set after the callback, so whoever waits on the future finds the callback already
            // finished.
            state->promise.set_value(combined);
            return true;
        };
        self->sendRequest<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>(partRequest, std::move(onPart));
    };
    size_t first = 0;
    {
        // nextPart has to be right before the first send, because an answer can arrive while the
        // loop below is still sending. If 2 of 5 parts may be in flight, parts 0 and 1 go out here
        // and nextPart starts at 2.
        std::lock_guard lock(state->mutex);
        first = std::min(parts, ConnectionDetail::itemRequestsInFlight);
        state->nextPart = first;
    }
    for (size_t part = 0; part < first; ++part) {
        (*sendPart)(part);
        const StatusCode sent = state->partRequests[part]->header.sendResult;
        // The caller looks at its own request, so the first bad send result among these initial
        // parts is copied there. Parts sent later report through the combined response.
        if (ConnectionDetail::isBad(sent) && !ConnectionDetail::isBad(request->header.sendResult)) {
            request->header.sendResult = sent;
        }
    }
    return future;
}

std::future<std::shared_ptr<DeleteMonitoredItemsResponse>>
Connection::send(std::shared_ptr<DeleteMonitoredItemsRequest>& request,
                 ServiceCallback<DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse> callback)
{
    // The client handles of the items that go on the wire, in wire order, for the answer.
    auto sentHandles = std::make_shared<std::vector<uint32_t>>();
    {
        std::lock_guard lock(stateMutex);
        const auto server = serverSubscriptionIds.find(request->subscriptionId);
        if (server != serverSubscriptionIds.end()) {
            request->internalData1 = server->second;
        }
        // The list may hold ids from an earlier send of the same request, so it is built afresh.
        request->internalData2.clear();
        if (request->header.timeoutHint == RequestHeader::timeoutNotSet) {
            request->header.timeoutHint = ConnectionDetail::itemsTimeoutHint(
                configuration.connectionSettings.timeoutGeneral, request->monitoredItemIds.size());
        }
        for (const uint32_t handle : request->monitoredItemIds) {
            // Handles without a server id are left out, so positions on the wire can differ from
            // monitoredItemIds. For handles 7, 8 and 9 with 8 unknown, the second result belongs
            // to 9, which is why sentHandles is kept alongside.
            const auto item = serverMonitoredItemIds.find(handle);
            if (item != serverMonitoredItemIds.end()) {
                request->internalData2.push_back(item->second);
                sentHandles->push_back(handle);
            }
        }
    }
    // Items the server deleted are forgotten: they are not created again after a reconnect.
    auto forgetDeleted = [this, sentHandles,
                          callback = std::move(callback)](std::shared_ptr<DeleteMonitoredItemsRequest>& answered,
                                                          std::shared_ptr<DeleteMonitoredItemsResponse>& response) {
        if (!ConnectionDetail::isBad(response->header.serviceResult)) {
            std::unordered_set<uint32_t> deleted;
            for (size_t index = 0; index < sentHandles->size() && index < response->results.size(); ++index) {
                const StatusCode status = response->results[index];
                // An id the server does not know is as good as deleted, so it is forgotten too.
                // Items that failed for another reason stay remembered.
                if (!ConnectionDetail::isBad(status) || status == StatusCode::BadMonitoredItemIdInvalid) {
                    deleted.insert((*sentHandles)[index]);
                }
            }
            std::lock_guard lock(stateMutex);
            for (const uint32_t handle : deleted) {
                serverMonitoredItemIds.erase(handle);
            }
            const auto remembered = monitoredItemRequests.find(answered->subscriptionId);
            if (!deleted.empty() && remembered != monitoredItemRequests.end()) {
                // The remembered request may be on its way to the server: it is replaced, not changed.
                auto copy = std::make_shared<CreateMonitoredItemsRequest>(*remembered->second);
                std::erase_if(copy->itemsToCreate, [&deleted](const MonitoredItemCreateRequest& item) {
                    return deleted.count(item.monitoringParameters.clientHandle) != 0;
                });
                // An entry without items is removed, so the map holds no empty request for the
                // subscription.
                if (copy->itemsToCreate.empty()) {
                    monitoredItemRequests.erase(remembered);
                } else {
                    remembered->second = std::move(copy);
                }
            }
        }
        // The lock above has ended with its block, so the caller's callback runs without it and
        // sees the maps already updated.
        return callback ? callback(answered, response) : true;
    };
    return sendRequest<DeleteMonitoredItemsRequest, DeleteMonitoredItemsResponse>(request, std::move(forgetDeleted));
}

std::future<std::shared_ptr<DeleteSubscriptionsResponse>>
Connection::send(std::shared_ptr<DeleteSubscriptionsRequest>& request,
                 ServiceCallback<DeleteSubscriptionsRequest, DeleteSubscriptionsResponse> callback)
{
    // The first handle that has no server id. One such handle fails the whole request, and nothing
    // is sent.
    std::optional<uint32_t> unknown;
    {
        std::lock_guard lock(stateMutex);
        request->internalds.clear();
        for (const uint32_t handle : request->subscriptionIds) {
            const auto server = serverSubscriptionIds.find(handle);
            if (server == serverSubscriptionIds.end() || server->second == serverIdUnknown) {
                unknown = handle;
                break;
            }
            request->internalds.push_back(server->second);
        }
        if (!unknown) {
            // Marked only after every handle was translated, so a refused request leaves no marks
            // behind. The answer removes them again.
            subscriptionsBeingDeleted.insert(request->subscriptionIds.begin(), request->subscriptionIds.end());
        }
    }
    if (unknown) {
        const OperationResult failure(StatusCode::BadInternalError,
                                      "Failed to convert client id " + std::to_string(*unknown) + " to server id.");
        spdlog::critical("[{}]: {}", GetName(),
                         "Exception [" + failure.toString() + "] caught at " + sourceLocation(__LINE__));
        auto response = std::make_shared<DeleteSubscriptionsResponse>();
        // Only the header carries the failure; the response has no result per subscription.
        response->header.serviceResult = failure.code;
        response->header.timestamp = DateTime(true);
        if (callback) {
            callback(request, response);
        }
        return readyFuture(response);
    }
    // Subscriptions the server deleted are forgotten with their items and their callback: nothing
    // of them is created again, and the publish loop ends with the last of them.
    auto forgetDeleted = [this,
                          callback = std::move(callback)](std::shared_ptr<DeleteSubscriptionsRequest>& answered,
                                                          std::shared_ptr<DeleteSubscriptionsResponse>& response) {
        {
            std::lock_guard lock(stateMutex);
            for (const uint32_t handle : answered->subscriptionIds) {
                // The marks go whatever the service result is; otherwise a subscription whose
                // deletion failed would stay marked as being deleted.
                subscriptionsBeingDeleted.erase(handle);
            }
        }
        if (!ConnectionDetail::isBad(response->header.serviceResult)) {
            std::unique_lock lock(stateMutex);
            for (size_t index = 0; index < answered->subscriptionIds.size() && index < response->results.size();
                 ++index) {
                const StatusCode status = response->results[index];
                // As with items, an id unknown to the server counts as deleted. Any other failure
                // keeps the subscription and all that is remembered of it.
                if (!ConnectionDetail::isBad(status) || status == StatusCode::BadSubscriptionIdInvalid) {
                    forgetSubscription(lock, answered->subscriptionIds[index]);
                }
            }
        }
        return callback ? callback(answered, response) : true;
    };
    return sendRequest<DeleteSubscriptionsRequest, DeleteSubscriptionsResponse>(request, std::move(forgetDeleted));
}

void Connection::forgetSubscription(std::unique_lock<std::recursive_mutex>&, uint32_t handle)
{
    // The unnamed lock parameter obliges the caller to hold stateMutex, since several maps change
    // here that must agree with each other. A handle missing from some of them is no error.
    const auto server = serverSubscriptionIds.find(handle);
    if (server != serverSubscriptionIds.end()) {
        const uint32_t serverId = server->second;
        const auto reverse = subscriptionHandles.find(serverId);
        if (reverse != subscriptionHandles.end() && reverse->second == handle) {
            subscriptionHandles.erase(reverse);
        }
        // Acknowledgements are kept by server id, so they have to be dropped while that id can
        // still be looked up.
        std::erase_if(pendingAcknowledgements,
                      [serverId](const SubscriptionAcknowledgement& ack) { return ack.subscriptionId == serverId; });
        serverSubscriptionIds.erase(server);
    }
    const auto items = monitoredItemRequests.find(handle);
    if (items != monitoredItemRequests.end()) {
        // serverMonitoredItemIds does not say which subscription an item belongs to. The
        // remembered request is the list of its handles and must be read before it is erased.
        for (const MonitoredItemCreateRequest& item : items->second->itemsToCreate) {
            serverMonitoredItemIds.erase(item.monitoringParameters.clientHandle);
        }
        monitoredItemRequests.erase(items);
    }
    subscriptionRequests.erase(handle);
    notificationCallbacks.erase(handle);
    subscriptionLiveness.erase(handle);
}

size_t Connection::getNumberOfSubscriptions()
{
    std::lock_guard lock(stateMutex);
    // Counts remembered creation requests, including those stored off-line that the server has not
    // seen yet.
    return subscriptionRequests.size();
}

size_t Connection::getNumberOfMonitoredItems()
{
    std::lock_guard lock(stateMutex);
    size_t count = 0;
    for (const auto& [handle, request] : monitoredItemRequests) {
        // Adds up the items over all subscriptions: remembered requests with 3 and 4 items give 7.
        count += request->itemsToCreate.size();
    }
    return count;
}

} // namespace TEV::OpcUa
