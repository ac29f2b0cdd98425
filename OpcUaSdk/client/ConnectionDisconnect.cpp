/*
 * Takes an OPC UA connection down, for good or as the first half of a reconnect, and reports the
 * outcome through a future and callbacks. disconnect() opens a transaction, deals with one already
 * running, then either asks for the session to be closed and leaves the end to the answer, or
 * tears the transport down on the spot. Completing the transaction leads to
 * completeDisconnectionImpl(), which resets the states and may start the next connect. The states
 * and the current transaction are shared under stateMutex, which is released around completions
 * and the transport teardown, so they may have changed once it is taken again.
 */
#include "ConnectionRequests.h"
#include "TransportTeardown.h"

namespace TEV::OpcUa {

// The returned future belongs to this call's own transaction, except when the call joins a
// disconnection already under way and gets that one's future. It may still be pending on return,
// because after a CloseSession request the result comes with the answer.
std::shared_future<OperationResult> Connection::disconnect(bool reconnect, bool deleteSubscriptions,
                                                           generalCallback callback)
{
    const std::string connectionName = GetName();
    auto created =
        std::make_shared<ConnectionDisconnectContext>(getWeakPtrFromThis(), callback, ConnectionState::Disconnected);
    std::shared_future<OperationResult> future = created->getFuture();
    std::unique_lock lock(stateMutex);

    // During shutdown a failed gate does not stop the call, so the connection can still be taken
    // down. Otherwise the call ends here with BadUnexpectedError and leaves operationInProgress
    // alone, since it never set it.
    if (!passOperationGate(lock) && !shuttingDown) {
        if (lifeTimeWatch) {
            lifeTimeWatch->setValid(false);
        }
        spdlog::critical("{}: failed to acquire mutex lock at {}", connectionName, sourceLocation(__LINE__));
        created->setResult(OperationResult(StatusCode::BadUnexpectedError), false);
        created->complete();
        return endDisconnectCall(lock, false, future);
    }
    // With shutdown under way and both connection and channel already down there is nothing to
    // tear down, so the call succeeds at once without becoming the current transaction.
    if (shuttingDown && connectionState == ConnectionState::Disconnected &&
        secureChannelState == ConnectionState::Disconnected) {
        if (lifeTimeWatch) {
            lifeTimeWatch->setValid(false);
        }
        created->setResult(OperationResult(StatusCode::Good, "Shutting down"), false);
        created->complete();
        return endDisconnectCall(lock, false, future);
    }
    // Marks the connection busy from here on. Each later way out has to clear the flag and notify
    // operationFinished, or callers waiting for the operation to end would stay blocked.
    operationInProgress = true;
    try {
        // A joined or refused call returns directly: it has already cleared the busy flag and
        // released the lock. Going through endDisconnectCall() could complete the transaction it
        // met, which belongs to another call.
        if (std::optional<std::shared_future<OperationResult>> ended =
                meetRunningTransaction(lock, created, callback, connectionName)) {
            return *ended;
        }
        startDisconnection(lock, created, callback, reconnect);
        if (runDisconnection(lock, created, reconnect, deleteSubscriptions, connectionName)) {
            // The CloseSession answer closes the channel and ends this transaction.
            return endDisconnectCall(lock, true, future);
        }
    } catch (const OperationResult& error) {
        // The steps above release the lock for a while, so an exception can arrive with or without
        // it. The state writes below need it held.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        spdlog::error("{}: caught exception during disconnection [{}], at step {}/{}", connectionName, error.toString(),
                      0, sourceLocation(__LINE__));
        // After a failure the connection counts as fully down, so a later call does not find it
        // stuck in Disconnecting. The error becomes the result, and endDisconnectCall() sees to
        // the completion.
        connectionState = secureChannelState = sessionState = ConnectionState::Disconnected;
        created->setResult(error, false);
    } catch (const std::exception& error) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        const std::string text = fmt::format("{}: caught exception during disconnection: [{}], at step {} / {}",
                                             connectionName, error.what(), 0, sourceLocation(__LINE__));
        spdlog::error("{}", text);
        connectionState = secureChannelState = sessionState = ConnectionState::Disconnected;
        created->setResult(OperationResult(StatusCode::BadInternalError, text), false);
    }
    return endDisconnectCall(lock, true, future);
}

