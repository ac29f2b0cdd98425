#pragma once

#include <opcua/types/DataBuffer.h>

#include <cstdint>

namespace TEV::OpcUa {

class ExpandedNodeId;

// The codec of one secure channel as the transport sees it. The operations stand in the order
// of the channel's conversation: sequence numbering and the connection messages first, then one
// group per service (request encoder, response decoder), then the type-id decoder, the chunk
// header encoder and the history helpers. Message operations are added in their place as the
// messages are built.
class Codec {
public:
    virtual ~Codec() = default;

    virtual void setSequenceNumber(uint32_t sequenceNumber) = 0;

    // Reads the type id in front of a message body.
    virtual void decode(DataBufferPtr& buffer, ExpandedNodeId& value) = 0;
    virtual void setStartingSequenceNumberAfterMaxUsed(uint32_t sequenceNumber) = 0;
    virtual void setMaxUseableSequenceNumber(uint32_t sequenceNumber) = 0;
};

}  // namespace TEV::OpcUa
