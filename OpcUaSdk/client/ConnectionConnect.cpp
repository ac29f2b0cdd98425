/*
 * Runs a connect attempt as a queue of steps, from host name resolution through discovery to the
 * session and its remembered subscriptions. connect() creates the transaction, fills the queue and
 * starts the first step; later answers move the queue on, and finishConnectionAttempt settles the
 * transaction. Completing it runs completeConnectionImpl, which publishes the new state and tears
 * down the transport after a failure. State is guarded by the recursive stateMutex, and
 * transactions are completed with the lock released. Functions that take the lock by reference may
 * return without it, so callers test ownership before going on.
 */
#include "FailedAttemptLog.h"
#include "ConnectionRequests.h"
#include "TransportTeardown.h"

#include <opcua/runtime/IpAddressResolver.h>
#include <opcua/security/Cryptor.h>

namespace TEV::OpcUa {

// Returns before the connection is up: the caller waits on the future or is told through the
// callback. A call made while another connect runs joins that one, a call made during a disconnect
// is refused, and a call on a live connection succeeds at once.
std::shared_future<OperationResult> Connection::connect(generalCallback callback)
{
    {
        std::lock_guard lock(stateMutex);
        // finishConnectionAttempt builds its fallback transaction from this weak pointer, so it
        // has to be set before an attempt can end.
        weakSelf = getWeakPtrFromThis();
    }
    auto created =
        std::make_shared<ConnectionDisconnectContext>(getWeakPtrFromThis(), callback, ConnectionState::Connected);
    std::shared_future<OperationResult> future = created->getFuture();
    const std::string connectionName = GetName();

    std::unique_lock lock(stateMutex);
    // Settles a transaction that never became the current one. The result is stored first and
    // complete() runs after the unlock, so that nothing it triggers runs under stateMutex.
    const auto giveUp = [&](const OperationResult& result) {
        created->setResult(result, false);
        lock.unlock();
        operationFinished.notify_all();
        return created->complete();
    };
    if (!passOperationGate(lock)) {
        // The gate fails either because of a shutdown or because the wait ran out; the flag tells
        // which result the caller gets.
        if (shuttingDown) {
            return giveUp(OperationResult(StatusCode::BadShutdown, "Attempt to connect while shutting down."));
        }
        return giveUp(OperationResult(StatusCode::BadTimeout, "Failed to acquire the state mutex."));
    }
    try {
        // Every way out of this function has to clear this flag before it notifies the waiters, or
        // the next operation would find one still in progress.
        operationInProgress = true;
        dataChangesReceived = false;
        touchActivity();

        if (transaction && !transaction->completed()) {
            // The local pointer keeps the running transaction alive after the unlock, when another
            // thread may clear the member.
            std::shared_ptr<ConnectionDisconnectContext> running = transaction;
            operationInProgress = false;
            if (running->getDesiredState() == ConnectionState::Connected) {
                // Two overlapping connects share one attempt: the second caller's callback is
                // added to the running transaction and it gets the same future, so both see the
                // same result. The transaction created above is simply dropped.
                if (running->addCallback(callback)) {
                    spdlog::debug(
                        "{}: Connect is called when another connection transaction is in progress, reusing it. ",
                        connectionName);
                    lock.unlock();
                    operationFinished.notify_all();
                    return running->getFuture();
                }
                const OperationResult refused(
                    StatusCode::BadInvalidState,
                    fmt::format("{}: connect is called when another connect transaction is in progress",
                                connectionName));
                created->setResultAndState(refused, connectionState, false);
                spdlog::error("{}", refused.toString());
                lock.unlock();
                operationFinished.notify_all();
                return created->complete();
            }
            const OperationResult refused(StatusCode::BadInvalidState,
                                          "Connect is called when disconnect is in progress.");
            spdlog::warn("{}: {}", connectionName, refused.text.text);
            lock.unlock();
            operationFinished.notify_all();
            created->setResult(refused, false);
            return created->complete();
        }

        // No transaction is running here. Connected is answered with Good and no new work;
        // Connecting or Disconnecting without a transaction is an inconsistent state, and starting
        // over from it is refused.
        if (connectionState != ConnectionState::Disconnected) {
            OperationResult result;
            if (connectionState == ConnectionState::Connected) {
                spdlog::debug("{}: Connect is called when already connected", connectionName);
                result = OperationResult(StatusCode::Good, "Already connected");
            } else {
                const std::string text =
                    "Connect is called at unexpected state " + Utils::toString(connectionState, "en") +
                    ", and there is no active connection transaction, at " + sourceLocation(__LINE__);
                spdlog::warn("{}: {}", connectionName, text);
                result = OperationResult(StatusCode::BadInvalidState, text);
            }
            operationInProgress = false;
            lock.unlock();
            operationFinished.notify_all();
            created->setResult(result, false);
            return created->complete();
        }

        spdlog::debug("{}: Starting new connection transaction.", connectionName);
        // A connect that serves a requested reconnect leaves the timers alone. The flag must be
        // read here, before it is cleared below.
        if (!reconnectRequested) {
            cancelTimers(lock);
        }
        reconnectRequested = false;
        publishRequestsOutstanding = 0;
        transaction = created;
        // The watches of the previous attempt are marked invalid before new ones take their place,
        // so work that still holds an old watch can tell that it belongs to an attempt that is
        // over.
        if (lifeTimeWatch) {
            lifeTimeWatch->setValid(false);
        }
        if (transportLifeTimeWatch) {
            transportLifeTimeWatch->setValid(false);
        }
        auto watch = std::make_shared<LifeTimeWatch>();
        watch->setTransaction(created);
        setLifeTimeWatch(watch);
        transportLifeTimeWatch = std::make_shared<LifeTimeWatch>();

        // The constructor was already given the caller's callback. It is cleared and added again
        // so that the internal completion is registered ahead of it and the caller's callback is
        // not held twice.
        created->clearCallbacks();
        // The watch is handed the transaction, and the transaction will hold this callback. A weak
        // reference keeps the callback from owning the watch and closing a cycle. Once the watch
        // is gone, the completion does nothing.
        const std::weak_ptr<LifeTimeWatch> weakWatch = watch;
        created->addCallback([this, weakWatch](std::weak_ptr<Connection>, const OperationResult& result) {
            if (weakWatch.lock()) {
                completeConnectionImpl(result.isGood() ? ConnectionState::Connected : ConnectionState::Disconnected,
                                       result);
            }
        });
        created->addCallback(callback);

        // Must succeed before the state becomes Connecting. On failure the state is still
        // Disconnected, and dropping the transaction is enough for the next connect to start
        // afresh.
        const OperationResult initialized = initializeConnectionActions();
        if (!initialized.isGood()) {
            spdlog::critical("{}: Failed to initialize connection steps at {}/{}.", connectionName,
                             "OpcUaSdk/Connection", __LINE__);
            operationInProgress = false;
            transaction.reset();
            lock.unlock();
            operationFinished.notify_all();
            created->setResult(initialized, false);
            return created->complete();
        }
        // Set before the first step runs: moveToNextConnectionAction ends a failed attempt only
        // while the state is Connecting.
        connectionState = ConnectionState::Connecting;
        requestedState = ConnectionState::Connected;

        const OperationResult moved = moveToNextConnectionAction(lock);
        // A step that failed to start its transport has already ended the attempt, and that
        // releases the lock.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        operationInProgress = false;
        // Some failures are only returned, such as a missing endpoint URL, and leave the
        // transaction New; they are finished here. Those the step finished itself no longer pass
        // this test, so no attempt is ended twice.
        if (!moved.isGood() && !created->completed() && created->getState() == TransactionState::New) {
            connectionState = ConnectionState::Disconnected;
            finishConnectionAttempt(lock, ConnectionState::Disconnected, moved);
        }
        if (lock.owns_lock()) {
            lock.unlock();
        }
        operationFinished.notify_all();
        return future;
    } catch (const OperationResult& error) {
        if (!lock.owns_lock()) {
            lock.lock();
        }
        const std::string text =
            "Connect attempt is interrupted with result " + error.toString() + " at " + sourceLocation(__LINE__);
        connectionState = ConnectionState::Disconnected;
        spdlog::error("{}: {}", connectionName, text);
        operationInProgress = false;
        return finishConnectionAttempt(lock, ConnectionState::Disconnected, error);
    }
}

// Resets what belonged to the previous connect and builds the step queue for the new one. Steps
// put at the front run in the reverse order of their insertion, those put at the back in the order
// written. With a configured endpoint, an unresolved discovery host and remembered subscriptions
// with items, the queue becomes ResolveFindServersHost, ResolveCreateSessionHost,
// CallCreateSession, CallActivateSession, RecreateSubscriptions, RecreateMonitoredItems.
OperationResult Connection::initializeConnectionActions()
{
    std::lock_guard lock(stateMutex);
    publishRequestsOutstanding = 0;
    // Publish answers of the previous connect no longer count, and its acknowledgements are void.
    ++publishGeneration;
    // What the last session's subscriptions did is of no account for the new one.
    subscriptionLiveness.clear();
    subscriptionsBeingRecreated.clear();
    subscriptionsBeingDeleted.clear();
    pendingAcknowledgements.clear();
    connectionActions.clear();
    reconnectRequested = false;
    createSessionRetried = false;

    const std::string findServersUrl =
        configuration.getDiscoveryUrl(RequestResponseTypeId::FindServersRequest, Protocol::tcp);
    const std::string getEndpointsUrl =
        configuration.getDiscoveryUrl(RequestResponseTypeId::GetEndpointsRequest, Protocol::tcp);
    const std::string createSessionUrl =
        configuration.getDiscoveryUrl(RequestResponseTypeId::CreateSessionRequest, Protocol::tcp);
    const ConnectionSettings& settings = configuration.connectionSettings;
    // One of the five sources is enough to go on. Only when all of them are empty is there no
    // address to start from.
    if (findServersUrl.empty() && getEndpointsUrl.empty() && settings.defaultDiscoveryUrl.empty() &&
        settings.defaultServerEndpointUrl.empty() && configuration.serverInfo.discoveryUrls.empty()) {
        return OperationResult(StatusCode::BadConfigurationError, "Endpoint URL is not defined");
    }

    std::shared_ptr<OpcUaCertificateStore> store = getCertificateStore();
    const auto prepareDiscovery = [&] {
        discoveryResolveResult.setRemoteEndpointUrl(findServersUrl)
            .setDnsMap(configuration.dnsMap)
            .setUrlMap(configuration.urlMap)
            .setLocalUrlFromRemote();
    };
    // The server's endpoint list is needed in two cases: messages are to be secured but the server
    // certificate is not known yet, or a session is wanted and the identity token lacks the policy
    // id, which the server assigns in its endpoint descriptions.
    const bool askEndpoints =
        (!serverCertificate && configuration.securityMode.messageSecurityMode != MessageSecurityMode::None) ||
        (configuration.createSession && configuration.identityToken && configuration.identityToken->policyId.empty());
    if (askEndpoints) {
        std::shared_ptr<Botan::X509_Certificate> none = serverCertificate;
        // Discovery runs over an unsecured channel, so the cryptor starts with policy None
        // whatever the configuration asks for.
        cryptor->initialize(store, SecurityPolicyId::None, SecurityPolicyId::None, MessageSecurityMode::None, none);
        // Inserted last step first. If FindServers is wanted and its host is not resolved, the
        // three insertions at the front give ResolveFindServersHost, CallFindServers,
        // CallGetEndpoints.
        addConnectionAction(Action::CallGetEndpoints, true);
        if (settings.skipFindServers) {
            endpointResolveResult.setRemoteEndpointUrl(getEndpointsUrl)
                .setDnsMap(configuration.dnsMap)
                .setUrlMap(configuration.urlMap)
                .setLocalUrlFromRemote();
            if (!endpointResolveResult.resolved(true)) {
                addConnectionAction(Action::ResolveGetEndpointsHost, true);
            }
        } else {
            addConnectionAction(Action::CallFindServers, true);
            if (!discoveryResolveResult.resolved(true)) {
                addConnectionAction(Action::ResolveFindServersHost, true);
            }
        }
        prepareDiscovery();
    } else {
        prepareDiscovery();
        if (discoveryResolveResult.resolved(true)) {
            // An address that is already known is handed on from discovery to GetEndpoints and
            // from there to the session endpoint. The order matters, as each result is filled from
            // the one before it.
            endpointResolveResult.setRemoteEndpointUrl(getEndpointsUrl).setLocalUrlFromRemote();
            endpointResolveResult.InitFromOther(discoveryResolveResult);
            serverResolveResult.setRemoteEndpointUrl(createSessionUrl).setLocalUrlFromRemote();
            serverResolveResult.InitFromOther(endpointResolveResult);
        } else {
            addConnectionAction(Action::ResolveFindServersHost, true);
        }
        std::shared_ptr<Botan::X509_Certificate> server = serverCertificate;
        // No discovery is needed for security here, so the cryptor gets the configured policy and
        // mode right away.
        cryptor->initialize(store, SecurityPolicyId::Basic256Sha256, configuration.securityMode.policyId,
                            configuration.securityMode.messageSecurityMode, server);
    }

    // A session is wanted but its endpoint is unknown, so discovery has to run first. The cryptor
    // goes back to None for it, replacing the setting made above.
    if (configuration.createSession && configuration.serverInfo.endpointUrl.empty()) {
        discoveryResolveResult.setRemoteEndpointUrl(findServersUrl).setLocalUrlFromRemote();
        if (!settings.skipFindServers) {
            addConnectionAction(Action::CallFindServers, true);
            if (!discoveryResolveResult.resolved(true)) {
                addConnectionAction(Action::ResolveFindServersHost, true);
            }
        }
        addConnectionAction(Action::CallGetEndpoints, false);
        std::shared_ptr<Botan::X509_Certificate> none = serverCertificate;
        cryptor->initialize(store, SecurityPolicyId::None, SecurityPolicyId::None, MessageSecurityMode::None, none);
    }
    monitoredItemsToRecreate = 0;
    subscriptionsToRecreate = 0;
    subscriptionsTakenInStep = 0;
    monitoredItemsTakenInStep = 0;
    stepKeepAliveTimeout = 0;
    monitoredItemsToSend.clear();
    if (configuration.createSession) {
        if (!askEndpoints && !configuration.serverInfo.endpointUrl.empty()) {
            // No GetEndpoints answer will name the session endpoint and queue its resolution: the
            // configured endpoint is resolved here, or CreateSession would find no address.
            addConnectionAction(Action::ResolveCreateSessionHost, false);
        }
        // Added at the back, because a session must exist before it is activated, and be active
        // before subscriptions are created in it.
        addConnectionAction(Action::CallCreateSession, false);
        addConnectionAction(Action::CallActivateSession, false);
        // Monitored items are queued only together with subscriptions, since an item cannot exist
        // without one.
        if (!subscriptionRequests.empty()) {
            addConnectionAction(Action::RecreateSubscriptions, false);
            if (!monitoredItemRequests.empty()) {
                addConnectionAction(Action::RecreateMonitoredItems, false);
            }
        }
    }
    return OperationResult();
}

// A step is skipped only if it equals its neighbour at the end where it would go; the rest of the
// queue is not searched. With FindServers, GetEndpoints queued, adding GetEndpoints at the back
// changes nothing, while adding it at the front puts it in a second time.
void Connection::addConnectionAction(Action action, bool atFront)
{
    std::lock_guard lock(stateMutex);
    if (!connectionActions.empty() && (atFront ? connectionActions.front() : connectionActions.back()) == action) {
        return;
    }
    if (atFront) {
        connectionActions.push_front(action);
    } else {
        connectionActions.push_back(action);
    }
}

// With take false the step stays queued, so answers can check which step is under way. An empty
// queue yields SecureChannelOnly, which callers read as "no steps left"; taking from an empty
// queue is harmless. The recursive mutex allows calls with the lock already held.
Connection::Action Connection::getNextConnectionAction(bool take)
{
    std::lock_guard lock(stateMutex);
    if (connectionActions.empty()) {
        return Action::SecureChannelOnly;
    }
    const Action next = connectionActions.front();
    if (take) {
        connectionActions.pop_front();
    }
    return next;
}

void Connection::startResolution(Action step, ResolveResultType& record)
{
    resolver = std::make_shared<IpAddressResolver>();
    record.onStartResolve();
    // The answer arrives later, perhaps after this attempt has ended. The weak watch ties it to
    // the attempt that asked, and does not prolong that attempt's life.
    const std::weak_ptr<LifeTimeWatch> watch = lifeTimeWatch;
    resolver->resolve(
        GetName(), record.endpointUrl.toString(), configuration.connectionSettings.timeoutHostNameResolution,
        [this, step, watch](const ResolveResultType& resolved) { onHostNameResolved(resolved, step, watch); });
}

// Starts the step at the head of the queue and returns once it is under way: a good result means
// started, not finished. Resolution steps whose address is already known are taken off and the
// loop goes on; a step that has to wait stays at the head. The lock must be held on entry, and it
// is released on return if starting the transport ended the attempt.
OperationResult Connection::moveToNextConnectionAction(std::unique_lock<std::recursive_mutex>& lock)
{
    while (true) {
        const Action step = getNextConnectionAction(false);
        switch (step) {
        case Action::ResolveFindServersHost: {
            // Discovery steps run without security; the configured mode returns with the steps
            // that open the session.
            securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
            discoveryResolveResult
                .setRemoteEndpointUrl(
                    configuration.getDiscoveryUrl(RequestResponseTypeId::FindServersRequest, Protocol::tcp))
                .setLocalUrlFromRemote();
            if (discoveryResolveResult.resolved(true)) {
                getNextConnectionAction(true);
                continue;
            }
            startResolution(step, discoveryResolveResult);
            return OperationResult();
        }
        case Action::ResolveGetEndpointsHost: {
            securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
            endpointResolveResult
                .setRemoteEndpointUrl(
                    configuration.getDiscoveryUrl(RequestResponseTypeId::GetEndpointsRequest, Protocol::tcp))
                .setLocalUrlFromRemote();
            // An address found for the discovery URL is offered to this one first, which can save
            // a second look-up.
            endpointResolveResult.InitFromOther(discoveryResolveResult);
            if (endpointResolveResult.resolved(true)) {
                getNextConnectionAction(true);
                continue;
            }
            if (endpointResolveResult.endpointUrl.empty()) {
                return OperationResult(
                    StatusCode::BadConfigurationError,
                    "Calling of the GetEndpoints service is required, but supported discovery URL is "
                    "not defined.");
            }
            startResolution(step, endpointResolveResult);
            return OperationResult();
        }
        case Action::ResolveCreateSessionHost: {
            securityMode = configuration.securityMode;
            serverResolveResult.setRemoteEndpointUrl(configuration.serverInfo.endpointUrl).setLocalUrlFromRemote();
            // Reuses what the GetEndpoints step resolved, so a look-up starts only if that does
            // not settle the session endpoint.
            serverResolveResult.InitFromOther(endpointResolveResult);
            if (serverResolveResult.resolved(true)) {
                getNextConnectionAction(true);
                continue;
            }
            if (serverResolveResult.endpointUrl.empty()) {
                return OperationResult(StatusCode::BadConfigurationError,
                                       "Endpoint URL to create session is not defined");
            }
            startResolution(step, serverResolveResult);
            return OperationResult();
        }
        case Action::CallFindServers:
        case Action::CallGetEndpoints:
            securityMode = SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None);
            break;
        default:
            securityMode = configuration.securityMode;
            break;
        }
        // connectTransport runs without the lock, so it works on a copy that no other thread can
        // change meanwhile.
        const ClientConfiguration copy = configuration;
        lock.unlock();
        OperationResult started = connectTransport(step, copy);
        lock.lock();
        // The state may have changed while the lock was free, for instance through a disconnect.
        // An attempt that is no longer Connecting is not failed a second time here.
        if (connectionState == ConnectionState::Connecting && !started.isGood()) {
            finishConnectionAttempt(lock, ConnectionState::Disconnected, started);
        }
        return started;
    }
}

