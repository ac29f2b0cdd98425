/*
 * Turns message enumerations and endpoint descriptions into short English texts. The enumeration
 * overloads map known values to fixed words and fall back to "Invalid" or "Unknown" for a value
 * outside the enumeration. The endpoint overload joins policy, security mode and transport,
 * cutting well-known URI prefixes through the helpers at the top.
 */
#include <opcua/messages/MessageTexts.h>

#include <opcua/messages/BrowseMessages.h>
#include <opcua/messages/DiscoveryMessages.h>
#include <opcua/messages/SecureChannelMessages.h>

namespace TEV::OpcUa::Utils {

namespace {

const std::string& endpointPolicyUriPrefix()
{
    // Built once, on the first call, so the returned reference stays valid until the program ends.
    static const std::string prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
    return prefix;
}

const std::string& endpointTransportUriPrefix()
{
    static const std::string prefix = "http://opcfoundation.org/UA-Profile/Transport/";
    return prefix;
}

// A URI with another prefix comes back whole, so an unfamiliar policy or transport stays
// recognisable in the text.
std::string withoutUriPrefix(const std::string& uri, const std::string& prefix)
{
    return startsWith(uri, prefix) ? uri.substr(prefix.size()) : uri;
}

} // namespace

std::string toString(UserIdentityTokenType type)
{
    switch (type) {
    case UserIdentityTokenType::ANONYMOUS_0:
        return "Anonymous";
    case UserIdentityTokenType::USERNAME_1:
        return "UserName";
    case UserIdentityTokenType::CERTIFICATE_2:
        return "Certificate";
    case UserIdentityTokenType::ISSUEDTOKEN_3:
        return "IssuedToken";
    default:
        return "Invalid";
    }
}

std::string toString(SecurityTokenRequestType type)
{
    switch (type) {
    case SecurityTokenRequestType::Issue:
        return "Issue";
    case SecurityTokenRequestType::Renew:
        return "Renew";
    default:
        return "Invalid";
    }
}

std::string toString(NodeClass nodeClass)
{
    switch (nodeClass) {
    case NodeClass::object:
        return "Object";
    case NodeClass::variable:
        return "Variable";
    case NodeClass::method:
        return "Method";
    case NodeClass::objectType:
        return "ObjectType";
    case NodeClass::variableType:
        return "VariableType";
    case NodeClass::referenceType:
        return "ReferenceType";
    case NodeClass::dataType:
        return "DataType";
    case NodeClass::view:
        return "View";
    default:
        return "Unknown";
    }
}

// The form is policy-mode(transport): a policy URI that ends in "#Basic256Sha256" after the known
// prefix contributes just "Basic256Sha256".
std::string toString(const EndpointDescription& endpoint)
{
    return withoutUriPrefix(endpoint.securityPolicyUri, endpointPolicyUriPrefix()) + "-" +
           toString(endpoint.securityMode, "en") + "(" +
           withoutUriPrefix(endpoint.transportProfileUri, endpointTransportUriPrefix()) + ")";
}

} // namespace TEV::OpcUa::Utils