// Decides what a new disconnect does about an unfinished transaction. An empty return means go on,
// with the lock held; a future means the call is over, with the lock released and the busy flag
// cleared.
std::optional<std::shared_future<OperationResult>>
Connection::meetRunningTransaction(std::unique_lock<std::recursive_mutex>& lock,
                                   const std::shared_ptr<ConnectionDisconnectContext>& created,
                                   const generalCallback& callback, const std::string& connectionName)
{
    if (!transaction || transaction->completed()) {
        return std::nullopt;
    }
    // Own reference, so the context stays alive while the lock is released and the member may be
    // reset or replaced.
    std::shared_ptr<ConnectionDisconnectContext> running = transaction;
    if (running->getDesiredState() == ConnectionState::Disconnected) {
        // Joining adds only the callback: the running disconnection keeps its own reconnect and
        // deleteSubscriptions choices, and those of this call have no effect. If the callback is
        // not accepted, the call is refused with BadWaitingForResponse.
        if (running->addCallback(callback)) {
            spdlog::warn("{}: disconnect is called while another disconnect is in progress, joining them together.",
                         connectionName);
            operationInProgress = false;
            lock.unlock();
            operationFinished.notify_all();
            return running->getFuture();
        }
        const OperationResult refused(StatusCode::BadWaitingForResponse,
                                      "Disconnect is called when another disconnect is in progress.");
        created->setResult(refused, false);
        operationInProgress = false;
        lock.unlock();
        spdlog::error("{}: {}", connectionName, refused.toString());
        operationFinished.notify_all();
        return created->complete();
    }
    // Outside shutdown a running connect wins, and the disconnect is refused without touching it.
    if (!shuttingDown) {
        created->setResult(
            OperationResult(StatusCode::BadWaitingForResponse, "Disconnect is called when connect is in progress"),
            false);
        operationInProgress = false;
        lock.unlock();
        operationFinished.notify_all();
        return created->complete();
    }
    // Shutting down: the running connect gives way.
    running->setResultAndState(OperationResult(StatusCode::BadShutdown, "Shutting down"), ConnectionState::Disconnected,
                               false);
    lock.unlock();
    running->complete();
    lock.lock();
    return std::nullopt;
}

// Makes the created context the current transaction and records whether a connect should follow.
// Needs the lock held on entry and holds it again on return.
void Connection::startDisconnection(std::unique_lock<std::recursive_mutex>& lock,
                                    const std::shared_ptr<ConnectionDisconnectContext>& created,
                                    const generalCallback& callback, bool reconnect)
{
    // Only a disconnection that really starts lets go of the running watch: a refused one leaves
    // the connect it met undisturbed.
    if (lifeTimeWatch) {
        lifeTimeWatch->setValid(false);
    }
    created->clearCallbacks();
    // Remembers which watch was current at the start. If it is gone by completion and a newer one
    // is set, a later attempt owns the connection, and running completeDisconnectionImpl() then
    // would wipe that attempt's states.
    const std::weak_ptr<LifeTimeWatch> weakWatch = lifeTimeWatch;
    created->addCallback([this, weakWatch](std::weak_ptr<Connection>, const OperationResult& completed) {
        if (weakWatch.lock() || !lifeTimeWatchSet()) {
            completeDisconnectionImpl(completed);
        }
    });
    created->addCallback(callback);
    // Together with reconnectRequested this decides in completeDisconnectionImpl() whether to
    // connect again. For disconnect(true, ...) they become Connected and true, so a connect
    // follows unless shutdown has begun; for disconnect(false, ...) neither condition holds.
    requestedState = reconnect ? ConnectionState::Connected : ConnectionState::Disconnected;
    if (!reconnect) {
        cancelTimers(lock);
    }
    reconnectRequested = reconnect;
    transaction = created;
    if (lifeTimeWatch) {
        // An older transaction still held by the watch is completed before being replaced, so that
        // those waiting on it get an answer. The lock is released meanwhile, because completion
        // can run code that needs the connection.
        if (std::shared_ptr<ConnectionDisconnectContext> watched = lifeTimeWatch->getTransaction();
            watched && !watched->completed()) {
            lock.unlock();
            watched->complete();
            lock.lock();
        }
        std::shared_ptr<ConnectionDisconnectContext> watched = created;
        lifeTimeWatch->setTransaction(watched);
    }
}

