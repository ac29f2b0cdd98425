/*
 * Carries a connection attempt through discovery, turning the FindServers and GetEndpoints answers
 * into configuration and then sending the next step or reconnecting for it. sendNextStepRequest
 * looks at the front action and sends its request; the matching response handler checks that the
 * same action is still in front and takes it off. The FindServers answer picks a server and the
 * GetEndpoints URL, and the GetEndpoints answer picks the endpoint, token policy and certificate.
 * After that, the continueWith methods keep the channel or reopen it. State is shared through
 * members guarded by stateMutex, which is released around the user's state callback.
 */
#include "ConnectionRequests.h"

#include <opcua/messages/MessageTexts.h>
#include <opcua/client/EndpointSelection.h>
#include <opcua/runtime/EndpointUrl.h>
#include <opcua/runtime/IpAddressResolver.h>
#include <opcua/security/OpcUaCertificateStore.h>
#include <opcua/security/SecurityPolicy.h>

namespace TEV::OpcUa {

namespace {

// Builds a comma separated list for the trace output: "a" and "b" give "a, b". The separator
// depends on the text so far, so leading empty strings leave no mark: "" and "a" give just "a".
std::string joined(const std::vector<std::string>& texts)
{
    std::string result;
    for (const std::string& text : texts) {
        if (!result.empty()) {
            result += ", ";
        }
        result += text;
    }
    return result;
}

std::string hostOf(const std::string& url) { return TEV::EndpointUrl(url).getHostName(); }

} // namespace

// Hands a progress report straight to the user's callback, and does nothing when none is set. The
// callers in this class release stateMutex first, so user code doesn't run under it, and they must
// take the lock again before touching members.
void Connection::reportDirectly(ConnectionState state, const OperationResult& result)
{
    if (const StateChangeCallback callback = currentStateChangeCallback()) {
        callback(getWeakPtrFromThis(), state, result);
    }
}

// Checks the answer against the action queue, copies the chosen server into the configuration,
// works out the GetEndpoints URL and then does one of three things: resolves the host, sends
// GetEndpoints on the open channel, or reconnects to another URL.
void Connection::processHandshakeResponse(std::shared_ptr<FindServersResponse>& response)
{
    const std::string connectionName = GetName();
    std::unique_lock lock(stateMutex);
    // The request record goes first, so that the early returns below don't leave it in the table.
    removeRequestContext(response->header.requestId);
    // With false the action is looked at and stays queued; with true, further down, it is taken
    // off. An answer that arrives while another step is in front ends the attempt.
    if (getNextConnectionAction(false) != Action::CallFindServers) {
        const OperationResult result(StatusCode::BadInvalidState,
                                     "Internal error: unexpected FinsServers response received on endpoint " +
                                         currentUrl);
        finishConnectionAttempt(lock, ConnectionState::Disconnected, result);
        spdlog::error("{}: failed to connect with result = [{}].", connectionName, result.toString());
        return;
    }
    // From here on the front of the queue is the step after FindServers, which is what the later
    // test for CallGetEndpoints relies on.
    getNextConnectionAction(true);
    if (ConnectionDetail::isBad(response->header.serviceResult)) {
        // The channel is closed before the attempt is finished, both under the same error code, so
        // the final report comes after the transport is down.
        disconnectTransport(true, lock, false,
                            OperationResult(response->header.serviceResult, "FindServers call failed"));
        finishConnectionAttempt(
            lock, ConnectionState::Disconnected,
            OperationResult(response->header.serviceResult, "FinsServers call failed on endpoint " + currentUrl));
        spdlog::error("{}: Find Servers failed, error: {} at {}", connectionName,
                      Utils::toString(response->header.serviceResult, false), sourceLocation(__LINE__));
        return;
    }
    // Remembers which host answered FindServers. A successful GetEndpoints answer clears this and
    // records its own host instead.
    findServersHostName = hostOf(currentUrl);

    // The index returned by selectServer counts in this filtered list, not in response->servers,
    // so the two must not be mixed.
    const std::vector<ApplicationDescription> servers = Utils::selectServers(response->servers);
    spdlog::trace("{}: FindServers returned {} records:", connectionName, servers.size());
    for (const ApplicationDescription& server : servers) {
        spdlog::trace("{}, FindServers response: application name = {}, product URI = {}, has {} discovery URLs: {}.",
                      connectionName, server.applicationName.text, server.productUri, server.discoveryUrls.size(),
                      joined(server.discoveryUrls));
    }
    // Finding no match is not an error: the configuration then stays as it was, and the
    // GetEndpoints URL below comes from what it already holds.
    if (const std::optional<std::size_t> chosen = EndpointSelection::selectServer(servers, configuration.serverInfo)) {
        const ApplicationDescription& server = servers[*chosen];
        // The server's data has to be in the configuration before getDiscoveryUrl is called on it
        // just below.
        configuration.serverInfo.applicationName = server.applicationName.text;
        configuration.serverInfo.applicationUri = server.applicationUri;
        configuration.serverInfo.productUri = server.productUri;
        configuration.serverInfo.discoveryUrls = server.discoveryUrls;
        configuration.serverInfo.gatewayServerUri = server.gatewayServerUri;
        configuration.serverDescription = server;
        const std::string url =
            configuration.getDiscoveryUrl(RequestResponseTypeId::GetEndpointsRequest, Protocol::tcp);
        // Copied while the lock is held, because the report is made after the unlock, when another
        // thread may change connectionState.
        const ConnectionState state = connectionState;
        lock.unlock();
        reportDirectly(
            state, OperationResult(StatusCode::Good, "Selected server from Find Servers result, endpoint url (to call "
                                                     "GetEndpoints) = " +
                                                         url));
        lock.lock();
    }

    // The resolve results are chained in the order of the calls: the discovery result feeds the
    // endpoint result, which in turn feeds the server result. The endpoint result must therefore
    // be filled before serverResolveResult is initialised from it.
    endpointResolveResult
        .setRemoteEndpointUrl(configuration.getDiscoveryUrl(RequestResponseTypeId::GetEndpointsRequest, Protocol::tcp))
        .setLocalUrlFromRemote();
    endpointResolveResult.InitFromOther(discoveryResolveResult);
    serverResolveResult
        .setRemoteEndpointUrl(configuration.getDiscoveryUrl(RequestResponseTypeId::CreateSessionRequest, Protocol::tcp))
        .setLocalUrlFromRemote();
    serverResolveResult.InitFromOther(endpointResolveResult);
    const bool resolved = endpointResolveResult.resolved(true);
    // Tested before the resolved flag, since without a URL there is no host name to resolve and
    // the attempt can't go on.
    if (endpointResolveResult.endpointUrl.empty()) {
        finishConnectionAttempt(lock, ConnectionState::Disconnected,
                                OperationResult(StatusCode::BadInvalidArgument,
                                                "Failed to define endpoint URL to call GetEndpoints service."));
        return;
    }
    if (!resolved) {
        // The resolve action is queued first, then the channel is closed, and the lookup is
        // started last. The attempt goes on from the resolution, so nothing may be sent after this
        // branch.
        addConnectionAction(Action::ResolveGetEndpointsHost, true);
        disconnectTransport(
            true, lock, false,
            OperationResult(StatusCode::Good,
                            "Disconnected to resolve the host name to call GetEndpoints and then reconnect"));
        startResolution(Action::ResolveGetEndpointsHost, endpointResolveResult);
        return;
    }
    // Another step in front means that GetEndpoints is not wanted now, so no request is sent and
    // the lock is released on return.
    if (getNextConnectionAction(false) != Action::CallGetEndpoints) {
        return;
    }
    // Two forms of the URL are in use: the local one is what the client connects to and is
    // compared with currentUrl, while the remote one is the server's own form and goes into the
    // request. They can differ when a host name has been replaced during resolution.
    const std::string localUrl = endpointResolveResult.endpointUrl.toString();
    const std::string remoteUrl = endpointResolveResult.getRemoteEndpointUrl();
    if (remoteUrl != localUrl) {
        spdlog::info("{}: using endpoint URL {} instead of {}.", connectionName, localUrl, remoteUrl);
    }
    // The channel already leads to the right URL, so it is reused and no reconnect is needed.
    if (localUrl == currentUrl) {
        auto request = std::make_shared<GetEndpointsRequest>(remoteUrl);
        request->localeIds = configuration.localeIds;
        initializeRequestHeader(RequestResponseTypeId::GetEndpointsRequest, request->header);
        // A request that can't be queued is treated as a critical error and thrown, whereas a
        // failed send below just ends the attempt with BadCommunicationError.
        if (!addToRequestQueue(request)) {
            throw CriticalErrorException("Failed to add Get Endpoints request (after Find Servers) into the queue");
        }
        if (!sendConnectStepRequest(lock, request)) {
            finishConnectionAttempt(lock, ConnectionState::Disconnected,
                                    OperationResult(StatusCode::BadCommunicationError,
                                                    "Failed to send Get Endpoints request (after Find Servers)"));
        }
        return;
    }
    // The URL differs, so the channel must be replaced. Timers are cancelled while the lock is
    // still held, as cancelTimers expects. CallGetEndpoints was looked at but not taken off, so it
    // is still queued when moveToNextConnectionAction runs.
    cancelTimers(lock);
    lock.unlock();
    reportDirectly(ConnectionState::Connecting,
                   OperationResult(StatusCode::GoodCompletesAsynchronously,
                                   fmt::format("Disconnecting to reconnect with different endpoint URL {}", localUrl)));
    lock.lock();
    disconnectTransport(
        true, lock, false,
        OperationResult(StatusCode::Good,
                        "Disconnected to reconnect with different endpoint URL and then call GetEndpoints"));
    moveToNextConnectionAction(lock);
}

// Picks an endpoint and token policy from the answer, stores them with the server certificate in
// the connection, and continues according to the next queued action. The answer is logged before
// the lock is taken, as that part reads just the response and the name.
void Connection::processHandshakeResponse(std::shared_ptr<GetEndpointsResponse>& response)
{
    const std::string connectionName = GetName();
    // The nested loops build a text for each endpoint's tokens, so the level is tested first to
    // avoid that work when tracing is off.
    if (spdlog::should_log(spdlog::level::trace)) {
        spdlog::trace("{}: GetEndpoints returned {} endpoints.", connectionName, response->endpoints.size());
        std::size_t number = 0;
        for (const EndpointDescription& endpoint : response->endpoints) {
            std::string tokens;
            for (const UserTokenPolicy& policy : endpoint.userIdentityTokens) {
                if (!tokens.empty()) {
                    tokens += ", ";
                }
                tokens += fmt::format("[type [{}], policy id [{}], issued token type [{}], security policy URI [{}]]",
                                      Utils::toString(policy.tokenType), policy.policyId, policy.issuedTokenType,
                                      policy.securityPolicyUri);
            }
            spdlog::trace(
                "{}, endpoint {}: URL = {}, securty mode = {}, security policy URI = {}, has {} user identity "
                "tokens: {}.",
                connectionName, ++number, endpoint.endpointUrl, Utils::toString(endpoint.securityMode, "en"),
                endpoint.securityPolicyUri, endpoint.userIdentityTokens.size(), tokens);
        }
    }
    std::unique_lock lock(stateMutex);
    removeRequestContext(response->header.requestId);
    if (getNextConnectionAction(false) != Action::CallGetEndpoints) {
        finishConnectionAttempt(lock, ConnectionState::Disconnected,
                                OperationResult(StatusCode::BadInvalidState,
                                                "Internal error: unexpected GetEndpoints response is received during "
                                                "connection attempt"));
        return;
    }
    // The action is taken off even if the service result turns out bad, so a failed call is not
    // left in front of the queue.
    getNextConnectionAction(true);
    if (ConnectionDetail::isBad(response->header.serviceResult)) {
        finishConnectionAttempt(
            lock, ConnectionState::Disconnected,
            OperationResult(response->header.serviceResult, "GetEndpoints call failed on endpoint " + currentUrl));
        return;
    }
    findServersHostName.clear();
    getEndpointsHostName = hostOf(currentUrl);

    // A configuration without an identity token is matched as an anonymous user.
    const UserIdentityTokenType tokenType =
        configuration.identityToken ? configuration.identityToken->type : UserIdentityTokenType::ANONYMOUS_0;
    // Prepared with the text for "no endpoint matches". The certificate checks below replace it
    // with their own error, and both failing exits report whatever it holds then.
    OperationResult failure(
        StatusCode::BadInvalidArgument,
        fmt::format("Could not find endpoint to connect in given security policy {}.", Utils::toString(tokenType)));
    // The choice is a pair of indexes: endpoint 2 with tokenPolicy 1 means
    // response->endpoints[2].userIdentityTokens[1]. The first counts in the full list of the
    // answer, so that list must be passed unfiltered.
    const std::optional<EndpointSelection::EndpointChoice> choice =
        EndpointSelection::selectEndpoint(response->endpoints, configuration.securityMode, tokenType);
    if (!choice) {
        finishConnectionAttempt(lock, ConnectionState::Disconnected, failure);
        return;
    }
    const EndpointDescription& endpoint = response->endpoints[choice->endpoint];
    const UserTokenPolicy& policy = endpoint.userIdentityTokens[choice->tokenPolicy];
    // Policy ids are assigned by the server, and in OPC UA a token sent at session activation has
    // to name the policy it follows, so the chosen id is written into the configured token.
    if (configuration.identityToken) {
        configuration.identityToken->policyId = policy.policyId;
        configuration.identityToken->securityPolicyUri = policy.securityPolicyUri;
    }
    configuration.serverEndpointDescription = endpoint;
    spdlog::debug("{}: Selected endpoint [{}] with user token identity policy id [{}]", connectionName,
                  endpoint.endpointUrl, policy.policyId);

    // Certificate trouble is noted here and acted on after serverInfo has been filled, so the
    // configuration describes the selected server even when the attempt fails.
    bool failed = false;
    if (!endpoint.serverCertificate.empty()) {
        std::vector<std::shared_ptr<Botan::X509_Certificate>> chain;
        const OperationResult decoded = OpcUaCertificateStore::decodeFromDerBuffer(endpoint.serverCertificate, chain);
        // Good decoding that yields no certificate counts as a failure too, because front() needs
        // at least one element. The chain, its first certificate and the raw bytes are replaced
        // together so that they stay in step.
        if (decoded.isGood() && !chain.empty()) {
            serverCertificateChain = chain;
            serverCertificate = chain.front();
            serverCertificateDer = endpoint.serverCertificate;
        } else {
            spdlog::error("[{}]: Failed to parse server certificate, error [{}], at {}", connectionName,
                          decoded.toString(), sourceLocation(__LINE__));
            // Whether an unreadable certificate is fatal depends on the need for it: a user name
            // token or a security mode other than None ends the attempt. An anonymous user in mode
            // None gets the log entry and goes on with failed still false.
            if (tokenType == UserIdentityTokenType::USERNAME_1) {
                // The hint is found by searching the wording of the decoding error. If that
                // wording changes, the hint is lost but the failure is still reported.
                const std::string hint =
                    decoded.toString().find("does not seem to be valid") != std::string::npos
                        ? " Hint: it might be due to certificate start or end time is earlier than year 1950. If so, "
                          "regenerate the server certificate with start date later than year 1950."
                        : "";
                failure = OperationResult(StatusCode::BadConfigurationError,
                                          fmt::format("To connect to the server with user identity token type "
                                                      "\"UserName\" need to have valid server certificate, but it "
                                                      "cannot be parsed, error: [{}].{}",
                                                      decoded.toString(), hint));
                failed = true;
            } else if (configuration.securityMode.messageSecurityMode != MessageSecurityMode::None) {
                failure = OperationResult(StatusCode::BadConfigurationError,
                                          fmt::format("To connect to the server in secure mode need to have valid "
                                                      "server certificate, but it cannot be parsed, error: [{}].",
                                                      decoded.toString()));
                failed = true;
            }
        }
    }
    // Replaces what FindServers may have stored with the data of the selected endpoint. This must
    // come before continueWithCreateSession, which asks the configuration for the CreateSession
    // URL.
    configuration.serverInfo.applicationName = endpoint.server.applicationName.text;
    configuration.serverInfo.applicationUri = endpoint.server.applicationUri;
    configuration.serverInfo.productUri = endpoint.server.productUri;
    configuration.serverInfo.discoveryUrls = endpoint.server.discoveryUrls;
    configuration.serverInfo.gatewayServerUri = endpoint.server.gatewayServerUri;
    configuration.serverInfo.endpointUrl = endpoint.endpointUrl;
    if (failed) {
        finishConnectionAttempt(lock, ConnectionState::Disconnected, failure);
        return;
    }

    // The next action is looked at and left queued, as the reconnecting paths need it there when
    // they move on.
    const Action next = getNextConnectionAction(false);
    if (next == Action::CallCreateSession) {
        continueWithCreateSession(lock);
    } else if (!configuration.createSession && next == Action::SecureChannelOnly) {
        // A channel without a session: the discovery channel is closed and the channel opened again
        // with the configured security, now that the server certificate is known.
        continueWithSecureChannel(lock);
    } else if (connectionState == ConnectionState::Connecting && configuration.createSession) {
        spdlog::warn("{}: after GetEndpoints there is no CreateSession call scheduled at {}.", connectionName,
                     sourceLocation(__LINE__));
    }
}

// Finishes a connection that wants no session. It either accepts the open channel as the result or
// closes it and reopens in the configured mode. The caller holds the lock, and it is held again on
// return.
void Connection::continueWithSecureChannel(std::unique_lock<std::recursive_mutex>& lock)
{
    securityMode = configuration.securityMode;
    // With no security wanted and the same URL, the open channel is already the final one. The
    // actions are cleared because SecureChannelOnly is still queued and would otherwise be left
    // behind.
    if (securityMode.messageSecurityMode == MessageSecurityMode::None &&
        currentUrl == discoveryResolveResult.endpointUrl.toString()) {
        connectionActions.clear();
        finishConnectionAttempt(lock, ConnectionState::Connected,
                                OperationResult(StatusCode::Good, "Connected without a session"));
        return;
    }
    spdlog::trace("{}: reconnecting to endpoint {} in security mode {} at {}.", GetName(),
                  discoveryResolveResult.endpointUrl.toString(), Utils::toString(securityMode, "en"),
                  sourceLocation(__LINE__));
    disconnectTransport(
        true, lock, false,
        OperationResult(StatusCode::Good, "Disconnected to reconnect in the configured security mode."));
    const OperationResult moved = moveToNextConnectionAction(lock);
    // The move may come back with the lock released. It is taken again because the transaction is
    // read next and finishConnectionAttempt works under the lock.
    if (!lock.owns_lock()) {
        lock.lock();
    }
    // A failed move is reported just for a transaction that is still New and not completed, so an
    // attempt that has been finished elsewhere isn't finished twice.
    if (!moved.isGood() && transaction && !transaction->completed() &&
        transaction->getState() == TransactionState::New) {
        finishConnectionAttempt(lock, ConnectionState::Disconnected, moved);
    }
}

// Works out the CreateSession URL from the chosen endpoint, then resolves its host, sends on the
// open channel or reconnects, in that order of tests. The lock is dropped for the user's callback
// and taken again before members are used.
void Connection::continueWithCreateSession(std::unique_lock<std::recursive_mutex>& lock)
{
    const std::string connectionName = GetName();
    const std::string url = configuration.getDiscoveryUrl(RequestResponseTypeId::CreateSessionRequest, Protocol::tcp);
    serverResolveResult.setRemoteEndpointUrl(url).setLocalUrlFromRemote();
    serverResolveResult.InitFromOther(endpointResolveResult);
    const bool resolved = serverResolveResult.resolved(true);
    const ConnectionState state = connectionState;
    lock.unlock();
    reportDirectly(
        state, OperationResult(StatusCode::Good, fmt::format("Selected endpoint from Get Endpoints result: {}", url)));
    lock.lock();
    const std::string localUrl = serverResolveResult.endpointUrl.toString();
    if (url != localUrl) {
        spdlog::info("{}: Using endpoint URL {} instead of {} for CreateSession.", connectionName, localUrl, url);
    }
    // As with GetEndpoints, the action is queued before the channel closes and the lookup starts
    // last; the session request waits until the resolution has continued the attempt.
    if (!resolved) {
        addConnectionAction(Action::ResolveCreateSessionHost, true);
        spdlog::trace("{}: disconnecting, need to resolve host name {} at {}.", connectionName, localUrl,
                      sourceLocation(__LINE__));
        disconnectTransport(
            true, lock, false,
            OperationResult(StatusCode::Good,
                            "Disconnected to resolve the host name to call Create Session then reconnect"));
        startResolution(Action::ResolveCreateSessionHost, serverResolveResult);
        return;
    }
    // Both conditions are needed: a channel opened for discovery in mode None has to be replaced
    // when the configuration asks for signing, even if the URL is the same.
    if (localUrl == currentUrl && securityMode == configuration.securityMode) {
        // The channel stays; a server certificate that will encrypt a password is checked here,
        // as it would be when a new channel opens.
        const OperationResult validated = validateRemoteCertificate(serverResolveResult.getRemoteEndpointUrl());
        // A failed validation ends the attempt unless the settings accept any certificate, in
        // which case the result is ignored and the session request goes out.
        if (!validated.isGood() && !configuration.certificateSettings.validationRules.acceptAnyCertificate) {
            finishConnectionAttempt(lock, ConnectionState::Disconnected, validated);
            return;
        }
        sendCreateSession(lock);
        return;
    }
    // The new URL and mode are stored before the old channel is closed, so that they are in place
    // when moveToNextConnectionAction goes on with the queued CallCreateSession.
    reconnectRequested = true;
    currentUrl = localUrl;
    securityMode = configuration.securityMode;
    spdlog::trace("{}: reconnecting to endpoint {} in security mode {} at {}.", connectionName, localUrl,
                  Utils::toString(securityMode, "en"), sourceLocation(__LINE__));
    disconnectTransport(
        true, lock, false,
        OperationResult(StatusCode::Good,
                        "Disconnected to reconnect in different mode and then continue to create session."));
    const OperationResult moved = moveToNextConnectionAction(lock);
    if (!lock.owns_lock()) {
        lock.lock();
    }
    // Same guard as in continueWithSecureChannel: the failure is passed on just while the
    // transaction is untouched.
    if (!moved.isGood() && transaction && !transaction->completed() &&
        transaction->getState() == TransactionState::New) {
        finishConnectionAttempt(lock, ConnectionState::Disconnected, moved);
    }
}

} // namespace TEV::OpcUa

