/*
 * Exercises the sending side and the state reporting of TcpTransport, mostly over a real socket to
 * an in-process peer that records the chunks it receives. The life-cycle tests drive state changes
 * directly and count what reaches the state callback. The send tests go through
 * ConnectedTransport, which wires codec, cryptor, socket and token together, then pass requests of
 * a chosen encoded size to sendRequest and compare the request's sendResult with the chunks at the
 * peer. Writing can go on after a call returns, so they wait for the idle flags or for a chunk
 * count before judging the outcome.
 */
#include <opcua/messages/BinaryCodec.h>
#include <opcua/runtime/TextUtils.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/transport/TcpTransport.h>

#include "support/InProcessUaPeer.h"
#include "support/LogCapture.h"
#include "support/TcpTransportTestAccess.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

using namespace TEV::OpcUa;
using quarvo::test::InProcessUaPeer;
using quarvo::test::waitUntil;

namespace {

using quarvo::test::makeTransport;

struct Report {
    ConnectionState state;
    OperationResult result;
};

// Collects the state reports of a transport.
struct StateRecorder {
    // Guards reports, because the transport can call back on its I/O thread while the test thread
    // reads.
    std::mutex mutex;
    std::vector<Report> reports;
    // The lambda captures this, so the recorder has to stay at one address for as long as the
    // callback can run. The mutex member already rules out copying and moving it.
    std::shared_ptr<StateCallback> callback = std::make_shared<StateCallback>(
        [this](const std::string&, ConnectionState state, const OperationResult& result) {
            std::lock_guard lock(mutex);
            reports.push_back({state, result});
        });
    // Returns a copy, so that assertions can walk the reports without holding the lock and without
    // seeing later additions.
    std::vector<Report> snapshot()
    {
        std::lock_guard lock(mutex);
        return reports;
    }
};

} // namespace

// Settings passed to setConfiguration are only a request: the 8192 set here must not show in
// getConfiguration, which still equals a default-constructed TransportSettings. Setting the
// callback and the configuration must not trigger a report either.
TEST(TcpTransportLifeCycle, NewTransportReportsNothingAndKeepsDefaultLimitsUntilAcknowledged)
{
    auto transport = makeTransport();
    StateRecorder states;
    transport->setCallback(states.callback);
    TransportSettings configured;
    configured.sendBufferSize = 8192;
    transport->setConfiguration(configured);
    EXPECT_EQ(transport->getConfiguration(), TransportSettings());
    EXPECT_TRUE(transport->stopped());
    EXPECT_TRUE(states.snapshot().empty());
}

// A transport that never connected still answers disconnect with one Disconnected report. A Good
// reason is replaced by the stop result, so the text "as asked" is lost and "Already disconnected"
// arrives, while a bad reason passes through with its code and text unchanged.
TEST(TcpTransportLifeCycle, DisconnectReportsWhileTheConnectionWatchIsValid)
{
    struct Case {
        const char* name;
        OperationResult reason;
        OperationResult reported;
    };
    const Case cases[] = {
        {"good reason gives the stop result", OperationResult(StatusCode::Good, "as asked"),
         OperationResult(StatusCode::Good, "Already disconnected")},
        {"bad reason is reported as it is", OperationResult(StatusCode::BadTimeout, "gone"),
         OperationResult(StatusCode::BadTimeout, "gone")},
    };
    for (const Case& c : cases) {
        // Each case builds its own transport, since the watch is invalidated at the end and a
        // state already reported would affect the next count.
        auto transport = makeTransport();
        auto watch = std::make_shared<LifeTimeWatch>();
        TcpTransportTestAccess::setParentWatch(*transport, watch);
        StateRecorder states;
        transport->setCallback(states.callback);

        transport->disconnect(true, c.reason, false);
        auto reports = states.snapshot();
        ASSERT_EQ(reports.size(), 1u) << c.name;
        EXPECT_EQ(reports[0].state, ConnectionState::Disconnected) << c.name;
        EXPECT_EQ(reports[0].result, c.reported) << c.name;

        watch->setValid(false);
        transport->disconnect(true);
        EXPECT_EQ(states.snapshot().size(), 1u) << c.name << ": no report once the watch is invalid";
    }
}

