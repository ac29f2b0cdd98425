/*
 * Lets tests run certificate handling in memory and mint the certificates it needs. The store
 * answers the OpcUaCertificateStore calls from public vectors and pointers, so a test can seed or
 * inspect its state directly as well as through the methods; lookups by a string identifier end in
 * BadNotFound. The PKI helper works in order: an options builder describes a certificate,
 * selfSigned turns it into a root with its key, and that pair is the issuer handed to issue and
 * crl. The results are shared pointers that can go straight into the store's fields.
 */
#pragma once

#include <opcua/security/OpcUaCertificateStore.h>

#include <botan/auto_rng.h>
#include <botan/rsa.h>
#include <botan/x509_ca.h>
#include <botan/x509_ext.h>
#include <botan/x509self.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace TEV::OpcUa::Testing {

// A certificate store that keeps everything in memory, so that the store's own
// logic (generation, chain building, validation) can be exercised without files.
class MemoryCertificateStore : public OpcUaCertificateStore {
public:
    std::vector<CertificatePtr> trustedCertificates;
    std::vector<CertificatePtr> issuerCertificates;
    std::vector<CertificatePtr> rejectedCertificates;
    // Null means that there is no CA yet; getCaCertificate and getCaCrl both answer BadNotFound in
    // that state.
    CertificatePtr caCertificate;
    // A test assigns this directly, because saveCaPrivateKey stores nothing and reports
    // BadNotFound.
    PrivateKeyPtr caKey;
    // CRLs known to the store; getCrl finds the one the issuer signed.
    std::vector<CrlPtr> crls;

    OperationResult addTrustedCertificate(const Botan::X509_Certificate& certificate) override
    {
        // The certificate is copied into a new shared object, so the caller's own may go out of
        // scope. Duplicates are kept: adding the same one twice gives two entries.
        trustedCertificates.push_back(std::make_shared<Botan::X509_Certificate>(certificate));
        return {};
    }
    OperationResult getTrustedCertificates(std::vector<CertificatePtr>& certificates) override
    {
        // This replaces whatever the caller's vector held. The vector is a copy, but its pointers
        // lead to the same certificate objects as the store's.
        certificates = trustedCertificates;
        return {};
    }
    OperationResult getTrustedCertificate(const std::string&, CertificatePtr&) override { return notFound(); }
    OperationResult getIssuerCertificate(const std::string&, CertificatePtr&) override { return notFound(); }
    OperationResult getRejectedCertificate(const std::string&, CertificatePtr&) override { return notFound(); }
    OperationResult addIssuerCertificate(const Botan::X509_Certificate& certificate) override
    {
        issuerCertificates.push_back(std::make_shared<Botan::X509_Certificate>(certificate));
        return {};
    }
    OperationResult getIssuerCertificates(std::vector<CertificatePtr>& certificates) override
    {
        certificates = issuerCertificates;
        return {};
    }
    OperationResult getRejectedCertificates(std::vector<CertificatePtr>& certificates) override
    {
        certificates = rejectedCertificates;
        return {};
    }
    OperationResult saveCaCertificate(const Botan::X509_Certificate& certificate) override
    {
        caCertificate = std::make_shared<Botan::X509_Certificate>(certificate);
        return {};
    }
    OperationResult getCaCertificate(CertificatePtr& certificate) override
    {
        // On this path the caller's pointer keeps its earlier value, so the result has to be
        // checked before the pointer is used.
        if (!caCertificate) {
            return notFound();
        }
        certificate = caCertificate;
        return {};
    }
    OperationResult saveCaCrl(const std::string&, const Botan::X509_CRL& crl) override
    {
        // The name is dropped. CRLs from here and from addCrl share one list and are told apart
        // later by who signed them.
        crls.push_back(std::make_shared<Botan::X509_CRL>(crl));
        return {};
    }
    OperationResult getCaCrl(const std::string&, CrlPtr& crl) override
    {
        return caCertificate ? getCrl(*caCertificate, crl) : notFound();
    }
    OperationResult getCrls(std::vector<CrlPtr>& result) override
    {
        result = crls;
        return {};
    }
    OperationResult addCrl(const Botan::X509_Certificate&, const Botan::X509_CRL& crl) override
    {
        crls.push_back(std::make_shared<Botan::X509_CRL>(crl));
        return {};
    }
    OperationResult getCrl(const Botan::X509_Certificate& issuer, CrlPtr& crl) override
    {
        for (const CrlPtr& candidate : crls) {
            // Matching goes by signature and the first hit in insertion order wins. After two CRLs
            // of one issuer are added, the older one is still returned, so a test that wants the
            // newer must clear or reorder crls.
            if (isSignedBy(*candidate, issuer)) {
                crl = candidate;
                return {};
            }
        }
        return notFound();
    }
    OperationResult saveCaPrivateKey(const Botan::Private_Key&) override { return notFound(); }
    OperationResult getCaPrivateKey(PrivateKeyPtr& key) override
    {
        // The assignment comes before the check, so with BadNotFound the caller's pointer is null,
        // unlike in getCaCertificate, which leaves it alone.
        key = caKey;
        return caKey ? OperationResult() : notFound();
    }
    OperationResult saveInstanceCertificate(const std::string&, const Botan::X509_Certificate&) override
    {
        return notFound();
    }
    OperationResult getInstanceCertificate(const std::string&, CertificatePtr&) override { return notFound(); }
    OperationResult saveInstancePrivateKey(const std::string&, const Botan::Private_Key&) override
    {
        return notFound();
    }
    OperationResult getInstancePrivateKey(const std::string&, PrivateKeyPtr&) override { return notFound(); }
    OperationResult saveAsRejected(std::shared_ptr<Botan::X509_Certificate> certificate) override
    {
        // The pointer itself is stored without a copy, so the caller and the store share one
        // certificate object.
        rejectedCertificates.push_back(certificate);
        return {};
    }
    OperationResult getCrl(const std::string&, CrlPtr&) override { return notFound(); }
    OperationResult deleteTrustedCertificate(const std::string&) override { return notFound(); }
    OperationResult deleteIssuerCertificate(const std::string&) override { return notFound(); }
    OperationResult deleteRejectedCertificate(const std::string&) override { return notFound(); }
    OperationResult deleteCrl(const std::string&) override { return notFound(); }
    OperationResult clearTrustedCerts() override
    {
        trustedCertificates.clear();
        return {};
    }
    OperationResult clearIssuerCerts() override
    {
        issuerCertificates.clear();
        return {};
    }

private:
    static OperationResult notFound() { return OperationResult(StatusCode::BadNotFound); }
};

