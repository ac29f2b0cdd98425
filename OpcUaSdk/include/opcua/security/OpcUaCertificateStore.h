#pragma once

#include <opcua/types/ApplicationDescription.h>
#include <opcua/security/CertificateSettings.h>
#include <opcua/types/ByteString.h>
#include <opcua/types/OperationResult.h>

#include <botan/pk_keys.h>
#include <botan/rng.h>
#include <botan/x509_crl.h>
#include <botan/x509cert.h>
#include <botan/x509self.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace TEV::OpcUa {

using CertificatePtr = std::shared_ptr<Botan::X509_Certificate>;
using PrivateKeyPtr = std::shared_ptr<Botan::Private_Key>;
using CrlPtr = std::shared_ptr<Botan::X509_CRL>;
using CertificateFields = std::map<std::string, std::string>;

// Supplies the password that protects stored private keys ("" stores them unencrypted).
using PasswordProvider = std::function<std::string()>;
// Fills the options of a certificate about to be made (subject, validity, CA settings).
using CertificateOptionsCallback = std::function<void(Botan::X509_Cert_Options&)>;

// Text of a CRL revocation reason code.
std::string crlReasonCodeToString(uint32_t reasonCode);

// The certificate store of the OPC UA client: the own CA, the own instance
// certificates and keys, the trusted, issuer and rejected lists and the
// revocation lists. Generation, chain building, validation and descriptions are
// implemented here once; derived stores provide the storage.
class OpcUaCertificateStore {
public:
    OpcUaCertificateStore() = default;
    OpcUaCertificateStore(const OpcUaCertificateStore&) = delete;
    OpcUaCertificateStore& operator=(const OpcUaCertificateStore&) = delete;
    virtual ~OpcUaCertificateStore();

    // Collects the certificate and its parents (each proven by its signature).
    // `trusted` is set when the certificate itself is in the trusted list or a
    // parent in the chain is; key identifiers alone never make a certificate trusted.
    virtual OperationResult buildCertificatesChain(const Botan::X509_Certificate& certificate,
                                                   std::vector<CertificatePtr>& chain, bool& trusted);
    virtual OperationResult findParentCertificate(const Botan::X509_Certificate& certificate,
                                                  const std::vector<CertificatePtr>& candidates,
                                                  CertificatePtr& parent);
    virtual OperationResult addTrustedCertificate(const Botan::X509_Certificate& certificate) = 0;
    virtual OperationResult getTrustedCertificates(std::vector<CertificatePtr>& certificates) = 0;
    virtual OperationResult getTrustedCertificate(const std::string& id, CertificatePtr& certificate) = 0;
    virtual OperationResult getIssuerCertificate(const std::string& id, CertificatePtr& certificate) = 0;
    virtual OperationResult getRejectedCertificate(const std::string& id, CertificatePtr& certificate) = 0;
    virtual OperationResult addIssuerCertificate(const Botan::X509_Certificate& certificate) = 0;
    virtual OperationResult getIssuerCertificates(std::vector<CertificatePtr>& certificates) = 0;
    virtual OperationResult getRejectedCertificates(std::vector<CertificatePtr>& certificates) = 0;
    virtual OperationResult saveCaCertificate(const Botan::X509_Certificate& certificate) = 0;
    virtual OperationResult getCaCertificate(CertificatePtr& certificate) = 0;
    virtual OperationResult saveCaCrl(const std::string& policyName, const Botan::X509_CRL& crl) = 0;
    virtual OperationResult getCaCrl(const std::string& policyName, CrlPtr& crl) = 0;
    virtual OperationResult getCrls(std::vector<CrlPtr>& crls) = 0;
    virtual OperationResult addCrl(const Botan::X509_Certificate& issuer, const Botan::X509_CRL& crl) = 0;
    virtual OperationResult getCrl(const Botan::X509_Certificate& issuer, CrlPtr& crl) = 0;
    virtual OperationResult saveCaPrivateKey(const Botan::Private_Key& key) = 0;
    virtual OperationResult getCaPrivateKey(PrivateKeyPtr& key) = 0;
    virtual OperationResult saveInstanceCertificate(const std::string& policyName,
                                                    const Botan::X509_Certificate& certificate) = 0;
    virtual OperationResult getInstanceCertificate(const std::string& policyName, CertificatePtr& certificate) = 0;
    virtual OperationResult saveInstancePrivateKey(const std::string& policyName, const Botan::Private_Key& key) = 0;
    virtual OperationResult getInstancePrivateKey(const std::string& policyName, PrivateKeyPtr& key) = 0;
    // Checks a peer certificate: trust, revocation, validity, host name (exact,
    // case-insensitive, against every DNS name and IP address of the
    // certificate), application URI and key usage, relaxed by `rules`.
    virtual OperationResult validateCertificate(const Botan::X509_Certificate& certificate,
                                                const ApplicationDescription& peerDescription,
                                                const ValidationRules& rules, ApplicationType applicationType,
                                                const std::string& endpointUrl);
    virtual OperationResult saveAsRejected(std::shared_ptr<Botan::X509_Certificate> certificate) = 0;
    virtual OperationResult generateCaCertificate(CertificatePtr& certificate, PrivateKeyPtr& key);
    virtual OperationResult generateCrl(const Botan::X509_Certificate& caCertificate, const Botan::Private_Key& caKey,
                                        CrlPtr& crl);
    // The CA certificate and key are read only when the instance certificate is
    // issued by the CA; they may be empty for a self-signed one.
    virtual OperationResult generateInstanceCertificate(const std::string& policyName, ApplicationType applicationType,
                                                        const CertificatePtr& caCertificate, const PrivateKeyPtr& caKey,
                                                        CertificatePtr& certificate, PrivateKeyPtr& key);
    virtual CertificateFields getCertificateFields(const Botan::X509_Certificate& certificate);
    virtual void getCrlFields(const Botan::X509_CRL& crl, CertificateFields& fields,
                              std::vector<CertificateFields>& revokedEntries);
    virtual OperationResult getCrl(const std::string& id, CrlPtr& crl) = 0;
    virtual OperationResult deleteTrustedCertificate(const std::string& id) = 0;
    virtual OperationResult deleteIssuerCertificate(const std::string& id) = 0;
    virtual OperationResult deleteRejectedCertificate(const std::string& id) = 0;
    virtual OperationResult deleteCrl(const std::string& id) = 0;
    virtual OperationResult clearTrustedCerts() = 0;
    virtual OperationResult clearIssuerCerts() = 0;

