#pragma once

#include <array>
#include <cstdint>
#include <string>

#include <opcua/types/ByteString.h>
#include <opcua/types/ExpandedNodeId.h>

namespace TEV::OpcUa {

enum class TcpMessageType : uint8_t {
    HEL = 0,
    ACK = 1,
    ERR = 2,
    OPN = 3,
    MSG = 4,
    CLO = 5,
};

// The 8-byte UA TCP header in front of every chunk.
struct MessageHeader {
    static const std::array<std::string, 6> TcpMessageTypes;

    MessageHeader() : MessageHeader(TcpMessageType::HEL) {}
    explicit MessageHeader(TcpMessageType type);

    std::array<char, 3> MessageType{};
    uint8_t ChunkType = 'F';
    uint32_t MessageSize = 8;
};

struct HelloMessage {
    uint32_t ProtocolVersion = 0;
    uint32_t ReceiveBufferSize = 0;
    uint32_t SendBufferSize = 0;
    uint32_t MaxMessageSize = 0;
    uint32_t MaxChunkCount = 0;
    std::string EndpointUrl;
};

struct AchnowledgeMessage {
    uint32_t ProtocolVersion = 0;
    uint32_t ReceiveBufferSize = 0;
    uint32_t SendBufferSize = 0;
    uint32_t MaxMessageSize = 0;
    uint32_t MaxChunkCount = 1;
};

struct ErrorMessage {
    uint32_t Error = 0;
    std::string Reason;
};

struct SequenceHeader {
    uint32_t SequenceNumber = 0;
    uint32_t RequestId = 0;
};

// Security header of a secure-conversation chunk, with the numbers of its sequence header, so that
// one object tells the transport everything it routes the chunk by.
struct SymmetricAlgorithmSecurityHeader {
    uint32_t SecureChannelId = 0;
    uint32_t TokenId = 0;
    uint32_t SequenceNumber = 0;
    uint32_t RequestId = 0;
};

// Security header of an OpenSecureChannel chunk, with its sequence header and the type id of the
// message body.
struct AssymmetricAlgortrithmSecurityHeader {
    uint32_t SecureChannelId = 0;
    std::string SecurityPolicyUri;
    ByteString SenderCertificate;
    ByteString ReceiverCertificateThumbprint;
    uint32_t SequenceNumber = 0;
    uint32_t RequestId = 0;
    ExpandedNodeId TypeId;
};

} // namespace TEV::OpcUa
