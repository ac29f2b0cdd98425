/*
 * Keeps a client's secure channel alive by renewing its security token before the granted lifetime
 * ends. A timer armed at three quarters of that lifetime starts the renewal, which builds a
 * request, enters it in the pending request table and sends it through the transport. If any of
 * these steps fails, the channel is treated as lost: timers are cancelled, the transport is closed
 * and requests still waiting are processed with the failure code. The state is shared under
 * stateMutex, a recursive mutex that is released while the transport sends or closes.
 */
#include "ConnectionRequests.h"
#include "TransportTeardown.h"

#include <opcua/runtime/Sdk.h>
#include <opcua/runtime/Timer.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SecurityPolicy.h>

namespace TEV::OpcUa {

namespace {

const char* const renewalTimerName = "renewSecureChannel";

// Used when there is no granted lifetime to go by (no transport, or the connection is going away).
constexpr uint32_t fallbackLifetime = 600000;

// Three quarters of the lifetime, in 64 bits: a lifetime near the 32-bit limit must not wrap.
uint32_t renewalDelay(uint32_t lifetime) { return static_cast<uint32_t>(static_cast<uint64_t>(lifetime) * 3 / 4); }

} // namespace

// The transport pointer is copied under the lock and its configuration read after the lock is
// released; the shared pointer keeps the transport alive in between.
void Connection::scheduleSecureChannelRenewal()
{
    std::shared_ptr<Transport> current;
    {
        std::lock_guard lock(stateMutex);
        current = transport;
    }
    // The transport keeps the lifetime the server granted with the last token: a server that grants
    // less than was asked for is renewed in time.
    const uint32_t lifetime =
        shuttingDown || !current ? fallbackLifetime : current->getConfiguration().secureChannelLifetime;
    // A zero lifetime arms no timer: three quarters of it is zero as well, so the renewal would be
    // due at once.
    if (lifetime == 0) {
        return;
    }
    {
        std::lock_guard lock(stateMutex);
        // The counter alone does not prove that a renewal is pending; an entry in timers does. If
        // the counter is 1 but no such entry exists, it goes back to 0 and a new timer is armed,
        // as otherwise the stale count would block further scheduling.
        if (renewSecureChannelCounter != 0) {
            const bool armed = std::any_of(timers.begin(), timers.end(),
                                           [](const auto& entry) { return entry.second.first == renewalTimerName; });
            if (armed) {
                spdlog::info("[{}]: Skipping scheduling of secure channel renewal - there is a pending one already",
                             GetName());
                return;
            }
            renewSecureChannelCounter = 0;
        }
        const std::shared_ptr<Timer> timer = Utils::getTimer();
        if (!timer) {
            return;
        }
        // A granted lifetime of 3600000 ms makes the timer due after 2700000 ms, leaving 900000 ms
        // to complete the renewal. The fallback of 600000 ms gives 450000 ms.
        const auto due = Utils::getTimeNowPlusMilliSeconds(renewalDelay(lifetime));
        ++renewSecureChannelCounter;
        const std::weak_ptr<LifeTimeWatch> watch = lifeTimeWatch;
        // The handler captures a bare this, so it must enter the watch before it touches the
        // connection, and return if that fails.
        const timer_id id = timer->add(timestamp(due), [this, watch](timer_id firedId) {
            const LifeTimeWatch::Handler locked = LifeTimeWatch::enter(watch);
            if (!locked) {
                return;
            }
            renewSecureChannel(firedId);
        });
        // Still under the lock taken before the timer was added: a timer that fires immediately
        // waits in renewSecureChannel until its entry is stored.
        timers[id] = {renewalTimerName, due};
    }
    operationFinished.notify_all();
}

std::shared_ptr<OpenSecureChannelRequest> Connection::createRenewalRequest()
{
    auto request = std::make_shared<OpenSecureChannelRequest>();
    // This assigns the requestId under which the request is queued and, if sending fails, removed
    // again.
    initializeRequestHeader(RequestResponseTypeId::OpenSecureChannelRequest, request->header);
    // Asks for the configured lifetime, not the one last granted, so one short grant does not
    // shorten later requests.
    request->requestedLifeTime = configuration.connectionSettings.transportSettings.secureChannelLifetime;
    request->requestType = SecurityTokenRequestType::Renew;
    request->securityMode = securityMode.messageSecurityMode;
    request->securityPolicyUri = SecurityPolicy::getUriForId(securityMode.policyId);
    // With mode None the request carries no certificate or thumbprint, and cryptor is not
    // dereferenced.
    if (securityMode.messageSecurityMode != MessageSecurityMode::None) {
        request->clientCertificate = getMyCertificate(configuration.certificateSettings.maxSentChainLength);
        request->receiverCertificateThumbPrint.assignCertificateFingerPrint(cryptor->getHisCertificateFingerprint());
    }
    return request;
}

// Runs from the timer handler. The thread must not already hold stateMutex: it is recursive, so
// the unlock around the send would then not really release it.
void Connection::renewSecureChannel(uint32_t timerId)
{
    const std::string connectionName = GetName();
    std::unique_lock lock(stateMutex);
    if (renewSecureChannelCounter == 0) {
        spdlog::critical("[{}]: Detected invalid state (Renew Secure Channel counter is 0) at location {}/{}",
                         connectionName, "OpcUaSdk/Connection", __LINE__);
    } else {
        --renewSecureChannelCounter;
    }
    // During shutdown nothing is sent, but the counter has been lowered and onTimerCalled still
    // runs for the fired timer.
    if (!shuttingDown) {
        spdlog::info("[{}]: Renewing secure channel", connectionName);
        // Whatever stops the request from going out ends the channel as a lost connection: an
        // exception here would leave the timer's pool with it and the channel unrenewed until
        // its token expired.
        OperationResult failure;
        std::shared_ptr<OpenSecureChannelRequest> request;
        try {
            request = createRenewalRequest();
            // Queued before it is sent, so that an answer arriving at once finds its record.
            if (!addToRequestQueue(request)) {
                spdlog::critical("[{}]: Failed to add OpenSecureChannel request into the queue", connectionName);
                failure = OperationResult(StatusCode::BadInternalError,
                                          "Failed to add OpenSecureChannel request into the queue");
            } else {
                // Sent without the state lock: the send path may wait for the channel to be free,
                // and the response tasks need the lock meanwhile.
                std::shared_ptr<Transport> current = transport;
                lock.unlock();
                const bool sent = current && current->sendRequest(request);
                lock.lock();
                if (!sent) {
                    failure = OperationResult(StatusCode::BadCommunicationError,
                                              "Failed to send OpenSecureChannel request (to renew)");
                    spdlog::error("[{}]: failed to send request to renew secure channel at {}/{}, exception [{}]",
                                  connectionName, "OpcUaSdk/Connection", __LINE__, failure.text.text);
                    // The request never went out, so its record must not stay behind waiting for
                    // an answer.
                    removeRequestContext(request->header.requestId);
                }
            }
        } catch (const std::exception& error) {
            // The exception may come from building the request, with the lock held, or from
            // sending it, with the lock released. Locking a unique_lock that already owns its
            // mutex would itself throw.
            if (!lock.owns_lock()) {
                lock.lock();
            }
            failure = OperationResult(StatusCode::BadInternalError,
                                      std::string("Failed to renew secure channel: ") + error.what());
            spdlog::error("[{}]: {} at {}/{}", connectionName, failure.text.text, "OpcUaSdk/Connection", __LINE__);
            if (request) {
                removeRequestContext(request->header.requestId);
            }
        } catch (const OperationResult& error) {
            if (!lock.owns_lock()) {
                lock.lock();
            }
            // A thrown result with a good code is turned into BadInternalError; otherwise the
            // check below would take the failed renewal for a success.
            failure = error.isGood() ? OperationResult(StatusCode::BadInternalError, error.text) : error;
            spdlog::error("[{}]: failed to renew secure channel: {} at {}/{}", connectionName, failure.toString(),
                          "OpcUaSdk/Connection", __LINE__);
            if (request) {
                removeRequestContext(request->header.requestId);
            }
        }
        if (!failure.isGood()) {
            onSecureChannelLost(lock, failure);
            if (!lock.owns_lock()) {
                lock.lock();
            }
        }
    }
    onTimerCalled(timerId);
    lock.unlock();
    operationFinished.notify_all();
}

void Connection::onSecureChannelLost(std::unique_lock<std::recursive_mutex>& lock, const OperationResult& result)
{
    if (!lock.owns_lock()) {
        lock.lock();
    }
    const std::string connectionName = GetName();
    secureChannelState = ConnectionState::Disconnected;
    // While an attempt is still open, finishConnectionAttempt alone handles the loss, and the
    // steps below are skipped.
    if (connectionState == ConnectionState::Connecting && transaction && !transaction->completed()) {
        // The attempt ends with the loss; its completion closes the transport.
        finishConnectionAttempt(lock, ConnectionState::Disconnected, result);
        return;
    }
    sessionState = ConnectionState::Disconnected;
    // Remembered before the state changes, because only a connection that was up reports the loss.
    // A second loss arriving while the lock is released below finds Disconnected and makes no
    // second report.
    const bool wasConnected = connectionState == ConnectionState::Connected;
    if (wasConnected) {
        connectionState = ConnectionState::Disconnected;
    }
    cancelTimers(lock);
    std::shared_ptr<Transport> current = transport;
    // Copied under the same lock as the transport, so that both belong together once the lock is
    // released.
    const std::weak_ptr<LifeTimeWatch> attempt = transportLifeTimeWatch;
    lock.unlock();
    // Closed without a report of its own: the one report of the loss is made below.
    if (current) {
        try {
            ConnectionDetail::endTransportConnection(current, attempt, false);
        } catch (const std::exception& error) {
            spdlog::warn("{}: got error disconnecting transport: {} at {}", connectionName, error.what(),
                         sourceLocation(__LINE__));
        }
    }
    // Waiting requests are processed without the lock and before the state change callback, even
    // if closing the transport threw a std::exception.
    processPendingRequests(true, result.code, true);
    lock.lock();
    if (wasConnected) {
        callStateChangeCallback(lock, ConnectionState::Disconnected, result);
    }
}

} // namespace TEV::OpcUa
