#pragma once

#include <opcua/security/OpcUaCertificateStore.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace TEV::OpcUa {

// The certificate store that keeps a client's whole PKI in one folder tree:
//
//   own/certs/public_Basic256Sha256.der    instance certificate (every policy)
//   own/private/private_Basic256Sha256.pem instance key, PKCS #8 PEM, mode 0600
//   own/certs/ca-cert.der, ca-cert.crl     own CA certificate and its CRL
//   own/private/ca-key.pem                 own CA key, PKCS #8 PEM, mode 0600
//   trusted/certs, issuers/certs, rejected DER certificates named "<thumbprint>.der"
//   crl                                    added CRLs named "<issuer thumbprint>.crl"
//
// A thumbprint is the SHA-1 fingerprint of the DER encoding as 40 upper-case
// hexadecimal digits. The own CA, its CRL and the instance certificate are made
// when first requested; a certificate and its key are always kept or replaced
// together.
class OpcUaFileCertificateStore : public OpcUaCertificateStore {
public:
    OpcUaFileCertificateStore();
    ~OpcUaFileCertificateStore() override;

    // Keeps the root folder as given; creates no folder and reads no file.
    OperationResult Init(const std::string& rootFolder, PasswordProvider passwordProvider,
                         CertificateOptionsCallback caOptionsCallback,
                         CertificateOptionsCallback instanceOptionsCallback);

    // One instance certificate and key serve every security policy, so the
    // policy name does not change these names.
    std::string getInstanceCertificateFileName(const std::string& policyName) const;
    std::string getInstancePrivateKeyfileName(const std::string& policyName) const;
    std::string getCaCertificateFileName(const std::string& policyName) const;
    std::string getCaPrivateKeyFileName(const std::string& policyName) const;
    std::string getCaCrlFileName(const std::string& policyName) const;

    std::string getCrlFileName(const Botan::X509_Certificate& issuer) const;
    std::string getTrustedCertificatesFolderName() const;
    std::string getIssuerCertificatesFolderName() const;
    std::string getRejectedCertificatesFolderName() const;
    std::string getCrlFolderName() const;

    OperationResult addTrustedCertificate(const Botan::X509_Certificate& certificate) override;
    OperationResult getTrustedCertificates(std::vector<CertificatePtr>& certificates) override;
    OperationResult getTrustedCertificate(const std::string& id, CertificatePtr& certificate) override;
    OperationResult getIssuerCertificate(const std::string& id, CertificatePtr& certificate) override;
    OperationResult getRejectedCertificate(const std::string& id, CertificatePtr& certificate) override;
    OperationResult addIssuerCertificate(const Botan::X509_Certificate& certificate) override;
    OperationResult getIssuerCertificates(std::vector<CertificatePtr>& certificates) override;
    OperationResult getRejectedCertificates(std::vector<CertificatePtr>& certificates) override;
    OperationResult saveCaCertificate(const Botan::X509_Certificate& certificate) override;
    OperationResult getCaCertificate(CertificatePtr& certificate) override;
    OperationResult saveCaCrl(const std::string& policyName, const Botan::X509_CRL& crl) override;
    OperationResult getCaCrl(const std::string& policyName, CrlPtr& crl) override;
    OperationResult getCrls(std::vector<CrlPtr>& crls) override;
    OperationResult addCrl(const Botan::X509_Certificate& issuer, const Botan::X509_CRL& crl) override;
    OperationResult getCrl(const Botan::X509_Certificate& issuer, CrlPtr& crl) override;
    OperationResult saveCaPrivateKey(const Botan::Private_Key& key) override;
    OperationResult getCaPrivateKey(PrivateKeyPtr& key) override;
    OperationResult saveInstanceCertificate(const std::string& policyName,
                                            const Botan::X509_Certificate& certificate) override;
    OperationResult getInstanceCertificate(const std::string& policyName, CertificatePtr& certificate) override;
    OperationResult saveInstancePrivateKey(const std::string& policyName, const Botan::Private_Key& key) override;
    OperationResult getInstancePrivateKey(const std::string& policyName, PrivateKeyPtr& key) override;
    OperationResult saveAsRejected(std::shared_ptr<Botan::X509_Certificate> certificate) override;
    OperationResult getCrl(const std::string& id, CrlPtr& crl) override;
    OperationResult deleteTrustedCertificate(const std::string& id) override;
    OperationResult deleteIssuerCertificate(const std::string& id) override;
    OperationResult deleteRejectedCertificate(const std::string& id) override;
    OperationResult deleteCrl(const std::string& id) override;
    OperationResult clearTrustedCerts() override;
    OperationResult clearIssuerCerts() override;

    OperationResult deleteCrlForCertificate(const Botan::X509_Certificate& issuer);

    // The thumbprint that names `certificate` in the lists and the CRL folder.
    static std::string getThumbprint(const Botan::X509_Certificate& certificate);

private:
    // Identity of a file's current content as far as the file system tells it.
    struct FileStamp {
        uint64_t device = 0;
        uint64_t inode = 0;
        int64_t size = 0;
        int64_t modifiedSeconds = 0;
        int64_t modifiedNanoseconds = 0;
        bool operator==(const FileStamp&) const = default;
    };
    // Stamps of a certificate and key file that were last found to load and
    // belong together, so that an encrypted key is not decrypted on every call.
    struct PairStamp {
        FileStamp certificate;
        FileStamp key;
        bool operator==(const PairStamp&) const = default;
    };
    enum class ListKind { Trusted, Issuer, Rejected };

    static std::optional<FileStamp> stampOf(const std::string& path);
    // Empty when both files load and the key belongs to the certificate; else why not.
    std::string checkPair(const std::string& certificateFile, const std::string& keyFile,
                          std::optional<PairStamp>& checked);
    void moveAside(const std::string& path);

    std::string listFolder(ListKind kind) const;
    // Trusted and issuer certificates that cannot be read are skipped (see warnUnreadable): one
    // bad file must not stop every validation. The rejected list reports such a file.
    OperationResult listCertificates(ListKind kind, std::vector<CertificatePtr>& certificates);
    // The CRLs of the crl folder; with skipUnreadable, a file that does not load is skipped with a
    // warning instead of ending the listing.
    OperationResult readCrlFolder(std::vector<CrlPtr>& crls, bool skipUnreadable);
    OperationResult deleteCrlFile(const std::string& fileName);
    bool isOwnCaCertificate(const Botan::X509_Certificate& certificate);
    // Logs a warning naming a list entry that is skipped, once for as long as the file stays as
    // it is: lists are read on every validation.
    void warnUnreadable(const std::string& path, const std::string& reason);
    OperationResult getListedCertificate(ListKind kind, const std::string& id, CertificatePtr& certificate);
    OperationResult addListedCertificate(ListKind kind, const Botan::X509_Certificate& certificate);
    OperationResult deleteListedCertificate(ListKind kind, const std::string& id);
    OperationResult clearList(ListKind kind);
    OperationResult generateCaPair();
    OperationResult generateInstancePair(const std::string& policyName, bool selfSigned);
    PrivateKeyPtr loadPrivateKey(const std::string& fileName);

    std::string rootFolder;
    std::string trustedFolderName = "trusted/certs";
    std::string issuerFolderName = "issuers/certs";
    std::string rejectedFolderName = "rejected";
    std::recursive_mutex storeLock;
    std::optional<PairStamp> checkedCaPair;
    std::optional<PairStamp> checkedInstancePair;
    std::mutex unreadableLock;
    std::map<std::string, std::optional<FileStamp>> reportedUnreadable;
};

} // namespace TEV::OpcUa
