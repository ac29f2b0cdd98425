/*
 * Checks that the server still answers while a session is up, through a chain of single timers and
 * reads. startConnectionCheck sets a timer, readServerStatus sends the read when it fires, and
 * onServerStatusResponse asks for the next timer after a good answer. A read that cannot be sent
 * or comes back bad makes the watchdog report Disconnecting to the application and close the
 * transport. The timer and response callbacks enter lifeTimeWatch before they touch the
 * connection, and the state they share is used under stateMutex.
 */
#include "ConnectionRequests.h"
#include "TransportTeardown.h"

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/Timer.h>

#include <algorithm>

namespace TEV::OpcUa {

namespace {

const char* const watchdogTimerName = "readServerStatus";

// Server_ServerStatus_SecondsTillShutdown: any server has it, and reading it costs the server nothing.
constexpr uint32_t serverStatusVariable = 2992;

// Looks for the name stored with a timer, since the id is a new one in each round.
bool watchdogArmed(const std::map<uint32_t, std::pair<std::string, std::chrono::steady_clock::time_point>>& timers)
{
    return std::any_of(timers.begin(), timers.end(),
                       [](const auto& entry) { return entry.second.first == watchdogTimerName; });
}

} // namespace

// Sets the next read one interval from now. The interval counts from this call and not from the
// last read: with 5000 ms and an answer after 200 ms, the reads are 5200 ms apart. Nothing is set
// when no session is configured, when the connection is not up, or when no timer object is to be
// had.
void Connection::startConnectionCheck()
{
    {
        std::lock_guard lock(stateMutex);
        if (!configuration.createSession || connectionState != ConnectionState::Connected || shuttingDown) {
            return;
        }
        // One chain of reads per connection: a second would double the reads and the reports.
        if (watchdogArmed(timers)) {
            return;
        }
        const std::shared_ptr<Timer> timer = Utils::getTimer();
        if (!timer) {
            return;
        }
        const std::string connectionName = GetName();
        const std::weak_ptr<LifeTimeWatch> watch = lifeTimeWatch;
        // The watch and the name are captured as copies, so a late answer can be logged and
        // dropped when the connection no longer exists.
        ServiceCallback<ReadRequest, ReadResponse> onResponse =
            [this, watch, connectionName](std::shared_ptr<ReadRequest>& request,
                                          std::shared_ptr<ReadResponse>& response) {
                return onServerStatusResponse(watch, connectionName, request, response);
            };
        const auto due = Utils::getTimeNowPlusMilliSeconds(configuration.connectionSettings.readServerStateInterval);
        const timer_id id = timer->add(timestamp(due), [this, watch, connectionName, onResponse](timer_id firedId) {
            readServerStatus(firedId, watch, connectionName, onResponse);
        });
        // Stored under the lock that readServerStatus also takes, so a timer that fires at once
        // finds its entry in place.
        timers[id] = {watchdogTimerName, due};
    }
    operationFinished.notify_all();
}

// Sends one status read when its timer fires, after waiting for a running operation to end. Only a
// failure to send is dealt with here; the answer goes to onServerStatusResponse.
void Connection::readServerStatus(uint32_t timerId, const std::weak_ptr<LifeTimeWatch>& watch,
                                  const std::string& connectionName,
                                  const ServiceCallback<ReadRequest, ReadResponse>& onResponse)
{
    const LifeTimeWatch::Handler locked = LifeTimeWatch::enter(watch);
    if (!locked) {
        spdlog::debug("{}, Server Status Watchdog: not sending next server status read request, associated connection "
                      "not found at {}",
                      connectionName, __LINE__);
        return;
    }
    if (!locked->isValid()) {
        return;
    }

    std::unique_lock lock(stateMutex);
    // One deadline for the whole loop: a wake-up after 0.4 s that finds the flag still set leaves
    // 0.6 s, so repeated notifications cannot stretch the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (operationInProgress && !shuttingDown) {
        if (operationFinished.wait_until(lock, deadline) == std::cv_status::timeout) {
            break;
        }
    }
    bool gateBusy = false;
    if (operationInProgress && !shuttingDown) {
        spdlog::critical("{}: Failed to acquire the mutex at {}.", connectionName, sourceLocation(__LINE__));
        gateBusy = true;
    } else if (shuttingDown) {
        spdlog::warn("{}: Failed to acquire the mutex at {}.", connectionName, sourceLocation(__LINE__));
    } else if (sessionState == ConnectionState::Connected && requestedState == ConnectionState::Connected) {
        // Only a connected session that is still wanted is probed; in another state the timer ends
        // without a read.
        auto request = std::make_shared<ReadRequest>(NodeId(serverStatusVariable, 0));
        request->header.timeoutHint = configuration.connectionSettings.timeoutReadServerState;
        // The send runs without the lock, because the response callback takes the same mutex and
        // may come on another thread.
        lock.unlock();
        OperationResult failure;
        try {
            // The future is not needed: the callback gets the response, or the made-up one of a
            // failed send or of the time-out.
            send(request, onResponse);
            if (ConnectionDetail::isBad(request->header.sendResult)) {
                failure =
                    OperationResult(request->header.sendResult, "Failed to send watchdog Read request, disconnecting.");
            }
        } catch (const std::exception& error) {
            spdlog::error("{}, Server Status Watchdog: sending the server status read request failed: {} at {}.",
                          connectionName, error.what(), __LINE__);
            failure =
                OperationResult(StatusCode::BadInternalError, "Failed to send watchdog Read request, disconnecting.");
        }
        lock.lock();
        // The state may have changed while the lock was open; a connection already on its way down
        // needs neither the report nor the teardown.
        if (!failure.isGood() &&
            (connectionState == ConnectionState::Connecting || connectionState == ConnectionState::Connected)) {
            callStateChangeCallback(lock, ConnectionState::Disconnecting, failure);
            // Transport and attempt watch are copied together under the lock, so that the
            // teardown, which runs without it, ends the connection this read belonged to.
            std::shared_ptr<Transport> current = transport;
            const std::weak_ptr<LifeTimeWatch> attempt = transportLifeTimeWatch;
            lock.unlock();
            ConnectionDetail::endTransportConnection(current, attempt, true);
            lock.lock();
        }
    }
    onTimerCalled(timerId);
    if (gateBusy) {
        // A read skipped because another operation held the connection is not the end of the
        // watchdog: without the next read a healthy but quiet connection would fall silent and be
        // torn down by the status monitor.
        startConnectionCheck();
    }
    lock.unlock();
    operationFinished.notify_all();
}

