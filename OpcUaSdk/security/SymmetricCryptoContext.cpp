/*
 * Derives the symmetric keys of a secure channel from the nonces of both sides. The constructor
 * takes key and block lengths from the policy; initialize then runs PRF once per direction and
 * cuts each output into signing key, encrypting key and initialization vector. Both nonces must be
 * in place before initialize, because they are the secret and the seed of the derivation.
 */
#include <opcua/security/SymmetricCryptoContext.h>

#include <opcua/security/SecurityPolicy.h>

#include <botan/exceptn.h>
#include <botan/mac.h>

#include <algorithm>
#include <string>

namespace TEV::OpcUa {

SymmetricCryptoContext::SymmetricCryptoContext() = default;

SymmetricCryptoContext::SymmetricCryptoContext(ChannelSecurityToken& token, std::shared_ptr<SecurityPolicy> policy,
                                               SecurityMode mode)
    : token(token), securityMode(mode)
{
    if (policy) {
        encryptionKeyLength = policy->getKeysizeForSymmetricEncryption();
        signatureKeyLength = policy->getKeysizeForSymmetricSignature();
        blockSize = policy->getSymmPlainTextBlockSize();
    }
}

void SymmetricCryptoContext::initialize()
{
    if (securityMode.messageSecurityMode == MessageSecurityMode::None) {
        return;
    }
    // This is the HMAC output length in bytes: 32 for SHA-256 and 20 for SHA-1.
    signatureSize = securityMode.policyId == SecurityPolicyId::Basic256Sha256 ? 32 : 20;

    const auto signingLength = static_cast<std::size_t>(std::max(signatureKeyLength, 0));
    const auto encryptingLength = static_cast<std::size_t>(std::max(encryptionKeyLength, 0));
    const auto vectorLength = static_cast<std::size_t>(std::max(blockSize, 0));
    // Basic256 asks for 24 + 32 + 16 = 72 bytes, Basic256Sha256 for 32 + 32 + 16 = 80.
    const auto length = static_cast<unsigned int>(signingLength + encryptingLength + vectorLength);

    // Both derivations run before anything is stored, so a refused nonce leaves no keys behind.
    const ByteString clientKeys = PRF(serverNonce, clientNonce, length);
    // The nonces swap their roles as secret and seed, which separates the keys of the two
    // directions; the peer must use the same order.
    const ByteString serverKeys = PRF(clientNonce, serverNonce, length);

    const auto split = [&](const ByteString& keys, ByteString& signing, ByteString& encrypting, ByteString& vector) {
        const uint8_t* bytes = keys.data();
        signing.assign(bytes, bytes + signingLength);
        encrypting.assign(bytes + signingLength, bytes + signingLength + encryptingLength);
        vector.assign(bytes + signingLength + encryptingLength, bytes + length);
    };
    split(clientKeys, clientSigningKey, clientEncryptingKey, clientInitializationVector);
    split(serverKeys, serverSigningKey, serverEncryptingKey, serverInitializationVector);
}

ByteString SymmetricCryptoContext::PRF(const ByteString& secret, const ByteString& seed, unsigned int length)
{
    ByteString result;
    if (length == 0) {
        return result;
    }
    const bool sha1 =
        securityMode.policyId == SecurityPolicyId::Basic128Rsa15 || securityMode.policyId == SecurityPolicyId::Basic256;
    auto mac = Botan::MessageAuthenticationCode::create_or_throw(sha1 ? "HMAC(SHA-1)" : "HMAC(SHA-256)");
    try {
        mac->set_key(secret.data(), secret.size());
    } catch (const Botan::Invalid_Key_Length&) {
        throw Botan::Internal_Error("The secret of " + std::to_string(secret.size()) +
                                    " bytes is too long for the PRF");
    }

    result.reserve(length);
    const std::size_t hashLength = mac->output_length();
    Botan::secure_vector<uint8_t> a(seed.begin(), seed.end()); // A(0)
    Botan::secure_vector<uint8_t> block(hashLength);
    while (result.size() < length) {
        // final() resets the message but keeps the key, so one MAC object serves the whole chain.
        mac->update(a);
        a = mac->final(); // A(i) = HMAC(A(i-1))
        mac->update(a);
        mac->update(seed.data(), seed.size());
        mac->final(block.data());
        // The last block is cut to fit: 72 bytes from 20-byte SHA-1 blocks take four rounds, and
        // the fourth contributes 12.
        const std::size_t take = std::min<std::size_t>(hashLength, length - result.size());
        result.insert(result.end(), block.begin(), block.begin() + static_cast<std::ptrdiff_t>(take));
    }
    return result;
}

} // namespace TEV::OpcUa