namespace TEV::OpcUa {

// Sends the request for the action in front without taking it off. The response handler does that,
// and until then the queued action is its proof that the answer was expected.
void Connection::sendNextStepRequest(std::unique_lock<std::recursive_mutex>& lock)
{
    switch (getNextConnectionAction(false)) {
    case Action::CallFindServers: {
        auto request = std::make_shared<FindServersRequest>();
        // In OPC UA a list of server URIs narrows the answer to those servers, and an empty list
        // asks for all that are known, so an unset application URI adds nothing.
        if (!configuration.serverInfo.applicationUri.empty()) {
            request->serverUris.push_back(configuration.serverInfo.applicationUri);
        }
        request->endpointUrl = currentUrl;
        request->localeIds = configuration.localeIds;
        initializeRequestHeader(RequestResponseTypeId::FindServersRequest, request->header);
        // The send is skipped when queueing fails, and either failure ends the attempt in the same
        // way.
        if (!addToRequestQueue(request) || !sendConnectStepRequest(lock, request)) {
            finishConnectionAttempt(
                lock, ConnectionState::Disconnected,
                OperationResult(StatusCode::BadCommunicationError, "Failed to send Find Servers request"));
        }
        break;
    }
    case Action::CallGetEndpoints: {
        auto request = std::make_shared<GetEndpointsRequest>(endpointResolveResult.endpointUrl.toString());
        initializeRequestHeader(RequestResponseTypeId::GetEndpointsRequest, request->header);
        if (!addToRequestQueue(request)) {
            spdlog::error("[{}]: Failed to add Get Endpoints request into the queue", GetName());
            throw CriticalErrorException("Failed to add Get Endpoints request into the queue");
        }
        if (!sendConnectStepRequest(lock, request)) {
            spdlog::error("[{}]: Failed to send Get Endpoints request", GetName());
            finishConnectionAttempt(
                lock, ConnectionState::Disconnected,
                OperationResult(StatusCode::BadCommunicationError, "Failed to send Get Endpoints request"));
        }
        break;
    }
    case Action::CallCreateSession:
        sendCreateSession(lock);
        break;
    // Other actions, such as resolving a host, have no request to send from here.
    default:
        break;
    }
}

} // namespace TEV::OpcUa
