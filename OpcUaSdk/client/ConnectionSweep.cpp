/*
 * Answers requests that have waited too long with a made-up BadTimeout response, and can also
 * complete every pending request at once with a given status. A timer drives the sweep: its
 * handler runs processPendingRequests() and then schedules the next round. pendingSweepTimers,
 * guarded by stateMutex, prevents a second timer while one is outstanding. Before touching
 * pendingRequests the sweep waits for a running operation to end, unless told to skip the wait or
 * the connection is shutting down.
 */
#include "ConnectionRequests.h"

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/Timer.h>

#include <algorithm>

namespace TEV::OpcUa {

namespace {

const char* const handlerName = "Pending requests handler";

} // namespace

void Connection::scheduleProcessingOfPendingRequests()
{
    std::lock_guard lock(stateMutex);
    const std::string connectionName = GetName();
    if (pendingSweepTimers > 0) {
        spdlog::info("{}, {}: skipping scheduling of the next clean-up, there is in-progress one.", connectionName,
                     handlerName);
        return;
    }
    const std::shared_ptr<Timer> timer = Utils::getTimer();
    if (!timer) {
        return;
    }
    ++pendingSweepTimers;
    // Out-of-range settings are pulled to the nearest bound: 0 becomes 10 ms and 60000 becomes
    // 5000 ms.
    const uint32_t interval =
        std::clamp<uint32_t>(configuration.connectionSettings.pendingRequestsProcessingInterval, 10, 5000);
    const auto due = Utils::getTimeNowPlusMilliSeconds(interval);
    // The handler captures a bare this, so it must enter the watch before it touches any member,
    // and it leaves at once if that fails.
    const std::weak_ptr<LifeTimeWatch> watch = lifeTimeWatch;
    const timer_id id = timer->add(timestamp(due), [this, watch, connectionName](timer_id firedId) {
        const LifeTimeWatch::Handler locked = LifeTimeWatch::enter(watch);
        if (!locked) {
            return;
        }
        bool rearm = false;
        {
            std::unique_lock held(stateMutex);
            if (!shuttingDown) {
                if (pendingSweepTimers <= 0) {
                    spdlog::critical("{}, {}: invalid state detected (number of timers to process pending requests "
                                     "is 0) at {}",
                                     connectionName, handlerName, sourceLocation(__LINE__));
                } else {
                    // Has to happen before the handler schedules again, or the new call would see
                    // a timer outstanding and skip.
                    --pendingSweepTimers;
                }
                // The sweeps stop once the connection is down and is meant to stay down.
                rearm = !(connectionState == ConnectionState::Disconnected &&
                          requestedState == ConnectionState::Disconnected);
                onTimerCalled(firedId);
            }
        }
        operationFinished.notify_all();
        try {
            processPendingRequests(false, StatusCode::BadTimeout, false);
            if (rearm) {
                scheduleProcessingOfPendingRequests();
            }
        } catch (const std::exception& error) {
            spdlog::error("{}, {}: sweep failed: {}", connectionName, handlerName, error.what());
        }
    });
    // stateMutex is still held here, so a handler that fires early waits until its timer is
    // entered in the table.
    timers[id] = {"processPendingRequests", due};
    spdlog::trace("{}, {}: next clean-up should be in {} ms.", connectionName, handlerName, interval);
}

void Connection::processPendingRequests(bool completeAll, StatusCode statusCode, bool skipWait)
{
    // Waiting gives up one level of the recursive mutex, so a caller that does not skip the wait
    // must not hold it already.
    std::unique_lock lock(stateMutex);
    if (!skipWait && !shuttingDown) {
        // A fixed deadline: repeated wake-ups do not lengthen the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(operationWaitTimeout);
        while (operationInProgress && !shuttingDown) {
            if (operationFinished.wait_until(lock, deadline) == std::cv_status::timeout) {
                break;
            }
        }
        // Checked again because the operation may have ended just as the wait timed out. If it is
        // still running, the table is left untouched.
        if (operationInProgress && !shuttingDown) {
            spdlog::critical("{}: failed to acquire the mutex at {}", GetName(), sourceLocation(__LINE__));
            lock.unlock();
            operationFinished.notify_all();
            return;
        }
    }

    if (completeAll) {
        // Every record leaves the table at once, whatever its kind: a new channel, whose request ids
        // start again, never meets an old record.
        std::map<uint32_t, std::shared_ptr<ClientContext>> taken;
        taken.swap(pendingRequests);
        lock.unlock();
        operationFinished.notify_all();
        // Runs on the private copy with this method's lock released, so completing a record does
        // not hold up other users of the state.
        for (auto& [id, record] : taken) {
            completeRecordDirectly(record, statusCode);
        }
        return;
    }

    // One clock reading and one copy of the name for the whole table: the sweep holds the state
    // lock, which every request and response of the connection needs too.
    std::vector<std::shared_ptr<ClientContext>> expired;
    const ClientContext::Clock::time_point now = ClientContext::Clock::now();
    // Records are gathered first and answered afterwards, so the map is not being iterated while
    // responses are delivered.
    for (const auto& [id, record] : pendingRequests) {
        if (record->isTimedOut(now)) {
            expired.push_back(record);
        }
    }
    if (!expired.empty()) {
        const std::string connectionName = GetName();
        for (const std::shared_ptr<ClientContext>& record : expired) {
            spdlog::warn("[{}]: Request with id {} timed out", connectionName, record->requestId);
        }
    }
    for (const std::shared_ptr<ClientContext>& record : expired) {
        ResponseHeader header;
        header.requestId = record->requestId;
        if (record->pending) {
            if (const RequestHeader* requestHeader = record->pending->requestHeader()) {
                // Copied from the request so that the made-up response can be matched to it like a
                // real one.
                header.requestHandle = requestHeader->requestHandle;
            }
        }
        // The sweep uses BadTimeout here; the statusCode argument takes effect only with
        // completeAll.
        header.serviceResult = StatusCode::BadTimeout;
        header.timestamp = DateTime(true);
        if (!deliverMadeUpResponse(record, header)) {
            spdlog::critical("Invalid state is detected at {}/{}", "OpcUaSdk/Connection", __LINE__);
        }
    }
    lock.unlock();
    operationFinished.notify_all();
}

} // namespace TEV::OpcUa
