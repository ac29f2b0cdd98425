#pragma once

#include <cstdint>
#include <memory>

namespace TEV::OpcUa {

class DataBuffer;

// The secure transport of one channel, as the message buffer sees it while an
// outgoing message is written: the buffer owns this interface so that the
// types layer never depends on the transport implementation above it.
class Transport {
public:
    virtual ~Transport() = default;

    // Sends the buffer as an intermediate chunk when it is full and leaves it
    // holding the headers of the next chunk; returns true when nothing was to
    // be done. The buffer ignores the result.
    virtual bool sendChunkIfFull(std::shared_ptr<DataBuffer>& buffer) = 0;

    // Throws an OperationResult (BadEncodingLimitsExceeded) when a chunk of
    // this size would exceed the message size the server accepts.
    virtual void checkTotalMessageSize(uint32_t size) = 0;

    // The largest number of chunks the server accepts for one message.
    virtual uint32_t getMaxSendChunkCount() = 0;
};

}  // namespace TEV::OpcUa
