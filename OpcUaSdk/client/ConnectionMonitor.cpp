/*
 * Watches the connection from a timer that schedules itself again after a completed check, and
 * reconnects when the server falls silent or a transaction hangs. checkConnectionStatus first
 * judges the connection state, then reviews the transaction, then reconnects if that is both
 * allowed and requested, and last plans the next check. The helpers take the caller's lock on
 * stateMutex and release it while they complete transactions or start connecting, so members may
 * change across those calls. reconnectCheckBusy keeps two checks from overlapping, and
 * reconnectLifeTimeWatch keeps a late timer from using a connection that is gone.
 */
#include <opcua/client/Connection.h>

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/runtime/Timer.h>

#include <algorithm>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

namespace {

const char* const reconnectTimerName = "reconnect";
const char* const pendingRequestsTimerName = "processPendingRequests";

// "connect" or "disconnect" by what the transaction wants; "connection" or "disconnection" as a noun.
std::string transactionKind(const std::shared_ptr<ConnectionDisconnectContext>& running, bool noun)
{
    const bool connecting = running->getDesiredState() == ConnectionState::Connected;
    return std::string(noun ? (connecting ? "connection" : "disconnection") : (connecting ? "connect" : "disconnect"));
}

} // namespace

// Gives the silence in milliseconds after which a connected server counts as lost: room for two
// full rounds of reading the server state, waiting time included. An interval of 10000 with a
// timeout of 5000 gives 30000.
uint32_t Connection::silenceLimit() const
{
    const ConnectionSettings& settings = configuration.connectionSettings;
    return 2 * (settings.readServerStateInterval + settings.timeoutReadServerState);
}

// Age limit for a disconnection: twice the time that closing the session and the channel may take.
// Timeouts of 5000 and 10000 give 30000 ms.
uint32_t Connection::staleDisconnectLimit() const
{
    const ConnectionSettings& settings = configuration.connectionSettings;
    return 2 * (settings.timeoutCloseSession + settings.timeoutChannel);
}

// Age limit for a connection attempt: twice the sum of its steps. The last step is either a plain
// read or, when type definitions or dictionaries are loaded on connect, the longer server
// information step with its own timeout.
uint32_t Connection::staleConnectLimit() const
{
    const ConnectionSettings& settings = configuration.connectionSettings;
    const uint32_t serverInformation =
        configuration.readTypeDefinitionsOnConnect || configuration.readXmlTypeDictionaryOnConnect
            ? configuration.timeoutGetServerInfo
            : settings.timeoutRead;
    return 2 * (settings.timeoutCreateSession + settings.timeoutChannel + settings.timeoutActivateSession +
                serverInformation);
}

// Drops the record of a timer that has fired and wakes the threads waiting on operationFinished.
// An unknown id is just logged, which can happen when cancelTimers has erased the entry first.
void Connection::onTimerCalled(uint32_t timerId)
{
    {
        std::lock_guard lock(stateMutex);
        if (timers.erase(timerId) == 0) {
            spdlog::warn("[{}]: Detected unexpected state: {} at {}/{}", GetName(),
                         "Timer function with id " + std::to_string(timerId) + " is not found.", "OpcUaSdk/Connection",
                         __LINE__);
        }
    }
    operationFinished.notify_all();
}

// Cancels the connection's timers except the status check, which has to survive so that the
// monitor can still reconnect. The caller should hold the lock; a missing one is logged, and the
// guard below takes the mutex in either case, which works since it is recursive.
void Connection::cancelTimers(std::unique_lock<std::recursive_mutex>& lock)
{
    if (!lock.owns_lock()) {
        spdlog::critical("{}: Unexpected state detected at {}", GetName(), sourceLocation(__LINE__));
    }
    std::lock_guard held(stateMutex);
    const std::shared_ptr<Timer> timer = Utils::getTimer();
    for (auto entry = timers.begin(); entry != timers.end();) {
        if (entry->second.first == reconnectTimerName) {
            ++entry;
            continue;
        }
        // The sweep counter goes down just when the timer was really removed from the queue. The
        // entry itself is erased in both cases, and erase returns the next position, so the loop
        // stays valid.
        if (timer && timer->remove(entry->first)) {
            spdlog::info("[{}]: Removed timer {}/{} from the queue", GetName(), entry->first, entry->second.first);
            if (entry->second.first == pendingRequestsTimerName) {
                if (pendingSweepTimers > 0) {
                    --pendingSweepTimers;
                } else {
                    spdlog::warn(
                        "{}: Number of timers to process pending requests is 0 at attempt to cancel timers at {}",
                        GetName(), sourceLocation(__LINE__));
                }
            }
        }
        entry = timers.erase(entry);
    }
    renewSecureChannelCounter = 0;
}

