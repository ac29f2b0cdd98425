// Connecting to a scripted in-process peer: addresses, time-outs, Hello and Acknowledge.
#include <support/LogCapture.h>
#include <support/ScriptedUaPeer.h>
#include <support/TcpTransportTestAccess.h>
#include <support/TransportHarness.h>
#include <support/WaitUntil.h>

#include <gtest/gtest.h>

#include <atomic>

namespace {

using namespace TEV::OpcUa;
using namespace quarvo::test;
using namespace std::chrono_literals;

// Drives a client transport against scripted peers through the connect phase: the limits
// negotiated by Hello and Acknowledge, server errors, time-outs, address fallback, and attempts
// that overlap with an earlier one. Each peer runs a lambda per connection, while the harness
// records the state reports that the tests wait for. A script signals failure by throwing, which
// the tests see as a non-empty text from waitForScript. A test therefore closes the client side,
// or waits for it to close, before it asks for the script's result.
TEST(TcpTransportConnectTest, HelloAnnouncesTheConfiguredLimitsAndAcknowledgeRevisesThem)
{
    // The Acknowledge is written from the server's side, so the values cross over: ackReceive
    // bounds what the client may send and ackSend bounds what it receives. The fields with a
    // trailing underscore are the results for settings that already appear above as inputs.
    struct Case {
        const char* name;
        uint32_t receiveBufferSize, sendBufferSize, maxReceiveMessageSize, maxReceiveChunkCount;
        // What the Hello must carry.
        uint32_t helloReceive, helloSend, helloMaxMessage, helloMaxChunks;
        // The Acknowledge: server receive buffer, server send buffer, max message size, max chunks.
        uint32_t ackReceive, ackSend, ackMaxMessage, ackMaxChunks;
        // What getConfiguration returns afterwards.
        uint32_t sendBufferSize_, receiveBufferSize_, maxSendMessageSize, maxSendChunkCount, maxReceiveMessageSize_,
            maxReceiveChunkCount_;
    };
    // In the last case the client offers 16384 to receive and 32768 to send, and the server
    // acknowledges 1048576 for both; the smaller value wins each time, leaving 16384 and 32768. A
    // 0 from the server means no limit and is stored as 0xFFFFFFFF, as is an unlimited receive
    // chunk count, although the Hello still carries that one as 0.
    const Case cases[] = {
        {"defaults taken as offered", 65536, 65536, 16777216, 0, 65536, 65536, 16777216, 0, 65536, 65536, 1000000, 5,
         65536, 65536, 1000000, 5, 16777216, 0xFFFFFFFF},
        // What this side receives is held to a ceiling even without a configured limit.
        {"no limits announced as 0, small buffers raised", 100, 100, 0, 0, 8192, 8192, 134217728, 0, 8192, 8192, 0, 0,
         8192, 8192, 0xFFFFFFFF, 0xFFFFFFFF, 134217728, 0xFFFFFFFF},
        {"a small message limit is raised to the buffer minimum", 8192, 8192, 1000, 7, 8192, 8192, 8192, 7, 8192, 8192,
         0, 0, 8192, 8192, 0xFFFFFFFF, 0xFFFFFFFF, 8192, 7},
        {"acknowledge above the offer is reduced", 16384, 32768, 16777216, 0, 16384, 32768, 16777216, 0, 1048576,
         1048576, 4096000, 0, 32768, 16384, 4096000, 0xFFFFFFFF, 16777216, 0xFFFFFFFF},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TransportSettings settings;
        settings.receiveBufferSize = c.receiveBufferSize;
        settings.sendBufferSize = c.sendBufferSize;
        settings.maxReceiveMessageSize = c.maxReceiveMessageSize;
        settings.maxReceiveChunkCount = c.maxReceiveChunkCount;

        UaChunk hello;
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            // The script stores the Hello before it sends the Acknowledge, so once the client is
            // Connected the test can read the chunk without further waiting.
            hello = connection.read();
            connection.send(UaMessages::acknowledge(c.ackReceive, c.ackSend, c.ackMaxMessage, c.ackMaxChunks));
            connection.waitClosed(5s);
        });
        TransportHarness client(TransportHarness::noneCryptor(), settings);
        ASSERT_TRUE(client.connect(peer.endpointUrl()).isGood());
        ASSERT_TRUE(client.waitForState(ConnectionState::Connected)) << peer.waitForScript(0ms);

