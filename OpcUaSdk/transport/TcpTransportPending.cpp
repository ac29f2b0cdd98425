// Temporary bodies of the connect, receive and completion members; their own sources replace
// this file.
#include <opcua/transport/TcpTransport.h>

#include <opcua/transport/TcpReadContext.h>

#include <spdlog/spdlog.h>

namespace TEV::OpcUa {

OperationResult TcpTransport::connect(const ResolveResultType&, std::weak_ptr<LifeTimeWatch>, uint32_t) {
    return OperationResult(StatusCode::BadNotImplemented, "connect is not available yet");
}

void TcpTransport::start_connect() {}

void TcpTransport::handle_connect(const boost::system::error_code&) {}

void TcpTransport::handle_connect_timeout(const boost::system::error_code&) {}

void TcpTransport::start_send_hello() {}

void TcpTransport::start_read_message_header(std::shared_ptr<TcpReadContext>) {}

bool TcpTransport::handle_read_message_header(std::shared_ptr<TcpReadContext>, boost::system::error_code&,
                                              std::size_t) {
    return false;
}

void TcpTransport::start_read_message_body(std::shared_ptr<TcpReadContext>) {}

bool TcpTransport::handle_read_message_body(std::shared_ptr<TcpReadContext>, boost::system::error_code&, std::size_t) {
    return false;
}

// Completion of a request write. The watch tells whether the transport still exists: if it cannot
// be locked, no member is touched. The buffer is passed by shared pointer so that its bytes live
// until the completion has been handled.
void TcpTransport::onRequestWriteComplete(const std::weak_ptr<LifeTimeWatch>& watch, std::shared_ptr<DataBuffer> buffer,
                                          const boost::system::error_code& ec, std::size_t bytes) {
    const std::shared_ptr<LifeTimeWatch> lockedWatch = watch.lock();
    if (!lockedWatch) {
        return;
    }
    if (lockedWatch->isValid()) {
        handle_write_completion(buffer, ec, bytes, false);
        {
            // Set before onReadOrWriteComplete and the notification, so that a thread woken by
            // ioCondition already sees that the next chunk may be written. The scope ends the lock
            // before further members are called.
            std::lock_guard lock(mutex);
            chunkIdle = true;
        }
        onReadOrWriteComplete(true, ec, bytes, false);
        ioCondition->notify_all();
    }
    // Runs for a locked watch even if it is no longer valid, so that the callback is reported as
    // finished in both cases.
    lockedWatch->onCallbackComplete();
}

void TcpTransport::onChannelCloseWriteComplete(const std::weak_ptr<LifeTimeWatch>& watch,
                                               std::shared_ptr<CloseSecureChannelRequest> request,
                                               std::shared_ptr<DataBuffer> buffer, const boost::system::error_code& ec,
                                               std::size_t bytes) {
    const std::shared_ptr<LifeTimeWatch> lockedWatch = watch.lock();
    if (!lockedWatch) {
        return;
    }
    if (lockedWatch->isValid()) {
        // The request is carried along for its id, which the locally built close response must
        // repeat.
        handleChannelClose(request->header.getRequestId(), buffer, ec, bytes);
        ioCondition->notify_all();
    }
    lockedWatch->onCallbackComplete();
}

// Finishes a close locally by building the CloseSecureChannel response itself. It is reached from
// the write completion and from onReadComplete, when the server closes the socket first; that path
// passes no buffer and an empty error code, so the response reads Good.
void TcpTransport::handleChannelClose(uint32_t requestId, std::shared_ptr<DataBuffer>, const boost::system::error_code& ec,
                                      uint64_t) {
    const OperationResult result(StatusCode::Good, "Disconnected after sending CloseSecureChannel request.");
    auto response = std::make_shared<CloseSecureChannelResponse>();
    response->header.serviceResult = ec ? StatusCode::BadCommunicationError : StatusCode::Good;
    response->header.requestId = requestId;
    {
        // The lock covers only the state change; the callback and disconnect below run without it.
        std::lock_guard lock(mutex);
        socketReady = false;
        transportState.channelCloseSent = true;
        transportState.lastResult = result;
        transportState.reportedState = ConnectionState::Invalid;
    }
    const std::shared_ptr<LifeTimeWatch> parent = parentLifeTimeWatch.lock();
    // Tests the pointer and then the function it holds, since a slot may exist without a target.
    if (parent && callbackCloseSecureChannelResponse && *callbackCloseSecureChannelResponse) {
        (*callbackCloseSecureChannelResponse)(response);
    }
    // Comes after the callback, so the owner hears of the close response before the connection is
    // taken down.
    disconnect(true, result, false);
    ioCondition->notify_all();
}

} // namespace TEV::OpcUa
