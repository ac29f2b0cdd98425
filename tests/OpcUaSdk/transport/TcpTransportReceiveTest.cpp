// The receive path against a scripted in-process peer under the policy None: reassembly, limits,
// sequence numbers, and every way a connection must end instead of going deaf.
#include <support/ScriptedUaPeer.h>
#include <support/TransportHarness.h>

#include <gtest/gtest.h>

namespace {

using namespace TEV::OpcUa;
using namespace quarvo::test;
using namespace std::chrono_literals;

constexpr uint32_t channelId = 5;
constexpr uint32_t tokenId = 1;

// Hello, Acknowledge (chunks of at most serverSendBuffer bytes) and an unsolicited
// OpenSecureChannel response whose sequence number is openSequenceNumber.
void openChannel(UaPeerConnection& connection, uint32_t openSequenceNumber, uint32_t serverSendBuffer = 65536,
                 int32_t lifetime = 600000)
{
    const UaChunk hello = connection.read();
    if (hello.type != "HEL")
    {
        throw std::runtime_error("expected a Hello, got " + hello.type);
    }
    connection.send(UaMessages::acknowledge(65536, serverSendBuffer, 0, 0));
    connection.send(UaMessages::openSecureChannelResponse(channelId, tokenId, openSequenceNumber, 1, lifetime));
}

void expectClosedByClient(UaPeerConnection& connection)
{
    if (!connection.waitClosed(5s))
    {
        throw std::runtime_error("the client did not close the connection");
    }
}

// A header declaring `size` bytes, followed by `bodyBytes` zero bytes.
Bytes raw(const char* type, char chunkType, uint32_t size, uint32_t bodyBytes = 0)
{
    Bytes bytes(type, type + 3);
    bytes.push_back(static_cast<uint8_t>(chunkType));
    UaMessages::putU32(bytes, size);
    bytes.resize(bytes.size() + bodyBytes, 0);
    return bytes;
}

struct Channel
{
    explicit Channel(const ScriptedUaPeer& peer, const TransportSettings& settings = TransportSettings())
        : client(TransportHarness::noneCryptor(), settings)
    {
        opened = client.collect<OpenSecureChannelResponse>();
        reads = client.collect<ReadResponse>();
        faults = client.collect<ServiceFaultResponse>();
        client.connect(peer.endpointUrl(), 5000);
    }

