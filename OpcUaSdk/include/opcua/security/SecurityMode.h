#pragma once

#include <cstdint>

namespace TEV::OpcUa {

// Indexes the security policies' parameter tables.
enum class SecurityPolicyId : std::uint8_t {
    Invalid = 0,
    None = 1,
    Basic128Rsa15 = 2,
    Basic256 = 3,
    Basic256Sha256 = 4,
};

// Numbered as the OPC UA MessageSecurityMode enumeration; the value goes on the wire as is.
enum class MessageSecurityMode : std::uint32_t {
    Invalid = 0,
    None = 1,
    Sign = 2,
    SignAndEncrypt = 3,
};

struct SecurityMode {
    SecurityMode() = default;
    SecurityMode(SecurityPolicyId policyId, MessageSecurityMode messageSecurityMode)
        : policyId(policyId), messageSecurityMode(messageSecurityMode)
    {}

    static SecurityMode noneSecureMode() { return SecurityMode(SecurityPolicyId::None, MessageSecurityMode::None); }

    // Every policy other than None signs or encrypts with the application instance
    // certificate, whatever message security mode is asked for with it.
    bool requiresCertificate() const
    {
        return policyId != SecurityPolicyId::None && policyId != SecurityPolicyId::Invalid;
    }

    bool operator==(const SecurityMode& other) const = default;

    SecurityPolicyId policyId = SecurityPolicyId::Basic256Sha256;
    MessageSecurityMode messageSecurityMode = MessageSecurityMode::SignAndEncrypt;
};

} // namespace TEV::OpcUa
