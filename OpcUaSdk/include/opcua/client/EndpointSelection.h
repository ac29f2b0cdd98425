#pragma once

#include <opcua/client/ClientConfiguration.h>
#include <opcua/types/ApplicationDescription.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/security/SecurityMode.h>

#include <cstddef>
#include <optional>
#include <vector>

namespace TEV::OpcUa {

// The choices a connection makes from discovery answers: the server of a FindServers answer and
// the endpoint with its user token policy of a GetEndpoints answer.
class EndpointSelection {
public:
    // UA TCP with UA Secure Conversation and UA Binary encoding.
    static constexpr const char* binaryTransportProfileUri =
        "http://opcfoundation.org/UA-Profile/Transport/uatcp-uasc-uabinary";

    struct EndpointChoice {
        std::size_t endpoint = 0;
        std::size_t tokenPolicy = 0;
    };

    // The first of the servers (already reduced to Server and ClientAndServer records) whose
    // product URI, application URI and application name equal the wanted ones, ignoring case;
    // an empty wanted value matches every record.
    static std::optional<std::size_t> selectServer(const std::vector<ApplicationDescription>& servers,
                                                   const ServerInfo& wanted);

    // The first endpoint, in the server's order, with the wanted message security mode, the
    // standard URI of the wanted policy, the binary transport profile and a user token policy of
    // the token type. The security level plays no part.
    static std::optional<EndpointChoice> selectEndpoint(const std::vector<EndpointDescription>& endpoints,
                                                        const SecurityMode& wanted, UserIdentityTokenType tokenType);

    // The user token policy for the token type: first one whose secret is protected by a policy
    // of its own (Anonymous: any policy; UserName: Basic256Sha256, Basic256 or Basic128Rsa15),
    // else one with the None or an empty policy URI.
    static std::optional<std::size_t> selectTokenPolicy(const std::vector<UserTokenPolicy>& policies,
                                                        UserIdentityTokenType tokenType);
};

} // namespace TEV::OpcUa
