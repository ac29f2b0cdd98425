/*
 * Tests DataBuffer, a byte buffer with a read position and message bookkeeping that passes its
 * content to a transport while it is being written. With a live transport and no send in progress,
 * sputn first has the total size checked, then appends byte by byte and offers the buffer to the
 * transport after each one. The transport may take a full chunk and put the next header in its
 * place before the write goes on. Clearing keeps the state of the running message, while init and
 * assigning a vector start a new one.
 */
#include <opcua/transport/Transport.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/StatusCode.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

using namespace TEV::OpcUa;

namespace {

// Stands in for the secure transport: records what the buffer asks of it and,
// like the real one, sends a chunk once it is full and leaves the buffer
// holding the header bytes of the next chunk.
class ChunkingTransport : public Transport {
public:
    bool sendChunkIfFull(std::shared_ptr<DataBuffer>& buffer) override
    {
        ++handOffs;
        // The buffer is offered after the byte was appended, so a chunk leaves as soon as it
        // reaches chunkSize and not when the next byte arrives.
        if (buffer->size() < chunkSize) {
            return true;
        }
        chunks.emplace_back(buffer->data(), buffer->data() + buffer->size());
        // The bytes have to be copied to chunks before this, as clear empties the buffer. It keeps
        // the chunk count, flag and request id, which belong to the whole message.
        buffer->clear();
        // Like the real transport, the next chunk's headers are written without a hand-off.
        buffer->setSendInProgress(true);
        buffer->sputn(header.data(), static_cast<uint32_t>(header.size()));
        // Normally this turns the hand-off on again for the rest of the running write. With
        // suspendAfterFirstChunk it stays off, and the remaining bytes just collect in the buffer.
        buffer->setSendInProgress(suspendAfterFirstChunk);
        return true;
    }

    void checkTotalMessageSize(uint32_t size) override
    {
        // Recorded before the comparison, so a refused size is listed as well.
        checkedSizes.push_back(size);
        if (size > maxMessageSize) {
            throw OperationResult(StatusCode::BadEncodingLimitsExceeded, "max. message size exceeded");
        }
    }

    uint32_t getMaxSendChunkCount() override { return maxChunkCount; }

    // With the limits at their largest values nothing is cut or refused, so a test lowers only the
    // one it is about.
    uint32_t chunkSize = std::numeric_limits<uint32_t>::max();
    uint32_t maxMessageSize = std::numeric_limits<uint32_t>::max();
    uint32_t maxChunkCount = std::numeric_limits<uint32_t>::max();
    bool suspendAfterFirstChunk = false;
    // Empty by default, in which case the next chunk starts with no bytes at all.
    std::vector<uint8_t> header;

