#pragma once

#include <opcua/runtime/ConnectionState.h>
#include <opcua/transport/LifeTimeWatch.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/runtime/HostNameResolution.h>
#include <opcua/messages/TcpMessages.h>
#include <opcua/transport/Transport.h>
#include <opcua/transport/TransportSettings.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/OperationResult.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace TEV::OpcUa {

class Codec;
class Cryptor;
class SymmetricCryptoContext;
struct TcpReadContext;

// UA TCP with UA Secure Conversation over one TCP socket: the only Transport implementation.
//
// Ownership: the transport is owned by shared pointers only. Every asynchronous handler reaches
// it through a weak pointer and holds it for the time it runs, so the last owner may let go of
// it anywhere, also inside one of its own callbacks; a handler that finds it gone does nothing.
class TcpTransport : public Transport {
public:
    // Connection state and last result; the other parts of the transport refer to them by name.
    struct TcpTransportState {
        ConnectionState state = ConnectionState::Disconnected;
        // The state last handed to the state callback (or recorded while shutting down).
        ConnectionState reportedState = ConnectionState::Invalid;
        bool channelCloseSent = false;
        OperationResult lastResult;
    };

    // Room kept free in a chunk for what finalizing it adds (padding, signature).
    static constexpr uint32_t chunkReserveNone = 32;
    static constexpr uint32_t chunkReserveSecured = 246;

    TcpTransport(std::shared_ptr<Codec> codec, std::shared_ptr<Cryptor> cryptor);
    ~TcpTransport() override;
    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    // ---- life cycle and settings
    void setConfiguration(const TransportSettings& settings) override;
    TransportSettings getConfiguration() const override;
    uint32_t getMaxSendChunkCount() override;
    const std::string& getName() const override;
    void setName(const std::string& newName) override;
    bool getShutdownFlag() override;
    void setShutdownFlag(bool value) override;
    ChannelSecurityToken getSecureChannelToken() override;
    uint32_t getSecurechannelId() const;
    std::string getEndpointUrl() const;
    bool stopped();

    OperationResult connect(const ResolveResultType& resolution, std::weak_ptr<LifeTimeWatch> watch,
                            uint32_t timeoutMs) override;
    void disconnect(bool notify) override;
    // Ends the connection; with onlyConnection set, only while that connection is still the
    // current one. False when a later connection had replaced it, and nothing was done.
    bool disconnect(bool notify, const OperationResult& reason, bool force,
                    const std::shared_ptr<LifeTimeWatch>& onlyConnection = nullptr);
    // Ends the connection that the attempt made (attempt: the watch given to its connect) and
    // nothing else. The owner's teardown of one attempt may run on after the next attempt has
    // begun on this transport (its completion starts the next one): that attempt is left alone.
    void disconnectAttempt(const std::weak_ptr<LifeTimeWatch>& attempt, bool notify);
    void listen(const std::any&, const std::string&) override {}
    void stopListen(const std::any&) override {}
    OperationResult stop();
    // onlyConnection: as for disconnect, when the new state is Disconnected.
    void changeAndReportState(ConnectionState newState, const OperationResult& result, bool force,
                              const std::shared_ptr<LifeTimeWatch>& onlyConnection = nullptr);
    // Bookkeeping shared by every read and write completion; true while the connection is usable.
    // connection: the connection the completion belongs to, when known; a failure ends only that one.
    bool onReadOrWriteComplete(bool isWrite, const boost::system::error_code& ec, std::size_t bytes, bool closing,
                               const std::shared_ptr<LifeTimeWatch>& connection = nullptr);

    // ---- callback slots
    void setCallback(std::shared_ptr<StateCallback>& callback) override;
#define TEV_OPCUA_DECLARE_SET_CALLBACK(Response)                                                                       \
    void setCallback(std::shared_ptr<ResponseCallback<Response>>& callback) override;
    TEV_OPCUA_TRANSPORT_RESPONSES(TEV_OPCUA_DECLARE_SET_CALLBACK)
#undef TEV_OPCUA_DECLARE_SET_CALLBACK