    TransportHarness client;
    std::shared_ptr<WaitQueue<std::shared_ptr<OpenSecureChannelResponse>>> opened;
    std::shared_ptr<WaitQueue<std::shared_ptr<ReadResponse>>> reads;
    std::shared_ptr<WaitQueue<std::shared_ptr<ServiceFaultResponse>>> faults;
};

TEST(TcpTransportReceiveTest, EveryBrokenChunkEndsTheConnectionWithAReport)
{
    const Bytes closeRequestBody = {0x01, 0x00, 0xC4, 0x01};
    struct Case
    {
        const char* name;
        Bytes chunk;
        StatusCode expected;
    };
    const Case cases[] = {
        {"chunk without a body", raw("MSG", 'F', 8), StatusCode::BadTcpMessageTypeInvalid},
        {"declared size below the header", raw("MSG", 'F', 3), StatusCode::BadTcpMessageTypeInvalid},
        {"negative size", raw("MSG", 'F', 0xFFFFFFF0), StatusCode::BadTcpMessageTooLarge},
        {"one byte over the receive buffer", raw("MSG", 'F', 65537), StatusCode::BadTcpMessageTooLarge},
        {"Hello from the server", raw("HEL", 'F', 12, 4), StatusCode::BadTcpMessageTypeInvalid},
        {"unknown message type", raw("XYZ", 'F', 12, 4), StatusCode::BadTcpMessageTypeInvalid},
        {"CloseSecureChannel from the server",
         UaMessages::symmetricChunk("CLO", 'F', channelId, tokenId, 11, 7, closeRequestBody),
         StatusCode::BadSecureChannelClosed},
        {"sequence number skipped", UaMessages::messageChunks(channelId, tokenId, 12, 7, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecurityChecksFailed},
        {"sequence number repeated", UaMessages::messageChunks(channelId, tokenId, 10, 7, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecurityChecksFailed},
        {"another secure channel", UaMessages::messageChunks(channelId + 1, tokenId, 11, 7, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecurityChecksFailed},
        {"unknown token", UaMessages::messageChunks(channelId, 9, 11, 7, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecureChannelTokenUnknown},
        {"OpenSecureChannel response in two chunks",
         [] {
             Bytes chunk = UaMessages::openSecureChannelResponse(channelId, tokenId, 11, 2, 600000);
             chunk[3] = 'C';
             return chunk;
         }(),
         StatusCode::BadCommunicationError},
        {"type id cut short", UaMessages::symmetricChunk("MSG", 'F', channelId, tokenId, 11, 7, Bytes{0x01, 0x00}),
         StatusCode::BadDecodingError},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection, 10);
            connection.send(c.chunk);
            expectClosedByClient(connection);
        });
        Channel channel(peer);
        ASSERT_TRUE(channel.opened->next());
        const auto report = channel.client.waitForState(ConnectionState::Disconnected, 5s);
        ASSERT_TRUE(report) << "the connection went deaf";
        EXPECT_EQ(report->result.code, c.expected) << report->result.text.text;
        EXPECT_EQ(peer.waitForScript(), "");
        EXPECT_TRUE(channel.client.transport->stopped());
    }
}

TEST(TcpTransportReceiveTest, MultiChunkMessageAcrossTheSequenceNumberWrapIsAssembledInOrder)
{
    // Chunks of exactly the negotiated receive buffer (8192 bytes) are accepted.
    const uint32_t chunkBody = 8192 - 24;
    const Bytes body = UaMessages::readResponseBody(3 * chunkBody);
    ScriptedUaPeer peer([&](UaPeerConnection& connection) {
        openChannel(connection, 4294967293u, 8192);
        // 4294967294, 4294967295, then below 1024 after the wrap.
        auto chunks = UaMessages::messageChunks(channelId, tokenId, 4294967294u, 42, body, chunkBody);
        if (chunks.size() != 4)
        {
            throw std::runtime_error("unexpected chunk count");
        }
        chunks[2] = UaMessages::symmetricChunk("MSG", 'C', channelId, tokenId, 0, 42,
                                               Bytes(chunks[2].begin() + 24, chunks[2].end()));
        chunks[3] = UaMessages::symmetricChunk("MSG", 'F', channelId, tokenId, 1, 42,
                                               Bytes(chunks[3].begin() + 24, chunks[3].end()));
        for (const auto& chunk : chunks)
        {
            connection.send(chunk);
        }
        connection.waitClosed();
    });
    Channel channel(peer);
    const auto response = channel.reads->next();
    ASSERT_TRUE(response) << peer.waitForScript(0ms);
    EXPECT_EQ((*response)->header.requestId, 42u);
    ASSERT_EQ((*response)->results.size(), 1u);
    const ByteString value = (*response)->results[0].value;
    ASSERT_EQ(value.size(), 3 * chunkBody);
    for (uint32_t i = 0; i < value.size(); i += 997)
    {
        ASSERT_EQ(value[i], static_cast<uint8_t>(i * 31u)) << "byte " << i;
    }
    EXPECT_EQ(channel.client.transport->getSecureChannelToken().SecureChannelId, channelId);
    EXPECT_EQ(channel.client.states.all().back().state, ConnectionState::Connected);
    channel.client.transport->disconnect(false);
    EXPECT_EQ(peer.waitForScript(), "");
}

TEST(TcpTransportReceiveTest, ReceivedMessagesRespectTheAnnouncedLimits)
{
    struct Case
    {
        const char* name;
        uint32_t maxReceiveMessageSize;
        uint32_t maxReceiveChunkCount;
        StatusCode expected;
    };
    const Case cases[] = {
        {"message larger than announced", 10000, 0, StatusCode::BadTcpMessageTooLarge},
        {"more chunks than announced", 0, 2, StatusCode::BadResponseTooLarge},
    };
    for (const Case& c : cases)
    {
        SCOPED_TRACE(c.name);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection, 10);
            try
            {
                for (const auto& chunk :
                     UaMessages::messageChunks(channelId, tokenId, 11, 42, UaMessages::readResponseBody(20000), 7000))
                {
                    connection.send(chunk);
                }
            }
            catch (const std::runtime_error&)
            {
                // The client may close before the last chunk is out.
            }
            expectClosedByClient(connection);
        });
        TransportSettings settings;
        settings.maxReceiveMessageSize = c.maxReceiveMessageSize;
        settings.maxReceiveChunkCount = c.maxReceiveChunkCount;
        Channel channel(peer, settings);
        const auto report = channel.client.waitForState(ConnectionState::Disconnected, 5s);
        ASSERT_TRUE(report);
        EXPECT_EQ(report->result.code, c.expected) << report->result.text.text;
        EXPECT_FALSE(channel.reads->next(0ms));
        EXPECT_EQ(peer.waitForScript(), "");
    }
}

