// The receive path against a scripted in-process peer under the policy None: reassembly, limits,
// sequence numbers, and every way a connection must end instead of going deaf.
#include <support/LogCapture.h>
#include <support/ScriptedUaPeer.h>
#include <support/TransportHarness.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace TEV::OpcUa;
using namespace quarvo::test;
using namespace std::chrono_literals;

// Feeds handcrafted chunks to a client transport and checks what it delivers, what it refuses and
// with which status code. A script usually runs openChannel first, which fixes the sequence number
// of the server's last chunk, and then sends the chunks under test with numbers that follow from
// it. On the client side, Channel connects, requests the secure channel and collects responses in
// queues. Both sides must agree on the channel and token ids below, and a script reports its own
// failures by throwing, which waitForScript turns into text.
constexpr uint32_t channelId = 5;
constexpr uint32_t tokenId = 1;

// Hello, Acknowledge (chunks of at most serverSendBuffer bytes), then the answer to the client's
// OpenSecureChannel request, whose sequence number is openSequenceNumber.
void openChannel(UaPeerConnection& connection, uint32_t openSequenceNumber, uint32_t serverSendBuffer = 65536,
                 int32_t lifetime = 600000)
{
    // Generous deadlines: on a loaded machine the client may take a while to get there.
    const UaChunk hello = connection.read(20s);
    if (hello.type != "HEL") {
        throw std::runtime_error("expected a Hello, got " + hello.type);
    }
    // The server's receive buffer stays at 65536; only its send buffer varies, and that value caps
    // the chunks the client has to accept.
    connection.send(UaMessages::acknowledge(65536, serverSendBuffer, 0, 0));
    const UaChunk request = connection.read(20s);
    if (request.type != "OPN") {
        throw std::runtime_error("expected an OpenSecureChannel request, got " + request.type);
    }
    // The request id is read from the client's own request and echoed, because a response with
    // another id is refused. The next chunk a script sends must carry openSequenceNumber + 1.
    connection.send(UaMessages::openSecureChannelResponse(channelId, tokenId, openSequenceNumber,
                                                          UaMessages::requestIdOf(request), lifetime));
}

void expectClosedByClient(UaPeerConnection& connection)
{
    // A client that reports the end but keeps the socket open is caught here: the exception
    // becomes the script's result, and the test's check for an empty text fails.
    if (!connection.waitClosed(5s)) {
        throw std::runtime_error("the client did not close the connection");
    }
}

// A header declaring `size` bytes, followed by `bodyBytes` zero bytes.
Bytes raw(const char* type, char chunkType, uint32_t size, uint32_t bodyBytes = 0)
{
    // The declared size is written as given and never compared with the bytes that follow, so a
    // header can be made to lie. A consistent chunk needs size = 8 + bodyBytes, as in size 12 with
    // 4 body bytes.
    Bytes bytes(type, type + 3);
    bytes.push_back(static_cast<uint8_t>(chunkType));
    UaMessages::putU32(bytes, size);
    bytes.resize(bytes.size() + bodyBytes, 0);
    return bytes;
}

std::shared_ptr<OpenSecureChannelRequest> issueRequest(uint32_t requestId)
{
    auto request = std::make_shared<OpenSecureChannelRequest>();
    request->header.requestId = requestId;
    // Request handle and request id share one value, so an answer can be matched by either.
    request->header.requestHandle = requestId;
    request->header.utcTime = DateTime(true);
    request->requestType = SecurityTokenRequestType::Issue;
    request->securityMode = MessageSecurityMode::None;
    request->requestedLifeTime = 600000;
    return request;
}

// A client transport as the client connection drives it: connect and, once connected, the
// OpenSecureChannel request (request id 1) unless the test opens no channel.
struct Channel {
    // Does the client's half of the opening while the peer's script runs openChannel. With
    // requestChannel false it stops after the connect call, for scripts that send something before
    // any channel exists.
    explicit Channel(const ScriptedUaPeer& peer, const TransportSettings& settings = TransportSettings(),
                     bool requestChannel = true)
        : client(TransportHarness::noneCryptor(), settings)
    {
        // The collectors are registered before the connect, so a response that arrives right after
        // the handshake cannot slip past them.
        opened = client.collect<OpenSecureChannelResponse>();
        reads = client.collect<ReadResponse>();
        faults = client.collect<ServiceFaultResponse>();
        client.connect(peer.endpointUrl(), 5000);
        // The request is sent only once Connected has been seen. If that does not happen nothing
        // is sent, and the test notices through its own wait for the response or the report.
        if (requestChannel && client.waitForState(ConnectionState::Connected, 20s)) {
            auto request = issueRequest(1);
            client.transport->sendRequest(request);
        }
    }

