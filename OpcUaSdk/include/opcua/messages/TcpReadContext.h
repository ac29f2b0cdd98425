#pragma once

#include <memory>
#include <vector>

#include <opcua/messages/TcpMessages.h>
#include <opcua/types/DataBuffer.h>

namespace TEV::OpcUa {

// Receive state of the message being assembled: the header of the current chunk and the chunk's
// bytes after that header, which the security-header decoders read from the read position on.
struct TcpReadContext {
    std::shared_ptr<MessageHeader> messageHeader = std::make_shared<MessageHeader>();
    DataBufferPtr buffer = std::make_shared<DataBuffer>();

    // ---- reassembly of a message sent in several chunks
    // The body parts of the message's chunks before the current one, joined in the order they
    // arrived (sequence numbers are checked to follow each other, so this is their order too, also
    // across the wrap of the numbers). Only body bytes are kept: a chunk without a body costs no
    // memory, whatever its headers said. Null until a message has a second chunk.
    DataBufferPtr earlierChunks;
    // Chunks of the current message so far, empty ones included.
    uint32_t chunkCount = 0;
    // Bytes of those chunks as they came over the wire, headers included, checked against the
    // largest message this side accepts.
    uint64_t messageBytes = 0;
    // The request id of the message's first chunk; every further chunk must carry it.
    uint32_t messageRequestId = 0;

    // True while chunks of an unfinished message are held.
    bool messageInProgress() const { return chunkCount > 0; }
    // Ready for the next message: a new 8-byte buffer for its first header, bound to the same
    // transport, and nothing of an earlier message kept.
    void reset();
    // Keeps the unread bytes of the current (intermediate) chunk and starts a new buffer for the
    // next chunk's header.
    void keepChunkBody();
    // Drops the current chunk (an abort of another request) and starts a new buffer for the next
    // chunk's header; the message in progress stays.
    void startNextChunk();
    // The whole message body once its final chunk is the current buffer: that buffer itself when
    // the message is one chunk, else the joined bodies of all chunks (read position 0), which also
    // becomes the context's buffer.
    DataBufferPtr assembleMessage();
};

using TcpReadContextPtr = std::shared_ptr<TcpReadContext>;

} // namespace TEV::OpcUa