TEST(TcpTransportReceiveTest, AbortChunkFailsOnlyItsRequest)
{
    ScriptedUaPeer peer([&](UaPeerConnection& connection) {
        openChannel(connection, 10);
        const auto chunks = UaMessages::messageChunks(channelId, tokenId, 11, 42, UaMessages::readResponseBody(5000), 3000);
        connection.send(chunks[0]);
        Bytes abortBody;
        UaMessages::putU32(abortBody, 0x80AF0000);
        UaMessages::putString(abortBody, "Response too large");
        connection.send(UaMessages::symmetricChunk("MSG", 'A', channelId, tokenId, 12, 42, abortBody));
        for (const auto& chunk :
             UaMessages::messageChunks(channelId, tokenId, 13, 43, UaMessages::readResponseBody(100), 3000))
        {
            connection.send(chunk);
        }
        connection.waitClosed();
    });
    Channel channel(peer);
    const auto fault = channel.faults->next();
    ASSERT_TRUE(fault);
    EXPECT_EQ((*fault)->header.serviceResult, static_cast<StatusCode>(0x80AF0000));
    EXPECT_EQ((*fault)->header.requestId, 42u);
    const auto response = channel.reads->next();
    ASSERT_TRUE(response) << "the connection did not go on after the abort";
    EXPECT_EQ((*response)->header.requestId, 43u);
    EXPECT_EQ(ByteString((*response)->results.at(0).value).size(), 100u);
    channel.client.transport->disconnect(false);
    EXPECT_EQ(peer.waitForScript(), "");
}

TEST(TcpTransportReceiveTest, OpenSecureChannelResponseSetsTokenAndLifetime)
{
    struct Case
    {
        int32_t revisedLifetime;
        uint32_t negotiatedLifetime;
    };
    for (const Case c : {Case{300000, 300000}, Case{0, 2147483647}})
    {
        SCOPED_TRACE(c.revisedLifetime);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection, 10, 65536, c.revisedLifetime);
            connection.waitClosed();
        });
        Channel channel(peer);
        const auto opened = channel.opened->next();
        ASSERT_TRUE(opened);
        EXPECT_EQ((*opened)->header.requestId, 1u);
        EXPECT_EQ(channel.client.transport->getConfiguration().secureChannelLifetime, c.negotiatedLifetime);
        EXPECT_EQ(channel.client.transport->getSecurechannelId(), channelId);
        EXPECT_EQ(channel.client.transport->getSecureChannelToken().TokenId, tokenId);
        channel.client.transport->disconnect(false);
        EXPECT_EQ(peer.waitForScript(), "");
    }
}

} // namespace
