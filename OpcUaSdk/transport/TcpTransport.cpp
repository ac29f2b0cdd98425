/*
 * Keeps the state of one TCP connection and brings it to an orderly end. Callers and I/O
 * completions share this state under a recursive mutex; stateCondition tells waiters that a
 * running operation has ended, ioCondition that I/O readiness has changed. A failed completion
 * goes from onReadOrWriteComplete through changeAndReportState to disconnect, which closes the
 * socket through stop, resets the flags and tells the owner with its lock released. The watch made
 * for a connection also serves as its identity: teardown compares it, so that a late completion
 * leaves a newer connection alone.
 */
#include <opcua/transport/TcpTransport.h>

#include "CodecCalls.h"

#include <opcua/messages/Codec.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>

#include <spdlog/spdlog.h>

#include <chrono>
#include <thread>

namespace TEV::OpcUa {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Waits for a running connect, disconnect or connect completion, at most timeoutMs; the caller
// carries on after a time-out.
void waitForOperation(std::unique_lock<std::recursive_mutex>& lock, std::condition_variable_any& condition,
                      const bool& operationInProgress, int32_t timeoutMs)
{
    // The deadline is fixed once, so wake-ups that find the operation still running do not prolong
    // the wait. The wait gives up one level of the recursive mutex, the one that lock holds.
    const auto deadline = SteadyClock::now() + std::chrono::milliseconds(timeoutMs);
    condition.wait_until(lock, deadline, [&] { return !operationInProgress; });
}

} // namespace

TcpTransport::TcpTransport(std::shared_ptr<Codec> codec, std::shared_ptr<Cryptor> cryptor)
    : codec(std::move(codec)), cryptor(std::move(cryptor)), ioCondition(std::make_shared<std::condition_variable_any>())
{}