// Plans the next status check and returns whether it did. It returns false, and monitoring stops,
// when the lifetime watch is unset or invalid or when there is no timer. It may be called with
// stateMutex already held, as checkConnectionStatus does.
bool Connection::scheduleReconnect()
{
    bool scheduled = false;
    {
        std::lock_guard lock(stateMutex);
        const std::string connectionName = GetName();
        const std::shared_ptr<Timer> timer = Utils::getTimer();
        if (!reconnectLifeTimeWatch || !reconnectLifeTimeWatch->isValid() || !timer) {
            spdlog::debug("{}, Status Monitor: stopped at {}.", connectionName, sourceLocation(__LINE__));
        } else {
            const ConnectionSettings& settings = configuration.connectionSettings;
            uint32_t interval = settings.reconnectInterval;
            // The first check after a lost connection uses its own delay, with negative values
            // raised to 0. Since monitoredState is updated right after, the following checks go
            // back to reconnectInterval: with a delay of 500 and an interval of 10000, the waits
            // are 500, 10000, 10000.
            if (monitoredState == ConnectionState::Connected && connectionState != ConnectionState::Connected) {
                interval = static_cast<uint32_t>(std::max<int32_t>(settings.delayBeforeReconnect, 0));
            }
            monitoredState = connectionState;
            const auto due = Utils::getTimeNowPlusMilliSeconds(interval);
            reconnectTimerScheduled = true;
            // The timer callback holds a plain this pointer, so it carries a weak reference to the
            // watch and must enter it before touching the object. The name is copied so that the
            // message about a cancelled timer needs no member.
            const std::weak_ptr<LifeTimeWatch> watch = reconnectLifeTimeWatch;
            const timer_id id = timer->add(timestamp(due), [this, watch, connectionName](timer_id firedId) {
                const LifeTimeWatch::Handler locked = LifeTimeWatch::enter(watch);
                if (!locked) {
                    spdlog::info("{}, Status Monitor: timer is canceled (lifetime watch is not valid anymore).",
                                 connectionName);
                    return;
                }
                if (locked->isValid()) {
                    try {
                        checkConnectionStatus(firedId);
                    } catch (const std::exception& error) {
                        // checkConnectionStatus clears this flag on its own exits but not when it
                        // throws. Without the reset, later checks would see it set and return at
                        // once.
                        reconnectCheckBusy = false;
                        spdlog::error("{}, Status Monitor: check failed: {}", connectionName, error.what());
                    }
                }
            });
            // Recorded while stateMutex is still held. A timer with interval 0 may fire at once on
            // another thread, but its check must wait for the mutex and so finds this entry.
            timers[id] = {reconnectTimerName, due};
            spdlog::info("{}, Status Monitor: Scheduled next check in {} milliseconds, id = {}", connectionName,
                         interval, id);
            scheduled = true;
        }
    }
    operationFinished.notify_all();
    return scheduled;
}

