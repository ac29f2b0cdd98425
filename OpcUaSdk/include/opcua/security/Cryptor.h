#pragma once

#include <opcua/types/RequestResponseTypeId.h>
#include <opcua/security/SecurityMode.h>
#include <opcua/types/ByteString.h>

#include <boost/filesystem/path.hpp>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace Botan {
class Private_Key;
class RandomNumberGenerator;
class X509_Certificate;
} // namespace Botan

namespace TEV::OpcUa {

class DataBuffer;
class OpcUaCertificateStore;
class SecurityPolicy;
class SymmetricCryptoContext;

// Message-security engine of one secure channel, shared by the connection, its codec and its
// transport. It owns the channel's security policy and random generator, makes the client
// nonces, and protects every outgoing chunk (size, padding, signature, encryption) and checks
// every incoming one: RSA for OpenSecureChannel, HMAC and AES-CBC with the keys of the chunk's
// security token for everything else.
//
// A protected chunk: message header (8: type, chunk type, size), secure channel id (4),
// security header, then the part that is encrypted: sequence header (8), body, padding
// (encrypted chunks only: PaddingSize bytes of PaddingSize, the PaddingSize byte, and under
// RSA keys above 2048 bits one more byte with PaddingSize / 256), signature (signed chunks:
// over every byte before it).
class Cryptor {
public:
    Cryptor();
    virtual ~Cryptor() = default;
    Cryptor(const Cryptor&) = delete;
    Cryptor& operator=(const Cryptor&) = delete;

    // Prepares the engine for one channel with the instance certificate and key the store holds
    // for certificatePolicy. A missing certificate or key is logged here and then reported by the
    // policy as CriticalErrorException for any policy but None.
    void initialize(std::shared_ptr<OpcUaCertificateStore>& store, SecurityPolicyId certificatePolicy,
                    SecurityPolicyId policyId, MessageSecurityMode mode,
                    std::shared_ptr<Botan::X509_Certificate>& serverCertificate);

    // The same with the own certificate and key given directly.
    void initialize(SecurityPolicyId policyId, MessageSecurityMode mode,
                    std::shared_ptr<Botan::X509_Certificate> myCertificate,
                    std::shared_ptr<Botan::Private_Key> myPrivateKey,
                    std::shared_ptr<Botan::X509_Certificate> serverCertificate);

    // Fresh client nonces. The URI does not matter: the Cryptor's own policy and mode decide.
    virtual ByteString generateClientNonceForOpenSecureChannelRequest(const std::string& securityPolicyUri);
    virtual ByteString generateClientNonceForCreateSessionRequest(const std::string& securityPolicyUri);

    // Completes one outgoing chunk: counts it (turning it into an abort chunk when it is the last
    // one the peer accepts but more would follow), then writes the message size and pads, signs and
    // encrypts it as policy, mode and typeId ask. The buffer object keeps its identity; its bytes
    // become the protected chunk. context holds the keys of the token (unused for OpenSecureChannel).
    virtual void finalizeMessage(std::shared_ptr<DataBuffer>& chunk, unsigned int sequenceHeaderPosition,
                                 RequestResponseTypeId typeId, std::shared_ptr<SymmetricCryptoContext>& context);

    // Decrypts and verifies a received OpenSecureChannel chunk from its read position (which
    // stays) on, in place. Throws OperationResult BadDecodingError on a bad signature or structure;
    // a block the own key cannot decrypt fails with Botan's Decoding_Error.
    virtual void asymmetricDecryptAndVerify(std::shared_ptr<DataBuffer>& chunk);

    // Decrypts and verifies a received chunk with the server keys of its token. chunk is made to
    // point to a new buffer without padding and signature, read position on the sequence header;
    // the original buffer is never changed. Throws OperationResult BadDecodingError on failure.
    virtual void symmetricDecryptAndVerify(std::shared_ptr<DataBuffer>& chunk, SymmetricCryptoContext& context);

    // The policy whose protection received OpenSecureChannel chunks carry; above None the codec
    // has them decrypted and verified.
    virtual SecurityPolicyId getPolicyId() const;

    // Thumbprints of the receiver certificate are not checked.
    bool validateCertificateThumbprint(const ByteString&) const { return true; }

    // RSA-encrypts any number of bytes for the server key, one block per maximum-input-sized
    // piece. Empty when there is nothing to encrypt or no encryptor.
    std::vector<unsigned char> encrypt(unsigned char* data, unsigned int length);

    std::shared_ptr<Botan::RandomNumberGenerator> getRng() const { return rng; }
    std::shared_ptr<SecurityPolicy> getSecurityPolicy() const { return securityPolicy; }
    MessageSecurityMode getMessageSecurityMode() const { return messageSecurityMode; }
    std::shared_ptr<Botan::X509_Certificate> getMyCertificate(bool = false) const;
    std::shared_ptr<Botan::X509_Certificate> getHisCertificate() const;
    // SHA-1 fingerprint as "AB:CD:..."; empty without a server certificate.
    std::string getHisCertificateFingerprint() const;

    // Write the content to the file, creating missing parent folders. Open and write failures are
    // not reported; a folder that cannot be made throws the file-system error.
    static void save(const std::vector<unsigned char>& bytes, const boost::filesystem::path& path);
    static void save(const std::string& text, const boost::filesystem::path& path);
    static void save(const std::string& text, const std::string& fileName);

private:
    Botan::RandomNumberGenerator& randomGenerator() const;
    void finalizeAsymmetric(DataBuffer& chunk, unsigned int sequenceHeaderPosition);
    void finalizeSymmetric(DataBuffer& chunk, unsigned int sequenceHeaderPosition, SymmetricCryptoContext* context);

    std::shared_ptr<Botan::RandomNumberGenerator> rng;
    std::shared_ptr<SecurityPolicy> securityPolicy;
    MessageSecurityMode messageSecurityMode = MessageSecurityMode::Invalid;
    std::shared_ptr<OpcUaCertificateStore> certificateStore;
};

} // namespace TEV::OpcUa