// Returns true when the end is left to the CloseSession answer, and false when nothing more is
// awaited: either the result is now set on the created context, or another transaction has taken
// over and the states are left alone.
bool Connection::runDisconnection(std::unique_lock<std::recursive_mutex>& lock,
                                  const std::shared_ptr<ConnectionDisconnectContext>& created, bool reconnect,
                                  bool deleteSubscriptions, const std::string& connectionName)
{
    OperationResult result(StatusCode::Good);
    // All three states must be down to count as already disconnected. With the connection
    // Disconnected but the channel still Connected, for example, the full teardown runs.
    if (connectionState == ConnectionState::Disconnected && secureChannelState == ConnectionState::Disconnected &&
        sessionState == ConnectionState::Disconnected) {
        result = OperationResult(StatusCode::Good, "Already disconnected");
        created->setResultAndState(result, ConnectionState::Disconnected, false);
    } else {
        connectionState = ConnectionState::Disconnecting;
        spdlog::info("[{}]: Started new disconnection process. Session is {}, channel is {}", connectionName,
                     sessionState == ConnectionState::Connected ? "connected" : "disconnected",
                     secureChannelState == ConnectionState::Connected ? "connected" : "disconnected");
        // A session can only be closed over an open channel. If either is missing, or
        // closeSessionOnDisconnect() returns false, control falls through to the direct transport
        // teardown.
        if (sessionState == ConnectionState::Connected && secureChannelState == ConnectionState::Connected &&
            closeSessionOnDisconnect(lock, deleteSubscriptions)) {
            // The timers were cancelled: the sweep must still run, so that a server that no
            // longer answers times the request out and the disconnection ends all the same.
            scheduleProcessingOfPendingRequests();
            return true;
        }
        sessionState = ConnectionState::Disconnected;
        result = OperationResult(StatusCode::Good, reconnect ? "Reconnecting." : "Disconnected as requested.");
        disconnectTransport(reconnect, lock, false, result);
        // The answer to the CloseSecureChannel request may have ended this disconnection meanwhile,
        // and its end started the next connect attempt: the states are that attempt's now.
        if (transaction != created) {
            return false;
        }
    }
    connectionState = ConnectionState::Disconnected;
    secureChannelState = ConnectionState::Disconnected;
    sessionState = ConnectionState::Disconnected;
    created->setResult(result, false);
    return false;
}