// Runs one round of the monitor for the timer that fired. The steps depend on their order: judging
// can complete a stale transaction, reviewing clears up after it, and the decision to reconnect
// uses the state seen after both.
void Connection::checkConnectionStatus(uint32_t timerId)
{
    const std::string connectionName = GetName();
    std::unique_lock lock(stateMutex);
    // exchange sets the flag and returns the old value, so of two overlapping checks the later one
    // leaves without clearing the flag that belongs to the first.
    if (reconnectCheckBusy.exchange(true)) {
        return;
    }
    // A connection that is shutting down gets no further check, since this return skips the
    // scheduling below.
    if (shuttingDown) {
        spdlog::critical("{}, Status Monitor: failed to acquire the lock in the status monitoring timer task at {}.",
                         connectionName, sourceLocation(__LINE__));
        reconnectCheckBusy = false;
        return;
    }

    const uint32_t silence = millisecondsSinceActivity();
    const uint32_t limit = silenceLimit();
    const bool reconnectAllowed = judgeConnectionState(lock, silence, limit, connectionName);
    reviewTransaction(lock, limit, connectionName);
    // Read after the two reviews, because both can release the lock and the state may have moved
    // on meanwhile. The reconnect branches use this one value throughout.
    const ConnectionState reviewedState = connectionState;

    // Being allowed is not enough: a connection the user has closed no longer has Connected as its
    // requested state and is left alone.
    if (reconnectAllowed && requestedState == ConnectionState::Connected) {
        reconnectFromMonitor(lock, timerId, reviewedState, connectionName);
    } else {
        spdlog::debug("{}, Status Monitor: Current state is [{}{}], last communication was {} ms ago.", connectionName,
                      Utils::toString(reviewedState, "en"), shuttingDown ? "/shutting down" : "", silence);
        // The fired timer's record is removed here or inside reconnectFromMonitor, so it is
        // dropped once on both paths.
        onTimerCalled(timerId);
    }

    // The next check is planned after the reconnect has been started, and before the busy flag is
    // cleared.
    reconnectTimerScheduled = scheduleReconnect();
    if (reconnectTimerScheduled) {
        spdlog::info("{}, Status Monitor: next check has been scheduled.", connectionName);
    } else {
        spdlog::info("{}, Status Monitor: failed to schedule next check at {}.", connectionName,
                     sourceLocation(__LINE__));
    }
    reconnectCheckBusy = false;
}

// Decides whether the present state permits a reconnect. The answer starts as true and is
// withdrawn in two cases: a connected server heard from recently, and a connection attempt still
// within its limits.
bool Connection::judgeConnectionState(std::unique_lock<std::recursive_mutex>& lock, uint32_t silence, uint32_t limit,
                                      const std::string& connectionName)
{
    const ConnectionSettings& settings = configuration.connectionSettings;
    bool reconnectAllowed = true;
    switch (connectionState) {
    case ConnectionState::Connected:
        // Silence equal to the limit already counts as lost: with a limit of 30000, 29999 ms is
        // still alive and 30000 is not.
        if (silence < limit) {
            spdlog::trace(
                "{}, Status Monitor: state is connected, last activity was {} ms. ago, received {} responses.",
                connectionName, silence, receivedResponses.load());
            reconnectAllowed = false;
            // A server that answers but dropped subscriptions leaves the session up and silent.
            checkSubscriptionsAlive(lock);
        } else if (requestedState == ConnectionState::Connected) {
            spdlog::debug("{}, Status Monitor: last contact with the server was {} ms ago, reconnecting.",
                          connectionName, silence);
        }
        break;
    case ConnectionState::Disconnecting:
        if (!transaction) {
            spdlog::error("{}, Status Monitor: detected unexpected state (Disconnecting without transaction), "
                          "re-connecting at {}",
                          connectionName, sourceLocation(__LINE__));
        } else if (transaction->completed()) {
        } else if (settings.monitorStaleTransactions &&
                   std::min(transaction->getAgeInMs(), silence) > staleDisconnectLimit()) {
            cancelStaleTransaction(lock, false, false, connectionName);
        } else {
            spdlog::trace("{}, Status Monitor: disconnection transaction age is {} ms.", connectionName,
                          transaction->getAgeInMs());
        }
        break;
    case ConnectionState::Connecting:
        if (!transaction) {
            spdlog::error(
                "{}, Status Monitor: detected unexpected state (Connecting without transaction), re-connecting at {}",
                connectionName, sourceLocation(__LINE__));
        } else if (transaction->completed()) {
        } else if (settings.monitorStaleTransactions &&
                   std::min(transaction->getAgeInMs(), silence) > staleConnectLimit()) {
            // The two flags differ from the disconnecting case: the result is overwritten and the
            // transaction is also dropped from the connection, so reviewTransaction finds none
            // unless a new one has been set.
            cancelStaleTransaction(lock, true, true, connectionName);
        } else {
            spdlog::trace("{}, Status Monitor: connection transaction is in progress, age is {} ms., last "
                          "communication was {} ms. ago.",
                          connectionName, transaction->getAgeInMs(), silence);
            // An attempt still under way must be left to finish; a reconnect now would break it
            // off.
            reconnectAllowed = false;
        }
        break;
    default:
        break;
    }
    return reconnectAllowed;
}

