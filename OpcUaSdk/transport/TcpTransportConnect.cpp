// Connecting: the IPv4 addresses of the resolution one after the other, the TCP connect with its
// time-out, the Hello and the server's Acknowledge.
#include <opcua/transport/TcpTransport.h>

#include <opcua/messages/Codec.h>
#include <opcua/runtime/EndpointUrl.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/messages/TcpMessages.h>
#include <opcua/messages/TcpReadContext.h>

#include <boost/asio/error.hpp>
#include <boost/asio/write.hpp>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <chrono>

namespace TEV::OpcUa {

namespace {

// The standard's smallest buffer a peer must accept.
constexpr uint32_t minimumBufferSize = 8192;
// Lower bound for the caller's time-out: a 0 becomes 10 ms instead of a timer that expires at
// once.
constexpr uint32_t minimumConnectTimeoutMs = 10;

void waitForRunningOperation(std::unique_lock<std::recursive_mutex>& lock, std::condition_variable_any& condition,
                             const bool& operationInProgress, int32_t timeoutMs)
{
    // Returns on time-out as well, without saying so. connect therefore checks the flag again
    // afterwards, while handle_connect carries on.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    condition.wait_until(lock, deadline, [&] { return !operationInProgress; });
}

} // namespace

// Builds the offer from the configured settings. It is used twice, for the Hello that is sent and
// in handleAcknowledge to recover the limits that were announced, so both must see the same
// settings.
HelloMessage TcpTransport::makeHelloMessage(const TransportSettings& settings, const std::string& endpointUrl)
{
    HelloMessage hello;
    hello.ProtocolVersion = 0;
    // Small configured buffers are raised to the minimum: 4096 becomes 8192, while 65536 stays as
    // it is.
    hello.ReceiveBufferSize = std::max(settings.receiveBufferSize, minimumBufferSize);
    hello.SendBufferSize = std::max(settings.sendBufferSize, minimumBufferSize);
    // A configured 0 (no limit) is held to the receive ceiling, and the server is told so: it can
    // then refuse a larger response by itself instead of having the connection end over it.
    hello.MaxMessageSize = settings.maxReceiveMessageSize == 0
                               ? TransportSettings::receiveMessageCeiling
                               : std::max(settings.maxReceiveMessageSize, minimumBufferSize);
    // Passed on unchanged; in UA TCP a 0 here means no limit on the number of chunks.
    hello.MaxChunkCount = settings.maxReceiveChunkCount;
    hello.EndpointUrl = endpointUrl;
    return hello;
}

// Starts an attempt and returns without waiting for its outcome. Good means merely that the
// attempt was begun; success or failure reaches the owner through the state callback, as long as
// the given watch is alive.
OperationResult TcpTransport::connect(const ResolveResultType& resolution, std::weak_ptr<LifeTimeWatch> watch,
                                      uint32_t timeoutMs)
{
    // Forced, because the owner may call connect from its Disconnected callback. The disconnect
    // that made that callback still has operationInProgress set, and waiting for it there would
    // last until the time-out.
    disconnect(false, OperationResult(StatusCode::Good), true);

    std::unique_lock lock(mutex);
    waitForRunningOperation(lock, stateCondition, operationInProgress, lockWaitTimeoutMs);
    // The wait timed out and another operation still owns the state, so nothing of it is touched.
    if (operationInProgress) {
        OperationResult result(StatusCode::BadUnexpectedError, fmt::format("Failed to acquire mutex at {}.", 1201));
        spdlog::critical("{}: {}", name, result.toString());
        lock.unlock();
        stateCondition.notify_all();
        return result;
    }
    // Stays set while the mutex is released for the report below, so that other threads wait
    // instead of working on a half-prepared attempt.
    operationInProgress = true;
    errorMessageReceived = false;
    shutdownFlag = false;
    // Differs from Connecting, so the report below reaches the owner even after an earlier
    // attempt.
    transportState.reportedState = ConnectionState::Invalid;
    // A new watch gives this connection its own identity; completions and teardowns of the
    // previous one no longer match it.
    ioLifeTimeWatch = std::make_shared<LifeTimeWatch>();
    parentLifeTimeWatch = std::move(watch);
    resolveResult = resolution;
    lock.unlock();

    const OperationResult starting(StatusCode::Good,
                                   fmt::format("Starting transport connection to the endpoint {}", getEndpointUrl()));
    // Forced, since this method has set operationInProgress itself.
    changeAndReportState(ConnectionState::Connecting, starting, true);
    spdlog::trace("{}: {}", name, starting.toString());

    lock.lock();
    // Begins with the first address. handle_connect calls start_connect without this reset, and so
    // moves on to the next one.
    resolveResult.index = 0;
    connectTimeoutMs = std::max(timeoutMs, minimumConnectTimeoutMs);
    start_connect();
    operationInProgress = false;
    lock.unlock();
    stateCondition.notify_all();
    return OperationResult(StatusCode::Good);
}

// Tries the next IPv4 address of the resolution. connect calls it for the first address,
// handle_connect after a failed one, and it calls itself when an address cannot be used. An empty
// address means the list is exhausted, which ends the attempt with BadCommunicationError.
void TcpTransport::start_connect()
{
    std::unique_lock lock(mutex);
    const std::string address = resolveResult.getNextIpv4Address();
    if (address.empty()) {
        // The text reaches the API's answers and statuses: where it was noticed goes to the log only.
        const std::string text = "Failed to open transport connection to the endpoint " + getEndpointUrl();
        spdlog::debug("{} at {}:{}", text, __FILE__, __LINE__);
        lock.unlock();
        disconnect(true, OperationResult(StatusCode::BadCommunicationError, text), true);
        ioCondition->notify_all();
        return;
    }

    // Cleared for each address: tokens, crypto contexts, sequence numbers and the Acknowledge
    // count belong to one TCP connection and must not be carried into the next.
    currentToken = ChannelSecurityToken();
    secureChannelId = 0;
    symmetricContexts.clear();
    queuedLastChunk.reset();
    acknowledgeCount = 0;
    sequenceNumberReceived = false;
    lastReceivedSequenceNumber = 0;
    openRequestPending = false;
    openRequestId = 0;
    secureChannelOpen = false;
    transportState.state = ConnectionState::Connecting;

    // Claimed once and kept while the addresses are tried; stop gives it back.
    if (!ioService) {
        ioService = Utils::claimIoService();
    }
    socket = std::make_shared<boost::asio::ip::tcp::socket>(*ioService);
    // handle_connect sets this when an address fails. Left set, it would make the next completion
    // look like that of a stopped attempt.
    isStopped = false;

    boost::asio::ip::tcp::endpoint endpoint;
    const OperationResult built = getBoostEndpoint(address, resolveResult.getNumericPortNumber(), endpoint);
    if (!built.isGood()) {
        // Not an address this side can connect to: go on with the next one.
        spdlog::warn("[{}]: {}", name, built.toString());
        // Each call takes a further address, so the recursion ends when the list runs out.
        start_connect();
        return;
    }
    // The time-out starts anew for each address, but its expiry ends the whole attempt. With 5000
    // ms, a first address that refuses after 2000 ms leaves the second its full 5000 ms.
    startConnectTimer(1212, "I/O callback ignored, Transport is not active anymore, at {}");
    spdlog::info("[{}]: Opening TCP connection to endpoint [{}], IP address {}.", name, getEndpointUrl(), address);
    // Lets the completion tell whether its socket is still the current one, without keeping a
    // replaced socket alive.
    const std::weak_ptr<boost::asio::ip::tcp::socket> attempted = socket;
    socket->async_connect(endpoint, guardedHandler(
                                        [attempted](TcpTransport& transport, const boost::system::error_code& ec) {
                                            transport.handle_connect(ec, attempted);
                                        },
                                        "I/O callback ignored, Transport is not active anymore, at {}", 1213));
}

// Limits one phase of connecting: first the TCP connect, later the time from sending the Hello to
// the Acknowledge. A timer stored earlier is replaced.
void TcpTransport::startConnectTimer(int location, const char* ignoredText)
{
    // The caller holds mutex.
    auto timer = std::make_shared<boost::asio::steady_timer>(*ioService, std::chrono::milliseconds(connectTimeoutMs));
    connectTimer = timer;
    // The handler holds the timer weakly; a strong reference would keep a replaced timer alive
    // through its own pending wait.
    std::weak_ptr<boost::asio::steady_timer> weakTimer = timer;
    timer->async_wait(guardedHandler(
        [weakTimer](TcpTransport& transport, const boost::system::error_code& ec) {
            // A timer that was cancelled or replaced after its expiry was already queued must
            // not end the connection that replaced it.
            {
                std::lock_guard lock(transport.mutex);
                const auto fired = weakTimer.lock();
                if (!fired || fired != transport.connectTimer) {
                    return;
                }
            }
            transport.handle_connect_timeout(ec);
        },
        ignoredText, location));
}

// Ends the attempt when a connect phase has taken too long. Further addresses are not tried.
void TcpTransport::handle_connect_timeout(const boost::system::error_code& ec)
{
    // The timer was cancelled, because the phase completed or the attempt was stopped.
    if (ec == boost::asio::error::operation_aborted) {
        return;
    }
    const OperationResult result(StatusCode::BadTimeout, "Failed to connect within timeout");
    {
        std::lock_guard lock(mutex);
        // A sender waiting for the previous write is not left waiting for a completion that may
        // not come.
        writeIdle = true;
        const auto now = std::chrono::steady_clock::now();
        // Keeps an unreachable server from filling the log: the first time-out is logged, later
        // ones are counted and summed up at most once a minute. With one every 10 s, the line at
        // 60 s says "repeated 6 times". An accepted Acknowledge ends the series.
        if (!connectTimingOut) {
            connectTimingOut = true;
            connectTimeoutWindowStart = now;
            spdlog::warn("[{}]: {}.", name, result.text.text);
        } else {
            ++connectTimeoutsHeldBack;
            if (now - connectTimeoutWindowStart >= std::chrono::minutes(1)) {
                spdlog::warn("[{}]: {} ... repeated {} times in the last {} s", name, result.text.text,
                             connectTimeoutsHeldBack,
                             std::chrono::duration_cast<std::chrono::seconds>(now - connectTimeoutWindowStart).count());
                connectTimeoutsHeldBack = 0;
                connectTimeoutWindowStart = now;
            }
        }
    }
    changeAndReportState(ConnectionState::Disconnected, result, false);
    ioCondition->notify_all();
}

// Takes the result of one TCP connect: on success it starts reading and sends the Hello, on most
// errors it goes on to the next address. Each path clears operationInProgress before it reports or
// starts anything, as disconnect would otherwise wait for it.
void TcpTransport::handle_connect(const boost::system::error_code& ec,
                                  const std::weak_ptr<boost::asio::ip::tcp::socket>& attempted)
{
    std::unique_lock lock(mutex);
    waitForRunningOperation(lock, stateCondition, operationInProgress, lockWaitTimeoutMs);
    // A connect that completed just before its attempt was stopped runs here only afterwards,
    // maybe after the next attempt has begun: what it would do (report the stop, close or use
    // the socket, go on with the next address) belongs to that next attempt. Whoever stopped
    // the attempt has ended it; this completion leaves the transport as it is.
    const std::shared_ptr<boost::asio::ip::tcp::socket> own = attempted.lock();
    // Checked after the wait above, which releases the mutex and so gives a stop or a new attempt
    // the chance to replace the socket.
    if (!own || own != socket) {
        spdlog::debug("[{}]: Completion of a stopped connect attempt ignored, at {}", name, 1220);
        lock.unlock();
        stateCondition.notify_all();
        return;
    }
    operationInProgress = true;
    // The TCP phase is over; start_send_hello starts a new timer for the Acknowledge.
    if (connectTimer) {
        connectTimer->cancel();
        connectTimer.reset();
    }

    // The operation ends before anything that reports Disconnected: disconnect waits for it.
    const auto endOperation = [&] {
        operationInProgress = false;
        stateCondition.notify_all();
    };

    if (isStopped) {
        const std::string text =
            fmt::format("[{}]: State is \"stopped\" on TcpTransport::handle_connect at {}", name, 1221);
        spdlog::warn(text);
        endOperation();
        lock.unlock();
        changeAndReportState(ConnectionState::Disconnected, OperationResult(StatusCode::BadRequestInterrupted, text),
                             false);
    } else if (!socket) {
        spdlog::warn("[{}]: Socket is not initialized on TcpTransport::handle_connect (probably connection timeout "
                     "occurred), at {}",
                     name, 1222);
        endOperation();
        lock.unlock();
    } else if (!socket->is_open()) {
        endOperation();
        lock.unlock();
        start_connect();
    } else if (!ec) {
        // Nothing is in flight on the new socket. start_send_hello needs both writeIdle and
        // socketReady, or it would wait and then fail.
        writeIdle = true;
        chunkIdle = true;
        socketReady = true;
        readIdle = true;
        isStopped = false;
        const OperationResult result(StatusCode::Good, fmt::format("Connected to [{}]", getEndpointUrl()));
        spdlog::info("[{}]: {}", name, result.text.text);
        auto context = std::make_shared<TcpReadContext>();
        context->buffer = std::make_shared<DataBuffer>(8u, uint8_t{0});
        // The weak link lets users of the buffer find the transport without keeping it alive.
        context->buffer->setTransport(getWeakPtrFromThis());
        endOperation();
        lock.unlock();
        // The state remains Connecting although TCP is up: Connected is reported once
        // handleAcknowledge has accepted the server's answer.
        changeAndReportState(ConnectionState::Connecting, result, true);
        start_read_message_header(context);
        start_send_hello();
    } else {
        // Marks the failed socket as done, so that a stop following it logs no socket errors;
        // start_connect clears the mark for the next address.
        isStopped = true;
        try {
            boost::system::error_code ignored;
            socket->close(ignored);
        } catch (...) {
            // A socket that cannot even be closed is dropped with the next attempt.
        }
        // An aborted connect ends the whole attempt instead of moving on to the next address.
        if (ec == boost::asio::error::connection_aborted) {
            const OperationResult result(StatusCode::BadCommunicationError, "Failed to connect.");
            spdlog::warn("{}: {}", name, result.text.text);
            endOperation();
            lock.unlock();
            changeAndReportState(ConnectionState::Disconnected, result, false);
        } else {
            // Refused, unreachable, timed out by the system: the next address may answer.
            endOperation();
            // Released before start_connect, which takes the mutex itself and may report the end
            // of the attempt to the owner.
            lock.unlock();
            start_connect();
        }
    }
    ioCondition->notify_all();
    stateCondition.notify_all();
}

// Encodes the Hello, waits until the socket can be written and sends it. A failure on the way is
// collected in one result and reported at the end, after the mutex is released.
void TcpTransport::start_send_hello()
{
    std::string url;
    {
        std::lock_guard lock(mutex);
        // The remote endpoint URL goes into the Hello if there is one; otherwise the URL that was
        // resolved is used.
        if (resolveResult.remoteEndpointUrl.empty()) {
            spdlog::error("Transport {}: endpoint URL is empty at {}", name, 1231);
            url = resolveResult.endpointUrl.toString();
        } else {
            url = resolveResult.remoteEndpointUrl.toString();
        }
    }
    // Built from the configured settings, since those negotiated on an earlier connection do not
    // bind this server.
    HelloMessage hello = makeHelloMessage(configuredSettings, url);
    spdlog::info("{}: Sending HelloMessage with EndpointUrl={}", name, url);

    auto buffer = std::make_shared<DataBuffer>();
    OperationResult failure(StatusCode::Good);
    try {
        codec->encode(buffer, hello);
    } catch (const OperationResult& error) {
        failure = OperationResult(StatusCode::BadCommunicationError,
                                  fmt::format("Failed to encode the Hello message: {} at {}", error.toString(), 1232));
    }

    std::unique_lock lock(mutex);
    if (failure.isGood()) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(writeWaitTimeoutMs);
        // Also ends when the socket is no longer ready, so a disconnect does not have to wait for
        // the deadline. Three outcomes are possible, and the condition is therefore tested again
        // below.
        ioCondition->wait_until(lock, deadline, [&] { return writeIdle || !socketReady; });
        if (writeIdle && socketReady && socket) {
            // Claims the socket for this write; onReadOrWriteComplete gives it back.
            writeIdle = false;
            // Runs on after the write has completed, until handleAcknowledge cancels it, so a
            // server that accepts the connection but never answers is caught too.
            startConnectTimer(1233, "I/O timer callback ignored, Transport is not active anymore, at {}");
            // The asio buffer only points to the bytes. The handler captures the DataBuffer to
            // keep them alive until the write has completed.
            boost::asio::async_write(
                *socket, boost::asio::buffer(buffer->data(), buffer->size()),
                guardedHandler(
                    [buffer](TcpTransport& transport, const boost::system::error_code& ec, std::size_t bytes) {
                        transport.handle_write_completion(buffer, ec, bytes, true);
                        transport.onReadOrWriteComplete(true, ec, bytes, false);
                        transport.ioCondition->notify_all();
                    },
                    "I/O callback ignored, Transport is not active anymore, at {}", 1234));
        } else {
            spdlog::error("{}: failed to send Hello message at {}.", name, 1235);
            failure = OperationResult(StatusCode::BadCommunicationError,
                                      fmt::format("Failed to send Hello message to the endpoint {} at {}", url, 1235));
        }
    }
    lock.unlock();
    ioCondition->notify_all();

