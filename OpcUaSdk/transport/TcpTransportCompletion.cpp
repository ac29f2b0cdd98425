// Completions of the write of a message's last chunk: the end of a request on the transport's
// side, and the end of the secure channel after a CloseSecureChannel request.
#include <opcua/transport/TcpTransport.h>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

void TcpTransport::onRequestWriteComplete(const std::weak_ptr<LifeTimeWatch>& watch, std::shared_ptr<DataBuffer> buffer,
                                          const boost::system::error_code& ec, std::size_t bytes)
{
    const LifeTimeWatch::Handler lockedWatch = LifeTimeWatch::enter(watch);
    if (!lockedWatch) {
        return;
    }
    if (lockedWatch->isValid()) {
        const std::shared_ptr<ChunkSink> transport = buffer ? buffer->getTransport().lock() : nullptr;
        if (!transport) {
            spdlog::debug("I/O callback ignored, Transport is not active anymore, at {}", 1401);
        } else {
            if (spdlog::should_log(spdlog::level::trace)) {
                spdlog::trace("[{}], sendRequestImpl: Chunk {} with flag {} has been sent {}.", name,
                              buffer->getNumberOfChunks(), buffer->getFlag(),
                              ec ? " with error " + ec.message() : std::string("successfully"));
            }
            handle_write_completion(buffer, ec, bytes, false);
            {
                std::lock_guard lock(mutex);
                chunkIdle = true;
            }
            onReadOrWriteComplete(true, ec, bytes, false);
            spdlog::trace("[{}], sendRequestImpl: Ready to send next chunk after #{}.", name,
                          buffer->getNumberOfChunks());
            ioCondition->notify_all();
        }
    }
}

void TcpTransport::onChannelCloseWriteComplete(const std::weak_ptr<LifeTimeWatch>& watch,
                                               std::shared_ptr<CloseSecureChannelRequest> request,
                                               std::shared_ptr<DataBuffer> buffer, const boost::system::error_code& ec,
                                               std::size_t bytes)
{
    const LifeTimeWatch::Handler lockedWatch = LifeTimeWatch::enter(watch);
    if (!lockedWatch) {
        return;
    }
    if (lockedWatch->isValid()) {
        const std::shared_ptr<ChunkSink> transport = buffer ? buffer->getTransport().lock() : nullptr;
        if (!transport) {
            spdlog::warn("I/O callback received in the disconnected instance of the Transport at {}", 1402);
        } else {
            handleChannelClose(request ? request->header.getRequestId() : 0, buffer, ec, bytes);
            ioCondition->notify_all();
        }
    }
}

void TcpTransport::handleChannelClose(uint32_t requestId, std::shared_ptr<DataBuffer>,
                                      const boost::system::error_code& ec, uint64_t)
{
    // The connection the request was sent on; once it is replaced, this close is no longer news.
    std::shared_ptr<LifeTimeWatch> connection;
    {
        std::lock_guard lock(mutex);
        if (!channelClosePending) {
            return;
        }
        channelClosePending = false;
        connection = ioLifeTimeWatch;
    }
    const OperationResult result(StatusCode::Good, "Disconnected after sending CloseSecureChannel request.");

    auto response = std::make_shared<CloseSecureChannelResponse>();
    if (ec) {
        spdlog::error("{}: sending CloseSecureChannel request failed, error: {}.", name, ec.message());
        response->header.serviceResult = StatusCode::BadCommunicationError;
    } else {
        response->header.serviceResult = StatusCode::Good;
    }
    response->header.requestId = requestId;

    std::shared_ptr<ResponseCallback<CloseSecureChannelResponse>> callback;
    {
        std::lock_guard lock(mutex);
        if (!connection || connection != ioLifeTimeWatch) {
            return;
        }
        socketReady = false;
        transportState.channelCloseSent = true;
        transportState.lastResult = result;
        transportState.reportedState = ConnectionState::Invalid;
        callback = callbackCloseSecureChannelResponse;
    }

    // The owner learns of the end of the channel with the reason it ended for; the stop result
    // that disconnect would report in place of a good reason says nothing about it. This comes
    // before the response: the owner completes its disconnect on the response and may connect
    // again at once, and a report made after that would reach the new connection.
    if (disconnect(false, result, false, connection)) {
        notifyDisconnected(result);
    }

    {
        const std::shared_ptr<LifeTimeWatch> parent = parentLifeTimeWatch.lock();
        if (parent && callback && *callback) {
            (*callback)(response);
        }
    }
    ioCondition->notify_all();
}

void TcpTransport::notifyDisconnected(const OperationResult& result)
{
    std::unique_lock lock(mutex);
    const std::shared_ptr<LifeTimeWatch> parent = parentLifeTimeWatch.lock();
    const std::shared_ptr<StateCallback> callback = stateCallback;
    if (shutdownFlag || !parent || !parent->isValid() || !callback || !*callback) {
        return;
    }
    transportState.lastResult = result;
    const std::string url = getEndpointUrl();
    lock.unlock();
    spdlog::trace("{}: notifying application about disconnection.", name);
    (*callback)(url, ConnectionState::Disconnected, result);
}

} // namespace TEV::OpcUa
