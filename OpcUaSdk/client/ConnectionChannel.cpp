/*
 * Handles the server's answers to opening and closing the secure channel. An open answer updates
 * the channel state under stateMutex and then steers the connect attempt: a first token lets the
 * queued steps go on or ends the attempt, while a renewed token only leads to the next renewal
 * being scheduled. A close answer completes a disconnect that waits for it, or ends a connect
 * transaction it cuts across. Calls that finish a transaction can come back with the lock
 * released, so ownership is tested before the lock is used again.
 */
#include "ConnectionRequests.h"

namespace TEV::OpcUa {

namespace {

std::string requestTypeText(SecurityTokenRequestType type)
{
    return type == SecurityTokenRequestType::Renew ? "Renew" : "Issue";
}

} // namespace

void Connection::processResponse(std::shared_ptr<OpenSecureChannelResponse>& response)
{
    const std::string connectionName = GetName();
    spdlog::trace("{}: handling OpenSecureChannel response with id = {} and handle = {} (acquiring state lock). ",
                  connectionName, response->header.requestId, response->header.requestHandle);
    std::unique_lock lock(stateMutex);
    spdlog::trace("{}: handling OpenSecureChannel response with id = {} and handle = {} (continuing).", connectionName,
                  response->header.requestId, response->header.requestHandle);
    OperationResult result(response->header.serviceResult);
    // Stays Issue when the context or its request is not found, so such an answer counts as part
    // of a connect attempt and not as a renewal.
    SecurityTokenRequestType type = SecurityTokenRequestType::Issue;
    std::shared_ptr<ClientContext> record;
    if (!getRequestContext(response->header.requestId, record, true)) {
        spdlog::critical("{}: Failed to get the context for the request with id = {} and handle = {}.", connectionName,
                         response->header.requestId, response->header.requestHandle);
    } else if (auto* typed = record->typed<OpenSecureChannelRequest, OpenSecureChannelResponse>();
               typed && typed->request) {
        type = typed->request->requestType;
    }

    try {
        if (ConnectionDetail::isBad(response->header.serviceResult)) {
            const std::string text = "OpenSecureChannel request of type [" + requestTypeText(type) +
                                     "] failed (endpoint = " + currentUrl +
                                     ", error = " + Utils::toString(response->header.serviceResult, false) + ")";
            result = OperationResult(response->header.serviceResult, text);
            // Set before the attempt is ended: finishConnectionAttempt closes the session first
            // only while both session and channel are Connected, and a failed channel cannot carry
            // that CloseSession request.
            secureChannelState = ConnectionState::Disconnected;
            if (type == SecurityTokenRequestType::Renew) {
                // A channel whose token cannot be renewed is lost: one report, the transport closed.
                spdlog::error("{}: OpenSecureChannel call failed (renewing).", connectionName);
                onSecureChannelLost(lock, result);
            } else {
                finishConnectionAttempt(lock, ConnectionState::Disconnected, result);
            }
        } else if (!shuttingDown) {
            secureChannelState = ConnectionState::Connected;
            const std::string text = "OpenSecureChannel request of type [" + requestTypeText(type) +
                                     "] succeeded, token id = " + std::to_string(response->securityToken.TokenId) +
                                     ", revised lifetime = " + std::to_string(response->securityToken.RevisedLifetime);
            result = OperationResult(response->header.serviceResult, text);
            spdlog::info("{}: {}", connectionName, text);
            if (type == SecurityTokenRequestType::Issue) {
                // Only a look at the queue, nothing is taken. An empty queue also reads as
                // SecureChannelOnly, so a connect without a session ends here as Connected as soon
                // as it has its token.
                const Action next = getNextConnectionAction(false);
                if (next == Action::SecureChannelOnly) {
                    connectionActions.clear();
                    finishConnectionAttempt(lock, ConnectionState::Connected, result);
                } else {
                    sendNextStepRequest(lock);
                }
            }
            // An attempt that has just ended without a connection keeps no channel to renew. Ending
            // the attempt may have let go of the lock; the state is read under it.
            if (!lock.owns_lock()) {
                lock.lock();
            }
            if (connectionState == ConnectionState::Connecting || connectionState == ConnectionState::Connected) {
                scheduleSecureChannelRenewal();
            }
        }
    } catch (const OperationResult& error) {
        // The call that threw may have let go of the lock already. The test is needed because
        // locking a unique_lock that still owns its mutex throws.
        if (!lock.owns_lock()) {
            lock.lock();
        }
        finishConnectionAttempt(lock, ConnectionState::Disconnected, error);
    }
    if (lock.owns_lock()) {
        lock.unlock();
    }
    // Notified after the unlock, so a woken waiter can take the mutex at once.
    operationFinished.notify_all();
}

void Connection::processResponse(std::shared_ptr<CloseSecureChannelResponse>& response)
{
    const std::string connectionName = GetName();
    std::shared_ptr<Transport> current;
    {
        std::lock_guard lock(stateMutex);
        // The pointer is copied under the lock, which keeps the transport alive while its shutdown
        // flag is read without the lock.
        current = transport;
    }
    if (!current || current->getShutdownFlag()) {
        removeRequestContext(response->header.requestId);
        spdlog::warn("{}: Received onCloseSecureChannel callback when transport layer is shutting down - ignoring.",
                     connectionName);
        return;
    }
    std::unique_lock lock(stateMutex);
    // A close answer is expected while disconnecting, after the disconnect, or when a reconnect
    // was requested. In other states it must not mark a working channel as Disconnected.
    if (connectionState != ConnectionState::Disconnecting && connectionState != ConnectionState::Disconnected &&
        !reconnectRequested) {
        spdlog::warn("{}: Received onCloseSecurechannel callback when state is not Disconnecting.", connectionName);
        return;
    }
    secureChannelState = ConnectionState::Disconnected;
    if (!removeRequestContext(response->header.requestId)) {
        spdlog::warn("{}: CloseSecureChannel response ignored at {}", connectionName, sourceLocation(__LINE__));
    }
    // The disconnect ends with the server's own result for the close request.
    if (transaction && transaction->getDesiredState() == ConnectionState::Disconnected) {
        spdlog::debug("{}: Going to complete disconnection if possible.", connectionName);
        finishDisconnectionAttempt(lock, OperationResult(response->header.serviceResult));
    } else if (transaction && !reconnectRequested) {
        // The transaction still wants a connection, but its channel is gone, so it fails. With
        // reconnectRequested set, neither branch runs and the transaction is left as it is.
        finishConnectionAttempt(lock, ConnectionState::Disconnected,
                                OperationResult(StatusCode::BadInvalidState,
                                                "Received ServiceFault response for Close Secure Channel request. This "
                                                "can happen if concurrently Connect and Disconnect are called on the "
                                                "Connection object."));
    }
}

} // namespace TEV::OpcUa