    // ---- response dispatch (called by the receive path on the I/O thread)
    // Hands a decoded response to the callback of its type; the response header's requestId is
    // already set from the sequence header.
#define TEV_OPCUA_DECLARE_DISPATCH(Response) void dispatchResponse(std::shared_ptr<Response>& response);
    TEV_OPCUA_TRANSPORT_RESPONSES(TEV_OPCUA_DECLARE_DISPATCH)
#undef TEV_OPCUA_DECLARE_DISPATCH
    // A ServiceFault from an MSG chunk: sets its requestId from the sequence header and drops the
    // answer to the CloseSecureChannel request last sent.
    void dispatchServiceFault(std::shared_ptr<ServiceFaultResponse>& response, uint32_t sequenceHeaderRequestId);
    // Decodes the response whose type id starts the message and dispatches it. False for a type
    // id that names no response with a callback slot; its request fails as undeliverable.
    bool decodeAndDispatch(RequestResponseTypeId typeId, DataBufferPtr& message, uint32_t requestId);
    // Completes a request whose response cannot be delivered (unknown type, nothing decoded) with
    // a ServiceFault of BadDecodingError, so that it does not wait for its time-out.
    void failUndeliverableResponse(const std::string& typeText, uint32_t requestId);

    // ---- channel-token table
    void AddSymmetricCryptoContext(std::shared_ptr<SymmetricCryptoContext>& context);
    // Throws OperationResult BadSecureChannelTokenUnknown for a token id no OpenSecureChannel
    // response issued; token 0 gets a None key set, but only on a channel without security.
    std::shared_ptr<SymmetricCryptoContext> GetSymmetricCryptoContext(uint32_t tokenId);
    void RemoveSymmetricCryptoContext(uint32_t tokenId);

    // ---- send path
#define TEV_OPCUA_DECLARE_SEND_REQUEST(Request) bool sendRequest(std::shared_ptr<Request>& request) override;
    TEV_OPCUA_TRANSPORT_REQUESTS(TEV_OPCUA_DECLARE_SEND_REQUEST)
#undef TEV_OPCUA_DECLARE_SEND_REQUEST
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>& buffer) override;
    void checkTotalMessageSize(uint32_t size) override;
    void handle_write_completion(std::shared_ptr<DataBuffer> buffer, const boost::system::error_code& ec,
                                 uint64_t bytes, bool disconnectOnError);

protected:
    // Encodes one request into chunks and starts the write of its last chunk; true when the whole
    // message went out (the last write has been started).
    template <typename Request>
    bool sendRequestImpl(std::shared_ptr<Request>& request);
    // The steps of sendRequestImpl that do not depend on the request's type.
    bool claimChannelForMessage(std::unique_lock<std::recursive_mutex>& lock, const std::shared_ptr<DataBuffer>& buffer,
                                RequestHeader& header, const std::string& requestName);
    void abandonAfterEncodingFailure(std::unique_lock<std::recursive_mutex>& lock, std::shared_ptr<DataBuffer>& buffer,
                                     const OperationResult& failure, RequestHeader& header,
                                     const std::string& requestName);
    void abandonBeforeLastChunk(std::unique_lock<std::recursive_mutex>& lock, RequestHeader& header,
                                const std::string& requestName);

    // ---- connect and Hello/Acknowledge
    void start_connect();
    // attempted: the socket the connect was started on. A completion for any other socket (of an
    // attempt stopped since, perhaps replaced by a new one) is left alone.
    void handle_connect(const boost::system::error_code& ec,
                        const std::weak_ptr<boost::asio::ip::tcp::socket>& attempted);
    void handle_connect_timeout(const boost::system::error_code& ec);
    void start_send_hello();

    // ---- receive path
    void start_read_message_header(std::shared_ptr<TcpReadContext> context);
    bool handle_read_message_header(std::shared_ptr<TcpReadContext> context, boost::system::error_code& ec,
                                    std::size_t bytes);
    void start_read_message_body(std::shared_ptr<TcpReadContext> context);
    void startRead(std::shared_ptr<TcpReadContext> context, bool header);
    bool handle_read_message_body(std::shared_ptr<TcpReadContext> context, boost::system::error_code& ec,
                                  std::size_t bytes);

    // ---- completions of a message's last chunk
    // The transport is alive while these run (the caller holds it); they lock the watch themselves.
    void onRequestWriteComplete(const std::weak_ptr<LifeTimeWatch>& watch, std::shared_ptr<DataBuffer> buffer,
                                const boost::system::error_code& ec, std::size_t bytes);
    void onChannelCloseWriteComplete(const std::weak_ptr<LifeTimeWatch>& watch,
                                     std::shared_ptr<CloseSecureChannelRequest> request,
                                     std::shared_ptr<DataBuffer> buffer, const boost::system::error_code& ec,
                                     std::size_t bytes);
    void handleChannelClose(uint32_t requestId, std::shared_ptr<DataBuffer> buffer, const boost::system::error_code& ec,
                            uint64_t bytes);

    // Wraps the work of an asynchronous completion. The returned handler holds the transport only
    // weakly while it is pending; when it runs it keeps the transport alive for its duration,
    // enters the connection attempt's watch, runs work(transport, args...) only while the watch is
    // valid and then ends its run. The watch is released before the transport, so a
    // transport whose last owner lets go inside the work is destroyed without waiting.
    template <typename Work>
    auto guardedHandler(Work work,
                        const char* ignoredText = "I/O callback ignored, Transport is not active anymore, at {}",
                        int location = 0);

    std::weak_ptr<TcpTransport> weakSelf();
    static void logIgnoredCallback(const char* text, int location);
    template <typename Response>
    void deliverResponse(const std::shared_ptr<ResponseCallback<Response>>& callback,
                         std::shared_ptr<Response>& response);
    // True when chunks of this channel are neither signed nor encrypted.
    bool channelUnprotected() const;
    // The security policy of the channel: the Cryptor's, or None when it protects nothing (no
    // Cryptor, none initialised, or a message security mode without signing).
    SecurityPolicyId channelPolicyId() const;
    uint32_t chunkReserve() const;

