/*
 * Picks the server, the endpoint and the user token policy for a connection from lists of
 * descriptions. Each search takes the first match in list order and returns its index into the
 * caller's vector, or nullopt when nothing fits, so an index holds only while that vector is
 * unchanged. selectEndpoint calls selectTokenPolicy for each endpoint that fits the wanted
 * security and returns both indexes together.
 */
#include <opcua/client/EndpointSelection.h>

#include <opcua/runtime/TextUtils.h>
#include <opcua/security/SecurityPolicy.h>

namespace TEV::OpcUa {

std::optional<std::size_t> EndpointSelection::selectServer(const std::vector<ApplicationDescription>& servers,
                                                           const ServerInfo& wanted)
{
    // An empty wanted value matches anything, so a ServerInfo with all three fields empty selects
    // the first entry that is a server. Otherwise letter case is ignored: "urn:Plant" matches
    // "urn:plant".
    const auto matches = [](const std::string& wantedValue, const std::string& value) {
        return wantedValue.empty() || Utils::toLower(wantedValue) == Utils::toLower(value);
    };
    for (std::size_t index = 0; index < servers.size(); ++index) {
        const ApplicationDescription& server = servers[index];
        if (server.applicationType != ApplicationType::SERVER_0 &&
            server.applicationType != ApplicationType::CLIENTANDSERVER_2) {
            continue;
        }
        if (matches(wanted.productUri, server.productUri) && matches(wanted.applicationUri, server.applicationUri) &&
            matches(wanted.applicationName, server.applicationName.text)) {
            return index;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> EndpointSelection::selectTokenPolicy(const std::vector<UserTokenPolicy>& policies,
                                                                UserIdentityTokenType tokenType)
{
    const std::string secured[] = {SecurityPolicy::getUriForId(SecurityPolicyId::Basic256Sha256),
                                   SecurityPolicy::getUriForId(SecurityPolicyId::Basic256),
                                   SecurityPolicy::getUriForId(SecurityPolicyId::Basic128Rsa15)};
    for (std::size_t index = 0; index < policies.size(); ++index) {
        const UserTokenPolicy& policy = policies[index];
        if (policy.tokenType != tokenType) {
            continue;
        }
        if (tokenType == UserIdentityTokenType::ANONYMOUS_0) {
            return index;
        }
        if (tokenType == UserIdentityTokenType::USERNAME_1) {
            // The order of secured ranks nothing: the outer loop runs over the policies, so a
            // Basic256 policy at index 0 wins over a Basic256Sha256 one at index 1.
            for (const std::string& uri : secured) {
                if (policy.securityPolicyUri == uri) {
                    return index;
                }
            }
        }
    }
    // Second pass, for user names without a policy from the secured list and for the other token
    // types that are not anonymous. An empty URI counts like None here.
    const std::string none = SecurityPolicy::getUriForId(SecurityPolicyId::None);
    for (std::size_t index = 0; index < policies.size(); ++index) {
        const UserTokenPolicy& policy = policies[index];
        if (policy.tokenType == tokenType && (policy.securityPolicyUri.empty() || policy.securityPolicyUri == none)) {
            return index;
        }
    }
    return std::nullopt;
}

std::optional<EndpointSelection::EndpointChoice>
EndpointSelection::selectEndpoint(const std::vector<EndpointDescription>& endpoints, const SecurityMode& wanted,
                                  UserIdentityTokenType tokenType)
{
    const std::string policyUri = SecurityPolicy::getUriForId(wanted.policyId);
    for (std::size_t index = 0; index < endpoints.size(); ++index) {
        const EndpointDescription& endpoint = endpoints[index];
        if (endpoint.securityMode != wanted.messageSecurityMode || endpoint.securityPolicyUri != policyUri ||
            endpoint.transportProfileUri != binaryTransportProfileUri) {
            continue;
        }
        // An endpoint without a usable token policy is passed over and the search goes on with the
        // next one.
        if (const std::optional<std::size_t> token = selectTokenPolicy(endpoint.userIdentityTokens, tokenType)) {
            return EndpointChoice{index, *token};
        }
    }
    return std::nullopt;
}

} // namespace TEV::OpcUa
