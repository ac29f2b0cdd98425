/*
 * Holds the messages that open, renew and close an OPC UA secure channel, plus the fault a server
 * sends in place of a normal response. The open request offers a security mode, policy and nonce,
 * and its response brings the channel's token and the server's nonce.
 */
#pragma once

#include <cstdint>
#include <string>

#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/security/ChannelSecurityToken.h>
#include <opcua/security/SecurityMode.h>
#include <opcua/types/ByteString.h>

namespace TEV::OpcUa {

// Issue asks for a new channel, Renew for a fresh token on the existing one.
enum class SecurityTokenRequestType : uint32_t {
    Issue = 0,
    Renew = 1,
};

class OpenSecureChannelRequest {
public:
    static constexpr const char* securityPolicyNoneUri = "http://opcfoundation.org/UA/SecurityPolicy#None";

    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::OpenSecureChannelRequest; }

    RequestHeader header;
    ByteString clientCertificate;
    SecurityTokenRequestType requestType = SecurityTokenRequestType::Issue;
    ByteString secureChannelId;
    // Must agree with securityPolicyUri: a mode other than None needs a policy other than the None
    // default below.
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::string securityPolicyUri = securityPolicyNoneUri;
    // Together with serverNonce it is the input from which both sides derive the symmetric keys.
    ByteString clientNonce;
    // In milliseconds: 36000000 / 3600000 = 10 hours. The server may grant less, so renewal has to
    // follow the lifetime it returns.
    uint32_t requestedLifeTime = 36000000; // ten hours
    ByteString receiverCertificateThumbPrint;
};

class OpenSecureChannelResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::OpenSecureChannelResponse; }

    ResponseHeader header;
    ChannelSecurityToken securityToken;
    ByteString serverNonce;
    uint32_t serverProtocolVersion = 0;
};

class CloseSecureChannelRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CloseSecureChannelRequest; }

    RequestHeader header;
    ByteString secureChannelId;
};

class CloseSecureChannelResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::CloseSecureChannelResponse; }

    ResponseHeader header;
};

// A service fault carries nothing but its header, whose serviceResult says why the request failed.
class ServiceFaultResponse {
public:
    // Can answer any request, so a receiver must test for this id before decoding the response
    // type it expects.
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::ServiceFault; }

    ResponseHeader header;
};

} // namespace TEV::OpcUa