// Judges the answer to a status read: a good one keeps the chain going, a failure closes the
// transport. The pointers come by reference, so resetting them also clears the caller's. It
// returns true on each path, whatever the answer was.
bool Connection::onServerStatusResponse(const std::weak_ptr<LifeTimeWatch>& watch, const std::string& connectionName,
                                        std::shared_ptr<ReadRequest>& request, std::shared_ptr<ReadResponse>& response)
{
    const LifeTimeWatch::Handler locked = LifeTimeWatch::enter(watch);
    if (!locked) {
        spdlog::debug(
            "{}, Server Status Watchdog: ignoring ReadResponse received when associated connection not found.",
            connectionName);
        return true;
    }
    if (!locked->isValid()) {
        request.reset();
        response.reset();
        return true;
    }

    std::unique_lock lock(stateMutex);
    if (shuttingDown) {
        spdlog::warn("{}, Server Status Watchdog: detected shutdown, stopping.", connectionName);
    } else if (response && response->isGood()) {
        spdlog::trace("{}: reading server status succeeded at {}.", connectionName, __LINE__);
        // The chain ends here once the application no longer wants the connection. Otherwise
        // startConnectionCheck locks stateMutex a second time, which works because it is
        // recursive.
        if (requestedState == ConnectionState::Connected) {
            startConnectionCheck();
        }
    } else if (request && ConnectionDetail::isBad(request->header.sendResult)) {
        // Never sent: the task that tried reports it, once.
    } else {
        // A missing response counts as BadInternalError; otherwise the service result of the
        // header, a time-out for example, is what the application is told.
        const StatusCode code = response ? response->header.serviceResult : StatusCode::BadInternalError;
        const OperationResult failure(
            code, fmt::format("server status read request failed with error [{}].", StatusCodeUtil::toString(code)));
        spdlog::error("{}, Server Status Watchdog: {} at {}.", connectionName, failure.text.text, __LINE__);
        if (connectionState == ConnectionState::Connecting || connectionState == ConnectionState::Connected) {
            callStateChangeCallback(lock, ConnectionState::Disconnecting, failure);
            std::shared_ptr<Transport> current = transport;
            const std::weak_ptr<LifeTimeWatch> attempt = transportLifeTimeWatch;
            // Released before the teardown, since processTransportStateChange needs the mutex to
            // handle the transport's report of its end.
            lock.unlock();
            ConnectionDetail::endTransportConnection(current, attempt, true);
            spdlog::info("{}, Server Status Watchdog: disconnected transport at {}.", connectionName, __LINE__);
            lock.lock();
        }
    }
    lock.unlock();
    operationFinished.notify_all();
    request.reset();
    response.reset();
    return true;
}

} // namespace TEV::OpcUa
