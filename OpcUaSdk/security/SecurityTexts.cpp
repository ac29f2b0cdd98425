/*
 * Turns security modes, policies and certificate name attributes into readable text. Modes and
 * policies outside the known values become "Invalid" instead of raising an error. The functions
 * share no state beyond constants built on first use, and the locale argument does not change the
 * result.
 */
#include <opcua/security/SecurityTexts.h>

#include <botan/asn1_obj.h>

namespace TEV::OpcUa::Utils {

namespace {

const std::string& policyUriPrefix()
{
    static const std::string prefix = "http://opcfoundation.org/UA/SecurityPolicy#";
    return prefix;
}

} // namespace

std::string toString(MessageSecurityMode mode, const std::string&)
{
    switch (mode) {
    case MessageSecurityMode::None:
        return "None";
    case MessageSecurityMode::Sign:
        return "Sign";
    case MessageSecurityMode::SignAndEncrypt:
        return "Sign & Encrypt";
    default:
        return "Invalid";
    }
}

std::string toString(const SecurityMode& mode, const std::string& locale)
{
    return toString(mode.messageSecurityMode, locale);
}

std::string toString(SecurityPolicyId policy, bool shortName)
{
    const char* name = nullptr;
    switch (policy) {
    case SecurityPolicyId::None:
        name = "None";
        break;
    case SecurityPolicyId::Basic128Rsa15:
        name = "Basic128Rsa15";
        break;
    case SecurityPolicyId::Basic256:
        name = "Basic256";
        break;
    case SecurityPolicyId::Basic256Sha256:
        name = "Basic256Sha256";
        break;
    default:
        return "Invalid";
    }
    // The long form puts the URI prefix in front; the "Invalid" returned above comes without it in
    // both forms.
    return shortName ? std::string(name) : policyUriPrefix() + name;
}

std::string distinguishedNameAttribute(const std::string& attribute)
{
    static const std::string domainComponentOid = "0.9.2342.19200300.100.1.25";
    static const std::string domainComponentName = Botan::OID(domainComponentOid).to_formatted_string();
    // Accepts the dotted number as well as the name Botan prints for it.
    if (attribute == domainComponentOid || attribute == domainComponentName) {
        return "DC";
    }
    std::string name = attribute;
    // "X520.CommonName" loses its five-character prefix here and ends as "Common Name";
    // "X520.Country" becomes just "Country".
    if (const auto prefix = name.find("X520."); prefix != std::string::npos) {
        name.erase(prefix, 5);
    }
    if (name == "CommonName") {
        return "Common Name";
    }
    if (name == "OrganizationalUnit") {
        return "Organizational Unit";
    }
    return name;
}

} // namespace TEV::OpcUa::Utils