    uint32_t handOffs = 0;
    std::vector<uint32_t> checkedSizes;
    std::vector<std::vector<uint8_t>> chunks;
};

std::vector<uint8_t> iota(size_t n, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(n);
    // The values wrap after 255, so iota(1000) repeats itself every 256 bytes.
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> contents(const DataBuffer& buffer) { return {buffer.data(), buffer.data() + buffer.size()}; }

} // namespace

// A size alone only reserves room, so size() stays 0; a size with a fill value creates that many
// bytes. A new buffer reads from position 0 and carries the flag 'F'.
TEST(DataBufferTest, ConstructorsDistinguishReservedRoomFromContent)
{
    DataBuffer reserved(16);
    DataBuffer filled(16, 0xAB);
    ByteString bytes;
    bytes.push_back(1);
    bytes.push_back(2);
    DataBuffer copied(bytes);

    EXPECT_EQ(reserved.size(), 0u);
    EXPECT_EQ(filled.size(), 16u);
    EXPECT_EQ(filled[15], 0xAB);
    EXPECT_EQ(contents(copied), (std::vector<uint8_t>{1, 2}));
    EXPECT_EQ(copied.getFlag(), 'F');
    EXPECT_EQ(copied.getPosition(), 0u);
}

TEST(DataBufferTest, ReadsWithinAndBeyondTheEnd)
{
    struct Case {
        const char* name;
        uint32_t size;
        uint32_t position;
        uint32_t length;
        const char* error; // nullptr: the read succeeds
    };
    // A read is valid while position plus length does not exceed the size. Reading zero bytes at
    // position 8 of 8 is therefore allowed, but at position 20 even an empty read fails.
    const std::vector<Case> cases = {
        {"whole buffer", 8, 0, 8, nullptr},
        {"zero bytes at the end", 8, 8, 0, nullptr},
        {"middle", 8, 3, 4, nullptr},
        {"one byte past the end", 8, 8, 1,
         "Decoding error. Buffer with length 8 is being accessed from position 8 to 9"},
        {"length past the end", 8, 2, 7, "Decoding error. Buffer with length 8 is being accessed from position 2 to 9"},
        {"position beyond the end", 8, 20, 0,
         "Decoding error. Buffer with length 8 is being accessed from position 20 to 20"},
        // The sum would wrap to 1 in 32 bits and pass for a small read.
        {"position near the 32-bit limit", 8, 4294967295u, 2,
         "Decoding error. Buffer with length 8 is being accessed from position 4294967295 to 4294967297"},
        {"length near the 32-bit limit", 8, 4, 4294967295u,
         "Decoding error. Buffer with length 8 is being accessed from position 4 to 4294967299"},
        {"empty buffer", 0, 0, 1, "Decoding error. Buffer with length 0 is being accessed from position 0 to 1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DataBuffer buffer;
        buffer = iota(c.size, 1);
        // setPosition accepts positions beyond the end; the range is checked by the read.
        buffer.setPosition(c.position);
        std::vector<uint8_t> target(16, 0xEE);
        if (c.error == nullptr) {
            buffer.sgetn(target.data(), c.length);
            EXPECT_EQ(buffer.getPosition(), c.position + c.length);
            for (uint32_t i = 0; i < c.length; ++i) {
                // The content counts up from 1, so the byte at index k is k + 1: reading 4 bytes
                // from position 3 gives 4, 5, 6, 7.
                EXPECT_EQ(target[i], static_cast<uint8_t>(c.position + i + 1));
            }
            continue;
        }
        try {
            buffer.sgetn(target.data(), c.length);
            ADD_FAILURE() << "read did not throw";
        } catch (const OperationResult& result) {
            EXPECT_EQ(result.code, StatusCode::BadDecodingError);
            EXPECT_EQ(result.text.text, c.error);
        }
        // A failed read must change neither the position nor the target, so no partial data
        // reaches the caller.
        EXPECT_EQ(buffer.getPosition(), c.position);
        EXPECT_EQ(target, std::vector<uint8_t>(16, 0xEE));
    }
}

TEST(DataBufferTest, WritesWithoutTransportAppendInOneBlock)
{
    struct Case {
        const char* name;
        bool attachThenDrop;
    };
    for (const Case c : {Case{"never attached", false}, Case{"transport gone", true}}) {
        SCOPED_TRACE(c.name);
        auto buffer = std::make_shared<DataBuffer>();
        if (c.attachThenDrop) {
            // The buffer refers to its transport weakly. This pointer is the only owner, so the
            // transport is destroyed at the end of the block and the writes below must work as if
            // none had been attached.
            auto transport = std::make_shared<ChunkingTransport>();
            buffer->setTransport(transport);
        }
        const std::vector<uint8_t> bytes = iota(1000);
        buffer->sputn(bytes.data(), 600);
        buffer->sputn(bytes.data() + 600, 400);
        buffer->sputn(bytes.data(), 0);
        EXPECT_EQ(contents(*buffer), bytes);
    }
}

TEST(DataBufferTest, WriteChecksChunkSizeBeforeAppending)
{
    auto transport = std::make_shared<ChunkingTransport>();
    transport->maxMessageSize = 10;
    auto buffer = std::make_shared<DataBuffer>();
    buffer->setTransport(transport);
    const std::vector<uint8_t> bytes = iota(8);

    buffer->sputn(bytes.data(), 8);
    buffer->sputn(bytes.data(), 0);
    // The size checked is the content plus the bytes to be written: 0 + 8, then 8 + 0. An empty
    // write is checked too, but hands nothing over.
    EXPECT_EQ(transport->checkedSizes, (std::vector<uint32_t>{8, 8}));

    try {
        // 8 + 3 = 11 exceeds the limit of 10.
        buffer->sputn(bytes.data(), 3);
        ADD_FAILURE() << "oversized write did not throw";
    } catch (const OperationResult& result) {
        EXPECT_EQ(result.code, StatusCode::BadEncodingLimitsExceeded);
    }
    // The check comes before the first byte is appended, so a refused write leaves the content at
    // 8 bytes and causes no further hand-off.
    EXPECT_EQ(buffer->size(), 8u);
    EXPECT_EQ(transport->handOffs, 8u);
}

TEST(DataBufferTest, WriteHandsEveryByteToTheTransportAndLosesNothingAcrossChunks)
{
    auto transport = std::make_shared<ChunkingTransport>();
    transport->chunkSize = 8;
    transport->header = {0xF0, 0xF1, 0xF2};
    auto buffer = std::make_shared<DataBuffer>();
    buffer->setTransport(transport);
    // Without these bytes the first chunk would hold 8 body bytes instead of 5, since the
    // transport adds a header only after it has taken a chunk.
    buffer->sputn(transport->header.data(), 3);

    const std::vector<uint8_t> body = iota(20, 1);
    buffer->sputn(body.data(), 20);

    // 3 header bytes and 20 body bytes are offered one at a time. The headers the transport writes
    // itself are not counted, because a send is marked as in progress meanwhile.
    EXPECT_EQ(transport->handOffs, 23u);
    // Each chunk: 3 header bytes and 5 body bytes; a chunk may end anywhere in a write.
    ASSERT_EQ(transport->chunks.size(), 4u);
    std::vector<uint8_t> sentBody;
    for (const auto& chunk : transport->chunks) {
        // Has to hold before the chunk is split at its third byte.
        ASSERT_EQ(chunk.size(), 8u);
        EXPECT_EQ(std::vector<uint8_t>(chunk.begin(), chunk.begin() + 3), transport->header);
        sentBody.insert(sentBody.end(), chunk.begin() + 3, chunk.end());
    }
    // The header of the next chunk stays in the buffer, so nothing of the body remains.
    EXPECT_EQ(contents(*buffer), transport->header);
    EXPECT_EQ(sentBody, body);
}

// The flag is looked at for each byte, not once per write. The fourth byte completes a chunk and
// the transport leaves the flag set, so the other six bytes are appended without being offered.
TEST(DataBufferTest, SendInProgressStopsTheHandOffEvenMidWrite)
{
    auto transport = std::make_shared<ChunkingTransport>();
    transport->chunkSize = 4;
    transport->suspendAfterFirstChunk = true;
    auto buffer = std::make_shared<DataBuffer>();
    buffer->setTransport(transport);

    const std::vector<uint8_t> bytes = iota(10, 1);
    buffer->sputn(bytes.data(), 10);
    EXPECT_EQ(transport->handOffs, 4u);
    ASSERT_EQ(transport->chunks.size(), 1u);
    EXPECT_EQ(contents(*buffer), std::vector<uint8_t>(bytes.begin() + 4, bytes.end()));

    const auto checksBefore = transport->checkedSizes.size();
    // With the flag set from the start, the write skips the size check as well as the hand-off: 6
    // + 10 = 16 bytes stay in the buffer, far above the chunk size of 4.
    buffer->sputn(bytes.data(), 10);
    EXPECT_EQ(transport->handOffs, 4u);
    EXPECT_EQ(transport->checkedSizes.size(), checksBefore);
    EXPECT_EQ(buffer->size(), 16u);
}

// The hand-off passes a shared pointer to the buffer itself, which can't be made for an object on
// the stack. Once a send is in progress there is no hand-off, and the same write works.
TEST(DataBufferTest, LiveTransportNeedsSharedOwnership)
{
    auto transport = std::make_shared<ChunkingTransport>();
    DataBuffer buffer;
    buffer.setTransport(transport);
    const uint8_t byte = 7;
    EXPECT_THROW(buffer.sputn(&byte, 1), std::bad_weak_ptr);

    buffer.setSendInProgress(true);
    EXPECT_NO_THROW(buffer.sputn(&byte, 1));
}

TEST(DataBufferTest, SetFlagWritesChunkTypeAndCutsAbortChunks)
{
    struct Case {
        uint32_t size;
        char flag;
        uint32_t expectedSize;
    };
    // The flag goes into the fourth byte if the buffer has one; with 3 bytes it is only
    // remembered. 'A' also cuts the content to 12 bytes, so 13 becomes 12, but a shorter buffer is
    // not extended.
    const std::vector<Case> cases = {
        {30, 'A', 12}, {13, 'A', 12}, {12, 'A', 12}, {10, 'A', 10}, {4, 'A', 4},
        {3, 'A', 3},   {0, 'A', 0},   {30, 'C', 30}, {30, 'F', 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + " bytes, flag " + c.flag);
        DataBuffer buffer;
        buffer = iota(c.size, 1);
        buffer.setFlag(c.flag);
        EXPECT_EQ(buffer.getFlag(), c.flag);
        ASSERT_EQ(buffer.size(), c.expectedSize);
        for (uint32_t i = 0; i < c.expectedSize; ++i) {
            // Index 3 holds the flag, and the other bytes must still be the original count from 1.
            EXPECT_EQ(buffer[i], i == 3 ? static_cast<uint8_t>(c.flag) : static_cast<uint8_t>(i + 1));
        }
    }
}

// An intermediate chunk must be followed by another, so 'C' is refused as number 3 of 3, while 'F'
// or 'A' ends the message and may take that last place. Without a transport there is no limit to
// apply.
TEST(DataBufferTest, ChunkCountingStopsIntermediateChunksAtTheLimit)
{
    struct Case {
        const char* name;
        bool withTransport;
        std::vector<char> flags;
        std::vector<bool> expected;
    };
    const std::vector<Case> cases = {
        {"three intermediate chunks", true, {'C', 'C', 'C'}, {true, true, false}},
        {"final chunk may be the last allowed", true, {'C', 'C', 'F'}, {true, true, true}},
        {"abort chunk may be the last allowed", true, {'C', 'C', 'A'}, {true, true, true}},
        {"beyond the limit", true, {'C', 'C', 'F', 'C'}, {true, true, true, true}},
        {"no transport", false, {'C', 'C', 'C'}, {true, true, true}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto transport = std::make_shared<ChunkingTransport>();
        transport->maxChunkCount = 3;
        DataBuffer buffer;
        if (c.withTransport) {
            buffer.setTransport(transport);
        }
        for (size_t i = 0; i < c.flags.size(); ++i) {
            // The flag has to be set before counting, because the answer depends on it.
            buffer.setFlag(c.flags[i]);
            EXPECT_EQ(buffer.incrementChunkNumber(), c.expected[i]) << "chunk " << i + 1;
        }
        // A refused chunk is counted too.
        EXPECT_EQ(buffer.getNumberOfChunks(), c.flags.size());
    }
}

TEST(DataBufferTest, ResetsKeepWhatTheyPromise)
{
    auto transport = std::make_shared<ChunkingTransport>();
    auto prepare = [&] {
        DataBuffer buffer;
        // The bytes have to be assigned first, since assigning a vector resets the values set
        // below.
        buffer = iota(20);
        buffer.setTransport(transport);
        buffer.setPosition(5);
        buffer.setFlag('C');
        buffer.incrementChunkNumber();
        buffer.setSecurityRequestId(77);
        // Records the current end of the content, here 20, and not the read position of 5.
        buffer.setSequenceHeaderPosition();
        buffer.setSendInProgress(true);
        return buffer;
    };

    DataBuffer cleared = prepare();
    cleared.clear();
    EXPECT_EQ(cleared.size(), 0u);
    EXPECT_EQ(cleared.getPosition(), 0u);
    // The count has to survive clear: a message is sent through one buffer that is cleared after
    // each chunk, and the chunk limit applies to the sum.
    EXPECT_EQ(cleared.getNumberOfChunks(), 1u);
    EXPECT_EQ(cleared.getFlag(), 'C');
    EXPECT_EQ(cleared.getSecurityRequestId(), 77u);
    EXPECT_EQ(cleared.getTransport().lock(), transport);

    // init and assigning a vector reset the same bookkeeping and both keep the transport. They
    // differ in the bytes: init leaves the 20 in place, the assignment replaces them with 4.
    for (int viaAssignment = 0; viaAssignment < 2; ++viaAssignment) {
        DataBuffer reset = prepare();
        if (viaAssignment) {
            reset = iota(4);
        } else {
            reset.init();
        }
        EXPECT_EQ(reset.size(), viaAssignment ? 4u : 20u);
        EXPECT_EQ(reset.getPosition(), 0u);
        EXPECT_EQ(reset.getNumberOfChunks(), 0u);
        EXPECT_EQ(reset.getFlag(), 'F');
        EXPECT_EQ(reset.getSecurityRequestId(), 0u);
        EXPECT_EQ(reset.getSequenceHeaderPosition(), 0u);
        EXPECT_FALSE(reset.getSendInProgress());
        EXPECT_EQ(reset.getTransport().lock(), transport);
    }

    // Copying a buffer, unlike assigning a vector, takes over the bookkeeping together with the
    // bytes, including the send in progress and the transport.
    const DataBuffer source = prepare();
    auto target = std::make_shared<DataBuffer>();
    *target = source;
    EXPECT_EQ(contents(*target), contents(source));
    EXPECT_EQ(target->getPosition(), 5u);
    EXPECT_EQ(target->getNumberOfChunks(), 1u);
    EXPECT_EQ(target->getFlag(), 'C');
    EXPECT_EQ(target->getSecurityRequestId(), 77u);
    EXPECT_EQ(target->getSequenceHeaderPosition(), 20u);
    EXPECT_TRUE(target->getSendInProgress());
    EXPECT_EQ(target->getTransport().lock(), transport);
    // The copy keeps its own shared ownership.
    EXPECT_EQ(target->shared_from_this(), target);
}

TEST(DataBufferTest, PushBackAppendsOnlyUnreadBytes)
{
    struct Case {
        uint32_t otherPosition;
        std::vector<uint8_t> expected;
    };
    // Only what lies behind the other buffer's read position is appended: position 8 of 10 adds
    // the bytes 9 and 10 to the existing 9. A position at or beyond the end adds nothing.
    const std::vector<Case> cases = {
        {0, {9, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10}},
        {8, {9, 9, 10}},
        {10, {9}},
        {500, {9}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.otherPosition);
        auto target = std::make_shared<DataBuffer>(1, 9);
        auto other = std::make_shared<DataBuffer>();
        *other = iota(10, 1);
        other->setPosition(c.otherPosition);
        target->push_back(other);
        EXPECT_EQ(contents(*target), c.expected);
        // Appending reads the other buffer without consuming it.
        EXPECT_EQ(other->getPosition(), c.otherPosition);
    }
}

// Overwrites bytes in place, as needed for a size field that is known only after the rest was
// written, and never makes the buffer longer.
TEST(DataBufferTest, ReplaceStaysInsideTheBytes)
{
    DataBuffer buffer(8, 0);
    const std::vector<uint8_t> size = {0x11, 0x22, 0x33, 0x44};
    buffer.replace(4, size.data(), 4);
    EXPECT_EQ(contents(buffer), (std::vector<uint8_t>{0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));

    // Starting exactly at the end is ignored without an error.
    buffer.replace(8, size.data(), 4);
    EXPECT_EQ(buffer.size(), 8u);

    try {
        // Bytes 6 to 9 would be needed but the buffer ends at 7. The whole write is refused, so
        // not even the two bytes that fit are changed.
        buffer.replace(6, size.data(), 4);
        ADD_FAILURE() << "write past the end did not throw";
    } catch (const OperationResult& result) {
        EXPECT_EQ(result.code, StatusCode::BadEncodingError);
    }
    EXPECT_EQ(contents(buffer), (std::vector<uint8_t>{0, 0, 0, 0, 0x11, 0x22, 0x33, 0x44}));
}

TEST(DataBufferTest, SwapExchangesOnlyTheBytes)
{
    DataBuffer buffer(3, 1);
    // With only 3 bytes there is no fourth one for the flag to overwrite, so the content is still
    // 1, 1, 1 when it is swapped out.
    buffer.setFlag('C');
    std::vector<uint8_t> other = {7, 8};
    buffer.swap(other);
    EXPECT_EQ(contents(buffer), (std::vector<uint8_t>{7, 8}));
    EXPECT_EQ(other, (std::vector<uint8_t>{1, 1, 1}));
    // The flag belongs to the buffer and does not travel with the bytes.
    EXPECT_EQ(buffer.getFlag(), 'C');
}
