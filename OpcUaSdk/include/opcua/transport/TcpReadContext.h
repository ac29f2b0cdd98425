#pragma once

#include <memory>
#include <vector>

#include <opcua/transport/TcpMessages.h>
#include <opcua/types/DataBuffer.h>

namespace TEV::OpcUa {

// Receive state of the message being assembled: the header of the current chunk and the chunk's
// bytes after that header, which the security-header decoders read from the read position on.
struct TcpReadContext {
    std::shared_ptr<MessageHeader> messageHeader = std::make_shared<MessageHeader>();
    DataBufferPtr buffer = std::make_shared<DataBuffer>();

    // ---- reassembly of a message sent in several chunks
    struct Chunk {
        uint32_t sequenceNumber = 0;
        std::shared_ptr<MessageHeader> header;
        // Read position on the first byte of the chunk's part of the message body.
        DataBufferPtr buffer;
    };
    // The chunks of the message so far, in the order they arrived. Sequence numbers are checked
    // to follow each other, so this is their order too, also across the wrap of the numbers.
    std::vector<Chunk> chunks;
    // Chunks received since the last reset; for the log.
    uint32_t chunkCount = 0;
    // Body bytes of the stored chunks, checked against the largest message this side accepts.
    uint64_t messageBodyBytes = 0;

    // Ready for the next message: a new 8-byte buffer for its first header, bound to the same
    // transport, and no stored chunks.
    void reset();
    // The whole message body: the current buffer itself when the message is one chunk, else one
    // new buffer (read position 0) with the bodies of all chunks in order, which also becomes the
    // context's buffer.
    DataBufferPtr assembleMessage();
};

using TcpReadContextPtr = std::shared_ptr<TcpReadContext>;

} // namespace TEV::OpcUa