std::shared_future<OperationResult> Connection::finishConnectionAttempt(ConnectionState state,
                                                                        const OperationResult& result)
{
    std::unique_lock lock(stateMutex);
    return finishConnectionAttempt(lock, state, result);
}

// Settles the current transaction, whatever state it is found in. A running connect gets the
// result, or has its session closed first; a running disconnect is forced to its end as an error.
// With no transaction, or one already settled, the caller gets a future of its own that carries
// BadUnexpectedError. The lock is released on return in every case.
std::shared_future<OperationResult> Connection::finishConnectionAttempt(std::unique_lock<std::recursive_mutex>& lock,
                                                                        ConnectionState state,
                                                                        const OperationResult& result)
{
    OperationResult finalResult = result;
    // An attempt that ends unconnected must not report success: Good with the text "x" becomes
    // BadInternalError with the same text.
    if (state != ConnectionState::Connected && finalResult.isGood()) {
        finalResult = OperationResult(StatusCode::BadInternalError, finalResult.text);
    }
    auto fallback = std::make_shared<ConnectionDisconnectContext>(weakSelf, nullptr, ConnectionState::Connected);
    if (!lock.owns_lock()) {
        lock.lock();
    }
    // complete() can lead to completeConnectionImpl, which clears the member; this copy keeps the
    // object alive until its future has been returned.
    const std::shared_ptr<ConnectionDisconnectContext> running = transaction;
    std::string text;
    if (!running) {
        text = fmt::format(
            "Detected unexpected state (connection transaction is empty, current state = {}, new state = {}).",
            Utils::toString(connectionState, "en"), Utils::toString(state, "en"));
    } else if (running->completed() || running->getState() != TransactionState::New) {
        text = fmt::format("Detected unexpected state (connection transaction is already completed, current state = "
                           "{}, new state = {}).",
                           Utils::toString(connectionState, "en"), Utils::toString(state, "en"));
    } else if (running->getDesiredState() == ConnectionState::Connected && state != ConnectionState::Connected &&
               sessionState == ConnectionState::Connected && secureChannelState == ConnectionState::Connected &&
               !shuttingDown) {
        // Whatever ended the attempt after the server made its session, the session is closed
        // first: left open it would count against the server's limit until its time-out, and lock
        // out the next attempts. The CloseSession answer, or its time-out, ends the attempt with
        // the first failure; a later one while it is on its way changes nothing.
        if (!sessionFailure) {
            closeSessionAndFail(lock, finalResult);
        }
        if (lock.owns_lock()) {
            lock.unlock();
        }
        operationFinished.notify_all();
        // This future is not settled yet: its result comes when closing the session has ended.
        return running->getFuture();
    } else if (running->getDesiredState() == ConnectionState::Connected) {
        // A close that the channel's loss cut short leaves no failure behind for the next attempt.
        sessionFailure.reset();
        // The result is stored under the lock and the callbacks wait for complete() after the
        // unlock. completeConnectionImpl releases the lock during teardown, and with a recursive
        // mutex that frees nothing if an outer level is still held.
        running->setResultAndState(finalResult, state, false);
        operationInProgress = false;
        lock.unlock();
        operationFinished.notify_all();
        return running->complete();
    } else if (running->getDesiredState() == ConnectionState::Disconnected) {
        const std::string invalid =
            fmt::format("{}: Invalid state detected at {}", GetName(), sourceLocation(__LINE__));
        spdlog::critical("{}", invalid);
        if (transport) {
            try {
                // A transport that fails to close must not keep the transaction from ending, so
                // its error is swallowed.
                transport->disconnect(true);
            } catch (const std::runtime_error&) {
            }
        }
        running->setResultAndState(OperationResult(StatusCode::BadUnexpectedError, invalid),
                                   ConnectionState::Disconnected, false);
        operationInProgress = false;
        lock.unlock();
        operationFinished.notify_all();
        return running->complete();
    } else {
        text = fmt::format("Detected unexpected state (current state = {}, new state = {}).",
                           Utils::toString(connectionState, "en"), Utils::toString(state, "en"));
    }
    spdlog::critical("{}: {} at {}", GetName(), text, sourceLocation(__LINE__));
    lock.unlock();
    // The current transaction and the connection state stay untouched; only this caller learns of
    // the mismatch.
    fallback->setResult(OperationResult(StatusCode::BadUnexpectedError, text), false);
    return fallback->complete();
}