TEST(TcpTransportLifeCycle, StateIsReportedOnceAndShutdownOnlyRecordsIt)
{
    auto transport = makeTransport();
    auto watch = std::make_shared<LifeTimeWatch>();
    TcpTransportTestAccess::setParentWatch(*transport, watch);
    StateRecorder states;
    transport->setCallback(states.callback);

    // The second identical call is no change of state, so the count stays at one.
    transport->changeAndReportState(ConnectionState::Connected, OperationResult(), false);
    transport->changeAndReportState(ConnectionState::Connected, OperationResult(), false);
    EXPECT_EQ(states.snapshot().size(), 1u);

    // With the shutdown flag set, Connecting is stored but not reported. Once the flag is cleared
    // the same state compares equal to the stored one, so the last call is silent too and the only
    // report remains the first Connected.
    transport->setShutdownFlag(true);
    transport->changeAndReportState(ConnectionState::Connecting, OperationResult(), false);
    transport->setShutdownFlag(false);
    transport->changeAndReportState(ConnectionState::Connecting, OperationResult(), false);
    EXPECT_EQ(states.snapshot().size(), 1u) << "a state passed during shutdown is not repeated";
}

// No shared_ptr owns this stack object, so the weak pointer it hands out is expired from the
// start. Code that locks that pointer has to cope with getting nothing.
TEST(TcpTransportLifeCycle, WeakSelfOfUnownedTransportIsEmpty)
{
    auto cryptor = std::make_shared<Cryptor>();
    TcpTransport transport(std::make_shared<BinaryCodec>(cryptor), cryptor);
    EXPECT_TRUE(transport.getWeakPtrFromThis().expired());
}