    TransportHarness client;
    std::shared_ptr<WaitQueue<std::shared_ptr<OpenSecureChannelResponse>>> opened;
    std::shared_ptr<WaitQueue<std::shared_ptr<ReadResponse>>> reads;
    // Requests that fail on their own, through an abort chunk or an undecodable response, turn up
    // here while the connection stays open.
    std::shared_ptr<WaitQueue<std::shared_ptr<ServiceFaultResponse>>> faults;
};

TEST(TcpTransportReceiveTest, EveryBrokenChunkEndsTheConnectionWithAReport)
{
    const Bytes closeRequestBody = {0x01, 0x00, 0xC4, 0x01};
    struct Case {
        const char* name;
        Bytes chunk;
        StatusCode expected;
    };
    // The channel is opened with sequence number 10, so 11 is the one correct next number; 12
    // skips one and 10 repeats. The cases about other faults use 11, so that the sequence check
    // cannot be what rejects them. The size 65537 is one byte above the negotiated receive buffer
    // of 65536.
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
        {"sequence number skipped",
         UaMessages::messageChunks(channelId, tokenId, 12, 7, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecurityChecksFailed},
        {"sequence number repeated",
         UaMessages::messageChunks(channelId, tokenId, 10, 7, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecurityChecksFailed},
        {"another secure channel",
         UaMessages::messageChunks(channelId + 1, tokenId, 11, 7, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecurityChecksFailed},
        {"unknown token", UaMessages::messageChunks(channelId, 9, 11, 7, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecureChannelTokenUnknown},
        {"OpenSecureChannel response in two chunks",
         [] {
             // Byte 3 of a chunk is its chunk type, after the three letters of the message type.
             // Changing it to C turns a complete response into an announcement of more to come.
             Bytes chunk = UaMessages::openSecureChannelResponse(channelId, tokenId, 11, 2, 600000);
             chunk[3] = 'C';
             return chunk;
         }(),
         StatusCode::BadCommunicationError},
        {"type id cut short", UaMessages::symmetricChunk("MSG", 'F', channelId, tokenId, 11, 7, Bytes{0x01, 0x00}),
         StatusCode::BadDecodingError},
        {"unknown chunk type",
         UaMessages::symmetricChunk("MSG", 'X', channelId, tokenId, 11, 7, UaMessages::readResponseBody(10)),
         StatusCode::BadTcpMessageTypeInvalid},
        // The intermediate chunk of one request and the final chunk of another would together
        // decode as one response.
        {"final chunk of another request",
         [] {
             // Both splits start at sequence number 11, so the closing chunk of the second carries
             // 12 and follows the first chunk without a gap. Only the request id, 8 instead of 7,
             // tells that the two do not belong together.
             const Bytes body = UaMessages::readResponseBody(10);
             Bytes chunks = UaMessages::messageChunks(channelId, tokenId, 11, 7, body, 30)[0];
             const Bytes other = UaMessages::messageChunks(channelId, tokenId, 11, 8, body, 30).back();
             chunks.insert(chunks.end(), other.begin(), other.end());
             return chunks;
         }(),
         StatusCode::BadSecurityChecksFailed},
        {"OpenSecureChannel response nobody asked for",
         UaMessages::openSecureChannelResponse(channelId, tokenId + 1, 11, 2, 600000),
         StatusCode::BadSecurityChecksFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection, 10);
            connection.send(c.chunk);
            expectClosedByClient(connection);
        });
        Channel channel(peer);
        // Waiting for the open response first makes sure that the broken chunk meets an open
        // channel, and that the failure is not one of the opening itself.
        ASSERT_TRUE(channel.opened->next());
        const auto report = channel.client.waitForState(ConnectionState::Disconnected, 5s);
        ASSERT_TRUE(report) << "the connection went deaf";
        EXPECT_EQ(report->result.code, c.expected) << report->result.text.text;
        EXPECT_EQ(peer.waitForScript(), "");
        EXPECT_TRUE(channel.client.transport->stopped());
        EXPECT_TRUE(channel.reads->all().empty()) << "a broken chunk must deliver nothing";
        // One response is the regular one from the opening. A second entry would mean that the
        // unrequested or split OpenSecureChannel response had been handed on.
        EXPECT_EQ(channel.opened->all().size(), 1u);
    }
}

// Before the client's OpenSecureChannel request has its answer there is no channel: neither a
// response to nothing nor a message on channel 0 is taken.
TEST(TcpTransportReceiveTest, NothingIsTakenBeforeTheRequestedChannelIsOpen)
{
    struct Case {
        const char* name;
        bool requestChannel;
        Bytes chunk;
        StatusCode expected;
    };
    // The first three cases send the chunk straight after the Acknowledge, with no request made.
    // The last one lets the client ask with request id 1 and answers id 99, so a pending request
    // alone is not enough; the id has to match.
    const Case cases[] = {
        {"message on channel 0 right after the Acknowledge", false,
         UaMessages::messageChunks(0, 0, 1, 1, UaMessages::readResponseBody(10), 4096)[0],
         StatusCode::BadSecureChannelIdInvalid},
        {"CloseSecureChannel on channel 0", false,
         UaMessages::symmetricChunk("CLO", 'F', 0, 0, 1, 1, Bytes{0x01, 0x00, 0xC4, 0x01}),
         StatusCode::BadSecureChannelIdInvalid},
        {"OpenSecureChannel response without a request", false,
         UaMessages::openSecureChannelResponse(channelId, tokenId, 1, 1, 600000), StatusCode::BadSecurityChecksFailed},
        {"OpenSecureChannel response to another request", true,
         UaMessages::openSecureChannelResponse(channelId, tokenId, 1, 99, 600000), StatusCode::BadSecurityChecksFailed},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            connection.read();
            connection.send(UaMessages::acknowledge(65536, 65536, 0, 0));
            // The request is read only in the case where the client sends one; otherwise this read
            // would wait for a chunk that does not come.
            if (c.requestChannel) {
                connection.read();
            }
            connection.send(c.chunk);
            expectClosedByClient(connection);
        });
        Channel channel(peer, TransportSettings(), c.requestChannel);
        const auto report = channel.client.waitForState(ConnectionState::Disconnected, 5s);
        ASSERT_TRUE(report) << "the connection went deaf";
        EXPECT_EQ(report->result.code, c.expected) << report->result.text.text;
        EXPECT_TRUE(channel.reads->all().empty());
        EXPECT_TRUE(channel.opened->all().empty());
        EXPECT_EQ(peer.waitForScript(), "");
    }
}

