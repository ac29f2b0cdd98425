#pragma once

#include <string>

#include <opcua/messages/TcpMessages.h>
#include <opcua/types/ByteString.h>

namespace TEV::OpcUa {

// What the client asked for when it opened its secure channel. The security header of the
// OpenSecureChannel response must match it, or the channel is refused.
struct ExpectedChannelSecurity {
    // The policy URI the client put into its OpenSecureChannel request.
    std::string securityPolicyUri;
    // DER of the client's own application instance certificate.
    ByteString ownCertificate;
    // DER of the server certificate of the endpoint the client chose.
    ByteString serverCertificate;
};

class ChannelSecurityCheck {
public:
    // Throws OperationResult BadSecurityChecksFailed when the policy URI is not the one requested
    // or, under a policy other than None, when the receiver thumbprint is not the SHA-1 of our
    // own certificate or the sender certificate is not the chosen endpoint's server certificate.
    static void check(const AssymmetricAlgortrithmSecurityHeader& header, const ExpectedChannelSecurity& expected);

    // SHA-1 of a DER certificate, as a receiver-certificate thumbprint.
    static ByteString thumbprint(const ByteString& certificate);
};

} // namespace TEV::OpcUa