// The owner lets go of the transport inside the state callback that one of the transport's own
// I/O handlers triggers: the transport must be destroyed once the handler is done, on the I/O
// thread, without the destructor waiting for the handler it runs in.
TEST(TcpTransportLifeCycle, ReleasedInsideItsOwnHandlerIsDestroyedPromptly)
{
    InProcessUaPeer peer;
    auto watch = std::make_shared<LifeTimeWatch>();
    auto owner = makeTransport();
    // Watches the lifetime without extending it; a second shared_ptr here would keep the transport
    // alive after the owner lets go.
    std::weak_ptr<TcpTransport> observer = owner;
    TransportSettings limits;
    TcpTransportTestAccess::attachConnectedSocket(*owner, peer.port(), limits, watch);

    std::atomic<bool> released{false};
    auto onState =
        std::make_shared<StateCallback>([&](const std::string&, ConnectionState state, const OperationResult&) {
            // The exchange lets the reset happen once, even if a further Disconnected report
            // arrives while the transport is being torn down.
            if (state == ConnectionState::Disconnected && !released.exchange(true)) {
                owner.reset();
            }
        });
    owner->setCallback(onState);

    const auto start = std::chrono::steady_clock::now();
    TcpTransportTestAccess::postGuarded(*owner, [](TcpTransport& transport) {
        TcpTransportTestAccess::reportDisconnected(transport,
                                                   OperationResult(StatusCode::BadCommunicationError, "peer gone"));
    });
    // The wait allows ten seconds but the next check demands less than two, so a slow release
    // shows up as a timing failure and not as a hang.
    ASSERT_TRUE(waitUntil([&] { return observer.expired(); }, std::chrono::seconds(10)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_TRUE(released);
    // The weak pointer expires when the last reference goes, before the destructor has finished.
    // The disconnect seen by the peer shows that the socket was closed as well.
    EXPECT_TRUE(peer.waitForDisconnect());
}

namespace {

// A transport connected to an in-process peer with policy None, the peer's buffer sizes in force
// and token 5 of channel 40 as the current token.
struct ConnectedTransport {
    explicit ConnectedTransport(InProcessUaPeer& peer, TransportSettings limits = smallBuffers())
    {
        // Codec and transport share this one cryptor.
        cryptor = std::make_shared<Cryptor>();
        codec = std::make_shared<BinaryCodec>(cryptor);
        codec->setSequenceNumber(1);
        transport = std::make_shared<TcpTransport>(codec, cryptor);
        // Set before the socket is attached, so that a report made from that moment on is
        // recorded.
        transport->setCallback(states.callback);
        TcpTransportTestAccess::attachConnectedSocket(*transport, peer.port(), limits, watch);
        ChannelSecurityToken token;
        token.SecureChannelId = 40;
        token.TokenId = 5;
        auto context = std::make_shared<SymmetricCryptoContext>(token, SecurityMode::noneSecureMode());
        transport->AddSymmetricCryptoContext(context);
    }

    // Small buffers keep the arithmetic of the tests short: with 8192 bytes a request of 20000
    // already needs three chunks.
    static TransportSettings smallBuffers()
    {
        TransportSettings limits;
        limits.sendBufferSize = 8192;
        limits.receiveBufferSize = 8192;
        limits.revise();
        return limits;
    }

    // Both flags are read from one call and must be true together. A send may return while its
    // last chunk is still being written, so tests call this before they rely on a free channel.
    bool waitUntilIdle()
    {
        return waitUntil([&] {
            const auto flags = TcpTransportTestAccess::flags(*transport);
            return flags.writeIdle && flags.chunkIdle;
        });
    }

    std::shared_ptr<Cryptor> cryptor;
    std::shared_ptr<BinaryCodec> codec;
    std::shared_ptr<LifeTimeWatch> watch = std::make_shared<LifeTimeWatch>();
    StateRecorder states;
    // Declared after states, hence destroyed before it: a report made while the transport goes
    // down still finds a living recorder.
    std::shared_ptr<TcpTransport> transport;
};

// A Read request whose encoding takes about `bytes` bytes, in many small values, so that the
// encoder appends it piece by piece as it does with real requests.
std::shared_ptr<ReadRequest> readRequestOfSize(std::size_t bytes, uint32_t requestId)
{
    auto request = std::make_shared<ReadRequest>();
    // The 40 bytes are 26 for the node id (1 encoding byte, 2 for the namespace, 4 for the length,
    // 19 characters), 4 for the attribute id, 4 for the empty index range and 6 for the empty data
    // encoding. Changing the name format changes this sum and with it the chunk counts that tests
    // expect.
    constexpr std::size_t bytesPerNode = 40; // string node id of 19 characters and the other fields
    // Rounds up to whole nodes: 20000 bytes give 500 nodes, and 100 bytes give 3 nodes, or 120
    // bytes. The request's own header fields come on top.
    for (std::size_t i = 0; i * bytesPerNode < bytes; ++i) {
        request->nodesToRead.emplace_back(NodeId(fmt::format("Demo.Value.{:08}", i), 2), 13);
    }
    request->header.requestId = requestId;
    request->header.requestHandle = requestId;
    return request;
}

} // namespace

// Of each 8160-byte chunk 24 bytes are headers, which leaves 8136 for the body. The 20000 bytes of
// nodes plus the request header exceed two bodies (16272) but fit in three (24408), so the types
// must be C, C, F.
TEST(TcpTransportSend, LargeRequestLeavesAsConsecutiveChunksOfTheBufferSize)
{
    InProcessUaPeer peer;
    ConnectedTransport connected(peer);
    auto request = readRequestOfSize(20000, 31);

    ASSERT_TRUE(connected.transport->sendRequest(request));
    EXPECT_EQ(request->header.sendResult, StatusCode::Good);
    const auto chunks = peer.waitForChunks(3);
    // Stops the test on a wrong count, because the loop indexes expectedTypes, which has three
    // entries.
    ASSERT_EQ(chunks.size(), 3u);

    // 8192 less the 32 bytes kept free under policy None.
    const char expectedTypes[] = {'C', 'C', 'F'};
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i].messageType, "MSG");
        EXPECT_EQ(chunks[i].chunkType, expectedTypes[i]);
        EXPECT_EQ(chunks[i].messageSize, chunks[i].bytes.size());
        EXPECT_EQ(chunks[i].secureChannelId(), 40u);
        EXPECT_EQ(chunks[i].tokenId(), 5u);
        EXPECT_EQ(chunks[i].requestId(), 31u);
        EXPECT_EQ(chunks[i].sequenceNumber(), chunks[0].sequenceNumber() + i);
    }
    EXPECT_EQ(chunks[0].messageSize, 8160u);
    EXPECT_EQ(chunks[1].messageSize, 8160u);
    EXPECT_LT(chunks[2].messageSize, 8160u);
    // The 500 nodes alone encode to 20000 bytes, so a smaller sum would mean that part of the
    // message was lost.
    EXPECT_GT(chunks[0].messageSize + chunks[1].messageSize + chunks[2].messageSize, 20000u);
    EXPECT_TRUE(connected.waitUntilIdle());
}