        ASSERT_EQ(hello.type, "HEL");
        // Offsets count from the start of the chunk: 8 bytes of header, then five 32-bit fields at
        // 8, 12, 16, 20 and 24. The endpoint URL follows as a string whose length sits at 28, so
        // its characters start at 32.
        EXPECT_EQ(hello.u32(8), 0u) << "protocol version";
        EXPECT_EQ(hello.u32(12), c.helloReceive);
        EXPECT_EQ(hello.u32(16), c.helloSend);
        EXPECT_EQ(hello.u32(20), c.helloMaxMessage);
        EXPECT_EQ(hello.u32(24), c.helloMaxChunks);
        const std::string url(hello.bytes.begin() + 32, hello.bytes.end());
        EXPECT_EQ(url, peer.endpointUrl());

        const TransportSettings negotiated = client.transport->getConfiguration();
        EXPECT_EQ(negotiated.sendBufferSize, c.sendBufferSize_);
        EXPECT_EQ(negotiated.receiveBufferSize, c.receiveBufferSize_);
        EXPECT_EQ(negotiated.maxSendMessageSize, c.maxSendMessageSize);
        EXPECT_EQ(negotiated.maxSendChunkCount, c.maxSendChunkCount);
        EXPECT_EQ(negotiated.maxReceiveMessageSize, c.maxReceiveMessageSize_);
        EXPECT_EQ(negotiated.maxReceiveChunkCount, c.maxReceiveChunkCount_);

        // Closing from the client lets the script's waitClosed return; only then can waitForScript
        // give its result without sitting out the 5 seconds.
        client.transport->disconnect(false);
        EXPECT_EQ(peer.waitForScript(), "");
    }
}

TEST(TcpTransportConnectTest, ErrorMessageFromTheServerEndsTheAttemptWithItsCodeAndReason)
{
    // The script reads the Hello first and answers with an error where the client expects an
    // Acknowledge, so the attempt ends before any connection is reported.
    ScriptedUaPeer peer([](UaPeerConnection& connection) {
        connection.read();
        connection.send(UaMessages::error(0x807E0000, "Endpoint URL rejected"));
        connection.waitClosed();
    });
    TransportHarness client;
    client.connect(peer.endpointUrl(), 2000);
    const auto report = client.waitForState(ConnectionState::Disconnected);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result.code, static_cast<StatusCode>(0x807E0000));
    // rfind with position 0 can only match at the start, so a result of 0 means the text begins
    // with this prefix. What stands between the brackets is left open, and the next check picks up
    // after them.
    EXPECT_EQ(report->result.text.text.rfind("Received OPC UA ERR message from server: code = 0x807e0000 [", 0), 0u)
        << report->result.text.text;
    EXPECT_NE(report->result.text.text.find("], message = Endpoint URL rejected, location "), std::string::npos)
        << report->result.text.text;
    EXPECT_EQ(peer.waitForScript(), "");
    EXPECT_TRUE(client.transport->stopped());
}

TEST(TcpTransportConnectTest, ErrorMessageWithoutReasonHasNoMessagePart)
{
    // Same exchange as with a reason, but the reason string is empty; the report must then leave
    // out the whole message part instead of showing an empty one.
    ScriptedUaPeer peer([](UaPeerConnection& connection) {
        connection.read();
        connection.send(UaMessages::error(0x80AB0000, ""));
        connection.waitClosed();
    });
    TransportHarness client;
    client.connect(peer.endpointUrl(), 2000);
    const auto report = client.waitForState(ConnectionState::Disconnected);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result.code, static_cast<StatusCode>(0x80AB0000));
    EXPECT_EQ(report->result.text.text.find(", message = "), std::string::npos) << report->result.text.text;
    EXPECT_EQ(peer.waitForScript(), "");
}

