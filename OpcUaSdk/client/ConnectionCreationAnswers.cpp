/*
 * Processes the answers that create subscriptions and monitored items, and creates the remembered
 * ones again on a new connection. Server ids are stored in maps and replaced by client handles
 * before callers see an answer. During a connect, each answer also counts down its step: the last
 * subscription answer starts the monitored items, and the last item answer ends the attempt.
 * Counters and maps are changed under stateMutex, while user callbacks run outside it. A refused
 * subscription or item is reported, and the attempt fails only when the server took none of a
 * step's requests.
 */
#include "ConnectionRequests.h"

#include <opcua/types/Formatters.h>

#include <algorithm>
#include <cmath>
#include <unordered_set>

namespace TEV::OpcUa {

namespace {

using MonitoredItemsCallback = ServiceCallback<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>;

// Marks a handle that has no subscription on the server. Look-ups treat it just like a missing
// entry.
constexpr uint32_t unknownServerId = 0xFFFFFFFFu;

} // namespace

// Records the outcome of one CreateSubscription call, then decides whether it starts the publish
// loop and whether it ends the re-creation step. An answer without a known context skips all this
// and is only dispatched.
void Connection::processResponse(std::shared_ptr<CreateSubscriptionResponse>& response)
{
    const std::string connectionName = GetName();
    spdlog::trace("[{}]: CreateSubscription response: request id = {}, subscription id = {}, revised parameters: "
                  "publishing interval = {}, keep alive count = {}, life time count = {}",
                  connectionName, response->header.requestId, response->subscriptionId,
                  response->revisedPublishingInterval, response->revisedMaxKeepAliveCount,
                  response->revisedLifetimeCount);
    std::shared_ptr<ClientContext> record;
    if (getRequestContext(response->header.requestId, record, false)) {
        // The ids and handles below come from the request, so an answer paired with another type
        // of request cannot be processed and is raised as a critical error.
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
        // The publish loop's time-out: the longest the server may stay silent for this subscription.
        const double keepAlive =
            static_cast<double>(response->revisedMaxKeepAliveCount) * response->revisedPublishingInterval;
        // A keep-alive count of 10 at 500 ms gives 5000 ms, plus a margin of 10000, so 15000. The
        // product is clamped as a double before the cast: a negative value becomes 0, and a huge
        // one leaves room for the margin, so the 32-bit sum cannot wrap.
        uint32_t timeout =
            static_cast<uint32_t>(std::clamp(keepAlive, 0.0, static_cast<double>(0xFFFFFFFFu - 10000u))) + 10000u;
        {
            std::lock_guard lock(stateMutex);
            const uint32_t handle = request->clientHandle;
            // Read before the answer is rewritten below, where the same field receives the client
            // handle.
            const uint32_t serverId = response->subscriptionId;
            subscriptionsBeingRecreated.erase(handle);
            if (good) {
                // Kept in both directions: answers from the server name its id, while requests
                // from callers name the handle.
                subscriptionHandles[serverId] = handle;
                serverSubscriptionIds[handle] = serverId;
                // The time without contact after which the server drops the subscription: a
                // lifetime count of 30 at 500 ms gives 15000 ms. Both time stamps start at now, so
                // a new subscription does not look overdue.
                const double lifetime =
                    static_cast<double>(response->revisedLifetimeCount) * response->revisedPublishingInterval;
                const auto now = std::chrono::steady_clock::now();
                subscriptionLiveness[handle] = {static_cast<uint64_t>(std::max(lifetime, 0.0)), now, now};
            } else {
                // A failed creation has no server id: whatever the answer carries there is not one.
                serverSubscriptionIds[handle] = unknownServerId;
                subscriptionLiveness.erase(handle);
            }
            response->serverSubscriptionId = good ? serverId : unknownServerId;
            response->subscriptionId = handle;
            // Set before the copy below, so the remembered request carries the outcome with it.
            request->header.sendResult = response->header.serviceResult;
            // Only a subscription with a notification callback is remembered. A first creation
            // that fails is not; one remembered earlier stays and just takes over the bad result,
            // so the next connect tries it again.
            if (good && notificationCallbacks.count(handle) != 0) {
                subscriptionRequests[handle] = std::make_shared<CreateSubscriptionRequest>(*request);
            } else if (const auto remembered = subscriptionRequests.find(handle);
                       remembered != subscriptionRequests.end()) {
                remembered->second->header.sendResult = response->header.serviceResult;
            }
            if (good) {
                for (const auto& [rememberedHandle, remembered] : subscriptionRequests) {
                    // Counts the remembered subscriptions whose latest result is not bad. A good
                    // answer that leaves this at zero does not start the loop.
                    subscriptionsCreated += ConnectionDetail::isBad(remembered->header.sendResult) ? 0 : 1;
                }
            }
            connecting = connectionState == ConnectionState::Connecting;
        }
        if (!good) {
            spdlog::error("[{}]: CreateSubscription failed with error [{}]", connectionName,
                          Utils::toString(response->header.serviceResult, true));
        }

        // The loop starts with every good answer outside the re-creation step, and once in it: with
        // the step's last answer (answers handled at the same time must not both take it for the last).
        // A subscription the server refuses does not end the attempt while it takes others: their
        // values flow, and the refused one is tried again with the next connect.
        bool startLoop = good && subscriptionsCreated != 0;
        // The state alone is not enough: the head of the queue shows that this answer belongs to
        // the re-creation step.
        if (connecting && getNextConnectionAction(false) == Action::RecreateSubscriptions) {
            size_t taken = 0;
            {
                std::lock_guard lock(stateMutex);
                if (good) {
                    ++subscriptionsTakenInStep;
                    // One loop serves the whole step, so it gets the longest time-out among the
                    // accepted subscriptions: 15000 and 40000 give 40000. A shorter one could
                    // expire while the slower subscription is rightly silent.
                    stepKeepAliveTimeout = std::max(stepKeepAliveTimeout, timeout);
                }
                taken = subscriptionsTakenInStep;
                timeout = stepKeepAliveTimeout;
            }
            bool last = true;
            // An answer that nobody counted is logged and then treated as the last, so the step
            // cannot hang on it.
            if (subscriptionsToRecreate == 0) {
                spdlog::critical("{}: Detected unexpected state (number of CreateSubscriptions requests is 0) at {}/{}",
                                 connectionName, "OpcUaSdk/Connection", __LINE__);
            } else {
                // fetch_sub returns the value before the subtraction. Three answers see 3, 2 and
                // 1, and only the one that sees 1 is the last, even when they are handled at the
                // same time.
                last = subscriptionsToRecreate.fetch_sub(1) == 1;
            }
            startLoop = last && taken != 0;
            if (last && taken == 0) {
                std::unique_lock lock(stateMutex);
                // The session is open but holds no subscription, so it is closed before the
                // attempt is reported as failed.
                closeSessionAndFail(lock, OperationResult(StatusCode::BadUnexpectedError,
                                                          "Failed to create subscription after Activate Session"));
            } else if (last) {
                // The finished step is taken off first; what is then at the head decides between
                // the monitored items and the end of the attempt.
                getNextConnectionAction(true);
                const Action next = getNextConnectionAction(false);
                if (next == Action::RecreateMonitoredItems) {
                    enqueueTask([this] { recreateMonitoredItems(); }, "the re-creation of monitored items", true);
                } else if (next == Action::SecureChannelOnly) {
                    finishConnectionAttempt(ConnectionState::Connected,
                                            OperationResult(StatusCode::Good, "Subscriptions created"));
                }
            }
        } else {
            // While re-creation answers are still outstanding, the loop is left to the last of
            // them.
            startLoop = startLoop && subscriptionsToRecreate == 0;
        }
        if (startLoop) {
            // The time-out is captured by value, as the task may run after this function has
            // returned.
            enqueueTask([this, timeout] { callPublishRequestsAfterCreateSubscription(timeout); },
                        "the start of the publish loop", true);
        }
    }
    // Comes last, so the caller's callback finds the maps up to date and its own handle in the
    // answer.
    dispatchToRecord<CreateSubscriptionRequest, CreateSubscriptionResponse>(response);
}

void Connection::recreateSubscriptions(
    std::vector<std::pair<std::shared_ptr<CreateSubscriptionRequest>, NotificationCallback>>& requests)
{
    for (auto& [request, callback] : requests) {
        // These requests may have been sent on an earlier connection, so the old handle is cleared
        // and the time stamp renewed before they go out again.
        request->header.requestHandle = 0;
        request->header.utcTime = DateTime(true);
        ServiceCallback<CreateSubscriptionRequest, CreateSubscriptionResponse> noop =
            [this](std::shared_ptr<CreateSubscriptionRequest>& sent,
                   std::shared_ptr<CreateSubscriptionResponse>& answer) {
                return onCreateSubscriptionResponse(sent, answer);
            };
        send(request, callback, false, std::move(noop));
    }
}

// Finds an accepted subscription that can carry the items of a refused one, and returns a copy of
// their request addressed to it. This is done only if the server refused for having too many
// subscriptions. The result is null for other refusals, for a handle without a remembered
// subscription or items, and when no subscription was accepted. The host is the one whose
// requested publishing interval is nearest.
std::shared_ptr<CreateMonitoredItemsRequest> Connection::hostForRefusedSubscription(uint32_t handle, StatusCode refusal)
{
    std::lock_guard lock(stateMutex);
    const auto refused = subscriptionRequests.find(handle);
    const auto items = monitoredItemRequests.find(handle);
    if (refusal != StatusCode::BadTooManySubscriptions || refused == subscriptionRequests.end() ||
        items == monitoredItemRequests.end()) {
        return nullptr;
    }
    const double wanted = refused->second->requestedPublishingInterval;
    uint32_t host = CreateSubscriptionRequest::clientHandleNotSet;
    double nearest = 0.0;
    for (const auto& [candidate, request] : subscriptionRequests) {
        const auto server = serverSubscriptionIds.find(candidate);
        // A host must exist on this server now: an entry without a server id, or with a bad last
        // result, could not take the items.
        if (candidate == handle || server == serverSubscriptionIds.end() || server->second == unknownServerId ||
            ConnectionDetail::isBad(request->header.sendResult)) {
            continue;
        }
        const double distance = std::abs(request->requestedPublishingInterval - wanted);
        // The first candidate is taken whatever its distance. If 500 is wanted, a subscription at
        // 1000 (distance 500) gives way to one at 100 (distance 400); at equal distance the one
        // found first stays.
        if (host == CreateSubscriptionRequest::clientHandleNotSet || distance < nearest) {
            host = candidate;
            nearest = distance;
        }
    }
    if (host == CreateSubscriptionRequest::clientHandleNotSet) {
        return nullptr;
    }
    spdlog::warn("{}: the server takes no more subscriptions: the {} monitored items of subscription {} go into "
                 "subscription {}.",
                 GetName(), items->second->itemsToCreate.size(), handle, host);
    // The items stay remembered for their own subscription, which the next connect tries again.
    auto copy = std::make_shared<CreateMonitoredItemsRequest>(*items->second);
    // From here on the answer is handled under the host's handle, so refusals of these items go to
    // the host's notification callback.
    copy->subscriptionId = host;
    return copy;
}

// Tells the subscriber that its items have no value, by sending one notification per remembered
// item with the given status. Without a callback or remembered items there is nobody to tell and
// nothing to say.
void Connection::notifyItemsOfSubscription(uint32_t handle, StatusCode status)
{
    NotificationCallback notify;
    auto changes = std::make_shared<DataChangeNotification>();
    {
        std::lock_guard lock(stateMutex);
        const auto callback = notificationCallbacks.find(handle);
        const auto items = monitoredItemRequests.find(handle);
        if (callback == notificationCallbacks.end() || !callback->second || items == monitoredItemRequests.end()) {
            return;
        }
        // The callback is copied and the items are gathered under the lock, so that the call at
        // the end needs neither the lock nor the maps.
        notify = callback->second;
        const DateTime now(true);
        changes->monitoredItems.reserve(items->second->itemsToCreate.size());
        for (const MonitoredItemCreateRequest& item : items->second->itemsToCreate) {
            MonitoredItemNotification value;
            value.clientHandle = item.monitoringParameters.clientHandle;
            value.dataValue.statusCode = status;
            value.dataValue.sourceTimestamp = now;
            value.dataValue.serverTimestamp = now;
            changes->monitoredItems.push_back(std::move(value));
        }
    }
    if (changes->monitoredItems.empty() || shuttingDown) {
        return;
    }
    NotificationMessage message;
    message.publishTime = DateTime(true);
    message.notificationData.push_back(changes);
    // Called without the lock taken above, so a slow callback does not hold up other threads
    // through it.
    notify(message);
}

void Connection::recreateMonitoredItems()
{
    // Copies are sent: the remembered requests may grow while these are on their way. They are
    // cut into parts of the server's per-call limit here, so every part counts as one request of
    // the step and only a few parts are on their way at a time.
    std::vector<std::pair<uint32_t, StatusCode>> refusedSubscriptions;
    std::vector<std::shared_ptr<CreateMonitoredItemsRequest>> copies;
    size_t requests = 0;
    uint64_t generation = 0;
    {
        std::lock_guard lock(stateMutex);
        // Each new connect raises this number. Sends started for this attempt compare it later and
        // stop once a newer attempt has begun.
        generation = publishGeneration;
        for (const auto& [handle, remembered] : monitoredItemRequests) {
            const auto subscription = subscriptionRequests.find(handle);
            if (subscription == subscriptionRequests.end()) {
                spdlog::warn(
                    "{}: {} monitored items of subscription {} are not created: the subscription does not exist.",
                    GetName(), remembered->itemsToCreate.size(), handle);
                continue;
            }
            const auto server = serverSubscriptionIds.find(handle);
            std::shared_ptr<CreateMonitoredItemsRequest> copy;
            // The subscription is remembered but does not exist on the server. Its items go to
            // another subscription if possible; otherwise they are reported as refused and the
            // remaining subscriptions go on.
            if (server == serverSubscriptionIds.end() || server->second == unknownServerId) {
                // The server's own refusal is preferred. If no bad result was recorded, the
                // missing server id is itself the reason given.
                const StatusCode refusal = ConnectionDetail::isBad(subscription->second->header.sendResult)
                                               ? subscription->second->header.sendResult
                                               : StatusCode::BadSubscriptionIdInvalid;
                copy = hostForRefusedSubscription(handle, refusal);
                if (!copy) {
                    spdlog::warn("{}: {} monitored items of subscription {} are not created: the server refused the "
                                 "subscription ({}).",
                                 GetName(), remembered->itemsToCreate.size(), handle, Utils::toString(refusal, true));
                    refusedSubscriptions.emplace_back(handle, refusal);
                    continue;
                }
            } else {
                copy = std::make_shared<CreateMonitoredItemsRequest>(*remembered);
                copy->subscriptionId = handle;
            }
            // The copy still carries values from its earlier send, so the handle and the time-out
            // are cleared; the time-out is worked out for each part when it is sent.
            copy->header.requestHandle = 0;
            copy->header.timeoutHint = RequestHeader::timeoutNotSet;
            const size_t parts = numberOfParts(copy->itemsToCreate.size());
            if (parts == 1) {
                copies.push_back(std::move(copy));
                continue;
            }
            // Rounded up so that the parts cover all items: 2500 items in 3 parts give (2500 + 2)
            // / 3 = 834 per part, hence 834, 834 and 832.
            const size_t perPart = (copy->itemsToCreate.size() + parts - 1) / parts;
            for (size_t first = 0; first < copy->itemsToCreate.size(); first += perPart) {
                auto part = std::make_shared<CreateMonitoredItemsRequest>();
                part->header = copy->header;
                part->subscriptionId = copy->subscriptionId;
                part->timestamsToReturn = copy->timestamsToReturn;
                // The context can hold the callback of the original caller. Each part needs it, as
                // each part is answered on its own.
                part->context = copy->context;
                // The last part may be shorter; without this limit the range would run past the
                // end of the items.
                const size_t last = std::min(first + perPart, copy->itemsToCreate.size());
                part->itemsToCreate.assign(copy->itemsToCreate.begin() + static_cast<std::ptrdiff_t>(first),
                                           copy->itemsToCreate.begin() + static_cast<std::ptrdiff_t>(last));
                copies.push_back(std::move(part));
            }
        }
        requests = copies.size();
        // The count is set before the first request goes out, or an early answer would find zero
        // and be taken for the last.
        monitoredItemsToRecreate = requests;
        monitoredItemsStepResult = StatusCode::Good;
        monitoredItemsTakenInStep = 0;
        monitoredItemsToSend.assign(copies.begin(), copies.end());
        // With nothing to send no answer will ever finish this step, so it is taken off here and
        // the attempt is completed below.
        if (requests == 0) {
            getNextConnectionAction(true);
        }
    }
    copies.clear();
    // Done after the lock is released, because user callbacks are called.
    for (const auto& [handle, refusal] : refusedSubscriptions) {
        notifyItemsOfSubscription(handle, refusal);
    }
    if (requests == 0) {
        finishConnectionAttempt(ConnectionState::Connected,
                                OperationResult(StatusCode::Good, "Monitored items created"));
        return;
    }
    // Starts the first few requests; each answer then sends one more, which keeps that number on
    // their way until the queue is empty. With fewer requests than that, the surplus calls find
    // the queue empty and return.
    for (size_t started = 0; started < ConnectionDetail::itemRequestsInFlight; ++started) {
        sendNextRecreatedMonitoredItems(generation);
    }
}

// Sends one waiting request, if this attempt is still the current one. Called for the first batch
// and again from each answer, so the queue drains without a loop or a thread of its own.
void Connection::sendNextRecreatedMonitoredItems(uint64_t generation)
{
    std::shared_ptr<CreateMonitoredItemsRequest> next;
    uint32_t configuredTimeout = 0;
    {
        std::lock_guard lock(stateMutex);
        // A late answer from an earlier attempt must not send the requests of a newer one, and
        // nothing more is sent once the attempt has ended.
        if (generation != publishGeneration || connectionState != ConnectionState::Connecting ||
            monitoredItemsToSend.empty()) {
            return;
        }
        next = std::move(monitoredItemsToSend.front());
        monitoredItemsToSend.pop_front();
        configuredTimeout = configuration.connectionSettings.timeoutCreateMonitoredItems;
    }
    // Stamped at the moment of sending, since the request may have waited in the queue for some
    // time.
    next->header.utcTime = DateTime(true);
    next->header.timeoutHint = ConnectionDetail::itemsTimeoutHint(configuredTimeout, next->itemsToCreate.size());
    // Each answer, a time-out included, lets the next waiting request go.
    MonitoredItemsCallback onAnswer = [this, generation](std::shared_ptr<CreateMonitoredItemsRequest>& sent,
                                                         std::shared_ptr<CreateMonitoredItemsResponse>& answer) {
        // The answer is handed on before the next request is sent. The generation is captured by
        // value, so the follow-up belongs to the same attempt.
        const bool result = onCreateMonitoredItemsResponse(sent, answer);
        sendNextRecreatedMonitoredItems(generation);
        return result;
    };
    send(next, false, std::move(onAnswer));
    if (ConnectionDetail::isBad(next->header.sendResult)) {
        std::unique_lock lock(stateMutex);
        // A request that never left gets no answer to count, so the step could not finish. The
        // waiting requests are dropped before the session is closed, so that none of them is sent
        // after it.
        monitoredItemsToSend.clear();
        closeSessionAndFail(lock, OperationResult(next->header.sendResult,
                                                  "Failed to send CreateMonitoredItems request during connection."));
    }
}

// Records the result of each item, tells the subscriber of refused ones and, during a connect,
// counts the answer towards the step. Work on shared state is done under the lock; callbacks and
// the end of the attempt follow after it.
void Connection::processResponse(std::shared_ptr<CreateMonitoredItemsResponse>& response)
{
    const std::string connectionName = GetName();
    std::shared_ptr<ClientContext> record;
    std::shared_ptr<CreateMonitoredItemsRequest> request;
    if (getRequestContext(response->header.requestId, record, false)) {
        if (auto* typed = record->typed<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>()) {
            request = typed->request;
        }
    }
    if (!request) {
        // Without the request the results cannot be matched to client handles, so the answer is
        // only passed on.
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
            // The call failed as a whole and there are no results per item, so every item of the
            // request is reported with the result of the service.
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
            // Asked once for the whole loop, so large requests do not pay for the check and the
            // formatting of each item.
            const bool traceItems = spdlog::should_log(spdlog::level::trace);
            for (size_t index = 0; index < items.size(); ++index) {
                const uint32_t clientHandle = items[index].monitoringParameters.clientHandle;
                // Results are matched to items by position. If the server returned fewer, the loop
                // stops before it reads past their end.
                if (index >= response->results.size()) {
                    spdlog::error(
                        "[{}]: CreateMonitoredItems response results size {} is less than in the request {}], "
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
                    // The server's id has to be stored before the line below overwrites it in the
                    // answer.
                    serverMonitoredItemIds[clientHandle] = result.monitoredItemId;
                }
                // Callers see their own handles only, whatever the outcome.
                result.monitoredItemId = clientHandle;
            }
        }

        connecting = connectionState == ConnectionState::Connecting;
        if (connecting) {
            if (getNextConnectionAction(false) == Action::RecreateMonitoredItems) {
                // Only the first failure is kept; it becomes the reason if the step ends with no
                // request accepted.
                if (!good && !ConnectionDetail::isBad(monitoredItemsStepResult)) {
                    monitoredItemsStepResult = serviceResult;
                }
                monitoredItemsTakenInStep += good ? 1 : 0;
                uint64_t before = monitoredItemsToRecreate.load();
                if (before == 0) {
                    spdlog::critical(
                        "{}: Detected unexpected state (number of CreateMonitoredItems requests is 0) at {}/{}.",
                        connectionName, "OpcUaSdk/Connection", __LINE__);
                    getNextConnectionAction(true);
                } else {
                    // The value before the subtraction tells whether this was the last answer:
                    // with two requests the answers see 2 and then 1, and only the second takes
                    // the step off the queue.
                    before = monitoredItemsToRecreate.fetch_sub(1);
                    if (before == 1) {
                        getNextConnectionAction(true);
                    }
                }
                // Covers the last answer (1) and the unexpected uncounted one (0); both leave the
                // step finished.
                if (before < 2) {
                    // This step is queued last, so the queue should now be empty, which reads as
                    // SecureChannelOnly.
                    if (getNextConnectionAction(false) != Action::SecureChannelOnly) {
                        spdlog::critical(
                            "{}: Detected unexpected state (After CreateMonitoredItems step there are more "
                            "steps on connection) at {}/{}.",
                            connectionName, "OpcUaSdk/Connection", __LINE__);
                    } else {
                        // Only noted here and acted on after the lock is released, so that
                        // callbacks hear of refused items before the attempt ends.
                        lastOfStep = true;
                        // Requests the server refused leave their items with its status; the
                        // attempt fails only when it took none.
                        stepResult = monitoredItemsTakenInStep == 0 ? monitoredItemsStepResult : StatusCode::Good;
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
                    // insert() reports whether the handle was new: items 2 and 3 joining the known
                    // 1 and 2 leave 1, 2, 3. The set also catches a handle that occurs twice
                    // within the new request.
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
            // The callback takes a reference to the pointer; a copy keeps it from replacing the
            // one used here.
            std::shared_ptr<CreateMonitoredItemsRequest> answered = request;
            (*remembered)(answered, response);
        } catch (const std::exception& error) {
            // An exception must not escape: the notification and the end of the step still have to
            // follow, or the attempt would stay unfinished.
            spdlog::error("{}: callback of CreateMonitoredItems failed: {}", connectionName, error.what());
        }
    }
    if (notify && !shuttingDown) {
        // The message goes out even if no item was refused, so the callback has to cope with an
        // empty list.
        refused.notificationData.push_back(refusedItems);
        notify(refused);
    }
    if (lastOfStep) {
        if (ConnectionDetail::isBad(stepResult)) {
            std::unique_lock lock(stateMutex);
            // The session exists although the server accepted none of the item requests, so it is
            // closed and the attempt fails with the first refusal.
            closeSessionAndFail(lock, OperationResult(stepResult, "Failed to create monitored items"));
        } else {
            finishConnectionAttempt(ConnectionState::Connected,
                                    OperationResult(StatusCode::Good, "Monitored items created"));
        }
    }
    dispatchToRecord<CreateMonitoredItemsRequest, CreateMonitoredItemsResponse>(response);
}

} // namespace TEV::OpcUa