    // Makes a new random generator and keeps the three callables; creates no certificate.
    OperationResult Init(PasswordProvider passwordProvider, CertificateOptionsCallback caOptionsCallback,
                         CertificateOptionsCallback instanceOptionsCallback);
    std::shared_ptr<Botan::RandomNumberGenerator> getRandomNumberGenerator() const;

    // Writes `key` as PKCS #8 PEM, encrypted with the password provider's
    // password unless that is empty, into a file only the owner can read
    // (mode 0600, missing folders created with mode 0700). Returns an empty
    // text on success and the error otherwise.
    std::string savePrivateKeyToFile(const Botan::Private_Key& key, const std::string& fileName);

    bool isParent(const Botan::X509_Certificate& child, const Botan::X509_Certificate& candidate) const;
    bool isSignedBy(const Botan::X509_CRL& crl, const Botan::X509_Certificate& certificate) const;
    static std::string getCommonName(const Botan::X509_Certificate& certificate);
    // Reads DER certificates that follow each other in `bytes`.
    static OperationResult decodeFromDerBuffer(ByteString bytes, std::vector<CertificatePtr>& certificates);

protected:
    // Steps of validateCertificate.
    OperationResult checkCertificatePath(const Botan::X509_Certificate& certificate,
                                         const std::vector<CertificatePtr>& chain, const ValidationRules& rules);
    OperationResult checkCertificateHostName(const Botan::X509_Certificate& certificate, const std::string& url,
                                             const ValidationRules& rules);

    std::shared_ptr<Botan::RandomNumberGenerator> randomNumberGenerator;
    PasswordProvider passwordProvider;
    CertificateOptionsCallback caOptionsCallback;
    CertificateOptionsCallback instanceOptionsCallback;
};

} // namespace TEV::OpcUa