TEST(TcpTransportConnectTest, SilentPeerGivesBadTimeoutWithinTheTimeout)
{
    ScriptedUaPeer peer([](UaPeerConnection& connection) {
        connection.read(); // the Hello, never answered
        connection.waitClosed(5s);
    });
    TransportHarness client;
    const auto start = std::chrono::steady_clock::now();
    client.connect(peer.endpointUrl(), 300);
    const auto report = client.waitForState(ConnectionState::Disconnected, 5s);
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result.code, StatusCode::BadTimeout);
    EXPECT_EQ(report->result.text.text, "Failed to connect within timeout");
    // The lower bound shows that the attempt used its full 300 ms and did not fail early for
    // another reason. The upper bound stays below the 5 seconds the script waits, so the end has
    // to come from the client's own timer.
    EXPECT_GE(elapsed, 300ms);
    EXPECT_LT(elapsed, 3s);
    EXPECT_EQ(peer.waitForScript(), "");
}

// A server that takes the TCP connection and never answers times out on every attempt: the first
// time-out is logged, the others only counted until a Hello is answered again.
TEST(TcpTransportConnectTest, ConnectTimeOutsInARowAreLoggedOnceAndCountedUntilAHelloIsAnswered)
{
    // Four attempts give one logged time-out and three that are only counted, which is where the 3
    // in the later log line comes from. Changing this number means changing that text too.
    constexpr int attempts = 4;
    ScriptedUaPeer silent(
        [](UaPeerConnection& connection) {
            connection.read(); // the Hello, never answered
            connection.waitClosed(5s);
        },
        attempts);
    // A second peer is needed for the recovery, since the silent one never answers. Its
    // Acknowledge is what makes the transport write out the pending count.
    ScriptedUaPeer answering([](UaPeerConnection& connection) {
        connection.read();
        connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
        connection.waitClosed(10s);
    });
    // Created before the client, so that log lines from the first attempt onwards are captured.
    quarvo::test::LogCapture log;
    TransportHarness client;
    for (int attempt = 0; attempt < attempts; ++attempt) {
        ASSERT_TRUE(client.connect(silent.endpointUrl(), 300).isGood());
        const auto report = client.waitForState(ConnectionState::Disconnected, 5s);
        ASSERT_TRUE(report) << "attempt " << attempt;
        ASSERT_EQ(report->result.code, StatusCode::BadTimeout) << report->result.toString();
    }
    // Checked before the answering peer is contacted: at this point four time-outs have happened
    // and just the first may have produced a line.
    EXPECT_EQ(log.count("[Transport test]: Failed to connect within timeout."), 1u);
    ASSERT_TRUE(client.connect(answering.endpointUrl()).isGood());
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected, 5s));
    EXPECT_EQ(log.count("[Transport test]: answered after 3 more connect time-outs since the last line about them."),
              1u);
    client.transport->disconnect(false);
    EXPECT_EQ(silent.waitForScript(), "");
    EXPECT_EQ(answering.waitForScript(), "");
}

TEST(TcpTransportConnectTest, RefusingAddressesAreSkippedSilently)
{
    ScriptedUaPeer peer([](UaPeerConnection& connection) {
        connection.read();
        connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
        connection.waitClosed();
    });
    TransportHarness client;
    // Nothing listens on the port at 127.0.0.2 and 127.0.0.3: the kernel refuses at once.
    client.connect(peer.endpointUrl(), 2000, {"127.0.0.2", "127.0.0.3", "127.0.0.1"});
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected));
    // The complete history is compared, not just the last state. Two refused addresses before the
    // working one must leave no trace, so the list holds one Connecting and one Connected.
    const auto reports = client.states.all();
    ASSERT_EQ(reports.size(), 2u);
    EXPECT_EQ(reports[0].state, ConnectionState::Connecting);
    EXPECT_EQ(reports[1].state, ConnectionState::Connected);
    EXPECT_EQ(reports[1].result.text.text, "Ack message received, transport is successfully connected.");
    client.transport->disconnect(false);
    EXPECT_EQ(peer.waitForScript(), "");
}