// Builds certificates for tests with Botan, the way a CA administrator would.
class TestPki {
public:
    // Key generation and signing both draw from this one generator, so keys differ from run to run
    // and tests cannot expect fixed bytes.
    Botan::AutoSeeded_RNG rng;

    struct Issued {
        CertificatePtr certificate;
        PrivateKeyPtr key;
    };

    static Botan::X509_Cert_Options options(const std::string& commonName)
    {
        // The second argument is the lifetime in seconds: 365 * 24 * 3600 = 31536000, one year
        // from the moment of the call.
        Botan::X509_Cert_Options result("", 365 * 24 * 3600);
        result.common_name = commonName;
        result.organization = "Tevrane";
        result.country = "CA";
        return result;
    }

    static Botan::X509_Cert_Options caOptions(const std::string& commonName)
    {
        Botan::X509_Cert_Options result = options(commonName);
        // This marks the certificate as a CA with a path limit of 3, so up to three intermediate
        // CAs may follow below it. Without the mark Botan's X509_CA refuses the certificate as an
        // issuer.
        result.CA_key(3);
        return result;
    }

    // A server certificate's options: its host, address, application URI and
    // the server-authentication usage an OPC UA server certificate carries.
    static Botan::X509_Cert_Options serverOptions(const std::string& commonName, const std::string& dns,
                                                  const std::string& ip, const std::string& uri)
    {
        Botan::X509_Cert_Options result = options(commonName);
        result.dns = dns;
        result.ip = ip;
        result.uri = uri;
        result.add_constraints(Botan::Key_Constraints(Botan::DIGITAL_SIGNATURE | Botan::KEY_ENCIPHERMENT));
        result.add_ex_constraint("PKIX.ServerAuth");
        return result;
    }

    PrivateKeyPtr newKey(size_t bits = 2048) { return std::make_shared<Botan::RSA_PrivateKey>(rng, bits); }

    Issued selfSigned(const Botan::X509_Cert_Options& opts)
    {
        Issued result;
        result.key = newKey();
        result.certificate = std::make_shared<Botan::X509_Certificate>(
            Botan::X509::create_self_signed_cert(opts, *result.key, "SHA-256", rng));
        return result;
    }

    Issued issue(const Issued& issuer, const Botan::X509_Cert_Options& opts, PrivateKeyPtr key = nullptr)
    {
        Issued result;
        // Passing a key gives a second certificate for the same key pair and also skips the slow
        // RSA generation; null makes a new pair.
        result.key = key ? key : newKey();
        const Botan::X509_CA ca(*issuer.certificate, *issuer.key, "SHA-256", rng);
        // The request is signed with the subject's own key and carries its public half; the
        // issuer's key signs only the certificate made from it.
        const Botan::PKCS10_Request request = Botan::X509::create_cert_req(opts, *result.key, "SHA-256", rng);
        // The validity period is taken from the options, so a test can get an expired or not yet
        // valid certificate by changing start and end before the call.
        result.certificate =
            std::make_shared<Botan::X509_Certificate>(ca.sign_request(request, rng, opts.start, opts.end));
        return result;
    }

    CrlPtr crl(const Issued& issuer, const std::vector<Botan::CRL_Entry>& revoked = {})
    {
        const Botan::X509_CA ca(*issuer.certificate, *issuer.key, "SHA-256", rng);
        const auto now = std::chrono::system_clock::now();
        // Backdating by an hour puts the start of validity clearly in the past. The list stays
        // current for 24 * 30 = 720 hours from then.
        Botan::X509_CRL empty = ca.new_crl(rng, now - std::chrono::hours(1), std::chrono::hours(24 * 30));
        if (revoked.empty()) {
            return std::make_shared<Botan::X509_CRL>(empty);
        }
        // Revocations are added as an update of the empty list. Its issue time, 30 minutes ago,
        // lies after the base list's and still before now.
        return std::make_shared<Botan::X509_CRL>(
            ca.update_crl(empty, revoked, rng, now - std::chrono::minutes(30), std::chrono::hours(24 * 30)));
    }
};

} // namespace TEV::OpcUa::Testing
