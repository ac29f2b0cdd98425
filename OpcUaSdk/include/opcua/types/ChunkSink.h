#pragma once

#include <cstdint>
#include <memory>

namespace TEV::OpcUa {

class DataBuffer;

// Where a DataBuffer sends the chunks of an outgoing message while it is written: the transport
// of a secure channel. The buffer sits below the transport, so it only ever sees this interface.
class ChunkSink {
public:
    virtual ~ChunkSink() = default;

    // Sends the buffer as an intermediate chunk when it is full and leaves it holding the headers
    // of the next chunk; returns true when the buffer was not full or the chunk went out. The
    // buffer ignores the result; a transport that cannot go on with the message throws an
    // OperationResult, which ends the encoding.
    virtual bool sendChunkIfFull(std::shared_ptr<DataBuffer>& buffer) = 0;

    // Throws an OperationResult (BadEncodingLimitsExceeded) when the message would grow beyond
    // the size the server accepts; size counts the bytes of the buffer's current chunk.
    virtual void checkTotalMessageSize(uint32_t size) = 0;

    // The largest number of chunks the server accepts for one message.
    virtual uint32_t getMaxSendChunkCount() = 0;
};

} // namespace TEV::OpcUa