private:
    friend class TcpTransportTestAccess;

    // Ends a message whose encoding stopped after some of its chunks went out; true when the
    // abort chunk's write was started.
    bool sendAbortChunk(std::shared_ptr<DataBuffer>& buffer, const OperationResult& reason);
    void startAbortChunkWrite(std::shared_ptr<DataBuffer> chunk, const OperationResult& reason);
    // Waits (mutex held through lock) until no chunk write is in flight; false when the socket is
    // not ready or the deadline passes.
    bool waitForChunkIdle(std::unique_lock<std::recursive_mutex>& lock);
    void onIntermediateChunkWritten(const std::shared_ptr<DataBuffer>& chunk, const boost::system::error_code& ec,
                                    std::size_t bytes);
    // Starts the write of a message's last chunk (mutex held); false when it could not be started,
    // which the caller reports as a failed write once it has released the mutex.
    bool startLastChunkWrite(const std::shared_ptr<DataBuffer>& buffer, const std::string& requestName);

    std::shared_ptr<boost::asio::ip::tcp::socket> socket;
    std::shared_ptr<boost::asio::steady_timer> connectTimer;
    std::shared_ptr<boost::asio::io_context> ioService;
    std::shared_ptr<Codec> codec;
    std::shared_ptr<Cryptor> cryptor;
    ResolveResultType resolveResult;
    uint32_t connectTimeoutMs = 0;
    int32_t acknowledgeCount = 0;

    std::shared_ptr<StateCallback> stateCallback;
#define TEV_OPCUA_DECLARE_SLOT(Response) std::shared_ptr<ResponseCallback<Response>> callback##Response;
    TEV_OPCUA_TRANSPORT_RESPONSES(TEV_OPCUA_DECLARE_SLOT)