// Marks the shutdown, invalidates the watch, ends the connection without telling the owner, and
// then waits for remaining holders of the watch.
TcpTransport::~TcpTransport()
{
    // Nothing may leave a destructor; a log line or a name that cannot be made is no reason to.
    try {
        const auto start = SteadyClock::now();
        std::weak_ptr<LifeTimeWatch> watchCopy;
        std::string displayName;
        {
            // Held through the disconnect or stop below, which lock it again; the mutex has to be
            // recursive for that.
            std::unique_lock lock(mutex);
            displayName = name.empty() ? std::string("Default Transport") : name;
            shutdownFlag = true;
            spdlog::debug("{}: deleting Transport.", displayName);
            if (ioLifeTimeWatch) {
                ioLifeTimeWatch->setValid(false);
            }
            // A weak copy lets the loop below count the remaining holders without being one
            // itself.
            watchCopy = ioLifeTimeWatch;
            ioLifeTimeWatch.reset();
            parentLifeTimeWatch.reset();
            if (transportState.state != ConnectionState::Disconnected) {
                disconnect(false,
                           OperationResult(StatusCode::Good, fmt::format("TcpTransport {} is destroyed", displayName)),
                           false);
            } else {
                // Not connected, but a failed attempt may still hold the socket or the I/O context.
                stop();
            }
        }
        // Handlers keep the transport itself alive while they run, so by now none of them can hold the
        // watch; the wait only guards against a watch handed out some other way.
        const auto waitStart = SteadyClock::now();
        // Looks once per millisecond and gives up after five seconds, so a watch that is never
        // released delays the destruction but cannot block it for good.
        while (watchCopy.use_count() > 0) {
            if (SteadyClock::now() - waitStart > std::chrono::milliseconds(5000)) {
                spdlog::critical(
                    "{}: deleting of the transport takes too long ({} references remain claimed), interrupting "
                    "normal wait path at {}.",
                    displayName, watchCopy.use_count(), 1001);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        spdlog::debug("{}: Transport has been deleted in {} microseconds.", displayName,
                      std::chrono::duration_cast<std::chrono::microseconds>(SteadyClock::now() - start).count());
    } catch (...) {
        // The socket and the watch are released with the members whatever failed above.
    }
}

void TcpTransport::setConfiguration(const TransportSettings& settings) { configuredSettings = settings; }

// Returns what was negotiated, not what setConfiguration stored: the configured values go into the
// next Hello, and handleAcknowledge derives the negotiated ones from the server's answer.
TransportSettings TcpTransport::getConfiguration() const { return negotiatedSettings; }

uint32_t TcpTransport::getMaxSendChunkCount() { return negotiatedSettings.maxSendChunkCount; }

const std::string& TcpTransport::getName() const { return name; }

void TcpTransport::setName(const std::string& newName) { name = newName; }

bool TcpTransport::getShutdownFlag()
{
    std::lock_guard lock(mutex);
    return shutdownFlag;
}

void TcpTransport::setShutdownFlag(bool value)
{
    std::lock_guard lock(mutex);
    shutdownFlag = value;
}

ChannelSecurityToken TcpTransport::getSecureChannelToken()
{
    std::lock_guard lock(mutex);
    return currentToken;
}

uint32_t TcpTransport::getSecurechannelId() const { return secureChannelId; }

std::string TcpTransport::getEndpointUrl() const { return resolveResult.endpointUrl.toString(); }

bool TcpTransport::stopped()
{
    std::lock_guard lock(mutex);
    return isStopped.load();
}

std::weak_ptr<TcpTransport> TcpTransport::weakSelf()
{
    // If the transport can no longer be locked, the cast of the null pointer yields an empty weak
    // pointer.
    return std::static_pointer_cast<TcpTransport>(getWeakPtrFromThis().lock());
}

void TcpTransport::logIgnoredCallback(const char* text, int location) { spdlog::debug(fmt::runtime(text), location); }

bool TcpTransport::channelUnprotected() const { return CodecCalls::leavesChunksUnprotected(cryptor.get()); }

SecurityPolicyId TcpTransport::channelPolicyId() const
{
    // Has to come first: the cryptor is dereferenced below, which is meant for protected chunks.
    if (channelUnprotected()) {
        return SecurityPolicyId::None;
    }
    return cryptor->getSecurityPolicy()->getId();
}

uint32_t TcpTransport::chunkReserve() const
{
    const uint32_t reserve = channelUnprotected() ? chunkReserveNone : chunkReserveSecured;
    // The reserve never takes more than half of the send buffer, so room for payload remains. With
    // a send buffer of 8192 bytes it is at most 4096, whatever the constants say.
    return std::min(reserve, negotiatedSettings.sendBufferSize / 2);
}

void TcpTransport::disconnect(bool notify)
{
    disconnect(notify, OperationResult(StatusCode::Good, "Disconnected as requested."), false);
}

// Releases the timer, the socket and the I/O context. It may be called repeatedly: the release
// steps run even when the transport is already stopped, because a failed connect attempt sets
// isStopped while it still holds its socket. The earlier stop changes just the returned text and
// keeps the socket errors out of the log.
OperationResult TcpTransport::stop()
{
    OperationResult result(StatusCode::Good, "Transport disconnected");
    std::unique_lock lock(mutex);
    const bool wasStopped = isStopped.load();
    if (wasStopped) {
        result = OperationResult(StatusCode::Good, "Already disconnected");
    } else {
        isStopped = true;
    }
    if (socket) {
        boost::system::error_code ec;
        socket->shutdown(boost::asio::ip::tcp::socket::shutdown_both, ec);
        if (ec == boost::asio::error::bad_descriptor && !wasStopped) {
            spdlog::warn("[{}]: Socket shutdown error [{}] at {}", name, ec.message(), 1011);
        }
        try {
            ec.clear();
            socket->close(ec);
            if (ec && !wasStopped) {
                spdlog::error("[{}]: Socket close error [{}] at {}", name, ec.message(), 1012);
            }
        } catch (const std::exception& error) {
            if (!wasStopped) {
                spdlog::error("[{}]: Socket close exception [{}]  at {}", name, error.what(), 1013);
            }
        }
    }
    // Cancelling makes the pending wait complete with operation_aborted, which
    // handle_connect_timeout ignores. An expiry that was already queued is caught by the
    // comparison with connectTimer, which is empty from here on.
    if (connectTimer) {
        connectTimer->cancel();
    }
    connectTimer.reset();
    socket.reset();
    socketReady = false;
    if (ioService) {
        Utils::releaseIoService(ioService);
        // Emptied so that the next start_connect claims a context again; the release must stay
        // paired with that claim.
        ioService.reset();
    }
    lock.unlock();
    // Wakes senders that wait for writeIdle; they find socketReady false and give up instead of
    // waiting for their time-out.
    ioCondition->notify_all();
    return result;
}

// Ends the current connection and reports it if notify is set. With onlyConnection given, it ends
// that connection alone and returns false if another has taken its place. With force it does not
// wait for a running operation, which a caller needs that is itself part of one.
bool TcpTransport::disconnect(bool notify, const OperationResult& reason, bool force,
                              const std::shared_ptr<LifeTimeWatch>& onlyConnection)
{
    std::unique_lock lock(mutex);
    if (!force) {
        waitForOperation(lock, stateCondition, operationInProgress, lockWaitTimeoutMs);
    }
    // A late completion of an earlier connection must not end the one started since.
    if (onlyConnection && onlyConnection != ioLifeTimeWatch) {
        return false;
    }
    // The connection this call ends. The state callback below runs without the mutex, and the
    // owner may start its next attempt from it, or on another thread meanwhile: what that attempt
    // sets up belongs to it, not to this teardown.
    const std::shared_ptr<LifeTimeWatch> ending = ioLifeTimeWatch;
    operationInProgress = true;

    // stop runs in either case, since resources of a failed attempt may be left; the state just
    // decides which result is recorded.
    if (transportState.state == ConnectionState::Disconnected) {
        stop();
        transportState.lastResult = OperationResult(StatusCode::Good, "Already disconnected");
    } else {
        transportState.lastResult = stop();
    }
    // A bad reason replaces the stop result, a good one is dropped. BadTimeout therefore reaches
    // the owner, while "Disconnected as requested." gives way to "Transport disconnected".
    if (!reason.isGood()) {
        transportState.lastResult = reason;
    }

    // A strong reference, so that the owner's watch outlives the callback, which runs without the
    // mutex.
    std::shared_ptr<LifeTimeWatch> parent = parentLifeTimeWatch.lock();
    transportState.channelCloseSent = false;
    channelClosePending = false;
    transportState.state = ConnectionState::Disconnected;
    transportState.reportedState = ConnectionState::Disconnected;
    writeIdle = false;
    chunkIdle = false;
    socketReady = false;
    readIdle = false;

    if (notify && stateCallback && !shutdownFlag && parent && parent->isValid()) {
        // The callback, the result and the URL are copied under the mutex, because another thread
        // may change the members once it is released.
        const std::shared_ptr<StateCallback> callback = stateCallback;
        const OperationResult result = transportState.lastResult;
        const std::string url = getEndpointUrl();
        // The owner may call back into the transport from its callback.
        lock.unlock();
        spdlog::trace("{}: notifying application about disconnection.", name);
        if (*callback) {
            (*callback)(url, ConnectionState::Disconnected, result);
        }
        lock.lock();
    }

    parent.reset();
    // If the callback has started a new connection, ioLifeTimeWatch is no longer the one that
    // ended, and both the watch and operationInProgress are left to the new attempt.
    if (ioLifeTimeWatch == ending) {
        ioLifeTimeWatch.reset();
        operationInProgress = false;
    }
    lock.unlock();
    stateCondition.notify_all();
    ioCondition->notify_all();
    return true;
}

// Ends the attempt that was started with the given owner's watch and leaves a later one alone. Two
// empty watches also count as the same attempt.
void TcpTransport::disconnectAttempt(const std::weak_ptr<LifeTimeWatch>& attempt, bool notify)
{
    std::shared_ptr<LifeTimeWatch> connection;
    {
        std::lock_guard lock(mutex);
        // The same watch, even once it has expired: owner_before compares the control blocks.
        const bool sameAttempt =
            !attempt.owner_before(parentLifeTimeWatch) && !parentLifeTimeWatch.owner_before(attempt);
        if (!sameAttempt) {
            spdlog::debug("{}: a later connect attempt runs, the teardown of the earlier one leaves it alone.", name);
            return;
        }
        // Taken under the mutex and handed to disconnect, which compares it again after its own
        // wait; a connection begun between the two steps is thus spared.
        connection = ioLifeTimeWatch;
        if (!connection) {
            // Already ended; a failed attempt may still hold its socket.
            stop();
            return;
        }
    }
    disconnect(notify, OperationResult(StatusCode::Good, "Disconnected as requested."), false, connection);
}

// Records a new state and calls the owner when it differs from the one last reported. Disconnected
// takes the path through disconnect instead. Callers that have set operationInProgress themselves
// must pass force, or they would wait for their own flag until the time-out.
void TcpTransport::changeAndReportState(ConnectionState newState, const OperationResult& result, bool force,
                                        const std::shared_ptr<LifeTimeWatch>& onlyConnection)
{
    if (newState == ConnectionState::Disconnected) {
        // disconnect has recorded and reported the end. A connect attempt begun since, from the
        // report or on another thread, owns the state now: nothing of this end may touch it.
        disconnect(true, result, false, onlyConnection);
        return;
    }
    std::unique_lock lock(mutex);
    if (!force && !shutdownFlag) {
        waitForOperation(lock, stateCondition, operationInProgress, lockWaitTimeoutMs);
    }

    ConnectionState toReport = newState;
    if (newState == ConnectionState::Disconnected) {
        if (transportState.state != ConnectionState::Disconnected) {
            transportState.state = ConnectionState::Disconnecting;
            toReport = ConnectionState::Disconnecting;
        }
    } else {
        transportState.state = newState;
    }

    // Repeated states are not reported again: connect sets reportedState to Invalid, so its
    // Connecting reaches the owner, while the second Connecting from handle_connect finds the same
    // value and stays silent.
    if (toReport != transportState.reportedState) {
        if (shutdownFlag) {
            transportState.reportedState = toReport;
        } else {
            const std::shared_ptr<LifeTimeWatch> parent = parentLifeTimeWatch.lock();
            const std::shared_ptr<StateCallback> callback = stateCallback;
            // Set before the mutex is released, so that another thread arriving with the same
            // state does not report it a second time.
            transportState.reportedState = toReport;
            const std::string url = getEndpointUrl();
            lock.unlock();
            if (parent && callback && *callback) {
                (*callback)(url, toReport, result);
            }
        }
    }
    // The reporting path has already released the lock, and unlocking it twice would throw.
    if (lock.owns_lock()) {
        lock.unlock();
    }
    stateCondition.notify_all();
}

// Marks the direction idle, judges the outcome and ends the connection if it failed or is closing.
// Returns true if the caller may carry on with the connection.
bool TcpTransport::onReadOrWriteComplete(bool isWrite, const boost::system::error_code& ec, std::size_t, bool closing,
                                         const std::shared_ptr<LifeTimeWatch>& connection)
{
    OperationResult result;
    {
        std::lock_guard lock(mutex);
        // Set on failure too, since a sender may be waiting for the flag.
        if (isWrite) {
            writeIdle = true;
        } else {
            readIdle = true;
        }
        // The first match wins. A bad result recorded with a received error message comes before
        // the socket error, because the generic error code would hide the reason the server gave.
        if (closing) {
            result = transportState.lastResult;
        } else if (errorMessageReceived && !transportState.lastResult.isGood()) {
            result = transportState.lastResult;
        } else if (ec) {
            result = OperationResult(StatusCode::BadCommunicationError, ec.message());
        } else if (!socketReady) {
            result = OperationResult(StatusCode::BadUnexpectedError, "TCP socket is not ready");
        } else if (transportState.state != ConnectionState::Connecting &&
                   transportState.state != ConnectionState::Connected) {
            result = OperationResult(StatusCode::BadUnexpectedError, "TCP transport is not connected.");
        }
    }
    ioCondition->notify_all();
    // A closing connection ends even when its last result is good.
    if (!result.isGood() || closing) {
        changeAndReportState(ConnectionState::Disconnected, result, false, connection);
    }
    return result.isGood();
}

void TcpTransport::setCallback(std::shared_ptr<StateCallback>& callback) { stateCallback = callback; }

// Defines one setCallback overload for each response type in the list. The type's name is pasted
// onto the member's name, so CloseSecureChannelResponse is stored in
// callbackCloseSecureChannelResponse; a new type in the list needs a member named that way.
#define TEV_OPCUA_DEFINE_SET_CALLBACK(Response)                                                                        \
    void TcpTransport::setCallback(std::shared_ptr<ResponseCallback<Response>>& callback)                              \
    {                                                                                                                  \
        callback##Response = callback;                                                                                 \
    }
TEV_OPCUA_TRANSPORT_RESPONSES(TEV_OPCUA_DEFINE_SET_CALLBACK)
#undef TEV_OPCUA_DEFINE_SET_CALLBACK

} // namespace TEV::OpcUa
