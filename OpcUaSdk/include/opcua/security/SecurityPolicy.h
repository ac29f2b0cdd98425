#pragma once

#include <opcua/security/SecurityMode.h>

#include <botan/pk_keys.h>
#include <botan/pubkey.h>
#include <botan/x509cert.h>

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TEV::OpcUa {

// One connection's security policy: its parameters, the own certificate and key,
// the server certificate and key, and the RSA primitives message protection uses.
class SecurityPolicy {
public:
    SecurityPolicy() = default;
    SecurityPolicy(const SecurityPolicy&) = delete;
    SecurityPolicy& operator=(const SecurityPolicy&) = delete;

    // Throws CriticalErrorException when an input is missing or the id names no
    // policy with keys; Botan's own exceptions (bad algorithm, unusable key) pass through.
    void initialize(SecurityPolicyId id, std::shared_ptr<Botan::X509_Certificate> myCertificate,
                    std::shared_ptr<Botan::Private_Key> myPrivateKey,
                    std::shared_ptr<Botan::X509_Certificate> hisCertificate);

    SecurityPolicyId getPolicyId() const { return id; }
    SecurityPolicyId getId() const { return id; }
    std::string getPolicyUri() const { return getUriForId(id); }

    std::shared_ptr<Botan::PK_Signer> getAsymmetricSigner() const { return signer; }
    std::shared_ptr<Botan::PK_Verifier> getAsymmetricVerifier() const { return verifier; }
    std::shared_ptr<Botan::PK_Encryptor_EME> getAsymmetricEncryptor() const { return encryptor; }
    std::shared_ptr<Botan::PK_Decryptor_EME> getAsymmetricDecryptor() const { return decryptor; }
    std::shared_ptr<Botan::X509_Certificate> getMyCertificate() const { return myCertificate; }
    std::shared_ptr<Botan::X509_Certificate> getHisCertificate() const { return hisCertificate; }

    // Byte lengths for symmetric message protection; 0 for policies without keys.
    int getKeysizeForSymmetricSignature() const;
    int getKeysizeForSymmetricEncryption() const;
    int getSymmPlainTextBlockSize() const;
    int getCreateSessionClientNonceSize() const;

    // Largest plaintext of one RSA block for the server key; 256 without an encryptor.
    std::size_t getMaximumInputSize() const;
    // Bits of the server public key; 0 without one.
    std::size_t getReceiverCertificateKeyLength() const;

    void getAsymmetricSizesAndAlgorithm(int& plainTextBlockSize, int& cipherTextBlockSize, int& signatureSize,
                                        std::string& symmetricSignatureAlgorithm) const;

    static std::string getUriForId(SecurityPolicyId id);
    static SecurityPolicyId getIdForUri(const std::string& uri);

    static int getDerivedSignatureKeyLength(SecurityPolicyId id);
    static int getMinAsymmetricKeyLength(SecurityPolicyId id);
    static int getMaxAsymmetricKeyLength(SecurityPolicyId id);
    static const std::string& getKeyDerivationAlgorithm(SecurityPolicyId id);
    static const std::string& getCertificateSignatureAlgorithm(SecurityPolicyId id);

    // Tables indexed by SecurityPolicyId, in bits or Botan-independent names.
    static const std::vector<int> derivedSignatureKeyLength;
    static const std::vector<int> minAsymmetricKeyLength;
    static const std::vector<int> maxAsymmetricKeyLength;
    static const std::vector<std::string> keyDerivationAlgorithm;
    static const std::vector<std::string> certificateSignatureAlgorithm;

    // Policy URI to id; the empty URI means None. Not const: the library runtime
    // empties it when it closes.
    static std::map<std::string, SecurityPolicyId> mapUriToId;

private:
    SecurityPolicyId id = SecurityPolicyId::Basic256;
    std::shared_ptr<Botan::PK_Signer> signer;
    std::shared_ptr<Botan::PK_Verifier> verifier;
    std::shared_ptr<Botan::PK_Encryptor_EME> encryptor;
    std::shared_ptr<Botan::PK_Decryptor_EME> decryptor;
    std::shared_ptr<Botan::X509_Certificate> myCertificate;
    std::shared_ptr<Botan::Private_Key> myPrivateKey;
    std::shared_ptr<Botan::X509_Certificate> hisCertificate;
    std::unique_ptr<Botan::Public_Key> hisPublicKey;
};

} // namespace TEV::OpcUa