// Chunks without a body cost nothing to keep, and a million of them still make one message.
TEST(TcpTransportReceiveTest, ManyEmptyChunksBeforeTheFinalOneMakeOneResponse)
{
    // Each empty chunk is 24 bytes of headers, so the flood amounts to 20000 * 24 = 480000 bytes,
    // sent in one go.
    constexpr uint32_t emptyChunks = 20000;
    ScriptedUaPeer peer([&](UaPeerConnection& connection) {
        openChannel(connection, 10);
        Bytes flood;
        flood.reserve(emptyChunks * 24);
        for (uint32_t i = 0; i < emptyChunks; ++i) {
            // Sequence numbers run from 11 to 20010, and the chunks with content continue at 11 +
            // 20000 = 20011. They share request id 42 with the empty ones, which makes all of them
            // one message.
            const Bytes chunk = UaMessages::symmetricChunk("MSG", 'C', channelId, tokenId, 11 + i, 42, Bytes{});
            flood.insert(flood.end(), chunk.begin(), chunk.end());
        }
        connection.send(flood);
        for (const auto& chunk : UaMessages::messageChunks(channelId, tokenId, 11 + emptyChunks, 42,
                                                           UaMessages::readResponseBody(3000), 1000)) {
            connection.send(chunk);
        }
        connection.waitClosed();
    });
    Channel channel(peer);
    const auto response = channel.reads->next();
    ASSERT_TRUE(response) << peer.waitForScript(0ms);
    EXPECT_EQ((*response)->header.requestId, 42u);
    const ByteString value = (*response)->results.at(0).value;
    ASSERT_EQ(value.size(), 3000u);
    // The body's bytes follow the pattern i * 31 modulo 256, so byte 9 is 279 - 256 = 23.
    // Comparing each byte shows that the empty chunks neither shifted nor displaced any content.
    for (uint32_t i = 0; i < value.size(); ++i) {
        ASSERT_EQ(value[i], static_cast<uint8_t>(i * 31u)) << "byte " << i;
    }
    channel.client.transport->disconnect(false);
    EXPECT_EQ(peer.waitForScript(), "");
}