#undef TEV_OPCUA_DECLARE_SLOT

    std::map<uint32_t, std::shared_ptr<SymmetricCryptoContext>> symmetricContexts;
    ChannelSecurityToken currentToken;
    uint32_t secureChannelId = 0;

    std::recursive_mutex mutex;
    bool operationInProgress = false;
    std::condition_variable_any stateCondition;
    int32_t lockWaitTimeoutMs = 10000;
    int32_t writeWaitTimeoutMs = 10000;
    ByteString clientNonce;
    bool writeIdle = true;
    bool chunkIdle = false;
    bool socketReady = false;
    std::shared_ptr<std::condition_variable_any> ioCondition;
    bool readIdle = true;
    bool shutdownFlag = false;
    std::shared_ptr<DataBuffer> currentMessageBuffer;
    TransportSettings configuredSettings;
    TransportSettings negotiatedSettings;
    TcpTransportState transportState;
    std::atomic<bool> isStopped{true};
    std::string name;
    std::atomic<uint32_t> lastSentRequestId{0};
    std::shared_ptr<LifeTimeWatch> ioLifeTimeWatch;
    bool errorMessageReceived = false;
    // A CloseSecureChannel request handed to the socket whose completion is not reported yet. The
    // server answers it by closing the connection, so the end of the write and the end of the
    // stream race; whichever comes first completes the close, the other finds it done.
    bool channelClosePending = false;
    uint32_t channelCloseRequestId = 0;

    // Bytes of the current message in the chunks already cut, so that the size limit applies to
    // the whole message and not to one chunk.
    uint64_t messageBytesSent = 0;
    // Chunks of the current message whose write has been started.
    uint32_t messageChunksSent = 0;
    // An abort chunk has ended the current message.
    bool currentMessageEnded = false;
    // The last chunk of the current message, left to the completion of the chunk before it, so
    // that the sending thread does not wait for the socket.
    std::shared_ptr<DataBuffer> queuedLastChunk;
    std::string queuedLastChunkRequest;
    // Chunk size (send buffer size less the reserve) at which the current message is cut; read
    // for every appended byte.
    std::atomic<uint32_t> chunkCutSize{0};

    // ---- connect and receive path: helpers and the state of received sequence numbers
public:
    // The Hello this side sends for the given limits.
    static HelloMessage makeHelloMessage(const TransportSettings& settings, const std::string& endpointUrl);

protected:
    void startConnectTimer(int location, const char* ignoredText);
    bool handleAcknowledge(std::shared_ptr<TcpReadContext>& context);
    void onReadComplete(std::shared_ptr<TcpReadContext> context, const std::weak_ptr<LifeTimeWatch>& watch,
                        const boost::system::error_code& completion, std::size_t bytes, bool isHeader);
    void failReceive(boost::system::error_code& ec, const OperationResult& failure);
    void handleErrorMessage(std::shared_ptr<TcpReadContext>& context, boost::system::error_code& ec);
    void checkSequenceNumber(uint32_t sequenceNumber);
    void checkSecureChannelId(uint32_t channelId);
    void checkChannelSecurity(const AssymmetricAlgortrithmSecurityHeader& header);
    // Throws unless an OpenSecureChannel response has opened a secure channel on this connection.
    void checkChannelOpen(const char* chunkKind, int location);

    bool handleOpenSecureChannelChunk(std::shared_ptr<TcpReadContext>& context);
    bool handleMessageChunk(std::shared_ptr<TcpReadContext>& context, std::size_t bytes);
    void handleCloseChunk(std::shared_ptr<TcpReadContext>& context);
    void notifyDisconnected(const OperationResult& result);

private:
    bool sequenceNumberReceived = false;
    uint32_t lastReceivedSequenceNumber = 0;
    // The OpenSecureChannel request sent last whose response has not arrived; only its response
    // is accepted. Under mutex.
    bool openRequestPending = false;
    uint32_t openRequestId = 0;
    // An OpenSecureChannel response has been accepted on this connection. Under mutex.
    bool secureChannelOpen = false;
    // Connect time-outs since the last acknowledged Hello, as a server that takes the TCP
    // connection and never answers gives one per attempt: the first is logged, the others counted
    // and their number logged once a minute. Under mutex.
    bool connectTimingOut = false;
    uint64_t connectTimeoutsHeldBack = 0;
    std::chrono::steady_clock::time_point connectTimeoutWindowStart{};
};

template <typename Work>
auto TcpTransport::guardedHandler(Work work, const char* ignoredText, int location)
{
    return [weak = weakSelf(), watch = std::weak_ptr<LifeTimeWatch>(ioLifeTimeWatch), work = std::move(work),
            ignoredText, location](auto&&... args) mutable {
        const std::shared_ptr<TcpTransport> self = weak.lock();
        if (!self) {
            logIgnoredCallback(ignoredText, location);
            return;
        }
        {
            const LifeTimeWatch::Handler lockedWatch = LifeTimeWatch::enter(watch);
            if (!lockedWatch) {
                logIgnoredCallback(ignoredText, location);
                return;
            }
            if (lockedWatch->isValid()) {
                work(*self, std::forward<decltype(args)>(args)...);
            }
        }
    };
}

} // namespace TEV::OpcUa
