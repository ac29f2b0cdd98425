#pragma once

#include <opcua/messages/BinaryCodec.h>
#include <opcua/runtime/Sdk.h>
#include <opcua/security/Cryptor.h>
#include <opcua/transport/TcpTransport.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

namespace TEV::OpcUa {

// Reaches the inside of a TcpTransport for tests: attaches a socket connected by the test itself
// (standing in for connect and the Hello exchange), reads the flags of the send path, and runs
// work as one of the transport's guarded I/O handlers.
class TcpTransportTestAccess {
public:
    // Connects to 127.0.0.1:port on an I/O context of the library runtime and puts the transport
    // in the state an accepted Acknowledge leaves it in, with the given limits in force.
    static void attachConnectedSocket(TcpTransport& transport, uint16_t port, const TransportSettings& negotiated,
                                      std::shared_ptr<LifeTimeWatch> parentWatch)
    {
        std::lock_guard lock(transport.mutex);
        transport.ioService = Utils::claimIoService();
        transport.socket = std::make_shared<boost::asio::ip::tcp::socket>(*transport.ioService);
        transport.socket->connect(boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), port));
        transport.socket->set_option(boost::asio::ip::tcp::no_delay(true));
        transport.resolveResult.endpointUrl = TEV::EndpointUrl("opc.tcp://127.0.0.1:" + std::to_string(port));
        transport.isStopped = false;
        transport.ioLifeTimeWatch = std::make_shared<LifeTimeWatch>();
        transport.parentLifeTimeWatch = parentWatch;
        transport.negotiatedSettings = negotiated;
        transport.writeIdle = true;
        transport.chunkIdle = true;
        transport.readIdle = true;
        transport.socketReady = true;
        transport.transportState.state = ConnectionState::Connected;
        transport.transportState.reportedState = ConnectionState::Connected;
    }

    static void setState(TcpTransport& transport, ConnectionState state)
    {
        std::lock_guard lock(transport.mutex);
        transport.transportState.state = state;
    }
    static void setParentWatch(TcpTransport& transport, std::shared_ptr<LifeTimeWatch> watch)
    {
        std::lock_guard lock(transport.mutex);
        transport.parentLifeTimeWatch = watch;
    }
    static void setNegotiatedSettings(TcpTransport& transport, const TransportSettings& settings)
    {
        std::lock_guard lock(transport.mutex);
        transport.negotiatedSettings = settings;
    }
    static void setWriteWaitTimeoutMs(TcpTransport& transport, int32_t timeoutMs)
    {
        std::lock_guard lock(transport.mutex);
        transport.writeWaitTimeoutMs = timeoutMs;
    }
    static void setLastSentRequestId(TcpTransport& transport, uint32_t id) { transport.lastSentRequestId = id; }
    static std::size_t tokenCount(TcpTransport& transport)
    {
        std::lock_guard lock(transport.mutex);
        return transport.symmetricContexts.size();
    }

    struct Flags {
        bool writeIdle;
        bool chunkIdle;
        bool socketReady;
        ConnectionState state;
    };
    static Flags flags(TcpTransport& transport)
    {
        std::lock_guard lock(transport.mutex);
        return {transport.writeIdle, transport.chunkIdle, transport.socketReady, transport.transportState.state};
    }

    // Posts work(transport) to the transport's I/O context as a guarded handler.
    template <typename Work>
    static void postGuarded(TcpTransport& transport, Work work)
    {
        std::lock_guard lock(transport.mutex);
        auto handler = transport.guardedHandler([work = std::move(work)](TcpTransport& self) mutable { work(self); });
        boost::asio::post(*transport.ioService, std::move(handler));
    }

    // Holds the transport's mutex, so that I/O completions wait while the test acts.
    static std::unique_lock<std::recursive_mutex> hold(TcpTransport& transport)
    {
        return std::unique_lock<std::recursive_mutex>(transport.mutex);
    }
    // How many hold the watch of the current connection: more than the transport itself while one
    // of its I/O handlers runs.
    static long connectionWatchHolders(TcpTransport& transport)
    {
        std::lock_guard lock(transport.mutex);
        return transport.ioLifeTimeWatch.use_count();
    }

    static void reportDisconnected(TcpTransport& transport, const OperationResult& reason)
    {
        transport.changeAndReportState(ConnectionState::Disconnected, reason, false);
    }
};

} // namespace TEV::OpcUa

namespace quarvo::test {

// A transport with a cryptor and codec of its own, not connected.
inline std::shared_ptr<TEV::OpcUa::TcpTransport> makeTransport()
{
    auto cryptor = std::make_shared<TEV::OpcUa::Cryptor>();
    auto codec = std::make_shared<TEV::OpcUa::BinaryCodec>(cryptor);
    return std::make_shared<TEV::OpcUa::TcpTransport>(codec, cryptor);
}

} // namespace quarvo::test