// The client connection stops an attempt and starts the next one at once when it reconnects. A
// TCP connect of the stopped attempt that completed before the stop, and whose handler runs only
// afterwards, belongs to that attempt: it must neither end nor take over the attempt started since.
TEST(TcpTransportConnectTest, LateConnectCompletionOfAStoppedAttemptLeavesTheNextAttemptAlone)
{
    // The late handler can run at two moments: after the stop but around the start of the next
    // connect, or with the next attempt already under way. Where the second connect is placed,
    // inside or after the block that holds the mutex, selects the case.
    for (const bool stoppedOnly : {false, true}) {
        SCOPED_TRACE(stoppedOnly ? "handler runs before the next connect" : "handler runs after the next connect");
        // This peer only waits for the close and reads nothing, because the attempt made to it is
        // stopped before its handler gets to run.
        ScriptedUaPeer first([](UaPeerConnection& connection) { connection.waitClosed(5s); });
        std::atomic<int> hellos{0};
        ScriptedUaPeer second([&](UaPeerConnection& connection) {
            if (connection.read().type == "HEL") {
                ++hellos;
            }
            connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
            // A late handler that took over the new attempt could make a second Hello arrive. The
            // script listens 300 ms longer for one; the expected outcome is that the read throws,
            // which is caught so that it does not count as a script failure.
            try {
                if (connection.read(300ms).type == "HEL") {
                    ++hellos;
                }
            } catch (const std::runtime_error&) {
                // Nothing more: as it should be.
            }
            connection.waitClosed(5s);
        });
        TransportHarness client;
        {
            // While the mutex is held here, the completion handler of the first connect cannot
            // proceed. The stop, and in one case the next connect, are made from this thread
            // inside the block, so they come before the handler; leaving the block lets it go.
            auto held = TcpTransportTestAccess::hold(*client.transport);
            ASSERT_TRUE(client.connect(first.endpointUrl(), 5000).isGood());
            // The handler of the completed connect now waits for the mutex, holding its watch.
            ASSERT_TRUE(
                waitUntil([&] { return TcpTransportTestAccess::connectionWatchHolders(*client.transport) > 1; }, 5s));
            // The argument false ends the attempt without a state report. The loop further down
            // relies on this when it demands that no Disconnected appears anywhere in the history.
            client.transport->disconnect(false);
            if (!stoppedOnly) {
                ASSERT_TRUE(client.connect(second.endpointUrl(), 5000).isGood());
            }
        }
        if (stoppedOnly) {
            // The late handler may run while the next connect starts.
            ASSERT_TRUE(client.connect(second.endpointUrl(), 5000).isGood());
        }
        const auto connected = client.waitForState(ConnectionState::Connected, 5s);
        ASSERT_TRUE(connected);
        // Still connected a while later: nothing of the stopped attempt ends or reports on the new one.
        EXPECT_FALSE(client.waitForState(ConnectionState::Disconnected, 500ms));
        EXPECT_FALSE(client.transport->stopped());
        for (const StateReport& report : client.states.all()) {
            EXPECT_NE(report.state, ConnectionState::Disconnected) << report.result.toString();
        }
        client.transport->disconnect(false);
        EXPECT_EQ(second.waitForScript(), "");
        // One Hello in total: the second attempt sent its own, and nothing was sent twice on its
        // connection.
        EXPECT_EQ(hellos.load(), 1);
        EXPECT_EQ(first.waitForScript(), "");
    }
}