// The size limit applies to the whole message. A message that fails after chunks went out is
// ended with an abort chunk; either way the request fails and the channel is free again.
TEST(TcpTransportSend, OversizeMessageFailsAndTheNextSendWorks)
{
    // A zero limit means that the default from smallBuffers stays in force, so each row tests one
    // limit. The chunk types are those the peer sees of the failed message, before the next
    // request.
    struct Case {
        const char* name;
        uint32_t maxSendMessageSize;
        uint32_t maxSendChunkCount;
        std::vector<char> chunkTypesBeforeNext;
        std::size_t requestBytes = 20000;
    };
    // With a limit of 4000 the message fails before the first 8160-byte chunk is full, so nothing
    // goes out. With 12000 the first chunk passes and the second crosses the limit, so an abort
    // chunk follows the one C. The 36000 bytes of the last row need five bodies of 8136, well past
    // the three allowed.
    const Case cases[] = {
        {"over the limit inside the first chunk", 4000, 0, {}},
        {"over the limit only counting all chunks", 12000, 0, {'C', 'A'}},
        {"server takes two chunks", 0, 2, {'C', 'A'}},
        // A message of five chunks: the third goes out as the abort chunk and nothing follows it.
        {"server takes three chunks of five", 0, 3, {'C', 'C', 'A'}, 36000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        InProcessUaPeer peer;
        TransportSettings limits = ConnectedTransport::smallBuffers();
        if (c.maxSendMessageSize != 0) {
            limits.maxSendMessageSize = c.maxSendMessageSize;
        }
        if (c.maxSendChunkCount != 0) {
            limits.maxSendChunkCount = c.maxSendChunkCount;
        }
        ConnectedTransport connected(peer, limits);

        auto large = readRequestOfSize(c.requestBytes, 41);
        EXPECT_FALSE(connected.transport->sendRequest(large));
        EXPECT_EQ(large->header.sendResult, StatusCode::BadEncodingLimitsExceeded);
        // The failed send must give the channel back; the abort chunk may still be on its way when
        // sendRequest returns.
        ASSERT_TRUE(connected.waitUntilIdle());

        auto small = readRequestOfSize(100, 42);
        ASSERT_TRUE(connected.transport->sendRequest(small));
        // One more than the failed message left behind, for the single chunk of the small request.
        const auto chunks = peer.waitForChunks(c.chunkTypesBeforeNext.size() + 1);
        ASSERT_EQ(chunks.size(), c.chunkTypesBeforeNext.size() + 1);
        for (std::size_t i = 0; i < c.chunkTypesBeforeNext.size(); ++i) {
            EXPECT_EQ(chunks[i].chunkType, c.chunkTypesBeforeNext[i]) << i;
            EXPECT_EQ(chunks[i].requestId(), 41u);
        }
        if (!c.chunkTypesBeforeNext.empty()) {
            // Offset 24 is the first body byte: 8 bytes of message header, then channel id, token
            // id, sequence number and request id at 4 bytes each. An abort chunk carries its error
            // code there.
            EXPECT_EQ(chunks[c.chunkTypesBeforeNext.size() - 1].uint32At(24),
                      static_cast<uint32_t>(StatusCode::BadEncodingLimitsExceeded));
        }
        EXPECT_EQ(chunks.back().chunkType, 'F');
        EXPECT_EQ(chunks.back().requestId(), 42u);
        // An abort chunk uses up a sequence number like any other, and the next message carries on
        // from it. A gap would show here.
        for (std::size_t i = 1; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].sequenceNumber(), chunks[i - 1].sequenceNumber() + 1) << i;
        }
        EXPECT_EQ(connected.states.snapshot().size(), 0u) << "no disconnection";
    }
}

