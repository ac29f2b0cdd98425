/*
 * Takes an OPC UA session from creation through activation to its close. The CreateSession answer
 * is checked against the server's certificate and signature on a secured channel, then
 * ActivateSession is sent with the client's signature and user token, and its answer starts the
 * reading of server information. Handlers compare each answer with the connection state and the
 * next planned action before acting on it. A failure after the session exists is stored while
 * CloseSession is sent, and the answer to that request ends the attempt. State shared between
 * these steps is guarded by stateMutex, whose lock is handed along to the functions that may end
 * the attempt.
 */
#include "ConnectionRequests.h"

#include <opcua/security/Cryptor.h>
#include <opcua/security/OpcUaCertificateStore.h>
#include <opcua/security/SecurityPolicy.h>
#include <opcua/messages/UserTokenEncryption.h>
#include <opcua/transport/TcpTransport.h>

#include <botan/pubkey.h>
#include <botan/x509cert.h>

namespace TEV::OpcUa {

namespace {

// These are algorithm identifiers that travel in signature structures and are compared as text;
// nothing is fetched from them.
constexpr const char* rsaSha1Uri = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr const char* rsaSha256Uri = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";

// The smallest nonce a server may prove its session with on a secured channel.
constexpr std::size_t minimumServerNonceLength = 32;

// The order matters: a signature covers the certificate followed by the nonce, and swapping the
// two gives different data and a signature that does not verify.
ByteString concatenated(const ByteString& first, const ByteString& second)
{
    ByteString data = first;
    data.insert(data.end(), second.begin(), second.end());
    return data;
}

// The first certificate of a DER certificate or chain, as DER.
ByteString firstCertificate(const ByteString& bytes)
{
    std::vector<std::shared_ptr<Botan::X509_Certificate>> chain;
    // Bytes that can't be decoded come back unchanged, so a comparison of two such values is still
    // a plain byte comparison. Empty input stays empty, and callers have to test for that
    // themselves.
    if (bytes.empty() || !OpcUaCertificateStore::decodeFromDerBuffer(bytes, chain).isGood() || chain.empty()) {
        return bytes;
    }
    // Only the front certificate is encoded again. A peer that sends its certificate with the
    // issuer's and one that sends it alone thus give the same bytes.
    const std::vector<uint8_t> der = chain.front()->BER_encode();
    ByteString result;
    result.assign(der.begin(), der.end());
    return result;
}

} // namespace

// Used in both directions: to check the name the server put on its signature and to label the
// client's own. Two policies map to the SHA-1 name, and all other ids fall through to the SHA-256
// name.
std::string Connection::signatureAlgorithmUri(SecurityPolicyId policy)
{
    return policy == SecurityPolicyId::Basic128Rsa15 || policy == SecurityPolicyId::Basic256 ? rsaSha1Uri
                                                                                             : rsaSha256Uri;
}

// Fills the request from the configuration and the resolved endpoint. Problems with the client
// certificate are logged and the request is returned all the same, so the server decides whether
// to accept it.
std::shared_ptr<CreateSessionRequest> Connection::createCreateSessionReqeust()
{
    const std::string connectionName = GetName();
    auto request = std::make_shared<CreateSessionRequest>();
    request->clientDescription = configuration.applicationDescription;
    request->endpointUrl = serverResolveResult.getRemoteEndpointUrl();
    spdlog::info("{}, CreateSessionRequest: endpointURL set to {}", connectionName, request->endpointUrl);
    std::string certificateUri;
    // An OPC UA application certificate carries the application URI as a URI entry of its subject
    // alternative name. Only the first such entry is taken, and it stays empty without a
    // certificate or an entry.
    if (serverCertificate) {
        const std::vector<std::string> uris = serverCertificate->subject_alt_name().get_attribute("URI");
        if (!uris.empty()) {
            certificateUri = uris.front();
        }
    }
    // The server URI is filled in only when the endpoint is reached through a gateway. Otherwise
    // the field is left as constructed.
    if (!configuration.serverInfo.gatewayServerUri.empty()) {
        request->serverUri = configuration.serverInfo.applicationUri;
    }
    if (!certificateUri.empty() && !request->serverUri.empty() && certificateUri != request->serverUri) {
        spdlog::error("{}: Server URI returned in GetEndpoints response [{}] does not match with URI defined in its "
                      "certificate [{}]. This might cause connectivity issues.",
                      connectionName, request->serverUri, certificateUri);
    }
    request->sessionName = configuration.sessionName;
    request->requestedSessionTimeout = configuration.requestedSessionTimeout;
    request->maxResponseMessageSize = configuration.maxResponseMessageSize;
    spdlog::trace("[{}]: CreateSessionRequest: maxResponseMessageSize = {}, session timeout = {} at {}.",
                  connectionName, request->maxResponseMessageSize,
                  static_cast<int64_t>(request->requestedSessionTimeout), __LINE__);
    try {
        // The certificate is left out only if the mode is None and the option asks for it. In each
        // other case it is sent, possibly as a chain limited by maxSentChainLength, which is why
        // checkServerProof later cuts it down to its first certificate.
        if (securityMode.messageSecurityMode != MessageSecurityMode::None ||
            !configuration.doNotSendCertInCreateSessionIfSecModeNone) {
            request->clientCertificate = getMyCertificate(configuration.certificateSettings.maxSentChainLength);
        }
        std::vector<std::shared_ptr<Botan::X509_Certificate>> own;
        const OperationResult decoded = OpcUaCertificateStore::decodeFromDerBuffer(request->clientCertificate, own);
        if (!decoded.isGood() || own.empty()) {
            throw std::runtime_error(decoded.isGood() ? "no certificate" : decoded.toString());
        }
        std::shared_ptr<OpcUaCertificateStore> store = getCertificateStore();
        if (store) {
            const CertificateFields fields = store->getCertificateFields(*own.front());
            const auto uri = fields.find("URI");
            // The URI from the certificate wins over the configured one, because an OPC UA server
            // may refuse a client whose described URI differs from its certificate. Only this
            // request is changed, not the configuration.
            if (uri != fields.end() && !uri->second.empty() &&
                uri->second != request->clientDescription.applicationUri) {
                request->clientDescription.applicationUri = uri->second;
            }
        }
    } catch (const std::exception& error) {
        spdlog::error("{}: Failed to set the client certificate in the CreateSession request, error: [{}]",
                      connectionName, error.what());
    }
    return request;
}

// Sends the first session request. No session exists yet, so a failed send ends the attempt
// directly, with nothing to close on the server. Failing to queue the request throws instead.
void Connection::sendCreateSession(std::unique_lock<std::recursive_mutex>& lock)
{
    std::shared_ptr<CreateSessionRequest> request = createCreateSessionReqeust();
    initializeRequestHeader(RequestResponseTypeId::CreateSessionRequest, request->header);
    // Queued before it is sent, because the answer is matched through its request id and may
    // arrive at once. The header is initialised earlier still, so that the id is there when the
    // request is queued.
    if (!addToRequestQueue(request)) {
        throw CriticalErrorException("Failed to add Create Session request into the queue");
    }
    if (!sendConnectStepRequest(lock, request)) {
        finishConnectionAttempt(
            lock, ConnectionState::Disconnected,
            OperationResult(StatusCode::BadCommunicationError, "Failed to send Create Session request"));
    }
}

// Called only for a secured channel. It checks nonce length, certificate, algorithm name and
// finally the signature, and returns the first failure; the caller then closes the session. A
// nonce of 31 bytes is refused and one of 32 is accepted.
OperationResult Connection::checkServerProof(const CreateSessionRequest& request, const CreateSessionResponse& response)
{
    // The server proves that it holds the key of the certificate the endpoint named: it signs our
    // certificate and nonce with it, and the nonce must be long enough to be worth signing.
    if (response.serverNonce.size() < minimumServerNonceLength) {
        return OperationResult(StatusCode::BadSecurityChecksFailed,
                               fmt::format("The server's nonce has {} bytes, fewer than {}.",
                                           response.serverNonce.size(), minimumServerNonceLength));
    }
    // The empty test is needed on its own: with no stored certificate and none in the response,
    // two empty values would compare as equal. Both sides are reduced to their first certificate,
    // so a chain on one side only does no harm.
    if (serverCertificateDer.empty() ||
        firstCertificate(response.serverCertificate) != firstCertificate(serverCertificateDer)) {
        return OperationResult(StatusCode::BadSecurityChecksFailed,
                               "The server's certificate in the CreateSession response differs from the certificate of "
                               "the selected endpoint.");
    }
    const std::string expected = signatureAlgorithmUri(securityMode.policyId);
    // The verifier below comes from the channel's policy and not from the response, so a signature
    // labelled with another algorithm is refused before verification is tried.
    if (response.signatureData.algorithm != expected) {
        return OperationResult(StatusCode::BadApplicationSignatureInvalid,
                               fmt::format("The server signed with algorithm [{}], expected [{}].",
                                           response.signatureData.algorithm, expected));
    }
    std::shared_ptr<SecurityPolicy> policy = cryptor ? cryptor->getSecurityPolicy() : nullptr;
    std::shared_ptr<Botan::PK_Verifier> verifier = policy ? policy->getAsymmetricVerifier() : nullptr;
    if (!verifier) {
        return OperationResult(StatusCode::BadApplicationSignatureInvalid,
                               "The server's signature cannot be verified: no verifier for the server's key.");
    }
    // This must be byte for byte what the server signed: the client's first certificate, then the
    // nonce from the very request that was sent. A certificate of 1200 bytes and a nonce of 32
    // give 1232 bytes of data.
    const ByteString data = concatenated(firstCertificate(request.clientCertificate), request.clientNonce);
    bool valid = false;
    try {
        valid = verifier->verify_message(data.data(), data.size(), response.signatureData.signature.data(),
                                         response.signatureData.signature.size());
    } catch (const std::exception&) {
        // An exception from the verifier counts as an invalid signature, so malformed signature
        // bytes end this attempt with a normal failure and do not escape to the caller.
        valid = false;
    }
    if (!valid) {
        return OperationResult(StatusCode::BadApplicationSignatureInvalid,
                               "The server's signature over the client certificate and nonce is not valid.");
    }
    return OperationResult();
}

// Moves the attempt from session creation to activation. It recovers the original request, checks
// that the answer is expected, stores the token, checks the server's proof on a secured channel
// and sends ActivateSession.
void Connection::processResponse(std::shared_ptr<CreateSessionResponse>& response)
{
    const std::string connectionName = GetName();
    ConnectionState state;
    {
        // The state is copied under a short lock so that the report below is made without this
        // function holding stateMutex.
        std::lock_guard guard(stateMutex);
        state = connectionState;
    }
    reportDirectly(state, OperationResult(response->header.serviceResult, "Received CreateSession response"));
    std::unique_lock lock(stateMutex);
    std::shared_ptr<ClientContext> record;
    std::shared_ptr<CreateSessionRequest> request;
    if (getRequestContext(response->header.requestId, record, true)) {
        // If the stored context belongs to another kind of request, the pointer stays null. That
        // is tolerated without security, but on a secured channel the proof can't be checked and
        // the session is closed.
        if (auto* typed = record->typed<CreateSessionRequest, CreateSessionResponse>()) {
            request = typed->request;
        }
    }
    // An answer outside a running attempt is logged and dropped. Ending an attempt here could
    // disturb a state that no longer belongs to this request.
    if (connectionState != ConnectionState::Connecting) {
        spdlog::critical("{}: received unexpected CreateSession response at {}", connectionName,
                         sourceLocation(__LINE__));
        return;
    }
    if (getNextConnectionAction(false) != Action::CallCreateSession) {
        finishConnectionAttempt(
            lock, ConnectionState::Disconnected,
            OperationResult(StatusCode::BadInvalidState, "Unexpected CreateSession response is received"));
        return;
    }
    // The planned action is advanced only after it was confirmed to be CallCreateSession, so the
    // ActivateSession answer later finds its own action next.
    getNextConnectionAction(true);
    if (ConnectionDetail::isBad(response->header.serviceResult)) {
        uint32_t channelId = 0;
        if (auto tcp = std::dynamic_pointer_cast<TcpTransport>(transport)) {
            channelId = tcp->getSecurechannelId();
        }
        // The server refused to create a session, so the attempt ends directly and no CloseSession
        // is sent. The channel id in the message stays 0 if the transport is not a TcpTransport.
        finishConnectionAttempt(
            lock, ConnectionState::Disconnected,
            OperationResult(response->header.serviceResult,
                            fmt::format("Create session failed with error [{}], secure channel Id = {}",
                                        Utils::toString(response->header.serviceResult), channelId)));
        return;
    }
    spdlog::trace("[{}]: CreateSessionResponse: maxRequestMessageSize = {}, revised session timeout = {}.",
                  connectionName, response->maxRequestMessageSize,
                  static_cast<int64_t>(response->revisedSessionTimeout));
    // The token and the session state are stored before the proof is checked. closeSessionAndFail
    // sends CloseSession only while sessionState is Connected, so with a later assignment a failed
    // proof would leave the session open on the server.
    authenticationToken = response->authenticationToken;
    sessionState = ConnectionState::Connected;

    if (securityMode.messageSecurityMode != MessageSecurityMode::None) {
        const OperationResult proof = request ? checkServerProof(*request, *response)
                                              : OperationResult(StatusCode::BadSecurityChecksFailed,
                                                                "The CreateSession request is not known any more.");
        if (!proof.isGood()) {
            spdlog::error("{}: the server failed to prove its identity: {}", connectionName, proof.toString());
            closeSessionAndFail(lock, proof);
            return;
        }
    }

    auto activate = std::make_shared<ActivateSessionRequest>();
    activate->localeIds = configuration.localeIds;
    try {
        if (configuration.securityMode.messageSecurityMode == MessageSecurityMode::Sign ||
            configuration.securityMode.messageSecurityMode == MessageSecurityMode::SignAndEncrypt) {
            activate->clientSignature = signForServer(response->serverNonce);
        }
        // The nonce is the one from this very answer, as it is for the signature. A user token has
        // to be made anew for each activation and can't be prepared before the session exists.
        activate->userIdentityToken = makeIdentityToken(response->serverNonce);
    } catch (const OperationResult& failure) {
        // The two helpers report their failures by throwing an OperationResult. The session has
        // been created by then, so it is closed and the thrown result becomes the result of the
        // attempt.
        closeSessionAndFail(lock, failure);
        return;
    }
    initializeRequestHeader(RequestResponseTypeId::ActivateSessionRequest, activate->header);
    if (!addToRequestQueue(activate)) {
        throw CriticalErrorException("Failed to add Activate Session request into the queue");
    }
    if (!sendConnectStepRequest(lock, activate)) {
        finishConnectionAttempt(
            lock, ConnectionState::Disconnected,
            OperationResult(StatusCode::BadCommunicationError, "Failed to send Activate Session request"));
    }
}

// Proves to the server that the client holds the key of its certificate. It signs the server's
// first certificate followed by the server's nonce, the mirror image of the data in
// checkServerProof. A missing object or a failed signing throws an OperationResult with
// BadInvalidState, which the CreateSession handler catches.
SignatureData Connection::signForServer(const ByteString& serverNonce)
{
    const auto invalid = [this](const std::string& what) {
        return OperationResult(StatusCode::BadInvalidState,
                               fmt::format("Invalid state: {} at {}", what, sourceLocation(__LINE__)));
    };
    if (!cryptor) {
        throw invalid("object cryptor is null");
    }
    std::shared_ptr<SecurityPolicy> policy = cryptor->getSecurityPolicy();
    if (!policy) {
        throw invalid("object securityPolicy is null");
    }
    std::shared_ptr<Botan::PK_Signer> signer = policy->getAsymmetricSigner();
    if (!signer) {
        throw invalid("object signer is null");
    }
    std::shared_ptr<Botan::RandomNumberGenerator> rng = cryptor->getRng();
    if (!rng) {
        throw invalid("object randomNumberGenerator is null");
    }
    if (serverCertificateDer.empty()) {
        throw invalid("the server certificate is not known");
    }
    const ByteString data = concatenated(firstCertificate(serverCertificateDer), serverNonce);
    SignatureData signature;
    try {
        const std::vector<uint8_t> signed_ = signer->sign_message(data.data(), data.size(), *rng);
        signature.signature.assign(signed_.begin(), signed_.end());
    } catch (const std::exception& error) {
        // The library's exception is turned into an OperationResult, because that is the type the
        // caller catches.
        throw invalid(std::string("failed to sign data ") + error.what());
    }
    // The algorithm is the one the channel's policy signs with.
    signature.algorithm = signatureAlgorithmUri(policy->getPolicyId());
    return signature;
}

// Gives the token for ActivateSession. No configured token gives null, a token that is not a user
// name is passed on as it is, and a user name token is built anew from the password, the server
// certificate and the nonce. A missing random number generator throws an OperationResult.
ExtensionObject::Ptr Connection::makeIdentityToken(const ByteString& serverNonce)
{
    std::shared_ptr<UserIdentityToken> configured = configuration.identityToken;
    if (!configured) {
        return nullptr;
    }
    spdlog::debug("{}: Using user identity token policy id [{}]", GetName(), configured->policyId);
    auto userName = std::dynamic_pointer_cast<UserNameIdentityToken>(configured);
    if (!userName) {
        // This is the configured object itself and not a copy, so a change to it also changes the
        // configuration's token.
        return configured;
    }
    const std::string endpointPolicyUri = SecurityPolicy::getUriForId(securityMode.policyId);
    const SecurityPolicyId effective =
        UserTokenEncryption::effectivePolicy(configured->securityPolicyUri, endpointPolicyUri);
    // This branch only warns; the token is still built and sent. The server is named by its
    // application name, or by the current URL if that name is empty.
    if (effective == SecurityPolicyId::None) {
        const std::string server =
            configuration.serverInfo.applicationName.empty() ? currentUrl : configuration.serverInfo.applicationName;
        spdlog::warn("{}: the password of user [{}] goes unencrypted to server [{}] ({}), as its user token policy "
                     "asks for no security.",
                     GetName(), userName->userName, server, currentUrl);
    }
    ByteString certificate;
    // Without a server certificate the bytes stay empty and are passed on like that, leaving it to
    // makeUserNameToken to deal with them.
    if (serverCertificate) {
        const std::vector<uint8_t> der = serverCertificate->BER_encode();
        certificate.assign(der.begin(), der.end());
    }
    std::shared_ptr<Botan::RandomNumberGenerator> rng = cryptor ? cryptor->getRng() : nullptr;
    // Required even if the effective policy is None, because the generator is dereferenced in the
    // call below in either case.
    if (!rng) {
        throw OperationResult(StatusCode::BadInvalidState, "Invalid state: object randomNumberGenerator is null");
    }
    // Built from a range and not from a C string, so a password with a zero byte in it keeps its
    // full length.
    const std::string password(userName->password.begin(), userName->password.end());
    return UserTokenEncryption::makeUserNameToken(configured->policyId, userName->userName, password,
                                                  configured->securityPolicyUri, endpointPolicyUri, certificate,
                                                  serverNonce, *rng);
}

// Ends a failing attempt in one of two ways. Without a connected session it finishes at once; with
// one it sends CloseSession, and the CloseSession handler finishes with the stored failure. The
// lock may be passed in released and is then taken here.
void Connection::closeSessionAndFail(std::unique_lock<std::recursive_mutex>& lock, const OperationResult& failure)
{
    // The session the server created for this attempt is closed before the attempt ends, so that
    // failed attempts leave nothing open on the server. The CloseSession answer ends the attempt.
    if (!lock.owns_lock()) {
        lock.lock();
    }
    if (sessionState != ConnectionState::Connected) {
        finishConnectionAttempt(lock, ConnectionState::Disconnected, failure);
        return;
    }
    // Stored before the request goes out, since the handler of the answer tells by this value that
    // it is ending a failed attempt and not a requested disconnect.
    sessionFailure = failure;
    auto request = std::make_shared<CloseSessionRequest>(true);
    initializeRequestHeader(RequestResponseTypeId::CloseSessionRequest, request->header);
    // Caps the wait for a server that may not answer, so the failure is reported soon. The hint is
    // in milliseconds: 10000 becomes 2000, while 500 stays 500.
    request->header.timeoutHint = std::min<uint32_t>(request->header.timeoutHint, 2000);
    // The request is sent only if it was queued. If either step fails, no answer will end the
    // attempt, so it ends here. The stored failure is cleared first, otherwise a later
    // CloseSession answer would be taken for the end of this attempt.
    if (!addToRequestQueue(request) || !sendConnectStepRequest(lock, request)) {
        sessionFailure.reset();
        sessionState = ConnectionState::Disconnected;
        finishConnectionAttempt(lock, ConnectionState::Disconnected, failure);
    }
}

// A Good answer makes the session usable and starts the server information run, which later ends
// the attempt. A bad one closes the session, because it still exists on the server although it was
// not activated.
void Connection::processResponse(std::shared_ptr<ActivateSessionResponse>& response)
{
    const std::string connectionName = GetName();
    ConnectionState state;
    {
        std::lock_guard guard(stateMutex);
        state = connectionState;
    }
    reportDirectly(state, OperationResult(response->header.serviceResult, "Received ActivateSession response"));
    std::unique_lock lock(stateMutex);
    removeRequestContext(response->header.requestId);
    if (connectionState != ConnectionState::Connecting && connectionState != ConnectionState::Connected) {
        spdlog::critical("{}: Received unexpected ActivateSession response at {}", connectionName,
                         sourceLocation(__LINE__));
        return;
    }
    if (getNextConnectionAction(false) != Action::CallActivateSession) {
        finishConnectionAttempt(
            lock, ConnectionState::Disconnected,
            OperationResult(StatusCode::BadInvalidState, "Invalid state - got unexpected ActivateSession Response"));
        return;
    }
    getNextConnectionAction(true);
    if (ConnectionDetail::isBad(response->header.serviceResult)) {
        // After a refusal the policy id chosen for the token is dropped, so it is not carried over
        // into a later attempt. The token is shared, so other holders of it see the cleared id as
        // well.
        if (configuration.identityToken) {
            configuration.identityToken->policyId.clear();
        }
        closeSessionAndFail(lock, OperationResult(response->header.serviceResult, "Activate session failed"));
        return;
    }
    // Released because starting the run sends a request, and its answers take stateMutex on their
    // own. The overload of finishConnectionAttempt used below is accordingly called without a
    // lock.
    lock.unlock();
    const OperationResult started = startGettingServerInfo();
    if (!started.isGood()) {
        finishConnectionAttempt(ConnectionState::Disconnected, started);
    }
}

// Serves two cases. With a stored failure it ends a failed connection attempt; otherwise it
// carries on a disconnect by closing the transport and setting the result of the transaction.
void Connection::processResponse(std::shared_ptr<CloseSessionResponse>& response)
{
    const std::string connectionName = GetName();
    std::unique_lock lock(stateMutex);
    // An unknown request id is only logged. The session is treated as closed all the same and the
    // steps below still run.
    if (!removeRequestContext(response->header.requestId)) {
        spdlog::error("{}: Received unexpected CloseSession response at {}", connectionName, sourceLocation(__LINE__));
    }
    sessionState = ConnectionState::Disconnected;
    // The token belonged to the closed session, so it is replaced by a default NodeId and can't be
    // used for requests of a later session.
    authenticationToken = NodeId();
    if (sessionFailure) {
        // The session of a failed attempt is closed: the attempt ends with its own failure.
        const OperationResult failure = *sessionFailure;
        // Cleared before the attempt is finished, hence the copy above. Finishing can lead to a
        // new attempt, which must not find the failure of the old one.
        sessionFailure.reset();
        finishConnectionAttempt(lock, ConnectionState::Disconnected, failure);
        return;
    }
    spdlog::trace("{}: Disconnecting Transport at {}", connectionName, sourceLocation(__LINE__));
    // The flag and the transaction are noted before disconnectTransport, as both may have changed
    // when it returns. The transaction is then compared to find out whether the states still
    // belong to this disconnect.
    const bool reconnect = reconnectRequested;
    const std::shared_ptr<ConnectionDisconnectContext> ending = transaction;
    disconnectTransport(reconnect, lock, false,
                        OperationResult(StatusCode::Good, "Disconnected after closing session"));
    // The answer to the CloseSecureChannel request may have ended the disconnection meanwhile, and
    // its end started the next connect attempt: the states are that attempt's now.
    if (transaction != ending) {
        return;
    }
    connectionState = ConnectionState::Disconnected;
    secureChannelState = ConnectionState::Disconnected;
    // Only a transaction that wanted the disconnected state gets this result. The pointer may be
    // null, so it is tested first.
    if (transaction && transaction->getDesiredState() == ConnectionState::Disconnected) {
        transaction->setResult(
            OperationResult(StatusCode::Good, reconnect ? "Reconnecting." : "Disconnected as requested."), false);
    }
}

// Returns true if CloseSession was sent; the handler of its answer then continues the disconnect.
// It returns false if sending failed, with the session already marked as disconnected, so the
// caller can't wait for an answer. With deleteSubscriptions false, an OPC UA server keeps the
// subscriptions after the session is gone.
bool Connection::closeSessionOnDisconnect(std::unique_lock<std::recursive_mutex>& lock, bool deleteSubscriptions)
{
    spdlog::info("[{}]: Closing session", GetName());
    // Set before sending, so that closeSessionAndFail no longer sees a connected session and
    // doesn't send a second CloseSession.
    sessionState = ConnectionState::Disconnecting;
    auto request = std::make_shared<CloseSessionRequest>(deleteSubscriptions);
    initializeRequestHeader(RequestResponseTypeId::CloseSessionRequest, request->header);
    if (!addToRequestQueue(request)) {
        const std::string text =
            fmt::format("Failed to add CloseSessionRequest into the request queue at {}", sourceLocation(__LINE__));
        spdlog::critical("[{}]: {}", GetName(), text);
        throw CriticalErrorException(text);
    }
    if (sendConnectStepRequest(lock, request)) {
        return true;
    }
    spdlog::warn("[{}]: {} at {}", GetName(), "Failed to send CloseSession request.", sourceLocation(__LINE__));
    // The request was queued but never went out, so its entry is removed here; no answer will come
    // to remove it.
    removeRequestContext(request->header.requestId);
    sessionState = ConnectionState::Disconnected;
    return false;
}

} // namespace TEV::OpcUa