// The owner hears of a disconnection through the state callback, with the transport's mutex
// released, and may connect again from there at once (or on another thread meanwhile). The rest of
// that disconnection must leave the new attempt alone: its I/O handlers run, and it connects.
TEST(TcpTransportConnectTest, ConnectStartedFromTheDisconnectReportConnects)
{
    const auto acknowledging = [](UaPeerConnection& connection) {
        connection.read();
        connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
        connection.waitClosed(10s);
    };
    ScriptedUaPeer first(acknowledging);
    ScriptedUaPeer second(acknowledging);
    TransportHarness client;
    // The exchange in the callback makes the reconnect happen on the first Disconnected only. A
    // later disconnection would otherwise start yet another attempt while the test is finishing.
    std::atomic<bool> reconnected{false};
    // Takes the place of the harness's own callback, so it has to push the reports into
    // client.states itself; otherwise waitForState would have nothing to see. The push comes
    // before the reconnect, which keeps Disconnected ahead of the new attempt's states.
    auto onState = std::make_shared<StateCallback>(
        [&client, &second, &reconnected](const std::string&, ConnectionState state, const OperationResult& result) {
            client.states.push({state, result});
            if (state == ConnectionState::Disconnected && !reconnected.exchange(true)) {
                client.connect(second.endpointUrl(), 5000);
            }
        });
    client.transport->setCallback(onState);
    ASSERT_TRUE(client.connect(first.endpointUrl()).isGood());
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected, 5s));
    // The argument true asks for the state report. The callback runs before this call returns,
    // which is why reconnected can be checked right afterwards without waiting.
    client.transport->disconnect(true);
    ASSERT_TRUE(reconnected.load());
    EXPECT_TRUE(client.waitForState(ConnectionState::Connected, 5s)) << "the new attempt hangs";
    EXPECT_FALSE(client.transport->stopped());
    client.transport->disconnect(false);
    EXPECT_EQ(first.waitForScript(), "");
    EXPECT_EQ(second.waitForScript(), "");
}

// The client connection's teardown of one attempt may reach the transport after the next attempt
// has connected: it ends the connection of its own attempt only.
TEST(TcpTransportConnectTest, TeardownOfAnEarlierAttemptLeavesTheLaterConnectionAlone)
{
    const auto acknowledging = [](UaPeerConnection& connection) {
        connection.read();
        connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
        connection.waitClosed(10s);
    };
    ScriptedUaPeer first(acknowledging);
    ScriptedUaPeer second(acknowledging);
    TransportHarness client;
    // Each attempt is identified by the LifeTimeWatch passed to connect. The test keeps both so
    // that it can later ask for the end of one particular attempt, which client.connect with its
    // own arguments would not let it do.
    const auto earlier = std::make_shared<LifeTimeWatch>();
    const auto later = std::make_shared<LifeTimeWatch>();
    ASSERT_TRUE(client.transport->connect(TransportHarness::resolution(first.endpointUrl()), earlier, 5000).isGood());
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected, 5s));
    client.transport->disconnect(false);
    ASSERT_TRUE(client.transport->connect(TransportHarness::resolution(second.endpointUrl()), later, 5000).isGood());
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected, 5s));

    // The earlier attempt is already over and the transport now belongs to the later one. The call
    // must change nothing, so the following wait is expected to run out after 500 ms without a
    // Disconnected.
    client.transport->disconnectAttempt(earlier, true);
    EXPECT_FALSE(client.waitForState(ConnectionState::Disconnected, 500ms));
    EXPECT_FALSE(client.transport->stopped());

    // The counterpart: the same call with the watch of the current attempt does end the connection
    // and report it. This shows that the earlier call was ignored because of its watch and not
    // because the method does nothing.
    client.transport->disconnectAttempt(later, true);
    EXPECT_TRUE(client.waitForState(ConnectionState::Disconnected, 5s));
    EXPECT_TRUE(client.transport->stopped());
    EXPECT_EQ(first.waitForScript(), "");
    EXPECT_EQ(second.waitForScript(), "");
}

TEST(TcpTransportConnectTest, NoAddressLeftReportsTheEndpoint)
{
    TransportHarness client;
    // The only address refuses, so no further address is left.
    const uint16_t port = ScriptedUaPeer([](UaPeerConnection&) {}, 0).port();
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(port);
    // The connect call itself still returns Good, since it only starts the attempt. The refusal
    // arrives later through the state callback, and that is where the error is checked.
    EXPECT_TRUE(client.connect(url, 2000).isGood());
    const auto report = client.waitForState(ConnectionState::Disconnected);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result.code, StatusCode::BadCommunicationError);
    // No source location: the text is shown to users of the API.
    EXPECT_EQ(report->result.text.text, "Failed to open transport connection to the endpoint " + url);
}