// Common end of a disconnect call. The lock is released before waiters are notified and before the
// transaction is completed, so that neither they nor the callbacks are held up by it.
std::shared_future<OperationResult> Connection::endDisconnectCall(std::unique_lock<std::recursive_mutex>& lock,
                                                                  bool clearBusy,
                                                                  const std::shared_future<OperationResult>& future)
{
    if (clearBusy) {
        operationInProgress = false;
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    operationFinished.notify_all();
    if (std::shared_ptr<LifeTimeWatch> watch = currentLifeTimeWatch()) {
        // The result may be set by this call itself: with no handler running it completes now,
        // otherwise the last handler to end completes it.
        watch->settle();
    } else {
        std::shared_ptr<ConnectionDisconnectContext> running;
        {
            std::lock_guard relock(stateMutex);
            running = transaction;
        }
        if (running && !running->completed()) {
            running->complete();
            std::lock_guard relock(stateMutex);
            // Completion may already have installed another transaction, such as that of a
            // reconnect, so the member is cleared only if it still holds the one completed here.
            if (transaction == running) {
                transaction.reset();
            }
        }
    }
    return future;
}

bool Connection::lifeTimeWatchSet() const { return static_cast<bool>(currentLifeTimeWatch()); }

// Closes the secure channel if it is open, then ends the transport connection. May be entered with
// or without the lock, and holds it on normal return.
void Connection::disconnectTransport(bool reconnect, std::unique_lock<std::recursive_mutex>& lock, bool report,
                                     const OperationResult& result)
{
    if (!lock.owns_lock()) {
        lock.lock();
    }
    reconnectRequested = reconnect;
    // The copy keeps this transport alive while the lock is released, even if the member is
    // replaced meanwhile.
    std::shared_ptr<Transport> current = transport;
    // The CloseSecureChannel below may end the disconnection, whose end may start the next connect
    // attempt before this teardown gets to the transport.
    const std::weak_ptr<LifeTimeWatch> attempt = transportLifeTimeWatch;
    if (secureChannelState == ConnectionState::Connected && current) {
        auto request = std::make_shared<CloseSecureChannelRequest>();
        initializeRequestHeader(RequestResponseTypeId::CloseSecureChannelRequest, request->header);
        // The request is queued while the lock is still held, before it is sent. If queueing
        // fails, both sending and waiting are skipped and the transport is ended directly.
        if (addToRequestQueue(request)) {
            lock.unlock();
            bool sent = false;
            try {
                sent = current->sendRequest(request) && !ConnectionDetail::isBad(request->header.sendResult);
            } catch (const OperationResult&) {
                sent = false;
            }
            if (sent) {
                const auto start = std::chrono::steady_clock::now();
                // Gives the server up to about 100 ms to answer, checking every millisecond or so.
                // An answer after 30 ms ends the wait at about 30 ms; with none, the teardown goes
                // on regardless. The lock is taken only for each check, so that the answer can be
                // handled in between.
                while (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(100)) {
                    {
                        std::lock_guard relock(stateMutex);
                        if (secureChannelState == ConnectionState::Disconnected) {
                            break;
                        }
                    }
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            }
        }
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    if (current) {
        try {
            ConnectionDetail::endTransportConnection(current, attempt, false);
        } catch (const std::runtime_error& error) {
            spdlog::warn("{}: got error disconnecting transport: {} at {}", GetName(), error.what(),
                         sourceLocation(__LINE__));
        }
    }
    if (report) {
        onTransportStateChange(currentUrl, ConnectionState::Disconnected, result);
    }
    lock.lock();
}

// Final step of a disconnection, run as a callback of its transaction. With no disconnect
// transaction current, the returned future is empty and its valid() gives false.
std::shared_future<OperationResult> Connection::completeDisconnectionImpl(const OperationResult& result)
{
    std::unique_lock lock(stateMutex);
    std::shared_future<OperationResult> future;
    if (transaction && transaction->getDesiredState() == ConnectionState::Disconnected) {
        future = transaction->getFuture();
    }
    // Decided before the state callback runs, so nothing that callback changes can alter whether a
    // reconnect follows.
    const bool restart = requestedState == ConnectionState::Connected && reconnectRequested && !shuttingDown;
    connectionState = ConnectionState::Disconnected;
    spdlog::info("[{}]: completing disconnection transaction with result: [{}]", GetName(), result.toString());
    callStateChangeCallback(lock, ConnectionState::Disconnected, result);
    if (lifeTimeWatch) {
        lifeTimeWatch->setValid(false);
    }
    sessionState = ConnectionState::Disconnected;
    secureChannelState = ConnectionState::Disconnected;
    if (transportLifeTimeWatch) {
        transportLifeTimeWatch->setValid(false);
        transportLifeTimeWatch.reset();
    }
    // Only a disconnect transaction is dropped here; one that aims at a connected state stays in
    // place.
    if (transaction && transaction->getDesiredState() == ConnectionState::Disconnected) {
        transaction.reset();
    }
    // Released before connect(), which starts a new operation on the same connection. The mutex is
    // recursive, so this frees it only if no outer call on this thread still holds it.
    lock.unlock();
    if (restart) {
        spdlog::trace("[{}]: Starting reconnection after completion of the disconnection at {} ...", GetName(),
                      sourceLocation(__LINE__));
        connect(&Connection::handleConnectDisconnect);
    } else {
        spdlog::trace("[{}]: No need to start new connection after disconnection.", GetName());
    }
    operationFinished.notify_all();
    return future;
}

// Ends the running disconnection with the given result. If there is none, a separate context
// carries BadUnexpectedError, so the caller still gets a future with a result.
std::shared_future<OperationResult> Connection::finishDisconnectionAttempt(std::unique_lock<std::recursive_mutex>& lock,
                                                                           const OperationResult& result)
{
    auto fallback = std::make_shared<ConnectionDisconnectContext>(weakSelf, nullptr, ConnectionState::Disconnected);
    if (!lock.owns_lock()) {
        lock.lock();
    }
    std::shared_future<OperationResult> future;
    if (transaction && !transaction->completed() && transaction->getDesiredState() == ConnectionState::Disconnected) {
        // Completing can reset the transaction member through completeDisconnectionImpl(), so a
        // local reference keeps the context alive until complete() has returned.
        std::shared_ptr<ConnectionDisconnectContext> running = transaction;
        running->setResultAndState(result, ConnectionState::Disconnected, false);
        lock.unlock();
        future = running->complete();
        lock.lock();
    } else {
        const std::string text =
            fmt::format("Detected unexpected state (disconnection transaction is empty, current state = {}).",
                        Utils::toString(connectionState, "en"));
        spdlog::critical("{}: {} at {}", GetName(), text, sourceLocation(__LINE__));
        lock.unlock();
        fallback->setResult(OperationResult(StatusCode::BadUnexpectedError, text), false);
        future = fallback->complete();
    }
    operationFinished.notify_all();
    return future;
}

} // namespace TEV::OpcUa
