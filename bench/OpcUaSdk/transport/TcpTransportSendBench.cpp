/*
 * Measures how fast the transport encodes, protects and writes a request of about 64 KiB to a
 * loopback socket, once without security and once signed and encrypted. Both cases build a cryptor
 * and a symmetric context and pass them to one shared routine, which attaches the transport to a
 * peer that discards its input. The routine sends in a loop, waits for the last write and
 * disconnects; the disconnect has to come before the peer is destroyed, because the peer joins its
 * reading thread.
 */
#include <opcua/messages/BinaryCodec.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/transport/TcpTransport.h>

#include <support/CryptorPair.h>
#include <support/TcpTransportTestAccess.h>

#include <benchmark/benchmark.h>
#include <boost/asio/read.hpp>
#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace TEV::OpcUa;

namespace {

constexpr std::size_t messageBytes = 64 * 1024;

// Accepts one loopback connection and reads and drops everything sent to it.
class DiscardingPeer {
public:
    // Port 0 lets the system choose a free port, which is read back before the thread starts. The
    // acceptor already listens at that point, so a client can connect even before the thread
    // reaches accept().
    DiscardingPeer() : acceptor(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0))
    {
        port = acceptor.local_endpoint().port();
        thread = std::thread([this] {
            boost::asio::ip::tcp::socket socket(io);
            acceptor.accept(socket);
            std::vector<uint8_t> sink(1 << 16);
            boost::system::error_code ec;
            while (!ec) {
                // Ends through the error code: when the client closes the connection, read_some
                // reports end of file and the loop stops.
                socket.read_some(boost::asio::buffer(sink), ec);
            }
        });
    }
    // Blocks until the thread has accepted a connection and seen it end, so a client must have
    // connected and closed before this runs.
    ~DiscardingPeer() { thread.join(); }

    // Declared before the acceptor, which is constructed from it and must be destroyed first.
    boost::asio::io_context io;
    boost::asio::ip::tcp::acceptor acceptor;
    uint16_t port = 0;
    std::thread thread;
};

std::shared_ptr<ReadRequest> readRequestOf64KiB()
{
    auto request = std::make_shared<ReadRequest>();
    // Each node takes 40 bytes in OPC UA binary form: 26 for the node id with its 19-character
    // name, 4 for the attribute, 4 for the empty index range and 6 for the empty data encoding.
    // The loop stops at 1639 nodes, or 65,560 bytes. The zero-padded index keeps all names equally
    // long.
    for (std::size_t i = 0; i * 40 < messageBytes; ++i) {
        request->nodesToRead.emplace_back(NodeId(fmt::format("Demo.Value.{:08}", i), 2), 13);
    }
    return request;
}

void runSendBenchmark(benchmark::State& state, std::shared_ptr<Cryptor> cryptor,
                      std::shared_ptr<SymmetricCryptoContext> context)
{
    // Declared first and so destroyed last, after the transport that is connected to it.
    DiscardingPeer peer;
    auto codec = std::make_shared<BinaryCodec>(cryptor);
    codec->setSequenceNumber(1);
    auto transport = std::make_shared<TcpTransport>(codec, cryptor);
    TransportSettings limits; // 64 KiB chunks, as servers commonly announce
    limits.sendBufferSize = 65536;
    limits.revise();
    auto watch = std::make_shared<LifeTimeWatch>();
    TcpTransportTestAccess::attachConnectedSocket(*transport, peer.port, limits, watch);
    transport->AddSymmetricCryptoContext(context);

    auto request = readRequestOf64KiB();
    uint32_t requestId = 0;
    for (auto _ : state) {
        // The same request object is sent every time with only a new id, so building its node list
        // is not measured.
        request->header.requestId = ++requestId;
        if (!transport->sendRequest(request)) {
            state.SkipWithError("send failed");
            break;
        }
    }
    // Let the last write finish before the clock of the next run starts.
    while (!TcpTransportTestAccess::flags(*transport).writeIdle) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Counts the nominal 65,536 bytes per request; headers, signatures and padding are not
    // included.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(messageBytes));
    // Ends the connection so that the peer's thread leaves its read loop; otherwise the join in
    // the peer's destructor would wait forever.
    transport->disconnect(false);
}

void BM_Send64KiBPolicyNone(benchmark::State& state)
{
    ChannelSecurityToken token;
    token.SecureChannelId = 1;
    token.TokenId = 1;
    runSendBenchmark(state, std::make_shared<Cryptor>(),
                     std::make_shared<SymmetricCryptoContext>(token, SecurityMode::noneSecureMode()));
}

void BM_Send64KiBBasic256Sha256SignAndEncrypt(benchmark::State& state)
{
    // Kept across repeated calls of this function, so the keys are generated only once per
    // process.
    static const auto& clientKeys =
        *new quarvo::test::RsaKeyPair(quarvo::test::generateRsaKeyPair(2048, "bench client"));
    static const auto& serverKeys =
        *new quarvo::test::RsaKeyPair(quarvo::test::generateRsaKeyPair(2048, "bench server"));
    quarvo::test::CryptorPair pair(SecurityPolicyId::Basic256Sha256, MessageSecurityMode::SignAndEncrypt, clientKeys,
                                   serverKeys);
    runSendBenchmark(state, pair.client, pair.clientContext);
}

} // namespace

// Wall-clock time is the basis because CPU time of the benchmark thread would miss work and
// waiting that happen outside it.
BENCHMARK(BM_Send64KiBPolicyNone)->UseRealTime();
BENCHMARK(BM_Send64KiBBasic256Sha256SignAndEncrypt)->UseRealTime();