// Completes a hung transaction with BadTimeout. The overwrite flag is passed on with the result,
// and forget also clears the member. The caller's lock is released while completing and is held
// again on return.
void Connection::cancelStaleTransaction(std::unique_lock<std::recursive_mutex>& lock, bool overwrite, bool forget,
                                        const std::string& connectionName)
{
    spdlog::error("{}, Status Monitor: detected stale transaction, canceling it at {}.", connectionName,
                  sourceLocation(__LINE__));
    // An own reference keeps the transaction alive while the lock is open, even if another thread
    // clears the member.
    std::shared_ptr<ConnectionDisconnectContext> stale = transaction;
    const std::string kind = transactionKind(stale, true);
    lock.unlock();
    stale->setResultAndState(OperationResult(StatusCode::BadTimeout), ConnectionState::Disconnected, overwrite);
    stale->complete();
    spdlog::info("{}, Status Monitor: stale {} transaction completed at {}", connectionName, kind,
                 sourceLocation(__LINE__));
    lock.lock();
    // Another thread may have started a new transaction while the lock was open, so the member is
    // cleared just when it still holds the stale one.
    if (forget && transaction == stale) {
        transaction.reset();
    }
}

// Second line of defence after judgeConnectionState: removes a completed transaction, or completes
// one that has grown too old. It looks at age alone and ignores monitorStaleTransactions, so a
// transaction kept busy by traffic is ended here too.
void Connection::reviewTransaction(std::unique_lock<std::recursive_mutex>& lock, uint32_t limit,
                                   const std::string& connectionName)
{
    if (!transaction) {
        return;
    }
    if (transaction->completed()) {
        spdlog::error("{}, Status Monitor: deleting completed {} transaction at {}", connectionName,
                      transactionKind(transaction, false), sourceLocation(__LINE__));
        // The member is emptied under the lock, but this reference is released outside it, so a
        // destructor that runs here does not run under stateMutex.
        std::shared_ptr<ConnectionDisconnectContext> done = std::exchange(transaction, nullptr);
        lock.unlock();
        done.reset();
        lock.lock();
        return;
    }
    // The larger limit wins, so a slow but permitted attempt is not cut short: a silence limit of
    // 30000 and a connect limit of 50000 give 50000 while connecting.
    uint32_t reviewLimit = limit;
    if (connectionState == ConnectionState::Connecting) {
        reviewLimit = std::max(reviewLimit, staleConnectLimit());
    } else if (connectionState == ConnectionState::Disconnecting) {
        reviewLimit = std::max(reviewLimit, staleDisconnectLimit());
    }
    if (transaction->getAgeInMs() > reviewLimit) {
        spdlog::error("{}, Status Monitor: completing stale {} transaction at {}", connectionName,
                      transactionKind(transaction, false), sourceLocation(__LINE__));
        std::shared_ptr<ConnectionDisconnectContext> stale = transaction;
        lock.unlock();
        // Passing false here, unlike the overwriting cancel of a connection attempt, asks to keep
        // a result that is already set. The member is not cleared; a later check drops it through
        // the completed branch above.
        stale->setResult(OperationResult(StatusCode::BadInternalError, "Completed by Status Monitor"), false);
        stale->complete();
        lock.lock();
    }
}

