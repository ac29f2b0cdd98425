#pragma once

#include <opcua/messages/SessionMessages.h>
#include <opcua/security/SecurityMode.h>
#include <opcua/types/ByteString.h>

#include <memory>
#include <string>

namespace Botan {
class RandomNumberGenerator;
} // namespace Botan

namespace TEV::OpcUa {

// Protects the secret of a user-name identity token before ActivateSession sends it. The secret
// is encrypted under the security policy of the server's user token policy; a token policy that
// names no policy stands for the policy of the endpoint the session runs on. Only when that
// policy is None does the password travel as it is.
class UserTokenEncryption {
public:
    static constexpr const char* rsaOaepUri = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
    static constexpr const char* rsa15Uri = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";

    // The policy under which the token's secret is protected. Unknown URIs give Invalid.
    static SecurityPolicyId effectivePolicy(const std::string& tokenPolicyUri, const std::string& endpointPolicyUri);

    // A user-name token for the given user token policy (policyId and securityPolicyUri of the
    // server's UserTokenPolicy). Under a policy other than None the password is sent as the
    // encrypted secret of the standard (length, password and server nonce, encrypted with the
    // server certificate's key) and encryptionAlgorithm names the algorithm.
    // Throws OperationResult: BadSecurityPolicyRejected when the policy is not known,
    // BadCertificateInvalid when the server certificate cannot be read, BadIdentityTokenInvalid
    // when the secret is too long to be encrypted.
    static std::shared_ptr<UserNameIdentityToken>
    makeUserNameToken(const std::string& policyId, const std::string& userName, const std::string& password,
                      const std::string& tokenPolicyUri, const std::string& endpointPolicyUri,
                      const ByteString& serverCertificate, const ByteString& serverNonce,
                      Botan::RandomNumberGenerator& rng);
};

} // namespace TEV::OpcUa
