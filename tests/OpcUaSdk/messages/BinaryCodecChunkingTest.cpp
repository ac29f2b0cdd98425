// With a transport attached, a message is cut into chunks between any two bytes while it is
// written. The codec must write strictly front to back, never patching bytes it wrote before:
// the bytes of all chunks together must equal the encoding into a plain buffer.
#include <opcua/messages/BinaryCodec.h>
#include <opcua/transport/Transport.h>

#include "support/HexBytes.h"

#include <gtest/gtest.h>

using namespace TEV::OpcUa;
using quarvo::test::toHex;

namespace {

// Hands every chunk of chunkSize bytes to `sent` and empties the buffer, as a transport does
// when it sends a full chunk (without the headers of the next chunk, which this test does not need).
class ChunkingTransport : public Transport {
public:
    explicit ChunkingTransport(uint32_t chunkSize) : chunkSize(chunkSize) {}

    bool sendChunkIfFull(std::shared_ptr<DataBuffer>& buffer) override
    {
        if (buffer->size() >= chunkSize) {
            sent.insert(sent.end(), buffer->data(), buffer->data() + buffer->size());
            buffer->clear();
            ++chunks;
        }
        return true;
    }
    void checkTotalMessageSize(uint32_t) override {}
    uint32_t getMaxSendChunkCount() override { return 0xFFFFFFFFu; }

    uint32_t chunkSize;
    std::vector<uint8_t> sent;
    int chunks = 0;
};

template <typename T>
std::string plainEncoding(const T& value)
{
    BinaryCodec codec;
    auto buffer = std::make_shared<DataBuffer>();
    codec.encode(buffer, value);
    return toHex(*buffer);
}

template <typename T>
void expectChunkedEqualsPlain(const T& value, uint32_t chunkSize)
{
    auto transport = std::make_shared<ChunkingTransport>(chunkSize);
    auto buffer = std::make_shared<DataBuffer>();
    buffer->setTransport(transport);
    BinaryCodec codec;
    codec.encode(buffer, value);
    std::vector<uint8_t> all = transport->sent;
    all.insert(all.end(), buffer->data(), buffer->data() + buffer->size());
    EXPECT_GT(transport->chunks, 1);
    EXPECT_EQ(toHex(all), plainEncoding(value));
}

} // namespace

TEST(BinaryCodecChunking, ChunksTogetherEqualThePlainEncoding)
{
    ByteString body;
    body = std::vector<uint8_t>(50, 0x5A);
    const ExtensionObject::Ptr object = std::make_shared<EncodedExtensionObject>(
        ExpandedNodeId(NodeId(5001u, 2)), ExtensibleParameterBodyType::ByteString, body);
    DataValue value(Variant(std::vector<Variant>{Variant(object), Variant(std::string(40, 'x')),
                                                 Variant(std::vector<double>{1, 2, 3, 4, 5})}));
    value.sourceTimestamp = DateTime(int64_t{133486382456780000});
    value.clientTimestamp = DateTime(int64_t{133486382456790000});

    for (const uint32_t chunkSize : {1u, 3u, 7u, 16u}) {
        SCOPED_TRACE(chunkSize);
        expectChunkedEqualsPlain(value, chunkSize);
        expectChunkedEqualsPlain(object, chunkSize);
    }
}

namespace {

// Records the size of every write it is asked to check: one per field the codec writes.
class SizeCheckingTransport : public Transport {
public:
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>&) override { return true; }
    void checkTotalMessageSize(uint32_t size) override { checkedSizes.push_back(size); }
    uint32_t getMaxSendChunkCount() override { return 0xFFFFFFFFu; }

    std::vector<uint32_t> checkedSizes;
};

} // namespace

// A plain buffer takes a value's fields in one write; a buffer with a live transport still gets
// each field on its own, so the transport checks the message size before every field as always.
TEST(BinaryCodecChunking, WithATransportEveryFieldIsCheckedOnItsOwn)
{
    DataValue value(Variant(21.5));
    value.sourceTimestamp = DateTime(int64_t{133486382456780000});
    value.serverTimestamp = DateTime(int64_t{133486382456790000});

    auto transport = std::make_shared<SizeCheckingTransport>();
    auto buffer = std::make_shared<DataBuffer>();
    buffer->setTransport(transport);
    BinaryCodec codec;
    codec.encode(buffer, value);
    // Mask, Variant mask, Double, source and server time stamps.
    EXPECT_EQ(transport->checkedSizes, (std::vector<uint32_t>{1, 2, 10, 18, 26}));
    EXPECT_EQ(toHex(*buffer), plainEncoding(value));
}
