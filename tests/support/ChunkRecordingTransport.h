#pragma once

#include <opcua/messages/BinaryCodec.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/security/Cryptor.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/transport/Transport.h>
#include <opcua/types/DataBuffer.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/StatusCode.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

namespace quarvo::test {

// A transport for codec tests that cuts outgoing messages into chunks the way the secure
// transport does (same margin, same finalisation, same next-chunk headers) and keeps every
// chunk it would have written to the socket, in order.
//
// When the server's chunk limit turns a chunk into an abort chunk, the message ends there: the
// abort chunk is kept and encoding is stopped with BadEncodingLimitsExceeded. When the encoder
// itself fails after chunks went out, it leaves an abort chunk in the buffer, which is kept too.
class ChunkRecordingTransport : public TEV::OpcUa::Transport {
public:
    struct Limits {
        uint32_t receiveBufferSize = 8192;
        uint32_t maxChunkCount = 0;  // 0: the server announced no limit
        uint32_t maxMessageSize = 0; // 0: the server announced no limit
    };

    ChunkRecordingTransport(TEV::OpcUa::BinaryCodec& codec, std::shared_ptr<TEV::OpcUa::Cryptor> cryptor,
                            std::shared_ptr<TEV::OpcUa::SymmetricCryptoContext> context,
                            TEV::OpcUa::ChannelSecurityToken token, Limits limits)
        : codec(codec), cryptor(std::move(cryptor)), context(std::move(context)), token(token), limits(limits)
    {}

    bool sendChunkIfFull(std::shared_ptr<TEV::OpcUa::DataBuffer>& buffer) override
    {
        using namespace TEV::OpcUa;
        const uint32_t margin = std::min<uint32_t>(32, limits.receiveBufferSize / 2);
        if (buffer->size() + margin < limits.receiveBufferSize) {
            return true;
        }
        const char savedFlag = buffer->getFlag();
        buffer->setFlag('C');
        cryptor->finalizeMessage(buffer, buffer->getSequenceHeaderPosition(),
                                 RequestResponseTypeId::GetEndpointsRequest, context);
        chunks.emplace_back(buffer->data(), buffer->data() + buffer->size());
        buffer->clear();
        if (buffer->getFlag() == 'A') {
            throw OperationResult(StatusCode::BadEncodingLimitsExceeded, "max. chunk count exceeded");
        }
        uint32_t sequenceHeaderPosition = 0;
        codec.encodeHeader(buffer, token, sequenceHeaderPosition);
        buffer->setFlag(savedFlag);
        return true;
    }

    void checkTotalMessageSize(uint32_t size) override
    {
        if (limits.maxMessageSize != 0 && size > limits.maxMessageSize) {
            throw TEV::OpcUa::OperationResult(TEV::OpcUa::StatusCode::BadEncodingLimitsExceeded,
                                              "max. message size exceeded");
        }
    }

    uint32_t getMaxSendChunkCount() override { return limits.maxChunkCount == 0 ? 0xFFFFFFFFu : limits.maxChunkCount; }

    // Encodes the request as the transport sends it; the final chunk, or the abort chunk the
    // codec leaves behind after a failure, is kept after the intermediate ones.
    template <typename Request>
    void send(Request& request)
    {
        auto buffer = std::make_shared<TEV::OpcUa::DataBuffer>();
        buffer->setTransport(getWeakPtrFromThis());
        buffer->setSecurityRequestId(request.header.requestId);
        try {
            codec.encode(buffer, request, context);
        } catch (...) {
            if (buffer->getFlag() == 'A' && buffer->size() > 0) {
                chunks.emplace_back(buffer->data(), buffer->data() + buffer->size());
            }
            throw;
        }
        chunks.emplace_back(buffer->data(), buffer->data() + buffer->size());
    }

    static char chunkType(const std::vector<uint8_t>& chunk)
    {
        return chunk.size() > 3 ? static_cast<char>(chunk[3]) : 0;
    }

    static uint32_t readUInt32(const std::vector<uint8_t>& chunk, size_t offset)
    {
        uint32_t value = 0;
        if (chunk.size() >= offset + 4) {
            std::memcpy(&value, chunk.data() + offset, 4);
        }
        return value;
    }

    std::vector<std::vector<uint8_t>> chunks;

private:
    TEV::OpcUa::BinaryCodec& codec;
    std::shared_ptr<TEV::OpcUa::Cryptor> cryptor;
    std::shared_ptr<TEV::OpcUa::SymmetricCryptoContext> context;
    TEV::OpcUa::ChannelSecurityToken token;
    Limits limits;
};

} // namespace quarvo::test