// Starts the reconnect without waiting for it to succeed. A disconnected connection is connected
// directly, while another state is taken down first and connected from the disconnect callback.
// The lock is released for those calls and taken again before returning.
void Connection::reconnectFromMonitor(std::unique_lock<std::recursive_mutex>& lock, uint32_t timerId,
                                      ConnectionState reviewedState, const std::string& connectionName)
{
    if (operationInProgress) {
        spdlog::warn("{}, Status Monitor: detected unexpected state at {}, correcting.", connectionName,
                     sourceLocation(__LINE__));
        // A leftover flag from an earlier operation would hold up the new one, so it is cleared
        // before the waiters are woken.
        operationInProgress = false;
    }
    onTimerCalled(timerId);
    spdlog::info("{}, Status Monitor: Starting reconnect attempt at {}.", connectionName, sourceLocation(__LINE__));
    if (!transaction && reviewedState != ConnectionState::Disconnected && reviewedState != ConnectionState::Connected) {
        spdlog::critical("{}, Status Monitor: Detected invalid state (there is no active transaction while current "
                         "state is {}) at {}",
                         connectionName, Utils::toString(reviewedState, "en"), sourceLocation(__LINE__));
    }
    operationInProgress = false;
    lock.unlock();
    operationFinished.notify_all();
    if (reviewedState == ConnectionState::Disconnected) {
        spdlog::info("{}, Status Monitor: connecting at {}.", connectionName, sourceLocation(__LINE__));
        connect(&Connection::handleConnectDisconnect);
    } else {
        disconnectToReconnect(connectionName);
    }
    spdlog::info("{}, Status Monitor: reconnection should complete asynchronously.", connectionName);
    lock.lock();
}

// Disconnects and lets the completion callback connect again. Must be called without stateMutex,
// because it waits up to a second for the result and the callback needs the mutex itself.
void Connection::disconnectToReconnect(const std::string& connectionName)
{
    spdlog::info("{}, Status Monitor: disconnecting to reconnect later, at {}.", connectionName,
                 sourceLocation(__LINE__));
    // Both values are shared with the callback, which may run long after the wait below has given
    // up and this method has returned.
    auto outcome = std::make_shared<OperationResult>();
    auto done = std::make_shared<std::atomic<bool>>(false);
    const std::weak_ptr<Connection> weakConnection = getWeakPtrFromThis();
    std::shared_future<OperationResult> future = disconnect(
        false, false,
        [this, weakConnection, outcome, done, connectionName](std::weak_ptr<Connection> argument,
                                                              const OperationResult& result) {
            *outcome = result;
            done->store(true);
            spdlog::debug("{}, Status Monitor: disconnect completed with result [{}] at {}.", connectionName,
                          result.toString(), sourceLocation(__LINE__));
            // Checked before members are used, since the callback holds a plain this pointer and
            // may be called after the connection has been deleted.
            if (weakConnection.expired()) {
                spdlog::warn("{}, Status Monitor: looks like Connection object is deleted (location {}).",
                             connectionName, __LINE__);
                return;
            }
            if (!argument.lock()) {
                spdlog::warn("{}, Status Monitor: detected unextepected state at {}", connectionName,
                             sourceLocation(__LINE__));
            }
            std::unique_lock relock(stateMutex);
            // Waits for its turn among the operations. A failed gate during shutdown falls through
            // to the next test, so that the message names the shutdown as the reason.
            if (!passOperationGate(relock) && !shuttingDown) {
                spdlog::warn("{}, Status Monitor: failed to acquire the lock at {}.", connectionName,
                             sourceLocation(__LINE__));
                return;
            }
            if (shuttingDown) {
                spdlog::warn("{}, Status Monitor: detected shutdown, not reconnecting at {}.", connectionName,
                             sourceLocation(__LINE__));
                return;
            }
            // Later checks reconnect just while Connected is requested, so setting it here lets
            // the monitor try again if this connect fails.
            requestedState = ConnectionState::Connected;
            spdlog::debug("{}, Status Monitor: re-connecting now, at {}", connectionName, sourceLocation(__LINE__));
            // Released before connect is called, just as reconnectFromMonitor does on its direct
            // path.
            relock.unlock();
            connect(&Connection::handleConnectDisconnect);
        });
    // The wait is short because it holds up the timer's thread. Running out of time is not a
    // failure: the callback still reconnects when the disconnect completes.
    if (future.valid()) {
        future.wait_for(std::chrono::seconds(1));
    }
    // The outcome is read after done is seen as true, because the callback writes the result first
    // and sets the flag second.
    if (done->load()) {
        spdlog::info("{}, Status Monitor: disconnect completed with result [{}] at {}. Should re-connect soon.",
                     connectionName, outcome->toString(), sourceLocation(__LINE__));
    } else {
        spdlog::warn("{}, Status Monitor: disconnect takes longer than 1 second at {}.", connectionName,
                     sourceLocation(__LINE__));
    }
}

} // namespace TEV::OpcUa
