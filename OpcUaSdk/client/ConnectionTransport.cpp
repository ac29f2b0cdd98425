/*
 * Carries a connection attempt from a resolved host name to the first secure channel request, and
 * handles what the transport reports back. A resolved name fills the address records and moves the
 * action queue on; connectTransport starts the transport with the record of its step; the
 * transport's answer comes back as a state change, which opens the channel, ends the attempt or
 * marks the connection as lost. A CreateSession refused with BadResourceUnavailable may go round
 * once more on another host, through queued tasks. The steps share stateMutex, which is recursive,
 * and the operationInProgress flag, whose release is announced on operationFinished.
 */
#include "ConnectionRequests.h"
#include "TransportTeardown.h"

#include <opcua/messages/MessageTexts.h>
#include <opcua/runtime/EndpointUrl.h>
#include <opcua/runtime/IpAddressResolver.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SecurityPolicy.h>

#include <botan/exceptn.h>

namespace TEV::OpcUa {

// Picks the address record by step, checks the server certificate, then starts the transport with
// the time-out from copy. A failure, returned or thrown as OperationResult, ends in one place that
// closes the transport; the caller gets the result and has to end the attempt itself, as
// connectCreateSessionRetry does. An empty transport returns BadDisconnect before any of this.
OperationResult Connection::connectTransport(Action step, const ClientConfiguration& copy)
{
    OperationResult result(StatusCode::BadInternalError);
    std::shared_ptr<Transport> current;
    {
        // The shared pointer is copied under the lock, so the transport stays alive through the
        // connect even if the member is replaced meanwhile.
        std::lock_guard lock(stateMutex);
        current = transport;
    }
    if (!current) {
        return OperationResult(StatusCode::BadDisconnect, "Transport object is empty");
    }
    const std::string connectionName = GetName();
    // The attempt this connect belongs to; what its failure ends is that attempt's connection.
    std::weak_ptr<LifeTimeWatch> watch;
    try {
        // A step named in neither branch, such as CallCreateSession, uses the server's record. The
        // pointer refers to the member itself, so the corrections to index and port below last
        // beyond this call.
        ResolveResultType* record = &serverResolveResult;
        if (step == Action::SecureChannelOnly || step == Action::CallFindServers) {
            record = &discoveryResolveResult;
        } else if (step == Action::CallGetEndpoints) {
            record = &endpointResolveResult;
        }
        // A failed validation stops the connect unless acceptAnyCertificate is set: the transport
        // is not started, and the caller sees the validation result.
        const OperationResult validated = validateRemoteCertificate(record->getRemoteEndpointUrl());
        if (!validated.isGood() && !copy.certificateSettings.validationRules.acceptAnyCertificate) {
            result = validated;
        } else {
            spdlog::debug("{}: Starting transport layer connection.", connectionName);
            {
                // retryCreateSessionOnFallbackHost later edits currentUrl, so it has to name the
                // endpoint in use before the transport can report a refusal.
                std::lock_guard lock(stateMutex);
                currentUrl = record->endpointUrl.toString();
            }
            if (step != Action::SecureChannelOnly && step != Action::CallFindServers) {
                if (record->index > 0) {
                    record->index = 0;
                }
                // A record without a port takes one from an earlier step, the GetEndpoints record
                // first: with port 0 there and 4840 in the discovery record, a CreateSession
                // connect uses 4840. For CallGetEndpoints the gap is only logged.
                if (record->port == 0) {
                    spdlog::error("{}: detected unexpected state at {}.", connectionName, sourceLocation(__LINE__));
                    if (step != Action::CallGetEndpoints) {
                        record->port =
                            endpointResolveResult.port != 0 ? endpointResolveResult.port : discoveryResolveResult.port;
                    }
                }
                if (record->ip4Addresses.empty()) {
                    spdlog::error("{}: endpoint to call {} service does not have resolved IP address.", connectionName,
                                  step == Action::CallGetEndpoints ? "GetEndpoints" : "CreateSession");
                }
            } else if (record->endpointUrl.empty()) {
                spdlog::error("{}: Detected unexpected state at {}", connectionName, sourceLocation(__LINE__));
            }
            {
                // Read just before connect, so that a failure ends the attempt this watch stands
                // for. On a path that fails earlier, such as a refused certificate, watch is still
                // empty at the teardown.
                std::lock_guard lock(stateMutex);
                watch = transportLifeTimeWatch;
            }
            result = current->connect(*record, watch, copy.connectionSettings.timeoutConnection);
            if (result.isGood()) {
                spdlog::debug("{}: Started transport layer connection.", connectionName);
            } else {
                // The end of the attempt reports it, once for a server that stays away.
                spdlog::debug("{}: Failed to start transport layer connection, error: {}", connectionName,
                              result.toString());
            }
        }
    } catch (const OperationResult& error) {
        result = error;
    }
    if (!result.isGood()) {
        // An exception while closing is logged and dropped, so that the caller gets the reason the
        // connect failed and not the reason the cleanup failed.
        try {
            ConnectionDetail::endTransportConnection(current, watch, false);
        } catch (const std::exception& error) {
            spdlog::warn("{}: got error disconnecting transport: {} at {}", connectionName, error.what(),
                         sourceLocation(__LINE__));
        }
    }
    return result;
}

// Stores the outcome of a host lookup for its step and the steps after it, then starts the next
// action in the queue. A lookup that failed with nothing to fall back on ends the attempt, and so
// does a result that does not match the head of the queue.
void Connection::onHostNameResolved(const ResolveResultType& resolved, Action step, std::weak_ptr<LifeTimeWatch> watch)
{
    // Once the watch has ended, the result is dropped without touching a member. The handler has
    // to stay in scope to the end of the method, as everything below uses the connection.
    const LifeTimeWatch::Handler locked = LifeTimeWatch::enter(watch);
    if (!locked) {
        return;
    }
    ResolveResultType record = resolved;
    std::unique_lock lock(stateMutex);
    // The head is looked at first and removed only on a match, so a late result of another step
    // does not consume an action that still has to run.
    const Action head = getNextConnectionAction(false);
    if (head == step) {
        getNextConnectionAction(true);
    }
    // A failed lookup borrows the address of the step before: GetEndpoints falls back on the
    // discovery record, CreateSession on the endpoint record. ResolveFindServersHost has no
    // earlier record, so its failure stands.
    if (!record.result.isGood()) {
        if (step == Action::ResolveGetEndpointsHost) {
            record.setLocalEndpointUrl(discoveryResolveResult.endpointUrl.toString());
            record.CopyResolveResult(discoveryResolveResult);
            endpointResolveResult.setLocalEndpointUrl(record.endpointUrl.toString());
        } else if (step == Action::ResolveCreateSessionHost) {
            record.setLocalEndpointUrl(endpointResolveResult.endpointUrl.toString());
            record.CopyResolveResult(endpointResolveResult);
            serverResolveResult.setLocalEndpointUrl(record.endpointUrl.toString());
        }
    }
    // Tested again because the copy above may have replaced the result: a borrowed address goes
    // on, and only a record that is still bad ends the attempt.
    if (!record.result.isGood()) {
        finishConnectionAttempt(lock, ConnectionState::Disconnected, record.result);
        return;
    }
    if (head != step) {
        const OperationResult invalid(StatusCode::BadInvalidState, fmt::format("Invalid state at {}.", __LINE__));
        spdlog::warn("{}: {}", GetName(), invalid.toString());
        finishConnectionAttempt(lock, ConnectionState::Disconnected, invalid);
    } else {
        // Results are copied forward: the FindServers host fills three records, the GetEndpoints
        // host two, the CreateSession host one. A later step thus has an address before its own
        // lookup, while the records of earlier steps stay as they were.
        switch (step) {
        case Action::ResolveFindServersHost:
            discoveryResolveResult.CopyResolveResult(record);
            endpointResolveResult.CopyResolveResult(record);
            serverResolveResult.CopyResolveResult(record);
            break;
        case Action::ResolveGetEndpointsHost:
            endpointResolveResult.CopyResolveResult(record);
            serverResolveResult.CopyResolveResult(record);
            break;
        case Action::ResolveCreateSessionHost:
            serverResolveResult.CopyResolveResult(record);
            break;
        default:
            break;
        }
        // Holds the gate while the next action runs, since moveToNextConnectionAction can come
        // back with the lock released; without the flag another operation could enter in that gap.
        // The lock is taken again before the flag is cleared.
        operationInProgress = true;
        const OperationResult moved = moveToNextConnectionAction(lock);
        if (!lock.owns_lock()) {
            lock.lock();
        }
        operationInProgress = false;
        // Only a transaction that is still New and not completed is ended here; one that has moved
        // on must not be finished a second time.
        if (!moved.isGood() && transaction && !transaction->completed() &&
            transaction->getState() == TransactionState::New) {
            finishConnectionAttempt(lock, ConnectionState::Disconnected, moved);
        }
    }
    // finishConnectionAttempt may have released the lock already, and unlocking a lock that is not
    // owned throws.
    if (lock.owns_lock()) {
        lock.unlock();
    }
    operationFinished.notify_all();
}

// Reacts to the pair of own state and reported state. A branch under the lock first updates the
// state or ends the attempt; after that the pending requests are handled and the items hear of a
// loss, both without the lock, and the state callback comes last. operationInProgress covers these
// unlocked stretches, which is why the gate has to be passed first.
void Connection::processTransportStateChange(const std::string&, ConnectionState state, const OperationResult& result)
{
    const std::string connectionName = GetName();
    std::unique_lock lock(stateMutex);
    // A report that cannot pass the gate is dropped, except during shutdown, when it is handled
    // regardless.
    if (!passOperationGate(lock) && !shuttingDown) {
        spdlog::critical("{}: failed to acquire the mutex at {}.", connectionName, sourceLocation(__LINE__));
        lock.unlock();
        operationFinished.notify_all();
        return;
    }
    operationInProgress = true;
    spdlog::trace("[{}]: transport state changed to {}, result = [{}].", connectionName, Utils::toString(state, "en"),
                  result.toString());
    touchActivity();
    const OperationResult report = result;
    bool completeAll = state == ConnectionState::Disconnected;
    bool reportState = true;

    if (connectionState == ConnectionState::Connected && state == ConnectionState::Disconnected) {
        secureChannelState = ConnectionState::Disconnected;
        sessionState = ConnectionState::Disconnected;
        cancelTimers(lock);
        connectionState = ConnectionState::Disconnected;
    } else if (connectionState == ConnectionState::Disconnecting && state == ConnectionState::Disconnected) {
        const bool reconnect = reconnectRequested;
        secureChannelState = ConnectionState::Disconnected;
        sessionState = ConnectionState::Disconnected;
        if (!reconnect) {
            cancelTimers(lock);
        }
    } else if (connectionState == ConnectionState::Disconnecting && state == ConnectionState::Connected) {
        finishConnectionAttempt(
            lock, ConnectionState::Disconnected,
            OperationResult(StatusCode::BadDisconnect,
                            "Received unexpected state change (to \"Connected\") callback from "
                            "transport. Can be caused by concurrent Connect and Disconnect calls from "
                            "application."));
        // finishConnectionAttempt comes back with the lock released, here and in the failure
        // branch below, and the code after the branches expects to own it.
        lock.lock();
    } else if (connectionState == ConnectionState::Connecting && state == ConnectionState::Disconnected) {
        secureChannelState = ConnectionState::Disconnected;
        sessionState = ConnectionState::Disconnected;
        // Asked before the attempt is ended, since afterwards there would be nothing left to
        // retry. The call locks stateMutex again on this thread, which the recursive mutex allows.
        if (retryCreateSessionOnFallbackHost(result)) {
            // The attempt goes on in the retry task, which reports to the application itself.
            operationInProgress = false;
            lock.unlock();
            operationFinished.notify_all();
            return;
        }
        if (!reconnectRequested) {
            OperationResult failure = result;
            // A failed attempt must not end with a good code: a transport that closed with a good
            // result gives BadCommunicationError here, with the text kept.
            if (failure.isGood()) {
                failure = OperationResult(StatusCode::BadCommunicationError, failure.text);
            }
            finishConnectionAttempt(lock, ConnectionState::Disconnected, failure);
            lock.lock();
            // The end of the attempt has already told the application, so the callback at the
            // bottom is left out.
            reportState = false;
        }
    } else if (connectionState == ConnectionState::Connecting && state == ConnectionState::Connected) {
        // The new connection fulfils a requested reconnect. Left set, the flag would keep a later
        // Disconnected during Connecting from ending its attempt.
        reconnectRequested = false;
        openFirstSecureChannel(lock);
        if (!lock.owns_lock()) {
            lock.lock();
        }
    } else if (connectionState == ConnectionState::Disconnected && state == ConnectionState::Disconnected) {
        // The transport reports its end more than once (the close, then each operation it
        // cancels): the application hears of the loss once.
        reportState = false;
    } else {
        spdlog::trace("{}: transport state changed from {} to {} at {}.", connectionName,
                      Utils::toString(connectionState, "en"), Utils::toString(state, "en"), sourceLocation(__LINE__));
    }
    // Read after the branches, so that the callback gets the state the connection reached and not
    // the one the transport reported; copied because the lock is released next.
    const ConnectionState reached = connectionState;
    lock.unlock();
    // Only a Disconnected report asks for all requests to be completed, with the code of the
    // report; for another state completeAll is false.
    processPendingRequests(completeAll, report.code, true);
    // Values stop with the connection: each subscription that received values hears that its items
    // went bad, so that nobody takes the last value for a current one.
    if (!completeAll) {
        dataChangesReceived = false;
    } else if (dataChangesReceived.exchange(false)) {
        // The exchange has already cleared the flag, so a second Disconnected report with no new
        // data in between notifies nobody.
        notifyItemsDisconnected(StatusCode::BadDisconnect);
    }
    lock.lock();
    if (reportState) {
        callStateChangeCallback(lock, reached, report);
    }
    operationInProgress = false;
    lock.unlock();
    operationFinished.notify_all();
}

// Decides whether a busy server gets a second try on the host of an earlier step, and prepares it.
// True means that a retry task is queued and the caller must not end the attempt; false leaves the
// refusal to the caller. It applies to BadResourceUnavailable only, once per attempt, while
// CallCreateSession is at the head of the queue.
bool Connection::retryCreateSessionOnFallbackHost(const OperationResult& result)
{
    std::lock_guard lock(stateMutex);
    if (result.code != StatusCode::BadResourceUnavailable || createSessionRetried ||
        getNextConnectionAction(false) != Action::CallCreateSession) {
        return false;
    }
    // The FindServers host is used only when there is no GetEndpoints host; with neither there is
    // no retry.
    const std::string& fallbackHost = !getEndpointsHostName.empty() ? getEndpointsHostName : findServersHostName;
    if (fallbackHost.empty()) {
        return false;
    }
    // Only the host is exchanged: a URL with host a and port 4840 becomes one with host b and the
    // same port 4840.
    EndpointUrl url(currentUrl);
    const std::string busyHost = url.getHostName();
    url.setHostName(fallbackHost);
    currentUrl = url.toString();
    // One retry per attempt: a server that stays busy ends the attempt with its own result. The
    // CreateSession step stays at the head of the queue, so that the new channel goes on with it.
    createSessionRetried = true;
    // Back to the configured mode, because openFirstSecureChannel reads securityMode for the new
    // channel.
    securityMode = configuration.securityMode;
    spdlog::warn("{}: the server on host {} is busy ({}), trying again on host {}.", GetName(), busyHost,
                 result.toString(), fallbackHost);
    // Queued and not run here: this is still inside the transport's own report, and the retry has
    // to disconnect that same transport.
    enqueueTask([this] { runCreateSessionRetry(); }, "a CreateSession retry");
    return true;
}

// First half of the retry: tells the application, lets the old transport end and finds an address
// for the fall-back host. It goes on in connectCreateSessionRetry, directly when the address is
// already known, otherwise from another task after the lookup.
void Connection::runCreateSessionRetry()
{
    std::string endpoint;
    {
        std::lock_guard lock(stateMutex);
        endpoint = serverResolveResult.endpointUrl.toString();
    }
    // The application's callback runs with no lock held, so a slow one does not block stateMutex.
    if (const StateChangeCallback callback = currentStateChangeCallback()) {
        callback(getWeakPtrFromThis(), ConnectionState::Connecting,
                 OperationResult(StatusCode::GoodCompletesAsynchronously, "Reconnecting to " + endpoint));
    }
    // The transport may still be inside the disconnect that reported the refusal; a plain
    // disconnect waits for that one to end, so the new connect does not start under it.
    std::shared_ptr<Transport> current;
    ResolveResultType fallback;
    uint32_t resolutionTimeout = 0;
    {
        // currentUrl already names the fall-back host. What is needed is copied under the lock,
        // because the disconnect below may wait, and a state report on another thread needs the
        // mutex to get through.
        std::lock_guard lock(stateMutex);
        current = transport;
        fallback.setRemoteEndpointUrl(currentUrl)
            .setDnsMap(configuration.dnsMap)
            .setUrlMap(configuration.urlMap)
            .setLocalUrlFromRemote();
        resolutionTimeout = configuration.connectionSettings.timeoutHostNameResolution;
    }
    if (current) {
        current->disconnect(false);
    }
    // The fall-back host is resolved before the transport starts again; a name that cannot be
    // resolved leaves the address the server was reached on.
    if (fallback.resolved(true)) {
        connectCreateSessionRetry(fallback);
        return;
    }
    // The resolver is kept in a member, so it outlives this task while the lookup runs.
    std::lock_guard lock(stateMutex);
    resolver = std::make_shared<IpAddressResolver>();
    // The lookup's callback holds this as a plain pointer, so it has to enter the watch before it
    // uses the connection.
    const std::weak_ptr<LifeTimeWatch> watch = lifeTimeWatch;
    resolver->resolve(GetName(), fallback.endpointUrl.toString(), resolutionTimeout,
                      [this, watch](const ResolveResultType& resolved) {
                          const LifeTimeWatch::Handler locked = LifeTimeWatch::enter(watch);
                          if (!locked) {
                              return;
                          }
                          // Not on the resolver's own thread: the transport start may wait.
                          enqueueTask([this, resolved] { connectCreateSessionRetry(resolved); },
                                      "a CreateSession retry");
                      });
}

// Second half of the retry: puts the fall-back address into the server record and connects with
// it. A failed lookup does not end the attempt: the record keeps the earlier address, and
// connectTransport sets currentUrl back from it.
void Connection::connectCreateSessionRetry(const ResolveResultType& resolved)
{
    {
        std::lock_guard lock(stateMutex);
        // The attempt may have ended while the lookup ran or the task waited; a transport started
        // now would open a connection that no attempt stands behind.
        if (connectionState != ConnectionState::Connecting) {
            return;
        }
        // A good result with an empty address list counts as unresolved too.
        if (resolved.result.isGood() && !resolved.ip4Addresses.empty()) {
            serverResolveResult.setRemoteEndpointUrl(currentUrl).setLocalUrlFromRemote();
            serverResolveResult.CopyResolveResult(resolved);
        } else {
            spdlog::warn("{}: the fall-back host of {} could not be resolved ({}); trying {} again.", GetName(),
                         currentUrl, resolved.result.toString(), serverResolveResult.endpointUrl.toString());
        }
    }
    const OperationResult started = connectTransport(Action::CallCreateSession, getConfiguration());
    // connectTransport closes the transport but only returns its failure, so the attempt has to be
    // ended here.
    if (!started.isGood()) {
        finishConnectionAttempt(ConnectionState::Disconnected, started);
    }
}

// Clears what belonged to the previous channel, then builds and sends the request that opens a new
// one. The lock must be held on entry; it is released during the send and may still be released on
// return after a failure, so the caller has to check owns_lock.
void Connection::openFirstSecureChannel(std::unique_lock<std::recursive_mutex>& lock)
{
    OperationResult result;
    spdlog::info("[{}]: Opening secure channel, security policy id = {}.", GetName(),
                 Utils::toString(securityMode.policyId, true));
    auto request = std::make_shared<OpenSecureChannelRequest>();
    const TransportSettings& settings = configuration.connectionSettings.transportSettings;
    nextRequestId = settings.newChannelRequestId;
    // Request ids start again with the new channel. What an earlier channel left in the table (an
    // attempt that failed, a channel that went) is never answered on this one, and would meet the
    // new channel's first requests under their ids: it is answered now (on the pool, not here).
    std::map<uint32_t, std::shared_ptr<ClientContext>> earlierChannel;
    earlierChannel.swap(pendingRequests);
    for (const auto& [id, record] : earlierChannel) {
        completeRecordDirectly(record, StatusCode::BadSecureChannelClosed);
    }
    // A token from an earlier session has no meaning on the new channel, so it is cleared before
    // the header is filled.
    authenticationToken = NodeId();
    request->requestedLifeTime = settings.secureChannelLifetime;
    initializeRequestHeader(RequestResponseTypeId::OpenSecureChannelRequest, request->header);
    // With mode None the cryptor is not initialized, and the request goes out without client
    // certificate and thumbprint.
    if (securityMode.messageSecurityMode != MessageSecurityMode::None) {
        try {
            std::shared_ptr<OpcUaCertificateStore> store = getCertificateStore();
            std::shared_ptr<Botan::X509_Certificate> server = serverCertificate;
            cryptor->initialize(store, securityMode.policyId, securityMode.policyId, securityMode.messageSecurityMode,
                                server);
            request->clientCertificate = getMyCertificate(configuration.certificateSettings.maxSentChainLength);
            // The thumbprint comes from the cryptor, so initialize with the server certificate has
            // to run first.
            request->receiverCertificateThumbPrint.assignCertificateFingerPrint(
                cryptor->getHisCertificateFingerprint());
        } catch (const std::exception& error) {
            result = OperationResult(StatusCode::BadInternalError,
                                     std::string("Failed to initialize Cryptor, error: ") + error.what());
        }
    }
    if (result.isGood()) {
        request->securityPolicyUri = SecurityPolicy::getUriForId(securityMode.policyId);
        request->securityMode = securityMode.messageSecurityMode;
        try {
            // Queued before the send, as the reply may arrive on another thread once the lock is
            // released.
            addToRequestQueue(request);
            std::shared_ptr<Transport> current = transport;
            lock.unlock();
            if (current) {
                if (!current->sendRequest(request) && ConnectionDetail::isBad(request->header.sendResult)) {
                    result = OperationResult(request->header.sendResult);
                } else if (ConnectionDetail::isBad(request->header.sendResult)) {
                    result = OperationResult(request->header.sendResult);
                }
            } else {
                result = OperationResult(StatusCode::BadCommunicationError,
                                         "Failed to send first OpenSecureChannel request");
            }
            lock.lock();
            if (result.isGood()) {
                scheduleProcessingOfPendingRequests();
            }
        } catch (const OperationResult& error) {
            result = error;
        }
    }
    if (!result.isGood()) {
        // An exception from sendRequest arrives here with the lock still released.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        finishConnectionAttempt(lock, ConnectionState::Disconnected, result);
    }
}

} // namespace TEV::OpcUa
