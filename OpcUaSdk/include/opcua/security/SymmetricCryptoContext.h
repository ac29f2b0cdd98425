#pragma once

#include <opcua/security/ChannelSecurityToken.h>
#include <opcua/security/SecurityMode.h>
#include <opcua/types/ByteString.h>

#include <cstdint>
#include <memory>

namespace TEV::OpcUa {

class SecurityPolicy;

// The keys of one security token of a secure channel: the two nonces of the
// OpenSecureChannel exchange that issued or renewed the token and the signing
// key, encryption key and initialization vector derived from them for each
// direction. Written once before it is published to the token table, then only read.
class SymmetricCryptoContext {
public:
    SymmetricCryptoContext();
    SymmetricCryptoContext(ChannelSecurityToken& token, std::shared_ptr<SecurityPolicy> policy, SecurityMode mode);
    // A context without key lengths, for a token whose chunks are neither signed nor encrypted.
    SymmetricCryptoContext(const ChannelSecurityToken& token, const SecurityMode& securityMode)
        : token(token), securityMode(securityMode)
    {}

    // Derives the six keys from the nonces; nothing happens under message security mode None.
    // A nonce too long to key the MAC fails with Botan's Internal_Error and leaves no keys.
    void initialize();

    // P_SHA1 for Basic128Rsa15 and Basic256, P_SHA256 otherwise: the P_hash of the
    // TLS pseudo-random function, keyed with the secret.
    ByteString PRF(const ByteString& secret, const ByteString& seed, unsigned int length);

    const ChannelSecurityToken& getSecurityToken() const { return token; }
    SecurityPolicyId getSecurityPolicyId() const { return securityMode.policyId; }
    const SecurityMode& getSecurityMode() const { return securityMode; }

    ChannelSecurityToken token;
    ByteString clientNonce;
    ByteString clientSigningKey;
    ByteString clientEncryptingKey;
    ByteString clientInitializationVector;
    ByteString serverNonce;
    ByteString serverSigningKey;
    ByteString serverEncryptingKey;
    ByteString serverInitializationVector;
    int32_t encryptionKeyLength = 0;
    int32_t signatureKeyLength = 0;
    int32_t blockSize = 0;
    int32_t signatureSize = 0;
    SecurityMode securityMode = SecurityMode::noneSecureMode();
};

} // namespace TEV::OpcUa