// Runs as the first registered callback of a connect transaction. It publishes the final state,
// keeps the failure count and, after a failure, closes the transport. During a shutdown only the
// transaction is dropped. The returned future is empty if there was no transaction, so it has to
// be checked before use.
std::shared_future<OperationResult> Connection::completeConnectionImpl(ConnectionState state, OperationResult result)
{
    std::unique_lock lock(stateMutex);
    std::shared_future<OperationResult> future;
    if (!shuttingDown) {
        operationInProgress = true;
        connectionState = state;
        // Keeps the transaction alive to the end of this block, even if the member is cleared
        // while the lock is free.
        const std::shared_ptr<ConnectionDisconnectContext> held = transaction;
        callStateChangeCallback(lock, state, result);
        if (result.isGood()) {
            spdlog::trace("{}: {} at {}.", GetName(), result.toString(), sourceLocation(__LINE__));
            if (state == ConnectionState::Connected) {
                failedAttempts->connected(GetName());
            }
        } else {
            // A server that is away fails every attempt the same way: one line, then a count.
            failedAttempts->failed(GetName(), result.toString());
        }
        if (state == ConnectionState::Connected) {
            failedConnectAttempts = 0;
            configuration.serverInfo.lastSuccessfulEndpointUrl = currentUrl;
            // Asked again because the state callback was handed the lock and a shutdown may have
            // begun since the first test.
            if (!shuttingDown) {
                startConnectionCheck();
            }
        } else {
            // An attempt that did not end Connected closes what it opened: no channel or socket of
            // a failed attempt stays on the server.
            secureChannelState = ConnectionState::Disconnected;
            sessionState = ConnectionState::Disconnected;
            // The transport and its watch are copied under the lock, then the teardown runs
            // without it, so that threads needing the mutex are not held up by it.
            if (std::shared_ptr<Transport> current = transport) {
                const std::weak_ptr<LifeTimeWatch> attempt = transportLifeTimeWatch;
                lock.unlock();
                try {
                    ConnectionDetail::endTransportConnection(current, attempt, false);
                } catch (const std::exception& error) {
                    spdlog::warn("{}: got error disconnecting transport: {} at {}", GetName(), error.what(),
                                 sourceLocation(__LINE__));
                }
                lock.lock();
            }
            // Failures one to three in a row keep the configuration; the fourth and each later one
            // resets it, until a successful connect sets the count back to zero.
            if (++failedConnectAttempts > 3) {
                configuration.Reset();
            }
        }
        operationInProgress = false;
    }
    if (transaction) {
        // Taken before the reset, which may destroy the last reference to the transaction.
        future = transaction->getFuture();
    }
    transaction.reset();
    lock.unlock();
    operationFinished.notify_all();
    return future;
}

} // namespace TEV::OpcUa
