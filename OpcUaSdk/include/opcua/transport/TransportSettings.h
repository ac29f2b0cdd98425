#pragma once

#include <cstdint>

namespace TEV::OpcUa {

// The limits of one UA TCP connection. The client configuration holds the configured values; the
// transport keeps them and, after the server's Acknowledge, the values in force.
struct TransportSettings {
    static constexpr uint32_t unlimited = 0xFFFFFFFFu;
    // What a buffer size of 0 (no limit announced) stands for.
    static constexpr uint32_t unlimitedBufferSize = 0x8000000u;
    // The largest message received when the configured receive message size is 0 (no limit):
    // a message is held in memory until its last chunk arrives, so some limit must hold.
    static constexpr uint32_t receiveMessageCeiling = 0x8000000u;

    TransportSettings() { setDefaults(); }

    void setDefaults()
    {
        secureChannelLifetime = 600000;
        receiveBufferSize = 1048576;
        sendBufferSize = 1048576;
        maxSendMessageSize = 16777216;
        maxReceiveMessageSize = 16777216;
        maxSendChunkCount = 0;
        maxReceiveChunkCount = 0;
        newChannelRequestId = 1;
        newChannelStartingSequenceNumber = 1;
        maxUseableSequenceNumber = 4294966271u;
        startingSequenceNumberAfterMaxUsed = 1;
    }

    // Replaces the zero limits left by an Acknowledge that announced none.
    void revise()
    {
        if (receiveBufferSize == 0) {
            receiveBufferSize = unlimitedBufferSize;
        }
        if (sendBufferSize == 0) {
            sendBufferSize = unlimitedBufferSize;
        }
        if (maxSendMessageSize == 0) {
            maxSendMessageSize = unlimited;
        }
        if (maxReceiveMessageSize == 0) {
            maxReceiveMessageSize = unlimited;
        }
        if (maxSendChunkCount == 0) {
            maxSendChunkCount = unlimited;
        }
        if (maxReceiveChunkCount == 0) {
            maxReceiveChunkCount = unlimited;
        }
    }

    bool operator==(const TransportSettings&) const = default;

    uint32_t secureChannelLifetime; // ms
    uint32_t receiveBufferSize;     // largest chunk received, bytes
    uint32_t sendBufferSize;        // largest chunk sent, bytes
    uint32_t maxSendMessageSize;    // bytes
    uint32_t maxReceiveMessageSize; // bytes; 0: receiveMessageCeiling
    uint32_t maxSendChunkCount;     // 0: no limit
    uint32_t maxReceiveChunkCount;  // 0: no limit
    uint32_t newChannelRequestId;   // kept for the client connection
    uint32_t newChannelStartingSequenceNumber;
    uint32_t maxUseableSequenceNumber; // last number before the counter wraps
    uint32_t startingSequenceNumberAfterMaxUsed;
};

} // namespace TEV::OpcUa
