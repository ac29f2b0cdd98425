#include <opcua/security/Cryptor.h>

#include <opcua/types/DataBuffer.h>
#include <opcua/types/StatusCode.h>

#include <array>

namespace TEV::OpcUa {

ByteString Cryptor::generateClientNonceForOpenSecureChannelRequest(const std::string&) { return {}; }

ByteString Cryptor::generateClientNonceForCreateSessionRequest(const std::string&) { return {}; }

void Cryptor::finalizeMessage(std::shared_ptr<DataBuffer>& chunk, unsigned int sequenceHeaderPosition,
                              RequestResponseTypeId, std::shared_ptr<SymmetricCryptoContext>&) {
    DataBuffer& buffer = *chunk;
    // What is appended here belongs to this chunk and must not be handed to the transport.
    buffer.setSendInProgress(true);
    buffer.setFlag(buffer.getFlag());
    if (!buffer.incrementChunkNumber()) {
        buffer.setFlag('A');
        buffer.setPosition(sequenceHeaderPosition + 4);
        const uint32_t status = static_cast<uint32_t>(StatusCode::BadEncodingLimitsExceeded);
        const int32_t emptyReason = -1;
        buffer.sputn(&status, 4);
        buffer.sputn(&emptyReason, 4);
    }
    if (buffer.size() >= 8) {
        const uint32_t messageSize = buffer.size();
        const std::array<uint8_t, 4> bytes{static_cast<uint8_t>(messageSize), static_cast<uint8_t>(messageSize >> 8),
                                           static_cast<uint8_t>(messageSize >> 16),
                                           static_cast<uint8_t>(messageSize >> 24)};
        buffer.replace(4, bytes.data(), 4);
    }
    buffer.setSendInProgress(false);
}

void Cryptor::asymmetricDecryptAndVerify(std::shared_ptr<DataBuffer>&) {}

void Cryptor::symmetricDecryptAndVerify(std::shared_ptr<DataBuffer>&, SymmetricCryptoContext&) {}

}  // namespace TEV::OpcUa