// About 2000000 bytes make some 246 chunks, so the peer closes after the first while nearly all of
// the message is still to be sent. The large request only has to end with something other than
// Good, whereas the state report is pinned to BadCommunicationError.
TEST(TcpTransportSend, PeerClosingMidMessageDisconnectsAndLaterSendsFailFast)
{
    InProcessUaPeer peer;
    peer.closeAfterChunks(1);
    ConnectedTransport connected(peer);

    auto large = readRequestOfSize(2000000, 51);
    EXPECT_FALSE(connected.transport->sendRequest(large));
    EXPECT_NE(large->header.sendResult, StatusCode::Good);

    // The report can arrive after sendRequest has returned, so it is waited for and not read at
    // once.
    ASSERT_TRUE(waitUntil([&] { return !connected.states.snapshot().empty(); }));
    const auto reports = connected.states.snapshot();
    EXPECT_EQ(reports.front().state, ConnectionState::Disconnected);
    EXPECT_EQ(reports.front().result.code, StatusCode::BadCommunicationError);

    // Once the transport is disconnected, a send has to be refused from the state alone. The
    // one-second bound would catch a send that waits for the channel or for a timeout.
    const auto start = std::chrono::steady_clock::now();
    auto later = readRequestOfSize(100, 52);
    EXPECT_FALSE(connected.transport->sendRequest(later));
    EXPECT_EQ(later->header.sendResult, StatusCode::BadNotConnected);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
}

namespace {

// A Write of one ByteString value of the given size.
std::shared_ptr<WriteRequest> writeRequestOfSize(std::size_t bytes, uint32_t requestId)
{
    ByteString payload;
    payload.resize(bytes, static_cast<uint8_t>(requestId));
    auto request = std::make_shared<WriteRequest>(
        WriteValue(NodeId(fmt::format("Demo.Blob.{}", requestId), 2), DataValue(Variant(payload))));
    request->header.requestId = requestId;
    request->header.requestHandle = requestId;
    return request;
}

} // namespace

// Two threads send large Writes at the same time: every message leaves as an unbroken run of
// chunks ending in 'F', and the sequence numbers count up across all of them.
TEST(TcpTransportSend, ConcurrentLargeWritesNeverInterleaveChunks)
{
    InProcessUaPeer peer;
    ConnectedTransport connected(peer);
    constexpr int requestsPerThread = 3;
    constexpr std::size_t payloadBytes = 200 * 1024;

    std::atomic<int> sent{0};
    // Runs on both threads, with ids counting up from firstId: 100 to 102 and 200 to 202. The
    // check at the end tells the threads apart by id < 200, so each range must stay on its side of
    // 200.
    auto sender = [&](uint32_t firstId) {
        for (int i = 0; i < requestsPerThread; ++i) {
            auto request = writeRequestOfSize(payloadBytes, firstId + static_cast<uint32_t>(i));
            if (connected.transport->sendRequest(request)) {
                ++sent;
            } else {
                // Records the failure and lets the thread go on. A fatal assertion would only
                // leave the lambda, not the test, so the total is asserted after both joins.
                ADD_FAILURE() << "request " << request->header.requestId << ": "
                              << Utils::toString(request->header.sendResult);
            }
        }
    };
    std::thread first(sender, 100);
    std::thread second(sender, 200);
    first.join();
    second.join();
    ASSERT_EQ(sent.load(), 2 * requestsPerThread);
    ASSERT_TRUE(connected.waitUntilIdle());

    // 200 kB in chunks of 8160 bytes: 26 chunks a message.
    const std::size_t chunksPerMessage = payloadBytes / (8160 - 24) + 1;
    const auto chunks = peer.waitForChunks(2 * requestsPerThread * chunksPerMessage);
    ASSERT_EQ(chunks.size(), 2 * requestsPerThread * chunksPerMessage);

    std::vector<uint32_t> order;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(chunks[i].messageType, "MSG");
        if (i > 0) {
            EXPECT_EQ(chunks[i].sequenceNumber(), chunks[i - 1].sequenceNumber() + 1);
        }
        // A message starts at the first chunk or right after an F. Anywhere else the request id
        // must equal the one before it, so a chunk of the other thread slipping in after a C fails
        // the comparison below.
        const bool startsMessage = i == 0 || chunks[i - 1].chunkType == 'F';
        if (startsMessage) {
            order.push_back(chunks[i].requestId());
        } else {
            EXPECT_EQ(chunks[i].requestId(), chunks[i - 1].requestId()) << "chunks of two messages interleave";
        }
        EXPECT_TRUE(chunks[i].chunkType == 'C' || chunks[i].chunkType == 'F');
    }
    // One start for each of the six messages; more or fewer would mean a missing or an extra F.
    ASSERT_EQ(order.size(), 2u * requestsPerThread);
    // Each thread's messages leave in the order it sent them.
    std::vector<uint32_t> fromFirst;
    std::vector<uint32_t> fromSecond;
    for (uint32_t id : order) {
        (id < 200 ? fromFirst : fromSecond).push_back(id);
    }
    EXPECT_EQ(fromFirst, (std::vector<uint32_t>{100, 101, 102}));
    EXPECT_EQ(fromSecond, (std::vector<uint32_t>{200, 201, 202}));
    EXPECT_TRUE(connected.states.snapshot().empty());
}

