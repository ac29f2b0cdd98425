#include <opcua/security/SecurityTexts.h>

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
    return shortName ? std::string(name) : policyUriPrefix() + name;
}

} // namespace TEV::OpcUa::Utils
