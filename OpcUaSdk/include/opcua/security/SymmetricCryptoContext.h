#pragma once

#include <opcua/messages/SecureChannelMessages.h>
#include <opcua/security/SecurityMode.h>

namespace TEV::OpcUa {

// The derived symmetric keys of one security token of a secure channel. The codec reads only the
// token it was made for and its security mode: mode None means received chunks are neither
// signed nor encrypted.
class SymmetricCryptoContext {
public:
    SymmetricCryptoContext() = default;
    SymmetricCryptoContext(const ChannelSecurityToken& token, const SecurityMode& securityMode)
        : token(token), securityMode(securityMode) {}
    virtual ~SymmetricCryptoContext() = default;

    const ChannelSecurityToken& getSecurityToken() const { return token; }
    SecurityPolicyId getSecurityPolicyId() const { return securityMode.policyId; }
    const SecurityMode& getSecurityMode() const { return securityMode; }

private:
    ChannelSecurityToken token;
    SecurityMode securityMode = SecurityMode::noneSecureMode();
};

} // namespace TEV::OpcUa
