#pragma once

#include <opcua/messages/Codec.h>
#include <opcua/security/SymmetricCryptoContext.h>
#include <opcua/types/OperationResult.h>

#include <fmt/format.h>

#include <memory>
#include <typeinfo>

#include <opcua/security/Cryptor.h>
#include <opcua/security/SecurityPolicy.h>

namespace TEV::OpcUa::CodecCalls {

// The transport reaches the codec's per-message operations through these calls. A message type
// the codec has no operation for fails like an encoding or decoding error of that message, so a
// codec without some services still serves the others.

template <typename Request, typename CodecType = Codec>
void encodeRequest(CodecType& codec, DataBufferPtr& buffer, Request& request,
                   std::shared_ptr<SymmetricCryptoContext>& context)
{
    if constexpr (requires { codec.encode(buffer, request, context); }) {
        codec.encode(buffer, request, context);
    } else {
        throw OperationResult(StatusCode::BadNotSupported,
                              fmt::format("The codec has no encoder for {}", typeid(Request).name()));
    }
}

template <typename Response, typename CodecType = Codec>
void decodeResponse(CodecType& codec, DataBufferPtr& buffer, std::shared_ptr<Response>& response)
{
    if constexpr (requires { codec.decode(buffer, response); }) {
        codec.decode(buffer, response);
    } else {
        throw OperationResult(StatusCode::BadNotSupported,
                              fmt::format("The codec has no decoder for {}", typeid(Response).name()));
    }
}

// Writes the headers of the next chunk (message header, channel and token id, sequence header)
// and returns the position of its sequence header.
template <typename CodecType = Codec>
uint32_t encodeChunkHeader(CodecType& codec, DataBufferPtr& buffer, ChannelSecurityToken& token)
{
    uint32_t sequenceHeaderPosition = 0;
    if constexpr (requires { codec.encodeHeader(buffer, token, sequenceHeaderPosition); }) {
        codec.encodeHeader(buffer, token, sequenceHeaderPosition);
    } else {
        throw OperationResult(StatusCode::BadNotSupported, "The codec writes no chunk headers");
    }
    return sequenceHeaderPosition;
}

// True when the Cryptor leaves chunks unsigned and unencrypted: no Cryptor, policy None (or none
// chosen yet), or a message security mode without signing.
inline bool leavesChunksUnprotected(const Cryptor* cryptor)
{
    if (!cryptor) {
        return true;
    }
    const auto policy = cryptor->getSecurityPolicy();
    if (!policy || policy->getId() == SecurityPolicyId::None || policy->getId() == SecurityPolicyId::Invalid) {
        return true;
    }
    const MessageSecurityMode mode = cryptor->getMessageSecurityMode();
    return mode != MessageSecurityMode::Sign && mode != MessageSecurityMode::SignAndEncrypt;
}

} // namespace TEV::OpcUa::CodecCalls
