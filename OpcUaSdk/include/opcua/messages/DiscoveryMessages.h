/*
 * Holds the data of the discovery services, with which a client learns which servers and endpoints
 * exist before it creates a session. FindServers returns application descriptions; GetEndpoints
 * returns EndpointDescription entries, each a combination of address, server certificate, security
 * mode, policy and accepted user tokens. The client chooses one entry, and its certificate is the
 * one the secure channel is later checked against.
 */
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <opcua/types/ApplicationDescription.h>
#include <opcua/messages/RequestHeader.h>
#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/messages/ResponseHeader.h>
#include <opcua/security/SecurityMode.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/LocalizedText.h>

namespace TEV::OpcUa {

enum class UserIdentityTokenType : uint32_t {
    ANONYMOUS_0 = 0,
    USERNAME_1 = 1,
    CERTIFICATE_2 = 2,
    ISSUEDTOKEN_3 = 3,
};

struct UserTokenPolicy {
    std::string policyId;
    UserIdentityTokenType tokenType = UserIdentityTokenType::ANONYMOUS_0;
    std::string issuedTokenType;
    std::string issuerEndpointUrl;
    // When empty, the security policy of the endpoint applies to the token.
    std::string securityPolicyUri;
};

struct EndpointDescription {
    // The part of securityPolicyUri after its one '#' ("Basic256Sha256"); the whole URI when it
    // has no '#' or more than one.
    std::string getShortSecurityPolicy() const;

    std::string endpointUrl;
    ApplicationDescription server;
    ByteString serverCertificate;
    MessageSecurityMode securityMode = MessageSecurityMode::None;
    std::string securityPolicyUri;
    std::vector<UserTokenPolicy> userIdentityTokens;
    std::string transportProfileUri;
    // Ranks the endpoints of one server only; a higher number is the server's stronger
    // recommendation.
    uint8_t securityLevel = 0;
};

class FindServersRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::FindServersRequest; }

    RequestHeader header;
    RequestContext context;
    std::string endpointUrl;
    std::vector<std::string> localeIds;
    std::vector<std::string> serverUris;
};

class FindServersResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::FindServersResponse; }

    ResponseHeader header;
    std::vector<ApplicationDescription> servers;
};

class GetEndpointsRequest {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::GetEndpointsRequest; }

    // Takes the string by value and moves it, so passing a temporary costs no copy.
    explicit GetEndpointsRequest(std::string endpointUrl) : endpointUrl(std::move(endpointUrl)) {}

    RequestHeader header;
    RequestContext context;
    std::string endpointUrl;
    std::vector<std::string> localeIds;
    std::vector<std::string> profileUris;
};

class GetEndpointsResponse {
public:
    static RequestResponseTypeId getTypeId() { return RequestResponseTypeId::GetEndpointsResponse; }

    ResponseHeader header;
    std::vector<EndpointDescription> endpoints;
};

} // namespace TEV::OpcUa
