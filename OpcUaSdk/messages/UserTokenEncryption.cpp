/*
 * Builds the user name token for activating a session, with the password protected as the
 * applicable security policy demands. The token policy's URI decides, or the endpoint's if that is
 * empty. Under None the password bytes are copied as they are; otherwise length, password and
 * server nonce are joined and encrypted with the public key from the server's certificate.
 * Failures detected here are thrown as OperationResult, so the caller gets no partly filled token.
 */
#include <opcua/messages/UserTokenEncryption.h>

#include <opcua/security/SecurityPolicy.h>
#include <opcua/types/OperationResult.h>
#include <opcua/types/StatusCode.h>

#include <botan/pubkey.h>
#include <botan/rng.h>
#include <botan/x509cert.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace TEV::OpcUa {

SecurityPolicyId UserTokenEncryption::effectivePolicy(const std::string& tokenPolicyUri,
                                                      const std::string& endpointPolicyUri)
{
    // An empty URI in the token policy does not mean None: the endpoint's policy applies.
    return SecurityPolicy::getIdForUri(tokenPolicyUri.empty() ? endpointPolicyUri : tokenPolicyUri);
}

std::shared_ptr<UserNameIdentityToken>
UserTokenEncryption::makeUserNameToken(const std::string& policyId, const std::string& userName,
                                       const std::string& password, const std::string& tokenPolicyUri,
                                       const std::string& endpointPolicyUri, const ByteString& serverCertificate,
                                       const ByteString& serverNonce, Botan::RandomNumberGenerator& rng)
{
    const SecurityPolicyId policy = effectivePolicy(tokenPolicyUri, endpointPolicyUri);
    auto token = std::make_shared<UserNameIdentityToken>();
    token->policyId = policyId;
    token->userName = userName;
    token->securityPolicyUri = SecurityPolicy::getUriForId(policy);

    // Returns before the certificate and nonce are touched, so both may be empty under this
    // policy.
    if (policy == SecurityPolicyId::None) {
        token->password.assign(password.begin(), password.end());
        return token;
    }
    if (policy == SecurityPolicyId::Invalid) {
        // Never fall back to sending the password in clear.
        throw OperationResult(StatusCode::BadSecurityPolicyRejected,
                              fmt::format("Unknown security policy of the user token policy: '{}'.",
                                          tokenPolicyUri.empty() ? endpointPolicyUri : tokenPolicyUri));
    }

    std::unique_ptr<Botan::Public_Key> serverKey;
    // Parsing the certificate and loading its key can both throw; either failure is reported as
    // BadCertificateInvalid with the cause in the text.
    try {
        const Botan::X509_Certificate certificate(serverCertificate.data(), serverCertificate.size());
        serverKey = certificate.load_subject_public_key();
    } catch (const std::exception& error) {
        throw OperationResult(
            StatusCode::BadCertificateInvalid,
            fmt::format("Cannot encrypt the user password: server certificate unusable: {}", error.what()));
    }

    const bool rsa15 = policy == SecurityPolicyId::Basic128Rsa15;
    // The announced algorithm and the padding given to the encryptor both follow rsa15 and must
    // change together, or the server would decrypt with the wrong padding.
    token->encryptionAlgorithm = rsa15 ? rsa15Uri : rsaOaepUri;
    Botan::PK_Encryptor_EME encryptor(*serverKey, rng, rsa15 ? "EME-PKCS1-v1_5" : "EME1(SHA-1)");

    // The secret: its length (UInt32, of password and nonce), the password, the server nonce.
    const uint64_t secretLength = static_cast<uint64_t>(password.size()) + serverNonce.size();
    if (secretLength > 0x7FFFFFFFu) {
        throw OperationResult(StatusCode::BadIdentityTokenInvalid, "The user password is too long to be encrypted.");
    }
    std::vector<uint8_t> plain;
    plain.reserve(4 + secretLength);
    // Writes the length with the lowest byte first. A password of 8 bytes and a nonce of 32 give
    // 40, written as 28 00 00 00 in hexadecimal; the prefix does not count itself, so plain holds
    // 44 bytes.
    for (int shift = 0; shift < 32; shift += 8) {
        plain.push_back(static_cast<uint8_t>(secretLength >> shift));
    }
    plain.insert(plain.end(), password.begin(), password.end());
    plain.insert(plain.end(), serverNonce.begin(), serverNonce.end());

    // Longer secrets are encrypted block by block, as every RSA encryption of the standard.
    const size_t blockSize = encryptor.maximum_input_size();
    // With a block size of 0 the loop below would never advance.
    if (blockSize == 0) {
        throw OperationResult(StatusCode::BadCertificateInvalid,
                              "Cannot encrypt the user password: server key too short.");
    }
    ByteString cipher;
    // The last block may be shorter: with a block size of 214, a plain text of 300 bytes is
    // encrypted as 214 and 86 bytes, and the two results are appended in order.
    for (size_t offset = 0; offset < plain.size(); offset += blockSize) {
        const size_t length = std::min(blockSize, plain.size() - offset);
        const std::vector<uint8_t> block = encryptor.encrypt(plain.data() + offset, length, rng);
        cipher.insert(cipher.end(), block.begin(), block.end());
    }
    std::fill(plain.begin(), plain.end(), 0);
    token->password = std::move(cipher);
    return token;
}

} // namespace TEV::OpcUa