TEST(TcpTransportConnectTest, SecondAcknowledgeEndsTheConnection)
{
    ScriptedUaPeer peer([](UaPeerConnection& connection) {
        connection.read();
        // Both Acknowledges go out back to back. The first one completes the connect, so Connected
        // is reported before the second one ends the connection.
        connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
        connection.send(UaMessages::acknowledge(32768, 32768, 0, 0));
        // Throwing puts the text into the script's result, so a client that reports Disconnected
        // but leaves the socket open still fails the test at waitForScript.
        if (!connection.waitClosed()) {
            throw std::runtime_error("the client kept the connection open");
        }
    });
    TransportHarness client;
    client.connect(peer.endpointUrl(), 2000);
    ASSERT_TRUE(client.waitForState(ConnectionState::Connected));
    const auto report = client.waitForState(ConnectionState::Disconnected);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->result.code, StatusCode::BadCommunicationError);
    EXPECT_EQ(report->result.text.text.rfind("More than one AcknowledgeMessage is received", 0), 0u);
    EXPECT_EQ(peer.waitForScript(), "");
}

TEST(TcpTransportConnectTest, HelloThatCannotBeEncodedEndsDisconnected)
{
    ScriptedUaPeer peer([](UaPeerConnection& connection) { connection.waitClosed(); });
    TransportHarness client;
    // A codec without a Cryptor refuses to encode: no Hello reaches the peer.
    client.codec = std::make_shared<BinaryCodec>();
    // The harness built its transport around the original codec, so replacing the codec alone
    // would have no effect; a new transport is needed as well. The new one starts without a
    // callback and gets one below.
    client.transport = std::make_shared<TcpTransport>(client.codec, client.cryptor);
    auto onState = std::make_shared<StateCallback>(
        [&client](const std::string&, ConnectionState state, const OperationResult& result) {
            client.states.push({state, result});
        });
    client.transport->setCallback(onState);
    // The connect time-out of 60 seconds lies far beyond the 5 seconds waited for the report. A
    // pass therefore means that the failed encoding ended the attempt, not the timer.
    client.connect(peer.endpointUrl(), 60000);
    const auto report = client.waitForState(ConnectionState::Disconnected, 5s);
    ASSERT_TRUE(report) << "the attempt hangs";
    EXPECT_EQ(report->result.code, StatusCode::BadCommunicationError);
    EXPECT_EQ(peer.waitForScript(), "");
}

// A buffer below the minimum of UA TCP (0 included: it is no "unlimited") leaves no room for the
// OpenSecureChannel request; such an Acknowledge ends the attempt instead of a connection that
// cannot send.
TEST(TcpTransportConnectTest, AcknowledgeWithBuffersBelowTheMinimumIsRefused)
{
    struct Case {
        const char* name;
        uint32_t receiveBufferSize, sendBufferSize;
    };
    // The first two cases put just one buffer below 8192 and leave the other at 65536, so each
    // buffer has to be checked on its own. 8191 is the largest value that must still be refused.
    const Case cases[] = {
        {"server receive buffer one byte short", 8191, 65536},
        {"server send buffer small", 65536, 1024},
        {"both 0", 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            connection.read();
            connection.send(UaMessages::acknowledge(c.receiveBufferSize, c.sendBufferSize, 0, 0));
            if (!connection.waitClosed()) {
                throw std::runtime_error("the client kept the connection open");
            }
        });
        TransportHarness client;
        client.connect(peer.endpointUrl(), 5000);
        const auto report = client.waitForState(ConnectionState::Disconnected, 5s);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->result.code, StatusCode::BadConnectionRejected);
        EXPECT_NE(report->result.text.text.find("below the minimum of 8192"), std::string::npos)
            << report->result.text.text;
        // Looks through the whole history, because a connection reported as Connected and then
        // dropped would also end in Disconnected.
        for (const StateReport& seen : client.states.all()) {
            EXPECT_NE(seen.state, ConnectionState::Connected);
        }
        EXPECT_EQ(peer.waitForScript(), "");
        EXPECT_TRUE(client.transport->stopped());
        // After the refusal the transport has to turn requests away by returning false, so that a
        // caller does not wait for an answer that cannot come.
        auto request = std::make_shared<OpenSecureChannelRequest>();
        EXPECT_FALSE(client.transport->sendRequest(request));
    }
}

} // namespace
