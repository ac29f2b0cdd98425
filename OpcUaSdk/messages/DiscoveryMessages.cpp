/*
 * Shortens an endpoint's security policy URI to the part after '#', or returns it whole without
 * exactly two parts.
 */
#include <opcua/messages/DiscoveryMessages.h>

#include <opcua/types/Utils.h>

namespace TEV::OpcUa {

std::string EndpointDescription::getShortSecurityPolicy() const
{
    auto parts = Utils::splitString(securityPolicyUri, '#', 65535, '\0');
    if (parts.size() == 2) {
        return parts[1];
    }
    return securityPolicyUri;
}

} // namespace TEV::OpcUa
