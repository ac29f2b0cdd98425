/*
 * Carries one connect or disconnect attempt from its creation to a single completion. Until then
 * result, state, callbacks and actions are collected under stateMutex; complete() takes a snapshot
 * of the result, runs the pre-action and the callbacks, fulfils the promise and finally runs the
 * next action. ownState moves from New, possibly by way of Deferred, through InProgress to
 * Completed and decides which calls still take effect. Waiters hold copies of one shared future
 * and so receive the same result.
 */
#include <opcua/transport/ConnectDisconnectContext.h>

#include <exception>
#include <utility>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

namespace {

std::string sourceLocation(int line) { return fmt::format("ConnectDisconnectContext.cpp:{}", line); }

} // namespace

// get_future may be called once per promise, so the future is made shared at construction and
// complete() hands out copies.
ConnectionDisconnectContext::ConnectionDisconnectContext(std::weak_ptr<Connection> connection, generalCallback callback,
                                                         ConnectionState desiredState)
    : future(promise.get_future().share()), nextState(desiredState), createdTime(true),
      createdSteadyTime(std::chrono::steady_clock::now()), connection(std::move(connection))
{
    callbacks.push_back(std::move(callback));
}

ConnectionDisconnectContext::~ConnectionDisconnectContext()
{
    // Waits for a thread that is still inside a locked operation.
    std::lock_guard lock(stateMutex);
}

void ConnectionDisconnectContext::setResult(const OperationResult& newResult, bool overwrite)
{
    std::lock_guard lock(stateMutex);
    // The first result wins unless overwrite is set; after completion this call changes nothing,
    // with or without overwrite.
    if (ownState != TransactionState::Completed && (!isResultSet || overwrite)) {
        result = newResult;
        isResultSet = true;
    }
}

bool ConnectionDisconnectContext::resultSet()
{
    std::lock_guard lock(stateMutex);
    return isResultSet;
}

void ConnectionDisconnectContext::setState(ConnectionState state, bool overwrite)
{
    std::lock_guard lock(stateMutex);
    if (ownState != TransactionState::Completed && (!isResultSet || overwrite)) {
        actualState = state;
        isStateSet = true;
    }
}

void ConnectionDisconnectContext::setResultAndState(const OperationResult& newResult, ConnectionState state,
                                                    bool overwrite)
{
    std::lock_guard lock(stateMutex);
    result = newResult;
    if (ownState != TransactionState::Completed) {
        isResultSet = true;
    }
    if (!isStateSet || overwrite) {
        actualState = state;
        isStateSet = true;
    }
}

void ConnectionDisconnectContext::defer()
{
    std::lock_guard lock(stateMutex);
    // A transaction that is already completing keeps its progress.
    if (ownState == TransactionState::New) {
        ownState = TransactionState::Deferred;
    }
}

bool ConnectionDisconnectContext::isDeferred()
{
    std::lock_guard lock(stateMutex);
    return ownState == TransactionState::Deferred;
}

bool ConnectionDisconnectContext::addCallback(generalCallback callback)
{
    std::lock_guard lock(stateMutex);
    // Returning false tells the caller that this callback will not run. complete() copies the list
    // under the same lock under which it enters InProgress, so a callback accepted here cannot
    // arrive too late for that copy.
    if (ownState == TransactionState::InProgress || ownState == TransactionState::Completed) {
        return false;
    }
    callbacks.push_back(std::move(callback));
    return true;
}

void ConnectionDisconnectContext::clearCallbacks()
{
    std::lock_guard lock(stateMutex);
    if (ownState != TransactionState::InProgress) {
        callbacks.clear();
    }
}

bool ConnectionDisconnectContext::setPreAction(std::function<void()>& action)
{
    std::lock_guard lock(stateMutex);
    if (ownState == TransactionState::InProgress || ownState == TransactionState::Completed) {
        return false;
    }
    preAction = action;
    hasPreAction = true;
    return true;
}