// A flood of chunks that never ends its message is cut off at the limits, whatever the chunks
// carry: headers count against the message size and every chunk against the chunk count.
TEST(TcpTransportReceiveTest, ChunkFloodEndsTheConnectionAtTheLimits)
{
    struct Case {
        const char* name;
        uint32_t maxReceiveMessageSize;
        uint32_t maxReceiveChunkCount;
        uint32_t bodyBytes;
        StatusCode expected;
        // The chunk after which the limit is passed.
        uint32_t lastChunk;
    };
    // lastChunk follows from integer division: 65536 / 24 is 2730, and 2730 chunks make 65520
    // bytes, still within the limit, while the 2731st brings 65544. With one body byte a chunk
    // counts 25 bytes, and the 2622nd passes the limit at 65550. For the chunk count, 100 are
    // allowed and the 101st ends it.
    const Case cases[] = {
        {"empty chunks against the message size", 65536, 0, 0, StatusCode::BadTcpMessageTooLarge, 65536 / 24 + 1},
        {"one-byte chunks against the message size", 65536, 0, 1, StatusCode::BadTcpMessageTooLarge, 65536 / 25 + 1},
        {"empty chunks against the chunk count", 0, 100, 0, StatusCode::BadResponseTooLarge, 101},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Declared outside the script so that the test can read it afterwards. It is read only
        // after waitForScript has returned, when the script no longer changes it.
        uint32_t sent = 0;
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection, 10);
            // Twice the chunks the limit allows, one at a time, so the count sent is known.
            try {
                // The counter goes up only after a send has succeeded. The loop stops at twice the
                // limit, so a client that ignores its limit fails at expectClosedByClient and does
                // not keep the script sending forever.
                for (; sent < 2 * c.lastChunk; ++sent) {
                    connection.send(UaMessages::symmetricChunk("MSG", 'C', channelId, tokenId, 11 + sent, 42,
                                                               Bytes(c.bodyBytes, 0x5A)));
                }
            } catch (const std::runtime_error&) {
                // The client closed the connection while the flood went on.
            }
            expectClosedByClient(connection);
        });
        TransportSettings settings;
        settings.maxReceiveMessageSize = c.maxReceiveMessageSize;
        settings.maxReceiveChunkCount = c.maxReceiveChunkCount;
        Channel channel(peer, settings);
        const auto report = channel.client.waitForState(ConnectionState::Disconnected, 10s);
        ASSERT_TRUE(report) << peer.waitForScript(0ms);
        EXPECT_EQ(report->result.code, c.expected) << report->result.text.text;
        EXPECT_TRUE(channel.reads->all().empty());
        EXPECT_TRUE(channel.faults->all().empty());
        EXPECT_EQ(peer.waitForScript(), "");
        // A lower count would mean that the client cut the connection before the limit was passed.
        // A higher one is normal, because sends go on succeeding until the close reaches the peer.
        EXPECT_GE(sent, c.lastChunk);
    }
}

// An unknown response still answers its request, and the connection goes on.
TEST(TcpTransportReceiveTest, ResponseOfUnknownTypeFailsItsRequestWithBadDecodingError)
{
    struct Case {
        const char* name;
        Bytes typeId;
        const char* logged;
    };
    // The numeric ids are stored low byte first: 0x0F, 0x27 is 0x270F, or 9999, and 0x77, 0x02 is
    // 0x0277, or 631. The warning must show them in decimal, and the string id as its text.
    const Case cases[] = {
        {"numeric id of no response", Bytes{0x01, 0x00, 0x0F, 0x27}, "9999"},
        {"a request's id", Bytes{0x01, 0x00, 0x77, 0x02}, "631"},
        {"string id", Bytes{0x03, 0x02, 0x00, 0x03, 0x00, 0x00, 0x00, 'a', 'b', 'c'}, "abc"},
    };
    // One capture serves the three cases and keeps the earlier warnings, so the search below has
    // to match the type id of the current case as well as the request number.
    const LogCapture log;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection, 10);
            Bytes body = c.typeId;
            // The zero bytes after the type id keep the body from ending right there, so the
            // unknown type is the reason for the fault and not a type id cut short.
            body.resize(body.size() + 40, 0);
            connection.send(UaMessages::symmetricChunk("MSG", 'F', channelId, tokenId, 11, 7, body));
            // A valid response to request 8 follows with the next sequence number, 12. Its arrival
            // shows that the unknown one was consumed whole and the connection is still in step.
            connection.send(
                UaMessages::messageChunks(channelId, tokenId, 12, 8, UaMessages::readResponseBody(10), 4096)[0]);
            connection.waitClosed();
        });
        Channel channel(peer);
        const auto fault = channel.faults->next();
        ASSERT_TRUE(fault) << peer.waitForScript(0ms);
        EXPECT_EQ((*fault)->header.requestId, 7u);
        EXPECT_EQ((*fault)->header.serviceResult, StatusCode::BadDecodingError);
        const auto response = channel.reads->next();
        ASSERT_TRUE(response) << "the connection did not go on";
        EXPECT_EQ((*response)->header.requestId, 8u);
        const auto warnings = log.texts(spdlog::level::warn);
        EXPECT_TRUE(std::any_of(warnings.begin(), warnings.end(),
                                [&](const std::string& line) {
                                    return line.find("Received a response of type ") != std::string::npos &&
                                           line.find(c.logged) != std::string::npos &&
                                           line.find("for request 7") != std::string::npos;
                                }))
            << "no warning naming the type id " << c.logged;
        channel.client.transport->disconnect(false);
        EXPECT_EQ(peer.waitForScript(), "");
    }
}