// The codec has no encoding for these requests: they are refused before the channel is claimed,
// nothing reaches the peer and the next request goes out normally.
TEST(TcpTransportSend, RequestsWithoutEncodingAreRefusedAndWriteNothing)
{
    InProcessUaPeer peer;
    ConnectedTransport connected(peer);
    // Captures from here on, after the connection is set up, so that the warnings counted below
    // come from the refused requests.
    quarvo::test::LogCapture log;

    uint32_t requestId = 60;
    std::vector<StatusCode> results;
    // Generic, because each call passes a different request type. Ids run from 61 to 68, clear of
    // the 70 used by the Read that follows.
    auto refuse = [&](auto request) {
        request->header.requestId = ++requestId;
        EXPECT_FALSE(connected.transport->sendRequest(request));
        results.push_back(request->header.sendResult);
        // Read directly, without waiting: a refusal that had claimed the channel and released it
        // later could be caught here.
        const auto flags = TcpTransportTestAccess::flags(*connected.transport);
        EXPECT_TRUE(flags.writeIdle && flags.chunkIdle) << "the channel was claimed";
    };
    refuse(std::make_shared<TranslateBrowsePathsToNodeIdsRequest>());
    refuse(std::make_shared<ModifySubscriptionRequest>());
    refuse(std::make_shared<SetPublishingModeRequest>());
    refuse(std::make_shared<TransferSubscriptionsRequest>());
    refuse(std::make_shared<RepublishRequest>());
    refuse(std::make_shared<ModifyMonitoredItemsRequest>());
    refuse(std::make_shared<SetMonitoringModeRequest>());
    refuse(std::make_shared<SetTriggeringRequest>());
    EXPECT_EQ(results, std::vector<StatusCode>(8, StatusCode::BadServiceUnsupported));
    // One warning for each refused request.
    EXPECT_EQ(log.texts(spdlog::level::warn).size(), 8u);

    auto read = readRequestOfSize(100, 70);
    ASSERT_TRUE(connected.transport->sendRequest(read));
    const auto chunks = peer.waitForChunks(1);
    ASSERT_EQ(chunks.size(), 1u);
    EXPECT_EQ(chunks[0].requestId(), 70u);
    EXPECT_EQ(chunks[0].chunkType, 'F');
    ASSERT_TRUE(connected.waitUntilIdle());
    // Counted again once the transport is idle, so that a late chunk from a refused request would
    // be noticed too.
    EXPECT_EQ(peer.chunks().size(), 1u);
}

// A send on a transport that is not connected fails at once with the warning that names what is
// not ready.
TEST(TcpTransportSend, SendOnANotConnectedTransportNamesWhatIsNotReady)
{
    InProcessUaPeer peer;
    ConnectedTransport connected(peer);
    connected.transport->setName("T1");
    // Changes only the state. The socket attached by the fixture stays open and the channel idle,
    // which is why the expected warning lists those parts as ready although the send is refused.
    TcpTransportTestAccess::setState(*connected.transport, ConnectionState::Disconnected);
    quarvo::test::LogCapture log;

    auto read = readRequestOfSize(100, 71);
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(connected.transport->sendRequest(read));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    EXPECT_EQ(read->header.sendResult, StatusCode::BadNotConnected);
    const auto warnings = log.texts(spdlog::level::warn);
    ASSERT_EQ(warnings.size(), 1u);
    // With a start position of 0, rfind can match only at the beginning, so this tests the prefix.
    // The text after "at " varies and is left unchecked up to the part that the next expectation
    // looks for.
    EXPECT_EQ(warnings[0].rfind("[T1]: Transport layer is not ready, interrupting sending of message [Read] "
                                "with requestId 71 at ",
                                0),
              0u)
        << warnings[0];
    EXPECT_NE(warnings[0].find(". Socket is open, outgoing channel is ready, next chunk can be sent,, socket is ready"),
              std::string::npos)
        << warnings[0];
}