bool ConnectionDisconnectContext::setNextAction(std::function<void()>& action)
{
    std::lock_guard lock(stateMutex);
    if (ownState == TransactionState::InProgress || ownState == TransactionState::Completed) {
        return false;
    }
    nextAction = action;
    hasNextAction = true;
    return true;
}

std::shared_future<OperationResult> ConnectionDisconnectContext::complete()
{
    std::unique_lock lock(stateMutex);
    std::shared_future<OperationResult> returned = future;
    // One caller gets past this point; later ones receive the future at once, perhaps before it is
    // ready. A callback that calls complete() again must not wait on it, since the promise is
    // fulfilled after the callbacks return.
    if (ownState == TransactionState::InProgress || ownState == TransactionState::Completed) {
        return returned;
    }
    if (!isResultSet) {
        // An attempt that stored no result must not pass for a success.
        spdlog::warn("Connect/Disconnect transaction: Unexpected state detected at {}", sourceLocation(__LINE__));
        result = OperationResult(StatusCode::BadInternalError);
        isResultSet = true;
    }
    // Keeps the object alive if a callback drops the last other reference; it is null when no
    // shared_ptr owns the object.
    const std::shared_ptr<ConnectionDisconnectContext> self = weak_from_this().lock();
    ownState = TransactionState::InProgress;
    // Copies are taken so that the callbacks run unlocked and may call this object's locking
    // methods.
    std::function<void()> pre = hasPreAction ? preAction : nullptr;
    std::vector<generalCallback> toCall = callbacks;
    const OperationResult completedResult = result;
    const std::weak_ptr<Connection> owner = connection;
    lock.unlock();

    // An escaping exception would skip the promise and leave the waiters blocked, so it is logged
    // here and the next callback still runs.
    const auto guarded = [](const std::function<void()>& work) {
        try {
            work();
        } catch (const std::runtime_error& error) {
            spdlog::critical("Transaction: Unexpected error [{}] at {}.", error.what(), sourceLocation(__LINE__));
        } catch (const OperationResult& error) {
            spdlog::critical("Transaction: Unexpected error [{}] at {}.", error.toString(), sourceLocation(__LINE__));
        } catch (const std::exception& error) {
            spdlog::critical("Transaction: Unexpected error [{}] at {}.", error.what(), sourceLocation(__LINE__));
        } catch (...) {
            spdlog::critical("Transaction: Unexpected error [{}] at {}.", "unknown exception",
                             sourceLocation(__LINE__));
        }
    };

    if (pre) {
        guarded(pre);
    }
    for (const generalCallback& callback : toCall) {
        if (callback) {
            guarded([&] { callback(owner, completedResult); });
        }
    }

    lock.lock();
    // Set before the promise, so a woken waiter already sees completed() return true.
    ownState = TransactionState::Completed;
    lock.unlock();

    promise.set_value(completedResult);

    // Without self, a woken waiter may already have destroyed this object, so it is not touched
    // again.
    if (self) {
        lock.lock();
        if (hasNextAction && nextAction) {
            guarded(nextAction);
        }
        lock.unlock();
    }
    return returned;
}

bool ConnectionDisconnectContext::completed()
{
    std::lock_guard lock(stateMutex);
    return ownState == TransactionState::Completed;
}

TransactionState ConnectionDisconnectContext::getState()
{
    std::lock_guard lock(stateMutex);
    return ownState;
}

ConnectionState ConnectionDisconnectContext::getActualState()
{
    std::lock_guard lock(stateMutex);
    return actualState;
}

uint32_t ConnectionDisconnectContext::getAgeInMs() const
{
    // The steady clock ignores changes of the system time; the 32-bit result wraps after about
    // 49.7 days.
    const auto age = std::chrono::steady_clock::now() - createdSteadyTime;
    return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(age).count());
}

OperationResult ConnectionDisconnectContext::getResult()
{
    std::lock_guard lock(stateMutex);
    return result;
}

} // namespace TEV::OpcUa