TEST(TcpTransportReceiveTest, MultiChunkMessageAcrossTheSequenceNumberWrapIsAssembledInOrder)
{
    // Chunks of exactly the negotiated receive buffer (8192 bytes) are accepted.
    const uint32_t chunkBody = 8192 - 24;
    // Three full chunk bodies of 8168 bytes are the value alone, 24504 bytes. The fields of the
    // response around it push the total into a fourth chunk, which gives two chunks before the
    // wrap and two after it.
    const Bytes body = UaMessages::readResponseBody(3 * chunkBody);
    ScriptedUaPeer peer([&](UaPeerConnection& connection) {
        openChannel(connection, 4294967293u, 8192);
        // 4294967294, 4294967295, then below 1024 after the wrap.
        auto chunks = UaMessages::messageChunks(channelId, tokenId, 4294967294u, 42, body, chunkBody);
        // The replacements below address chunks 2 and 3 directly, so any other split has to stop
        // the script here.
        if (chunks.size() != 4) {
            throw std::runtime_error("unexpected chunk count");
        }
        // messageChunks is given only the starting number, so the chunks after the wrap are
        // rebuilt with numbers 0 and 1. The first 24 bytes, the old headers, are cut off and the
        // body is kept.
        chunks[2] = UaMessages::symmetricChunk("MSG", 'C', channelId, tokenId, 0, 42,
                                               Bytes(chunks[2].begin() + 24, chunks[2].end()));
        chunks[3] = UaMessages::symmetricChunk("MSG", 'F', channelId, tokenId, 1, 42,
                                               Bytes(chunks[3].begin() + 24, chunks[3].end()));
        for (const auto& chunk : chunks) {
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
    // Steps of 997 take 25 samples from the 24504 bytes, several of them from each chunk. Since
    // 997 is odd the expected values keep changing, so swapped or missing chunks show up.
    for (uint32_t i = 0; i < value.size(); i += 997) {
        ASSERT_EQ(value[i], static_cast<uint8_t>(i * 31u)) << "byte " << i;
    }
    EXPECT_EQ(channel.client.transport->getSecureChannelToken().SecureChannelId, channelId);
    EXPECT_EQ(channel.client.states.all().back().state, ConnectionState::Connected);
    channel.client.transport->disconnect(false);
    EXPECT_EQ(peer.waitForScript(), "");
}

TEST(TcpTransportReceiveTest, ReceivedMessagesRespectTheAnnouncedLimits)
{
    struct Case {
        const char* name;
        uint32_t maxReceiveMessageSize;
        uint32_t maxReceiveChunkCount;
        StatusCode expected;
    };
    // The value of 20000 bytes in bodies of 7000 needs three chunks. Two of them already exceed
    // 10000 bytes, and the third exceeds a count of 2. In each case the other limit is 0, so only
    // one of them can be the cause.
    const Case cases[] = {
        {"message larger than announced", 10000, 0, StatusCode::BadTcpMessageTooLarge},
        {"more chunks than announced", 0, 2, StatusCode::BadResponseTooLarge},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection, 10);
            // The client may close as soon as the limit is passed, which makes a later send throw.
            // That is a correct outcome here, and the close itself is checked after the loop.
            try {
                for (const auto& chunk :
                     UaMessages::messageChunks(channelId, tokenId, 11, 42, UaMessages::readResponseBody(20000), 7000)) {
                    connection.send(chunk);
                }
            } catch (const std::runtime_error&) {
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
        // No waiting is needed: Disconnected has already been reported, so a response that was
        // delivered by mistake would be looked for in what has arrived by now.
        EXPECT_FALSE(channel.reads->next(0ms));
        EXPECT_EQ(peer.waitForScript(), "");
    }
}

TEST(TcpTransportReceiveTest, AbortChunkFailsOnlyItsRequest)
{
    ScriptedUaPeer peer([&](UaPeerConnection& connection) {
        openChannel(connection, 10);
        // A value of 5000 bytes does not fit one body of 3000, so the first chunk is an
        // intermediate one and leaves request 42 unfinished when the abort arrives.
        const auto chunks =
            UaMessages::messageChunks(channelId, tokenId, 11, 42, UaMessages::readResponseBody(5000), 3000);
        connection.send(chunks[0]);
        // The body of an abort chunk is a status code followed by a reason string. The code has to
        // come back as the service result of the failed request.
        Bytes abortBody;
        UaMessages::putU32(abortBody, 0x80AF0000);
        UaMessages::putString(abortBody, "Response too large");
        connection.send(UaMessages::symmetricChunk("MSG", 'A', channelId, tokenId, 12, 42, abortBody));
        // The abort of request 44 inside the message of request 43 leaves that message whole.
        const auto chunks43 =
            UaMessages::messageChunks(channelId, tokenId, 13, 43, UaMessages::readResponseBody(100), 60);
        connection.send(chunks43[0]);
        connection.send(UaMessages::symmetricChunk("MSG", 'A', channelId, tokenId, 14, 44, abortBody));
        // The abort of request 44 has used sequence number 14, which messageChunks had given to
        // the second chunk of request 43. The rest of that message is therefore renumbered from
        // 15.
        uint32_t sequenceNumber = 15;
        for (size_t i = 1; i < chunks43.size(); ++i) {
            // The original chunk type is taken over from byte 3, so the intermediate chunks stay
            // intermediate and the last one still ends the message. Only the sequence number
            // differs from the first split.
            connection.send(UaMessages::symmetricChunk("MSG", chunks43[i][3], channelId, tokenId, sequenceNumber++, 43,
                                                       Bytes(chunks43[i].begin() + 24, chunks43[i].end())));
        }
        connection.waitClosed();
    });
    Channel channel(peer);
    // The faults are expected in the order of the aborts, 42 before 44, each with the id of its
    // own request. Request 43 must not appear among them.
    for (const uint32_t requestId : {42u, 44u}) {
        const auto fault = channel.faults->next();
        ASSERT_TRUE(fault);
        EXPECT_EQ((*fault)->header.serviceResult, static_cast<StatusCode>(0x80AF0000));
        EXPECT_EQ((*fault)->header.requestId, requestId);
    }
    const auto response = channel.reads->next();
    ASSERT_TRUE(response) << "the connection did not go on after the abort";
    EXPECT_EQ((*response)->header.requestId, 43u);
    const ByteString value = (*response)->results.at(0).value;
    ASSERT_EQ(value.size(), 100u);
    // The last byte is 99 * 31 = 3069, which modulo 256 gives 253. Together with the size it shows
    // that the message was completed to its end around the foreign abort.
    EXPECT_EQ(value[99], static_cast<uint8_t>(99 * 31u));
    channel.client.transport->disconnect(false);
    EXPECT_EQ(peer.waitForScript(), "");
}

TEST(TcpTransportReceiveTest, OpenSecureChannelResponseSetsTokenAndLifetime)
{
    struct Case {
        int32_t revisedLifetime;
        uint32_t negotiatedLifetime;
    };
    // A revised lifetime of 300000 is taken as it is. A 0 from the server is stored as 2147483647,
    // the largest value of a signed 32-bit integer, so the channel is not treated as expired from
    // the start.
    for (const Case c : {Case{300000, 300000}, Case{0, 2147483647}}) {
        SCOPED_TRACE(c.revisedLifetime);
        ScriptedUaPeer peer([&](UaPeerConnection& connection) {
            openChannel(connection, 10, 65536, c.revisedLifetime);
            connection.waitClosed();
        });
        Channel channel(peer);
        // Lifetime, channel id and token are read only after the open response has been delivered,
        // since the transport takes them from that response.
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