    // Nothing else would end the attempt: no Hello time-out runs without a Hello.
    if (!failure.isGood()) {
        changeAndReportState(ConnectionState::Disconnected, failure, false);
    }
}

// Checks the server's Acknowledge, settles the limits for this connection and reports Connected.
// On refusal it returns false with the reason in lastResult and leaves the teardown to its caller.
bool TcpTransport::handleAcknowledge(std::shared_ptr<TcpReadContext>& context)
{
    std::shared_ptr<AchnowledgeMessage> acknowledge;
    codec->decode(context->buffer, acknowledge);

    // Every UA TCP peer must take chunks of the minimum size. A smaller (or zero) buffer leaves
    // no room for an OpenSecureChannel request, whose sending would then fail or stall with the
    // connection looking usable.
    if (acknowledge->ReceiveBufferSize < minimumBufferSize || acknowledge->SendBufferSize < minimumBufferSize) {
        const std::string text =
            fmt::format("Acknowledge refused: the server announced a receive buffer of {} and a "
                        "send buffer of {} bytes, below the minimum of {} at {}",
                        acknowledge->ReceiveBufferSize, acknowledge->SendBufferSize, minimumBufferSize, 1242);
        spdlog::error("[{}]: {}", name, text);
        std::lock_guard lock(mutex);
        transportState.lastResult = OperationResult(StatusCode::BadConnectionRejected, text);
        return false;
    }

    const HelloMessage offered = makeHelloMessage(configuredSettings, std::string());
    TransportSettings revised = configuredSettings;
    // The roles cross over: what the server can receive limits what is sent here, and what it
    // sends sets the size to receive.
    revised.sendBufferSize = acknowledge->ReceiveBufferSize;
    revised.receiveBufferSize = acknowledge->SendBufferSize;
    revised.maxSendMessageSize = acknowledge->MaxMessageSize;
    revised.maxSendChunkCount = acknowledge->MaxChunkCount;
    // What this side accepts is what its Hello announced.
    revised.maxReceiveMessageSize = offered.MaxMessageSize;
    revised.maxReceiveChunkCount = offered.MaxChunkCount;
    revised.revise();
    // The server may pick smaller chunks than offered, never larger ones.
    revised.sendBufferSize = std::min(revised.sendBufferSize, offered.SendBufferSize);
    revised.receiveBufferSize = std::min(revised.receiveBufferSize, offered.ReceiveBufferSize);

    spdlog::info("[{}]: ACK message received. MaxChunkCount = {}, MaxMessageSize = {}, ProtocolVersion = {}, "
                 "ReceiveBufferSize = {}, SendBufferSize = {}",
                 name, acknowledge->MaxChunkCount, acknowledge->MaxMessageSize, acknowledge->ProtocolVersion,
                 acknowledge->ReceiveBufferSize, acknowledge->SendBufferSize);

    std::unique_lock lock(mutex);
    negotiatedSettings = revised;
    ++acknowledgeCount;
    // start_connect resets the count, so a second Acknowledge can only belong to the same
    // connection, where it breaks the protocol.
    if (acknowledgeCount > 1) {
        const std::string text = "More than one AcknowledgeMessage is received since start of the connection - "
                                 "closing the connection at " +
                                 std::to_string(1241);
        spdlog::error("[{}]: {}", name, text);
        transportState.lastResult = OperationResult(StatusCode::BadCommunicationError, text);
        return false;
    }
    spdlog::info("[{}]: Transport has been successfully connected.", name);
    // The server has answered, so the series of held-back time-outs ends and the next one is
    // logged at once.
    if (connectTimingOut) {
        spdlog::warn("[{}]: answered after {} more connect time-outs since the last line about them.", name,
                     connectTimeoutsHeldBack);
        connectTimingOut = false;
        connectTimeoutsHeldBack = 0;
    }
    // Stops the timer started with the Hello; if it kept running, it would end the connection just
    // established.
    if (connectTimer) {
        connectTimer->cancel();
        connectTimer.reset();
    }
    // Released before the report, because the owner's callback may call back into the transport.
    lock.unlock();
    changeAndReportState(
        ConnectionState::Connected,
        OperationResult(StatusCode::Good, "Ack message received, transport is successfully connected."), false);
    return true;
}

} // namespace TEV::OpcUa
